#include "native_call.h"

#include "namespace.h"

namespace kavri {

OwnedRef entry_point(PyObject *module, PyObject *entry)
{
    const ModuleState &state = module_state(module);
    OwnedRef library = lookup_global(module, state.names.g_zebdochandler);
    if (!library) {
        return OwnedRef();
    }
    return OwnedRef::steal(PyObject_GetAttr(library.get(), entry));
}

OwnedRef host_context(PyObject *module, const ModuleState &state)
{
    OwnedRef get_ctx = lookup_global(module, state.names.get_ctx);
    if (!get_ctx) {
        return OwnedRef();
    }
    return OwnedRef::steal(PyObject_CallNoArgs(get_ctx.get()));
}

OwnedRef by_reference(const ModuleState &state, PyObject *object)
{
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

int status_failed(const ModuleState &state, PyObject *status)
{
    return PyObject_RichCompareBool(status, state.zero, Py_NE);
}

PyObject *raise_library_failure(const ModuleState &state, const char *format,
                                PyObject *status, PyObject *message)
{
    OwnedRef text_of_message = OwnedRef::steal(PyObject_GetAttr(message, state.names.value));
    if (!text_of_message) {
        return nullptr;
    }
    OwnedRef text = OwnedRef::steal(PyUnicode_FromFormat(format, status, text_of_message.get()));
    if (text) {
        PyErr_SetObject(PyExc_Exception, text.get());
    }
    return nullptr;
}

}  // namespace kavri
