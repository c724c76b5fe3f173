#include "activation.h"

#include "activation_gate.h"
#include "arguments.h"
#include "conversion.h"
#include "library_file.h"
#include "module_state.h"
#include "namespace.h"
#include "native_call.h"
#include "recursion_guard.h"

namespace kavri {

namespace {

// 1 when `g_zebdochandler` holds a library (any true value), 0 when not.
int library_loaded(PyObject *module, const ModuleState &state)
{
    OwnedRef library = lookup_global(module, state.names.g_zebdochandler);
    if (!library) {
        return -1;
    }
    return PyObject_IsTrue(library.get());
}

// os.path.abspath(str(__file__) + "/..")
OwnedRef module_directory(PyObject *module, const ModuleState &state)
{
    OwnedRef file = lookup_global(module, state.names.dunder_file);
    if (!file) {
        return OwnedRef();
    }
    OwnedRef text = OwnedRef::steal(PyObject_Str(file.get()));
    if (!text) {
        return OwnedRef();
    }
    OwnedRef parent = OwnedRef::steal(PyNumber_Add(text.get(), state.names.parent_suffix));
    if (!parent) {
        return OwnedRef();
    }
    OwnedRef os_path = OwnedRef::steal(PyObject_GetAttr(state.os_module, state.names.path));
    if (!os_path) {
        return OwnedRef();
    }
    PyObject *args[] = {os_path.get(), parent.get()};
    return OwnedRef::steal(PyObject_VectorcallMethod(
        state.names.abspath, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// The loader for this platform: ctypes.CDLL on Windows, else
// ctypes.cdll.LoadLibrary, both taken from the interpreter's ctypes now.
OwnedRef library_loader(const ModuleState &state, bool windows)
{
    if (windows) {
        return OwnedRef::steal(PyObject_GetAttr(state.ctypes_module, state.names.cdll_class));
    }
    OwnedRef cdll = OwnedRef::steal(PyObject_GetAttr(state.ctypes_module, state.names.cdll_loader));
    if (!cdll) {
        return OwnedRef();
    }
    return OwnedRef::steal(PyObject_GetAttr(cdll.get(), state.names.load_library));
}

OwnedRef load_handler_library(PyObject *module, const ModuleState &state, PyObject *directory)
{
    OwnedRef platform = lookup_global(module, state.names.platform);
    if (!platform) {
        return OwnedRef();
    }
    PyObject *system_args[] = {platform.get()};
    // Not named "system", which would hide ::system (MSVC /W4, C4459).
    OwnedRef system_name = OwnedRef::steal(PyObject_VectorcallMethod(
        state.names.system, system_args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!system_name) {
        return OwnedRef();
    }
    const int windows = PyObject_RichCompareBool(system_name.get(), state.names.windows, Py_EQ);
    if (windows < 0) {
        return OwnedRef();
    }
    // The separator is "/" on every platform; Windows accepts it.
    OwnedRef path = OwnedRef::steal(
        PyNumber_Add(directory, windows ? state.names.dll_file : state.names.so_file));
    if (!path) {
        return OwnedRef();
    }
    OwnedRef loader = library_loader(state, windows != 0);
    if (!loader || check_library_file(path.get()) < 0) {
        return OwnedRef();
    }
    return make_ctypes_value(loader.get(), path.get());
}

// Loads the library and enables the handler. The library is stored before
// enabling, so a failed enable leaves it loaded and is not retried.
PyObject *load_and_enable(PyObject *module, const ModuleState &state)
{
    // Counted here, not in unlock() itself: code run from here may call
    // unlock() again, round after round, while the common call (a library
    // stored) runs no Python code but a truth test, whose calls into Python
    // code the interpreter counts itself.
    RecursionGuard guard(" in unlock()");
    if (!guard) {
        return nullptr;
    }
    OwnedRef directory = module_directory(module, state);
    if (!directory) {
        return nullptr;
    }
    OwnedRef library = load_handler_library(module, state, directory.get());
    if (!library || store_global(module, state.names.g_zebdochandler, library.get()) < 0) {
        return nullptr;
    }
    OwnedRef enable = lookup_global(module, state.names.enable);
    if (!enable) {
        return nullptr;
    }
    PyObject *args[] = {nullptr, Py_None};
    OwnedRef handler = OwnedRef::steal(PyObject_Vectorcall(
        enable.get(), args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, state.locale_kwnames));
    if (!handler || store_global(module, state.names.g_handler, handler.get()) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Activates unless a library is stored already.
PyObject *activate(PyObject *module, const ModuleState &state)
{
    const int loaded = library_loaded(module, state);
    if (loaded != 0) {
        return loaded < 0 ? nullptr : Py_NewRef(Py_None);
    }
    return load_and_enable(module, state);
}

// ctypes.c_void_p silently makes a null pointer of an int wider than a
// pointer; a context address like that is refused instead.
int to_address(PyObject *number, void *&address)
{
    address = PyLong_AsVoidPtr(number);
    if (address != nullptr || !PyErr_Occurred()) {
        return 0;
    }
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_OverflowError,
                        "_get_ctx(): the host context address does not fit in a pointer");
    }
    return -1;
}

}  // namespace

PyObject *unlock(PyObject *module, PyObject *const *, Py_ssize_t nargs)
{
    if (check_no_arguments("unlock", nargs) < 0) {
        return nullptr;
    }
    ModuleState &state = module_state(module);
    if (gate_held_by_caller(state.gate)) {
        // Called again from inside this thread's own activation (the host
        // runs Python code): waiting on the gate would wait on ourselves.
        return activate(module, state);
    }
    GateEntry entry(state.gate);
    if (!state.gate.held) {
        // No activation under way: the truth of `g_zebdochandler` decides,
        // tested once, as the common case (once active) is just that. The
        // test may run Python code, during which an activation can end.
        const unsigned long activations = state.gate.activations;
        const int loaded = library_loaded(module, state);
        if (loaded != 0) {
            return loaded < 0 ? nullptr : Py_NewRef(Py_None);
        }
        const int entered = entry.enter(false);
        if (entered < 0) {
            return nullptr;
        }
        if (entered > 0) {
            return activations == state.gate.activations ? load_and_enable(module, state)
                                                         : activate(module, state);
        }
    }
    // Another thread is activating: wait until it is done, then decide
    // afresh, as its outcome may be any of the three states.
    return entry.enter(true) < 0 ? nullptr : activate(module, state);
}

OwnedRef host_context_pointer(PyObject *module, ModuleState &state)
{
    OwnedRef host = lookup_global(module, state.names.lorvane);
    if (!host) {
        return OwnedRef();
    }
    OwnedRef quindle = module_attribute(host.get(), state.names.quindle);
    if (!quindle) {
        return OwnedRef();
    }
    OwnedRef fetch = module_attribute(quindle.get(), state.names.internal_context_get);
    if (!fetch) {
        return OwnedRef();
    }
    OwnedRef context = OwnedRef::steal(PyObject_CallNoArgs(fetch.get()));
    if (!context) {
        return OwnedRef();
    }
    OwnedRef pointer = OwnedRef::steal(PyObject_GetAttr(context.get(), state.names.this_));
    if (!pointer) {
        return OwnedRef();
    }
    OwnedRef number = OwnedRef::steal(PyNumber_Long(pointer.get()));
    void *address = nullptr;
    if (!number || to_address(number.get(), address) < 0) {
        return OwnedRef();
    }
    return new_pointer(state, address);
}

PyObject *get_ctx(PyObject *module, PyObject *const *, Py_ssize_t nargs)
{
    if (check_no_arguments("_get_ctx", nargs) < 0) {
        return nullptr;
    }
    RecursionGuard guard(" in _get_ctx()");
    if (!guard) {
        return nullptr;
    }
    return host_context_pointer(module, module_state(module)).release();
}

PyObject *zeb_doc_handler_enable(PyObject *module, PyObject *const *args, Py_ssize_t nargs,
                                 PyObject *kwnames)
{
    ModuleState &state = module_state(module);
    PyObject *locale = nullptr;
    if (bind_arguments("_zeb_doc_handler_enable", &state.names.locale, 1, args, nargs, kwnames,
                       &locale) < 0) {
        return nullptr;
    }
    RecursionGuard guard(" in _zeb_doc_handler_enable()");
    if (!guard) {
        return nullptr;
    }
    OwnedRef function = entry_point(module, state.names.enable_entry);
    if (!function) {
        return nullptr;
    }
    OwnedRef result = new_empty(state, state.c_void_p);
    if (!result) {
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
    OwnedRef locale_target = conversion_target(state, locale);
    if (!locale_target) {
        return nullptr;
    }
    OwnedRef result_ref = by_reference(state, result.get());
    if (!result_ref) {
        return nullptr;
    }
    OwnedRef message_ref = by_reference(state, message.get());
    if (!message_ref) {
        return nullptr;
    }
    PyObject *call_args[] = {nullptr, context.get(), locale_target.get(), result_ref.get(),
                             message_ref.get()};
    OwnedRef status = OwnedRef::steal(PyObject_Vectorcall(
        function.get(), call_args + 1, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!status) {
        return nullptr;
    }
    const int failed = status_failed(state, status.get());
    if (failed != 0) {
        return failed < 0 ? nullptr
                          : raise_library_failure(
                                state,
                                "_zeb_doc_handler_enable_no_throw() failed: e=%R errmess.value=%R",
                                status.get(), message.get());
    }
    return copy_pointer(state, result.get()).release();
}

}  // namespace kavri
