#include "namespace.h"

namespace kavri {

namespace {

OwnedRef defined_or_name_error(PyObject *value, PyObject *name)
{
    if (value == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        }
        return OwnedRef();
    }
    // Own it at once: code that runs later may rebind the entry.
    return OwnedRef::borrow(value);
}

}  // namespace

OwnedRef lookup_global(PyObject *module, PyObject *name)
{
    return defined_or_name_error(PyDict_GetItemWithError(PyModule_GetDict(module), name), name);
}

OwnedRef lookup_global(PyObject *module, PyObject *name, EntryHint &hint)
{
    return defined_or_name_error(find_entry(PyModule_GetDict(module), name, hint), name);
}

int store_global(PyObject *module, PyObject *name, PyObject *value)
{
    return PyDict_SetItem(PyModule_GetDict(module), name, value);
}

}  // namespace kavri
