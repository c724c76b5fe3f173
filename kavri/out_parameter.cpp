/*
 * Passes a library call's out-parameters and reads them back. The answer of calls_library_directly
 * is meant for prepare, which stores it; argument, text and pointer then branch on it. Order
 * matters: prepare, argument, the call, then text or pointer.
 */
#include "out_parameter.h"

#include "native_call.h"

namespace kavri {

namespace {

// 1 if `getter` reads None from `function`, 0 if not, -1 on error.
int reads_none(const ModuleState::Getter &getter, PyObject *function)
{
    OwnedRef value = OwnedRef::steal(getter.get(function, getter.closure));
    if (!value) {
        return -1;
    }
    return value.get() == Py_None ? 1 : 0;
}

}  // namespace

int calls_library_directly(const ModuleState &state, PyObject *function)
{
    // A subclass that defines __call__ has another slot here. A replaced
    // c_void_p.__init__ would run Python code between this check and the call.
    if (state.foreign_call == nullptr || !plain_pointer_type(state) ||
        PyType_GetSlot(Py_TYPE(function), Py_tp_call) != state.foreign_call) {
        return 0;
    }
    const int undeclared = reads_none(state.argtypes_getter, function);
    // Declared argtypes (0) and an error (-1) both end here; errcheck is read only after argtypes
    // gave None.
    if (undeclared <= 0) {
        return undeclared;
    }
    return reads_none(state.errcheck_getter, function);
}

int OutParameter::prepare(const ModuleState &state, bool direct, PyObject *type)
{
    direct_ = direct;
    text_ = type == state.c_char_p;
    if (direct_) {
        return 0;
    }
    object_ = OwnedRef::steal(PyObject_CallNoArgs(type));
    return object_ ? 0 : -1;
}

OwnedRef OutParameter::argument(const ModuleState &state)
{
    if (!direct_) {
        return by_reference(state, object_.get());
    }
    // The c_void_p holds a member's address, so this object must stay alive and unmoved until the
    // call returns.
    return new_pointer(state, text_ ? static_cast<void *>(&chars_) : static_cast<void *>(&address_));
}

OwnedRef OutParameter::text(const ModuleState &state)
{
    if (!direct_) {
        return OwnedRef::steal(PyObject_GetAttr(object_.get(), state.names.value));
    }
    // Also the case when the library wrote no message, since chars_ starts null.
    if (chars_ == nullptr) {
        return OwnedRef::borrow(Py_None);
    }
    // Copies up to the first NUL.
    return OwnedRef::steal(PyBytes_FromString(chars_));
}

OwnedRef OutParameter::pointer(const ModuleState &state)
{
    if (direct_) {
        return new_pointer(state, address_);
    }
    // A null address reads as None, which c_void_p turns back into null.
    OwnedRef address = OwnedRef::steal(PyObject_GetAttr(object_.get(), state.names.value));
    return address ? make_ctypes_value(state.c_void_p, address.get()) : OwnedRef();
}

}  // namespace kavri
