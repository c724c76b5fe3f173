// The argument ctypes' default conversion would end at, found without
// ctypes' unbounded recursion.
#ifndef KAVRI_CONVERSION_H
#define KAVRI_CONVERSION_H

#include "module_state.h"
#include "owned_ref.h"

namespace kavri {

// ctypes converts None, an int, bytes, str or a ctypes instance itself and
// any other object through its `_as_parameter_`, following that chain with
// no depth limit: a chain that leads back on itself overflows the C stack.
// Follows the chain as ctypes would and returns the object at its end (the
// argument itself when it has no `_as_parameter_`), to be passed in its
// place; a chain longer than the recursion limit raises RecursionError.
// A new reference, or null with an exception set.
OwnedRef conversion_target(const ModuleState &state, PyObject *argument);

}  // namespace kavri

#endif
