// Activation: `unlock()`, the host context `_get_ctx()` and the enable
// wrapper `_zeb_doc_handler_enable(locale)`.
#ifndef KAVRI_ACTIVATION_H
#define KAVRI_ACTIVATION_H

#include "python_api.h"

namespace kavri {

PyObject *unlock(PyObject *module, PyObject *unused);
PyObject *get_ctx(PyObject *module, PyObject *unused);
PyObject *zeb_doc_handler_enable(PyObject *module, PyObject *const *args, Py_ssize_t nargs,
                                 PyObject *kwnames);

}  // namespace kavri

#endif
