// The configuration wrapper `_zeb_doc_handler_configure(handler, name, value)`.
#ifndef KAVRI_CONFIGURATION_H
#define KAVRI_CONFIGURATION_H

#include "python_api.h"

namespace kavri {

PyObject *zeb_doc_handler_configure(PyObject *module, PyObject *const *args, Py_ssize_t nargs,
                                    PyObject *kwnames);

}  // namespace kavri

#endif
