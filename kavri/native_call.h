// The steps that every call into the handler library shares: finding the
// entry point, the host context, the ctypes objects passed and the status.
#ifndef KAVRI_NATIVE_CALL_H
#define KAVRI_NATIVE_CALL_H

#include "module_state.h"
#include "owned_ref.h"

namespace kavri {

// `g_zebdochandler.<entry>` (ctypes resolves the symbol).
OwnedRef entry_point(PyObject *module, PyObject *entry);

// `_get_ctx()`, found by name in the namespace.
OwnedRef host_context(PyObject *module, ModuleState &state);

// `ctypes.byref(object)`.
OwnedRef by_reference(const ModuleState &state, PyObject *object);

// `ctypes.<type>(argument)`.
OwnedRef make_ctypes_value(PyObject *type, PyObject *argument);

// `type()` for c_void_p or c_char_p, and `ctypes.c_void_p(address)`: made
// without the type call while the type keeps _SimpleCData's __new__ and
// __init__, so that no Python code runs.
OwnedRef new_empty(const ModuleState &state, PyObject *type);
OwnedRef new_pointer(const ModuleState &state, void *address);

// `ctypes.c_void_p(pointer.value)`, for a c_void_p the library wrote to.
OwnedRef copy_pointer(const ModuleState &state, PyObject *pointer);

// 1 when the library's status is non-zero, 0 when it is zero, -1 on error.
int status_failed(const ModuleState &state, PyObject *status);

// Raises Exception(<text>) where <text> is `format` filled with the status
// and `message.value` (bytes or None). Always returns null.
PyObject *raise_library_failure(const ModuleState &state, const char *format, PyObject *status,
                                PyObject *message);

}  // namespace kavri

#endif
