// The one place that brings in the CPython C API, so every source file sees
// the same configuration. The build defines Py_LIMITED_API (stable ABI 3.12).
#ifndef KAVRI_PYTHON_API_H
#define KAVRI_PYTHON_API_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#endif
