// Activation: `unlock()`, the host context `_get_ctx()` and the enable
// wrapper `_zeb_doc_handler_enable(locale)`.
#ifndef KAVRI_ACTIVATION_H
#define KAVRI_ACTIVATION_H

#include "module_state.h"
#include "owned_ref.h"

namespace kavri {

PyObject *unlock(PyObject *module, PyObject *const *args, Py_ssize_t nargs);
PyObject *get_ctx(PyObject *module, PyObject *const *args, Py_ssize_t nargs);

// What `_get_ctx()` returns, for the wrappers that find the module's own
// `_get_ctx` in the namespace.
OwnedRef host_context_pointer(PyObject *module, ModuleState &state);

PyObject *zeb_doc_handler_enable(PyObject *module, PyObject *const *args, Py_ssize_t nargs,
                                 PyObject *kwnames);

}  // namespace kavri

#endif
