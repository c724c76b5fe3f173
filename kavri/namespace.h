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

// `object.name`. For a plain module object that is the entry in its
// dictionary whenever there is one, as the module type itself has no
// attribute of the names looked up here: a dictionary lookup, then, rather
// than the generic attribute lookup, which costs several times as much.
OwnedRef module_attribute(PyObject *object, PyObject *name);

// Binds `name` to `value` in the namespace; -1 with an exception set.
int store_global(PyObject *module, PyObject *name, PyObject *value);

}  // namespace kavri

#endif
