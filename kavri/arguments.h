// Argument binding for the METH_FASTCALL | METH_KEYWORDS functions: required
// parameters, each positional or by keyword, with the interpreter's usual
// error texts.
#ifndef KAVRI_ARGUMENTS_H
#define KAVRI_ARGUMENTS_H

#include "python_api.h"

namespace kavri {

// Binds `args`/`kwnames` to the `count` parameters named in `names` (interned
// strings), writing borrowed references into `bound`. Returns -1 with
// TypeError set when the call does not fit.
int bind_arguments(const char *function, PyObject *const *names, Py_ssize_t count,
                   PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                   PyObject **bound);

// For a METH_FASTCALL function without parameters: fails with the
// interpreter's METH_NOARGS text when it was given arguments.
int check_no_arguments(const char *function, Py_ssize_t nargs);

}  // namespace kavri

#endif
