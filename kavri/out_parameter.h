// The out-parameters of a library call: where the library writes the
// handler (`void **`) and the message (`char **`).
#ifndef KAVRI_OUT_PARAMETER_H
#define KAVRI_OUT_PARAMETER_H

#include "module_state.h"
#include "owned_ref.h"

namespace kavri {

// 1 when `function` is ctypes' own foreign function with neither declared
// argument types nor an errcheck: then nothing but the library sees the
// arguments of the call. 0 when not, -1 with an exception set.
int calls_library_directly(const ModuleState &state, PyObject *function);

// One out-parameter. Direct (see above), the library writes into a variable
// of the call itself, passed as a c_void_p holding its address: the same
// `void **` or `char **` for the library, without two ctypes objects per
// parameter. Otherwise the call gets what Python code would pass:
// ctypes.byref() of a new c_void_p() or c_char_p().
class OutParameter {
public:
    // `type` is state.c_void_p or state.c_char_p. -1 with an exception set.
    int prepare(const ModuleState &state, bool direct, PyObject *type);

    // What the call receives for it.
    OwnedRef argument(const ModuleState &state);

    // After the call, for a `char **`: the bytes, or None for a null pointer.
    OwnedRef text(const ModuleState &state);

    // After the call, for a `void **`: a new c_void_p holding the address.
    OwnedRef pointer(const ModuleState &state);

private:
    bool direct_ = false;
    bool text_ = false;
    void *address_ = nullptr;  // written through `void **`
    char *chars_ = nullptr;    // written through `char **`
    OwnedRef object_;
};

}  // namespace kavri

#endif
