#include "arguments.h"

#include "owned_ref.h"

namespace kavri {

namespace {

// The parameter's position, -1 for none, -2 with an exception set.
Py_ssize_t parameter_index(PyObject *const *names, Py_ssize_t count, PyObject *keyword)
{
    // Keywords from a call site are interned, so identity almost always hits.
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (names[i] == keyword) {
            return i;
        }
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        const int order = PyUnicode_Compare(names[i], keyword);
        if (order == 0) {
            return i;
        }
        if (order == -1 && PyErr_Occurred()) {
            return -2;
        }
    }
    return -1;
}

// "'a'", "'a' and 'b'", "'a', 'b' and 'c'", as the interpreter lists them.
int raise_missing(const char *function, PyObject *const *names, Py_ssize_t count,
                  PyObject *const *bound)
{
    OwnedRef list = OwnedRef::steal(PyList_New(0));
    if (!list) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (bound[i] == nullptr) {
            OwnedRef quoted = OwnedRef::steal(PyUnicode_FromFormat("'%U'", names[i]));
            if (!quoted || PyList_Append(list.get(), quoted.get()) < 0) {
                return -1;
            }
        }
    }
    const Py_ssize_t missing = PyList_Size(list.get());
    OwnedRef text;
    if (missing == 1) {
        text = OwnedRef::borrow(PyList_GetItem(list.get(), 0));
    }
    else {
        OwnedRef last = OwnedRef::borrow(PyList_GetItem(list.get(), missing - 1));
        OwnedRef head = OwnedRef::steal(PyList_GetSlice(list.get(), 0, missing - 1));
        OwnedRef separator = OwnedRef::steal(PyUnicode_FromString(", "));
        if (!head || !separator) {
            return -1;
        }
        OwnedRef joined = OwnedRef::steal(PyUnicode_Join(separator.get(), head.get()));
        if (!joined) {
            return -1;
        }
        text = OwnedRef::steal(PyUnicode_FromFormat("%U and %U", joined.get(), last.get()));
    }
    if (!text) {
        return -1;
    }
    PyErr_Format(PyExc_TypeError, "%s() missing %zd required positional argument%s: %U",
                 function, missing, missing == 1 ? "" : "s", text.get());
    return -1;
}

}  // namespace

int bind_arguments(const char *function, PyObject *const *names, Py_ssize_t count,
                   PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                   PyObject **bound)
{
    if (nargs > count) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given",
                     function, count, count == 1 ? "" : "s", nargs,
                     nargs == 1 ? "was" : "were");
        return -1;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        bound[i] = i < nargs ? args[i] : nullptr;
    }
    const Py_ssize_t nkwargs = kwnames == nullptr ? 0 : PyTuple_Size(kwnames);
    if (nkwargs < 0) {
        return -1;
    }
    for (Py_ssize_t k = 0; k < nkwargs; ++k) {
        PyObject *keyword = PyTuple_GetItem(kwnames, k);
        if (keyword == nullptr) {
            return -1;
        }
        const Py_ssize_t index = parameter_index(names, count, keyword);
        if (index == -2) {
            return -1;
        }
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         function, keyword);
            return -1;
        }
        if (bound[index] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'",
                         function, names[index]);
            return -1;
        }
        bound[index] = args[nargs + k];
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (bound[i] == nullptr) {
            return raise_missing(function, names, count, bound);
        }
    }
    return 0;
}

int check_no_arguments(const char *function, Py_ssize_t nargs)
{
    if (nargs == 0) {
        return 0;
    }
    PyErr_Format(PyExc_TypeError, "%s() takes no arguments (%zd given)", function, nargs);
    return -1;
}

}  // namespace kavri
