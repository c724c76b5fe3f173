// Dictionary lookups that try first the entry where the name was found last
// time. The hot paths look their names up on every call; a plain lookup
// hashes and probes, and costs more than the whole rest of unlock().
#ifndef KAVRI_ENTRY_HINT_H
#define KAVRI_ENTRY_HINT_H

#include "owned_ref.h"

namespace kavri {

// A PyDict_Next position just before the entry. It is only a hint: the
// entry there counts only if its key is the very name looked up, so a
// rebinding, a deletion or a resized dictionary is always seen.
using EntryHint = Py_ssize_t;

// The value of `name` in `dict` (borrowed), or null: with an exception set
// if the lookup failed, without one if there is no such entry.
PyObject *find_entry(PyObject *dict, PyObject *name, EntryHint &hint);

// `object.name`. For a plain module object that is its dictionary's entry
// whenever there is one, as no attribute of the module type itself is
// named like the entries looked up here.
OwnedRef module_attribute(PyObject *object, PyObject *name, EntryHint &hint);

}  // namespace kavri

#endif
