#include "entry_hint.h"

namespace kavri {

namespace {

// Notes where `name` is now, if it is there under that very key object.
void remember_entry(PyObject *dict, PyObject *name, EntryHint &hint)
{
    Py_ssize_t position = 0;
    Py_ssize_t before = 0;
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (key == name) {
            hint = before;
            return;
        }
        before = position;
    }
}

}  // namespace

PyObject *find_entry(PyObject *dict, PyObject *name, EntryHint &hint)
{
    Py_ssize_t position = hint;
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    if (PyDict_Next(dict, &position, &key, &value) && key == name) {
        return value;
    }
    value = PyDict_GetItemWithError(dict, name);
    if (value != nullptr) {
        remember_entry(dict, name, hint);
    }
    return value;
}

OwnedRef module_attribute(PyObject *object, PyObject *name, EntryHint &hint)
{
    if (PyModule_CheckExact(object)) {
        PyObject *value = find_entry(PyModule_GetDict(object), name, hint);
        if (value != nullptr || PyErr_Occurred()) {
            return OwnedRef::borrow(value);
        }
        // Not in the dictionary: the module's __getattr__, or its error.
    }
    return OwnedRef::steal(PyObject_GetAttr(object, name));
}

}  // namespace kavri
