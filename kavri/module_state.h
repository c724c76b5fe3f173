// Everything the module keeps between calls lives here, in the state of the
// module object: a re-imported module and a subinterpreter's module each get
// their own, and nothing is shared through process-wide objects.
#ifndef KAVRI_MODULE_STATE_H
#define KAVRI_MODULE_STATE_H

#include "activation_gate.h"
#include "python_api.h"

namespace kavri {

// Names the functions look up, interned once per module so that hot paths
// never build a string from C text.
#define KAVRI_INTERNED_NAMES(X)                                               \
    X(g_zebdochandler, "g_zebdochandler")                                     \
    X(g_handler, "g_handler")                                                 \
    X(dunder_file, "__file__")                                                \
    X(dunder_spec, "__spec__")                                                \
    X(initializing, "_initializing")                                          \
    X(lorvane, "lorvane")                                                     \
    X(ctypes, "ctypes")                                                       \
    X(os, "os")                                                               \
    X(platform, "platform")                                                   \
    X(unlock, "unlock")                                                       \
    X(configure, "_zeb_doc_handler_configure")                                \
    X(enable, "_zeb_doc_handler_enable")                                      \
    X(get_ctx, "_get_ctx")                                                    \
    X(quindle, "quindle")                                                     \
    X(internal_context_get, "internal_context_get")                           \
    X(this_, "this")                                                          \
    X(value, "value")                                                         \
    X(path, "path")                                                           \
    X(abspath, "abspath")                                                     \
    X(system, "system")                                                       \
    X(windows, "Windows")                                                     \
    X(cdll_class, "CDLL")                                                     \
    X(cdll_loader, "cdll")                                                    \
    X(load_library, "LoadLibrary")                                            \
    X(parent_suffix, "/..")                                                   \
    X(dll_file, "/zebdochandler.dll")                                         \
    X(so_file, "/zebdochandler.so")                                           \
    X(enable_entry, "zeb_doc_handler_enable_no_throw")                        \
    X(configure_entry, "zeb_doc_handler_configure_no_throw")                  \
    X(locale, "locale")                                                       \
    X(handler, "handler")                                                     \
    X(name, "name")                                                           \
    X(as_parameter, "_as_parameter_")

struct InternedNames {
#define KAVRI_DECLARE_NAME(field, text) PyObject *field;
    KAVRI_INTERNED_NAMES(KAVRI_DECLARE_NAME)
#undef KAVRI_DECLARE_NAME
};

struct ModuleState {
    InternedNames names;

    // The interpreter's own modules and ctypes objects, fixed at import:
    // rebinding `ctypes` or `os` in the namespace does not reach them.
    PyObject *ctypes_module;
    PyObject *os_module;
    PyObject *c_void_p;
    PyObject *c_char_p;
    PyObject *byref;
    PyObject *c_data;  // the base of every ctypes data type
    PyObject *zero;
    PyObject *locale_kwnames;  // ("locale",), for enable(locale=None)

    // For making c_void_p and c_char_p objects without the type call
    // (native_call.h): an empty tuple, and ctypes' own __new__ and __init__
    // of simple types, which each type must still have for that to be right.
    PyObject *empty_tuple;
    void *simple_new;
    void *simple_init;

    // The module's own `_get_ctx` function object: while the namespace still
    // holds it, the wrappers run its C implementation without calling it.
    PyObject *get_ctx_function;

    ActivationGate gate;
};

ModuleState &module_state(PyObject *module);

// Fills a zeroed state in two steps: what needs nothing imported, then the
// interpreter's ctypes and os. Each returns -1 with an exception set.
int module_state_init(ModuleState &state);
int module_state_bind_modules(ModuleState &state, PyObject *ctypes_module, PyObject *os_module);

int module_state_traverse(PyObject *module, visitproc visit, void *arg);
int module_state_clear(PyObject *module);
void module_state_free(void *module);

}  // namespace kavri

#endif
