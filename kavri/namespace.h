// The module's functions find the globals and each other by name in the
// module namespace on every call, so a value that other code stored there
// is the one used.
#ifndef KAVRI_NAMESPACE_H
#define KAVRI_NAMESPACE_H

#include "owned_ref.h"

namespace kavri {

// A new reference to the namespace entry `name`, or null with NameError
// (or the dictionary's own error) set.
OwnedRef lookup_global(PyObject *module, PyObject *name);

// Binds `name` to `value` in the namespace; -1 with an exception set.
int store_global(PyObject *module, PyObject *name, PyObject *value);

}  // namespace kavri

#endif
