#include "body_entry.h"

#include "module_state.h"
#include "namespace.h"
#include "owned_ref.h"

namespace kavri {

namespace {

// The import system gives a module whose body runs a spec with
// `_initializing` true, and an import of that module on another thread
// then waits for the module's import lock, which the importing thread holds
// until the loader is done; the importing thread itself gets the partly
// built module at once, as the lock is its own. A module whose spec is None
// counts as ready. So the entry gets a spec of the same kind, its class
// taken from the import system's own module, which is always loaded:
// importlib.machinery, the public name of that class, would cost an import.
OwnedRef initializing_spec(const ModuleState &state, PyObject *name)
{
    OwnedRef bootstrap = OwnedRef::steal(PyImport_ImportModule("_frozen_importlib"));
    if (!bootstrap) {
        return OwnedRef();
    }
    OwnedRef spec_type = OwnedRef::steal(PyObject_GetAttrString(bootstrap.get(), "ModuleSpec"));
    if (!spec_type) {
        return OwnedRef();
    }
    PyObject *args[] = {nullptr, name, Py_None};
    OwnedRef spec = OwnedRef::steal(PyObject_Vectorcall(
        spec_type.get(), args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!spec || PyObject_SetAttr(spec.get(), state.names.initializing, Py_True) < 0) {
        return OwnedRef();
    }
    return spec;
}

// Once the body is done the loader enters the module under its full name
// itself, when it accepts it, and gives it its own spec: the entry made for
// the body must not stay. A subinterpreter may still refuse a single-phase
// module after its init has returned (one that allows only multi-phase
// init), and the next import there would hand out the refused module. On
// 3.12 a fresh import of a submodule runs this init without the package's
// name, so the entry was made under the bare name.
int leave(PyObject *module, PyObject *name)
{
    PyObject *modules = PyImport_GetModuleDict();
    PyObject *entry = PyDict_GetItemWithError(modules, name);
    if (entry == nullptr && PyErr_Occurred()) {
        return -1;
    }
    if (entry == module && PyDict_DelItem(modules, name) < 0) {
        return -1;
    }
    return store_global(module, module_state(module).names.dunder_spec, Py_None);
}

}  // namespace

int enter_for_body(PyObject *module, PyObject *name)
{
    PyObject *modules = PyImport_GetModuleDict();
    PyObject *existing = PyDict_GetItemWithError(modules, name);
    if (existing != nullptr || PyErr_Occurred()) {
        return existing != nullptr ? 0 : -1;
    }
    const ModuleState &state = module_state(module);
    OwnedRef spec = initializing_spec(state, name);
    // The spec first: the entry must never be seen without it.
    if (!spec || store_global(module, state.names.dunder_spec, spec.get()) < 0 ||
        PyDict_SetItem(modules, name, module) < 0) {
        return -1;
    }
    return 1;
}

int leave_after_body(PyObject *module, PyObject *name, bool body_failed)
{
    if (!body_failed) {
        return leave(module, name);
    }
    PyObject *failure = PyErr_GetRaisedException();
    if (leave(module, name) < 0) {
        PyObject *cleanup_error = PyErr_GetRaisedException();
        PyException_SetContext(cleanup_error, failure);
        PyErr_SetRaisedException(cleanup_error);
        return -1;
    }
    PyErr_SetRaisedException(failure);
    return 0;
}

}  // namespace kavri
