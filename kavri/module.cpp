// The module object: its definition, the functions' table and the module
// body, which binds the namespace in a fixed order.
#include "activation.h"
#include "body_entry.h"
#include "configuration.h"
#include "module_file.h"
#include "module_state.h"
#include "namespace.h"
#include "owned_ref.h"

namespace kavri {

namespace {

// METH_FASTCALL functions are stored as PyCFunction; going through a plain
// function pointer type keeps the cast free of warnings.
template <typename Function>
PyCFunction as_py_cfunction(Function function)
{
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function));
}

// unlock and _get_ctx take no arguments, yet are METH_FASTCALL: the
// interpreter calls those straight from a specialised call site, which it
// does for no METH_NOARGS function in 3.12.
//
// Each docstring starts with a text signature for inspect; `__doc__` is only
// what follows "--\n\n", so unlock has none.
PyMethodDef unlock_def = {"unlock", as_py_cfunction(unlock), METH_FASTCALL,
                           "unlock($module, /)\n--\n\n"};

PyMethodDef configure_def = {
    "_zeb_doc_handler_configure", as_py_cfunction(zeb_doc_handler_configure),
    METH_FASTCALL | METH_KEYWORDS,
    "_zeb_doc_handler_configure($module, /, handler, name, value)\n--\n\n"
    "\n    Call zeb_doc_handler_configure(). Raises Python exception on error.\n    "};

PyMethodDef enable_def = {
    "_zeb_doc_handler_enable", as_py_cfunction(zeb_doc_handler_enable),
    METH_FASTCALL | METH_KEYWORDS,
    "_zeb_doc_handler_enable($module, /, locale)\n--\n\n"
    "\n    Call zeb_doc_handler_enable(). Raises Python exception on error.\n    "};

PyMethodDef get_ctx_def = {
    "_get_ctx", as_py_cfunction(get_ctx), METH_FASTCALL,
    "_get_ctx($module, /)\n--\n\n"
    "\n    Returns C++ bindings' context for current thread as a `ctypes.c_void_p`.\n    "};

// A state of its own per module object (m_size >= 0) also makes the
// interpreter run this init again for a fresh import, instead of copying an
// old namespace whose functions are bound to the old module.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "kavri",
    nullptr,  // no module docstring
    sizeof(ModuleState),
    nullptr,  // functions are bound by the body, in namespace order
    nullptr,
    module_state_traverse,
    module_state_clear,
    module_state_free,
};

// Binds a new function object; `keep`, if given, gets a reference to it.
int bind_function(PyObject *module, PyObject *module_name, PyMethodDef *def, PyObject *name,
                  PyObject **keep = nullptr)
{
    OwnedRef function = OwnedRef::steal(PyCFunction_NewEx(def, module, module_name));
    if (!function) {
        return -1;
    }
    if (keep != nullptr) {
        *keep = Py_NewRef(function.get());
    }
    return store_global(module, name, function.get());
}

int import_into(PyObject *module, PyObject *name, OwnedRef &imported)
{
    imported = OwnedRef::steal(PyImport_Import(name));
    if (!imported) {
        return -1;
    }
    return store_global(module, name, imported.get());
}

// The module body. The handler library is neither loaded nor called here.
int run_body(PyObject *module, PyObject *module_name)
{
    ModuleState &state = module_state(module);
    const InternedNames &names = state.names;
    OwnedRef file = OwnedRef::steal(module_file_path());
    if (!file || store_global(module, names.dunder_file, file.get()) < 0) {
        return -1;
    }
    OwnedRef host, ctypes, os, platform;
    if (import_into(module, names.lorvane, host) < 0 ||
        import_into(module, names.ctypes, ctypes) < 0 ||
        import_into(module, names.os, os) < 0 ||
        import_into(module, names.platform, platform) < 0) {
        return -1;
    }
    if (module_state_bind_modules(state, ctypes.get(), os.get()) < 0) {
        return -1;
    }
    if (store_global(module, names.g_zebdochandler, Py_None) < 0 ||
        store_global(module, names.g_handler, Py_None) < 0) {
        return -1;
    }
    if (bind_function(module, module_name, &unlock_def, names.unlock) < 0 ||
        bind_function(module, module_name, &configure_def, names.configure) < 0 ||
        bind_function(module, module_name, &enable_def, names.enable) < 0 ||
        bind_function(module, module_name, &get_ctx_def, names.get_ctx,
                      &state.get_ctx_function) < 0) {
        return -1;
    }
    return 0;
}

PyObject *create_module()
{
    OwnedRef module = OwnedRef::steal(PyModule_Create(&module_def));
    if (!module || module_state_init(module_state(module.get())) < 0) {
        return nullptr;
    }
    // Created as a submodule, the module already bears the full dotted name.
    OwnedRef name = OwnedRef::steal(PyModule_GetNameObject(module.get()));
    if (!name) {
        return nullptr;
    }
    const int entered = enter_for_body(module.get(), name.get());
    if (entered < 0) {
        return nullptr;
    }
    const bool body_failed = run_body(module.get(), name.get()) < 0;
    if (entered && leave_after_body(module.get(), name.get(), body_failed) < 0) {
        return nullptr;
    }
    return body_failed ? nullptr : module.release();
}

}  // namespace

}  // namespace kavri

PyMODINIT_FUNC PyInit_kavri(void)
{
    return kavri::create_module();
}
