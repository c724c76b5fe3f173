/*
 * Makes the ctypes objects that calls into the library need, finds what to call, and turns a
 * status into an exception. Making an object has two routes: while a type still has the slots
 * saved at import, its __new__ is called directly and a pointer is copied into the object's
 * buffer; otherwise the type is called as Python code would call it. Both routes end in an
 * equivalent object, and an empty OwnedRef means that an exception is set.
 */
#include "native_call.h"

#include "activation.h"
#include "namespace.h"

#include <cstring>

namespace kavri {

namespace {

// True while `type` keeps _SimpleCData's __new__ and __init__, so that
// making one runs no Python code and no __init__ is skipped.
bool plain_simple_type(const ModuleState &state, PyObject *type)
{
    PyTypeObject *simple = reinterpret_cast<PyTypeObject *>(type);
    void *const type_new = PyType_GetSlot(simple, Py_tp_new);
    // simple_new is null when the import probe gave up; without the null test, a type with no
    // __new__ slot would match it and make_plain_empty() would call a null pointer.
    return type_new != nullptr && type_new == state.simple_new &&
           PyType_GetSlot(simple, Py_tp_init) == state.simple_init;
}

// What `type()` makes, for a plain simple type: its __init__ does nothing
// without arguments.
OwnedRef make_plain_empty(const ModuleState &state, PyObject *type)
{
    // Valid only after plain_simple_type() has accepted the type, since simple_new is called
    // unchecked.
    return OwnedRef::steal(reinterpret_cast<newfunc>(state.simple_new)(
        reinterpret_cast<PyTypeObject *>(type), state.empty_tuple, nullptr));
}

// What c_void_p() makes, then the value that c_void_p.__init__ would store,
// written into the object's memory through the buffer protocol.
OwnedRef make_plain_pointer(const ModuleState &state, void *address)
{
    OwnedRef pointer = make_plain_empty(state, state.c_void_p);
    if (!pointer) {
        return OwnedRef();
    }
    Py_buffer view;
    if (PyObject_GetBuffer(pointer.get(), &view, PyBUF_WRITABLE) < 0) {
        return OwnedRef();
    }
    // A size mismatch skips the copy, which could otherwise run past the buffer. The error waits
    // until the view is released, as that must happen on both outcomes.
    const bool pointer_sized = view.len == static_cast<Py_ssize_t>(sizeof address);
    if (pointer_sized) {
        std::memcpy(view.buf, &address, sizeof address);
    }
    PyBuffer_Release(&view);
    if (!pointer_sized) {
        PyErr_SetString(PyExc_SystemError, "ctypes.c_void_p does not hold a pointer");
        return OwnedRef();
    }
    return pointer;
}

}  // namespace

OwnedRef entry_point(PyObject *module, PyObject *entry)
{
    OwnedRef library = lookup_global(module, module_state(module).names.g_zebdochandler);
    if (!library) {
        return OwnedRef();
    }
    // The library is held by its own reference here, because the attribute lookup can run code
    // that rebinds the global.
    return OwnedRef::steal(PyObject_GetAttr(library.get(), entry));
}

OwnedRef host_context(PyObject *module, ModuleState &state)
{
    OwnedRef fetch = lookup_global(module, state.names.get_ctx);
    if (!fetch) {
        return OwnedRef();
    }
    // An identity test made on each call: any other object stored under the name, even a wrapper
    // around the original, is really called.
    if (fetch.get() == state.get_ctx_function) {
        return host_context_pointer(module, state);  // what calling it returns
    }
    return OwnedRef::steal(PyObject_CallNoArgs(fetch.get()));
}

OwnedRef by_reference(const ModuleState &state, PyObject *object)
{
    // The spare slot in front is what PY_VECTORCALL_ARGUMENTS_OFFSET promises: the callee may
    // overwrite args[0] for a while, for instance to put a self there without copying the
    // arguments.
    PyObject *args[] = {nullptr, object};
    return OwnedRef::steal(
        PyObject_Vectorcall(state.byref, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

OwnedRef make_ctypes_value(PyObject *type, PyObject *argument)
{
    PyObject *args[] = {nullptr, argument};
    return OwnedRef::steal(
        PyObject_Vectorcall(type, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

OwnedRef new_empty(const ModuleState &state, PyObject *type)
{
    if (plain_simple_type(state, type)) {
        return make_plain_empty(state, type);
    }
    return OwnedRef::steal(PyObject_CallNoArgs(type));  // __new__ or __init__ replaced
}

OwnedRef new_pointer(const ModuleState &state, void *address)
{
    if (plain_simple_type(state, state.c_void_p)) {
        return make_plain_pointer(state, address);
    }
    // A null address becomes the integer 0 here, which c_void_p stores as a null pointer, just as
    // the direct route does.
    OwnedRef number = OwnedRef::steal(PyLong_FromVoidPtr(address));
    return number ? make_ctypes_value(state.c_void_p, number.get()) : OwnedRef();
}

OwnedRef copy_pointer(const ModuleState &state, PyObject *pointer)
{
    // Reads the address through the `value` attribute, so the result is a separate object that
    // later changes to the source do not reach.
    OwnedRef value = OwnedRef::steal(PyObject_GetAttr(pointer, state.names.value));
    if (!value) {
        return OwnedRef();
    }
    if (!plain_simple_type(state, state.c_void_p)) {
        return make_ctypes_value(state.c_void_p, value.get());
    }
    // A null c_void_p has the value None. PyLong_AsVoidPtr also returns null for 0 and on failure,
    // so the exception decides: 0 goes on to make a null pointer, while a str stops with
    // TypeError.
    void *const address = value.get() == Py_None ? nullptr : PyLong_AsVoidPtr(value.get());
    if (address == nullptr && PyErr_Occurred()) {
        return OwnedRef();
    }
    return make_plain_pointer(state, address);
}

int status_failed(const ModuleState &state, PyObject *status)
{
    // Three results: 0 for a status equal to zero, 1 for one that differs, such as 5, and -1 with
    // an exception set when the comparison itself fails. A caller that tests only for truth would
    // take -1 as a library failure.
    return PyObject_RichCompareBool(status, state.zero, Py_NE);
}

PyObject *raise_library_failure(const ModuleState &state, const char *format, PyObject *status,
                                PyObject *message)
{
    OwnedRef text = OwnedRef::steal(PyObject_GetAttr(message, state.names.value));
    if (!text) {
        return nullptr;
    }
    // The format must consume exactly two objects, the status and then the text. If formatting
    // fails, its own exception stays set, so null is returned with an exception either way.
    OwnedRef formatted = OwnedRef::steal(PyUnicode_FromFormat(format, status, text.get()));
    if (formatted) {
        PyErr_SetObject(PyExc_Exception, formatted.get());
    }
    return nullptr;
}

}  // namespace kavri
