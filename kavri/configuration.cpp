#include "configuration.h"

#include "arguments.h"
#include "conversion.h"
#include "module_state.h"
#include "native_call.h"
#include "recursion_guard.h"

namespace kavri {

namespace {

const char function_name[] = "_zeb_doc_handler_configure";

// ctypes passes an int argument as a C int by keeping its low 32 bits, so an
// out-of-range setting would silently reach the library as another one.
int check_c_int(PyObject *argument, const char *parameter)
{
    if (!PyLong_Check(argument)) {
        return 0;  // anything else keeps ctypes' own conversion
    }
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(argument, &overflow);
    if (number == -1 && PyErr_Occurred()) {
        return -1;
    }
    if (overflow == 0 && number >= -2147483647LL - 1 && number <= 2147483647LL) {
        return 0;
    }
    PyErr_Format(PyExc_OverflowError,
                 "%s() argument '%s' must fit in a 32-bit signed C int "
                 "(-2147483648 to 2147483647)",
                 function_name, parameter);
    return -1;
}

// ctypes passes a bare int as a C int, which would cut a handler address to
// 32 bits; only a pointer object (or None, a null handler) is safe.
int check_handler(const ModuleState &state, PyObject *handler)
{
    if (handler == Py_None ||
        PyObject_TypeCheck(handler, reinterpret_cast<PyTypeObject *>(state.c_void_p))) {
        return 0;
    }
    OwnedRef type_name = OwnedRef::steal(PyType_GetName(Py_TYPE(handler)));
    if (type_name) {
        PyErr_Format(PyExc_TypeError,
                     "%s() argument 'handler' must be a ctypes.c_void_p or None, not %U",
                     function_name, type_name.get());
    }
    return -1;
}

}  // namespace

PyObject *zeb_doc_handler_configure(PyObject *module, PyObject *const *args, Py_ssize_t nargs,
                                    PyObject *kwnames)
{
    ModuleState &state = module_state(module);
    PyObject *const parameters[] = {state.names.handler, state.names.name, state.names.value};
    PyObject *bound[3] = {nullptr, nullptr, nullptr};
    if (bind_arguments(function_name, parameters, 3, args, nargs, kwnames, bound) < 0) {
        return nullptr;
    }
    RecursionGuard guard(" in _zeb_doc_handler_configure()");
    if (!guard) {
        return nullptr;
    }
    PyObject *const handler = bound[0];
    if (check_handler(state, handler) < 0) {
        return nullptr;
    }
    // What ctypes will convert, so that the range check applies to an int
    // reached through `_as_parameter_` as well.
    OwnedRef name = conversion_target(state, bound[1]);
    if (!name || check_c_int(name.get(), "name") < 0) {
        return nullptr;
    }
    OwnedRef value = conversion_target(state, bound[2]);
    if (!value || check_c_int(value.get(), "value") < 0) {
        return nullptr;
    }
    OwnedRef function = entry_point(module, state.names.configure_entry);
    if (!function) {
        return nullptr;
    }
    OwnedRef message = new_empty(state, state.c_char_p);
    if (!message) {
        return nullptr;
    }
    OwnedRef context = host_context(module, state);
    if (!context) {
        return nullptr;
    }
    OwnedRef message_ref = by_reference(state, message.get());
    // Once more: the host's code since may have changed the handler's class.
    if (!message_ref || check_handler(state, handler) < 0) {
        return nullptr;
    }
    PyObject *call_args[] = {nullptr, context.get(), handler, name.get(), value.get(),
                             message_ref.get()};
    OwnedRef status = OwnedRef::steal(PyObject_Vectorcall(
        function.get(), call_args + 1, 5 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!status) {
        return nullptr;
    }
    const int failed = status_failed(state, status.get());
    if (failed != 0) {
        // str() of the message, as the text has always been built: under -b
        // that warns about str() on bytes, under -bb it raises instead.
        return failed < 0 ? nullptr
                          : raise_library_failure(state,
                                                  "zeb_doc_handler_configure() failed: e=%R %S",
                                                  status.get(), message.get());
    }
    Py_RETURN_NONE;
}

}  // namespace kavri
