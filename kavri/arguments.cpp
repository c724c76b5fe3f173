/*
 * Matches the arguments of a fastcall-style call to a fixed list of required parameters.
 * Positional values fill the slots from the left, keywords then fill slots by name, and a last
 * pass looks for gaps. Throughout, a null slot means "not given yet", and both duplicates and
 * omissions are found by that.
 */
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
    // An equal name can still be a different object, such as a key built at run time and passed
    // through `**`, so contents are compared once identity has failed for every name.
    for (Py_ssize_t i = 0; i < count; ++i) {
        const int order = PyUnicode_Compare(names[i], keyword);
        if (order == 0) {
            return i;
        }
        // -1 means "sorts before" as well as "failed"; only a pending exception tells them apart.
        if (order == -1 && PyErr_Occurred()) {
            return -2;
        }
    }
    return -1;
}

// Lists the missing parameters as the interpreter does: "'a'",
// "'a' and 'b'", "'a', 'b' and 'c'".
int raise_missing(const char *function, PyObject *const *names, Py_ssize_t count,
                  PyObject *const *bound)
{
    // Counted ahead of the listing, which must know the last name to put "and" before it: with
    // three missing, the third has `listed == missing`.
    Py_ssize_t missing = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        missing += bound[i] == nullptr ? 1 : 0;
    }
    OwnedRef text;
    Py_ssize_t listed = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (bound[i] != nullptr) {
            continue;
        }
        ++listed;
        // The longer string is complete before the assignment replaces `text`, so `%U` still reads
        // the old one.
        text = OwnedRef::steal(
            listed == 1 ? PyUnicode_FromFormat("'%U'", names[i])
                        : PyUnicode_FromFormat(listed == missing ? "%U and '%U'" : "%U, '%U'",
                                               text.get(), names[i]));
        if (!text) {
            return -1;
        }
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
    // Writes every slot, whatever the caller left there, as the checks below rely on null.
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
        const Py_ssize_t position = parameter_index(names, count, keyword);
        if (position == -2) {
            return -1;
        }
        if (position < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         function, keyword);
            return -1;
        }
        if (bound[position] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'",
                         function, names[position]);
            return -1;
        }
        // Keyword values follow the positional ones in `args`, in `kwnames` order: with `nargs` 1,
        // the first keyword's value is `args[1]`.
        bound[position] = args[nargs + k];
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
