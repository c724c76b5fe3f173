/*
 * The least an extension module's import costs: a stable-ABI module with
 * nothing in it, built and imported as kavri is. bench.py times its import
 * beside kavri's, as the floor that the loader itself sets.
 */
#define Py_LIMITED_API 0x030C0000
#include <Python.h>

static struct PyModuleDef empty_extension = {
    PyModuleDef_HEAD_INIT, "empty_extension", NULL, 0, NULL, NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit_empty_extension(void)
{
    return PyModule_Create(&empty_extension);
}
