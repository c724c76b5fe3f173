// What the module's two source files share: the C API, an owning reference,
// and the few services whose code differs by platform (platform.cpp).
#ifndef KAVRI_KAVRI_H
#define KAVRI_KAVRI_H

// The build defines Py_LIMITED_API: one binary for CPython 3.12 and later.
// The abi3t build (CMakeLists.txt's KAVRI_ABI3T) defines Py_TARGET_ABI3T as
// well: one binary for CPython 3.15 and later, free-threaded or not.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

// The abi3t build: PyObject is opaque there, so the module is defined by the
// slots that PyModExport_kavri returns rather than by a PyModuleDef.
#if defined(Py_TARGET_ABI3T)
#define KAVRI_ABI3T 1
#endif

namespace kavri {

// Owns one strong reference and drops it on scope exit, so that every early
// return on an error path is leak-free.
class OwnedRef {
public:
    OwnedRef() noexcept = default;

    // Takes over a new reference: null when the call that made it failed.
    static OwnedRef steal(PyObject *object) noexcept { return OwnedRef(object); }

    static OwnedRef borrow(PyObject *object) noexcept
    {
        Py_XINCREF(object);
        return OwnedRef(object);
    }

    OwnedRef(OwnedRef &&other) noexcept : object_(other.release()) {}

    OwnedRef &operator=(OwnedRef &&other) noexcept
    {
        if (this != &other) {
            PyObject *old = object_;
            object_ = other.release();
            Py_XDECREF(old);
        }
        return *this;
    }

    OwnedRef(const OwnedRef &) = delete;
    OwnedRef &operator=(const OwnedRef &) = delete;

    ~OwnedRef() { Py_XDECREF(object_); }

    PyObject *get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    // Hands the reference to the caller.
    PyObject *release() noexcept
    {
        PyObject *object = object_;
        object_ = nullptr;
        return object;
    }

private:
    explicit OwnedRef(PyObject *object) noexcept : object_(object) {}

    PyObject *object_ = nullptr;
};

// The path of this module's own file, as the system loader found it: a new
// str, or null with an exception set.
PyObject *module_file_path();

// Refuses, with OSError, a library file that the loader would hang or crash
// on (platform.cpp says which). 0 when the file may go to the loader, else
// -1 with an exception set.
int check_library_file(PyObject *path);

// The calling process, which a child made by fork() tells apart from its
// parent.
long current_process();

}  // namespace kavri

#endif
