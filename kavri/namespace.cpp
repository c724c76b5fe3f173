#include "namespace.h"

namespace kavri {

OwnedRef lookup_global(PyObject *module, PyObject *name)
{
    PyObject *value = PyDict_GetItemWithError(PyModule_GetDict(module), name);
    if (value == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        }
        return OwnedRef();
    }
    // Own it at once: code that runs later may rebind the entry.
    return OwnedRef::borrow(value);
}

OwnedRef module_attribute(PyObject *object, PyObject *name)
{
    if (PyModule_CheckExact(object)) {
        PyObject *value = PyDict_GetItemWithError(PyModule_GetDict(object), name);
        if (value != nullptr || PyErr_Occurred()) {
            return OwnedRef::borrow(value);
        }
        // Not in the dictionary: the module's __getattr__, or its error.
    }
    return OwnedRef::steal(PyObject_GetAttr(object, name));
}

int store_global(PyObject *module, PyObject *name, PyObject *value)
{
    return PyDict_SetItem(PyModule_GetDict(module), name, value);
}

}  // namespace kavri
