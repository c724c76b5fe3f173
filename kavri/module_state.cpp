/*
 * Fills, walks and releases the state that a module object carries. Filling stops at the first
 * failure and leaves the earlier fields set, so cleanup relies on the state having been zeroed: a
 * null slot means nothing is owned there. Traversal and clearing share one list of slots, which
 * keeps what the collector sees and what is released the same. Freeing clears the objects first
 * and the gate last.
 */
#include "module_state.h"

#include "owned_ref.h"

namespace kavri {

namespace {

// Calls `action` on the address of every object the state owns.
template <typename Action>
void for_each_object(ModuleState &state, Action action)
{
// The names come from the macro list, so a new one is covered by itself; another owned object must
// be added below by hand, or it leaks and the collector cannot see it. simple_new and simple_init
// are plain function pointers, not references, and stay out.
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
    action(&state.empty_tuple);
    action(&state.get_ctx_function);
}

// Notes _SimpleCData's __new__ and __init__ for new_pointer(), once a
// c_void_p() shows that its value can be written through the buffer
// protocol; else (a ctypes that is not the interpreter's own) they stay null.
int init_pointer_making(ModuleState &state, PyObject *simple)
{
    OwnedRef probe = OwnedRef::steal(PyObject_CallNoArgs(state.c_void_p));
    if (!probe) {
        return -1;
    }
    if (!PyObject_CheckBuffer(probe.get())) {
        return 0;
    }
    Py_buffer view;
    // A refused buffer does not fail the import: the exception is dropped, 0 is returned and the
    // null slots send new_pointer() through the ordinary type call.
    if (PyObject_GetBuffer(probe.get(), &view, PyBUF_WRITABLE) < 0) {
        PyErr_Clear();
        return 0;
    }
    // With 8-byte pointers, only a view of exactly 8 bytes lets the slots be saved.
    const bool pointer_sized = view.len == static_cast<Py_ssize_t>(sizeof(void *));
    PyBuffer_Release(&view);
    if (pointer_sized && PyType_Check(simple)) {
        PyTypeObject *type = reinterpret_cast<PyTypeObject *>(simple);
        state.simple_new = PyType_GetSlot(type, Py_tp_new);
        state.simple_init = PyType_GetSlot(type, Py_tp_init);
    }
    return 0;
}

int intern_names(InternedNames &names)
{
// The return leaves intern_names itself, with the names before the failing one still owned by the
// state.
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
    // Needs the interned names to be in place already; the tuple takes its own reference to the
    // string.
    state.locale_kwnames = PyTuple_Pack(1, state.names.locale);
    if (state.locale_kwnames == nullptr) {
        return -1;
    }
    state.empty_tuple = PyTuple_New(0);
    if (state.empty_tuple == nullptr) {
        return -1;
    }
    return gate_init(state.gate);
}

int module_state_bind_modules(ModuleState &state, PyObject *ctypes_module, PyObject *os_module)
{
    // Stored before the first lookup that can fail, so that clearing the state gives these
    // references back after an error too.
    state.ctypes_module = Py_NewRef(ctypes_module);
    state.os_module = Py_NewRef(os_module);
    state.c_void_p = PyObject_GetAttrString(ctypes_module, "c_void_p");
    if (state.c_void_p == nullptr) {
        return -1;
    }
    // Checked once here because plain_simple_type() later casts this object to PyTypeObject
    // without looking.
    if (!PyType_Check(state.c_void_p)) {
        PyErr_SetString(PyExc_TypeError, "ctypes.c_void_p is not a type");
        return -1;
    }
    state.c_char_p = PyObject_GetAttrString(ctypes_module, "c_char_p");
    if (state.c_char_p == nullptr) {
        return -1;
    }
    if (!PyType_Check(state.c_char_p)) {
        PyErr_SetString(PyExc_TypeError, "ctypes.c_char_p is not a type");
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
    // Comes last because the probe calls c_void_p, which must be stored and known to be a type.
    return init_pointer_making(state, simple.get());
}

int module_state_traverse(PyObject *module, visitproc visit, void *arg)
{
    int result = 0;
    for_each_object(module_state(module), [&](PyObject **slot) {
        // The walk cannot stop early, so once a visit returns nonzero the remaining slots are
        // passed over and that first result is kept.
        if (result == 0 && *slot != nullptr) {
            result = visit(*slot, arg);
        }
    });
    return result;
}

int module_state_clear(PyObject *module)
{
    // Py_CLEAR nulls the slot before dropping the reference, so code run by a destructor never
    // finds a dying object here, and a second clear does nothing.
    for_each_object(module_state(module), [](PyObject **slot) { Py_CLEAR(*slot); });
    return 0;
}

void module_state_free(void *module)
{
    PyObject *object = static_cast<PyObject *>(module);
    // The collector may have cleared the module already; repeating it is harmless and covers a
    // module it never cleared.
    module_state_clear(object);
    gate_free(module_state(object).gate);
}

}  // namespace kavri
