// An owning reference: holds one strong reference and drops it on scope
// exit, so every early return on an error path is leak-free.
#ifndef KAVRI_OWNED_REF_H
#define KAVRI_OWNED_REF_H

#include "python_api.h"

namespace kavri {

class OwnedRef {
public:
    OwnedRef() noexcept = default;

    // Takes over a new reference (possibly null, when the call that made it
    // failed with an exception set).
    static OwnedRef steal(PyObject *object) noexcept { return OwnedRef(object); }

    // Adds a reference to a borrowed object.
    static OwnedRef borrow(PyObject *object) noexcept
    {
        Py_XINCREF(object);
        return OwnedRef(object);
    }

    OwnedRef(OwnedRef &&other) noexcept : object_(other.object_) { other.object_ = nullptr; }

    OwnedRef &operator=(OwnedRef &&other) noexcept
    {
        if (this != &other) {
            PyObject *old = object_;
            object_ = other.object_;
            other.object_ = nullptr;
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

}  // namespace kavri

#endif
