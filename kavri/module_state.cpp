#include "module_state.h"

#include "owned_ref.h"

#ifndef _WIN32
#  include <unistd.h>
#endif

namespace kavri {

namespace {

// Windows has no fork(), so one process is all the gate ever sees there.
long current_process()
{
#ifdef _WIN32
    return 0;
#else
    return static_cast<long>(getpid());
#endif
}

// Calls `action` on the address of every object the state owns.
template <typename Action>
void for_each_object(ModuleState &state, Action action)
{
#define KAVRI_VISIT_NAME(field, text) action(&state.names.field);
    KAVRI_INTERNED_NAMES(KAVRI_VISIT_NAME)
#undef KAVRI_VISIT_NAME
    action(&state.ctypes_module);
    action(&state.os_module);
    action(&state.c_void_p);
    action(&state.c_char_p);
    action(&state.byref);
    action(&state.c_data);
    action(&state.zero);
    action(&state.locale_kwnames);
}

int intern_names(InternedNames &names)
{
#define KAVRI_INTERN_NAME(field, text)                                        \
    names.field = PyUnicode_InternFromString(text);                           \
    if (names.field == nullptr) {                                             \
        return -1;                                                            \
    }
    KAVRI_INTERNED_NAMES(KAVRI_INTERN_NAME)
#undef KAVRI_INTERN_NAME
    return 0;
}

}  // namespace

ModuleState &module_state(PyObject *module)
{
    return *static_cast<ModuleState *>(PyModule_GetState(module));
}

int module_state_init(ModuleState &state)
{
    if (intern_names(state.names) < 0) {
        return -1;
    }
    state.zero = PyLong_FromLong(0);
    if (state.zero == nullptr) {
        return -1;
    }
    state.locale_kwnames = PyTuple_Pack(1, state.names.locale);
    if (state.locale_kwnames == nullptr) {
        return -1;
    }
    state.activation_gate = PyThread_allocate_lock();
    if (state.activation_gate == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    state.gate_process = current_process();
    return 0;
}

int module_state_renew_gate_after_fork(ModuleState &state)
{
    const long process = current_process();
    if (process == state.gate_process) {
        return 0;
    }
    PyThread_type_lock gate = PyThread_allocate_lock();
    if (gate == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    // The old lock is left behind, not freed: a thread that exists only in
    // the parent may have been inside it at the fork.
    state.activation_gate = gate;
    state.activation_owner = 0;
    state.activating = false;
    state.gate_process = process;
    return 0;
}

int module_state_bind_modules(ModuleState &state, PyObject *ctypes_module, PyObject *os_module)
{
    state.ctypes_module = Py_NewRef(ctypes_module);
    state.os_module = Py_NewRef(os_module);
    state.c_void_p = PyObject_GetAttrString(ctypes_module, "c_void_p");
    if (state.c_void_p == nullptr) {
        return -1;
    }
    if (!PyType_Check(state.c_void_p)) {
        PyErr_SetString(PyExc_TypeError, "ctypes.c_void_p is not a type");
        return -1;
    }
    state.c_char_p = PyObject_GetAttrString(ctypes_module, "c_char_p");
    if (state.c_char_p == nullptr) {
        return -1;
    }
    state.byref = PyObject_GetAttrString(ctypes_module, "byref");
    if (state.byref == nullptr) {
        return -1;
    }
    OwnedRef simple = OwnedRef::steal(PyObject_GetAttrString(ctypes_module, "_SimpleCData"));
    if (!simple) {
        return -1;
    }
    state.c_data = PyObject_GetAttrString(simple.get(), "__base__");
    if (state.c_data == nullptr) {
        return -1;
    }
    if (!PyType_Check(state.c_data)) {
        PyErr_SetString(PyExc_TypeError, "ctypes._SimpleCData.__base__ is not a type");
        return -1;
    }
    return 0;
}

int module_state_traverse(PyObject *module, visitproc visit, void *arg)
{
    int result = 0;
    for_each_object(module_state(module), [&](PyObject **slot) {
        if (result == 0 && *slot != nullptr) {
            result = visit(*slot, arg);
        }
    });
    return result;
}

int module_state_clear(PyObject *module)
{
    for_each_object(module_state(module), [](PyObject **slot) { Py_CLEAR(*slot); });
    return 0;
}

void module_state_free(void *module)
{
    PyObject *object = static_cast<PyObject *>(module);
    module_state_clear(object);
    ModuleState &state = module_state(object);
    if (state.activation_gate != nullptr) {
        PyThread_free_lock(state.activation_gate);
        state.activation_gate = nullptr;
    }
}

}  // namespace kavri
