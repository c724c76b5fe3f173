#include "activation.h"

#include "arguments.h"
#include "conversion.h"
#include "library_file.h"
#include "module_state.h"
#include "namespace.h"
#include "native_call.h"
#include "out_parameter.h"

namespace kavri {

namespace {

// Holds the activation gate for one activation. Waiting for it releases the
// interpreter lock, so the thread inside activation can go on.
class ActivationScope {
public:
    explicit ActivationScope(ModuleState &state) : state_(state), gate_(state.activation_gate)
    {
        if (!PyThread_acquire_lock(gate_, NOWAIT_LOCK)) {
            Py_BEGIN_ALLOW_THREADS
            PyThread_acquire_lock(gate_, WAIT_LOCK);
            Py_END_ALLOW_THREADS
        }
        state_.activation_owner = PyThread_get_thread_ident();
        state_.activating = true;
    }

    ~ActivationScope()
    {
        // In a forked child the gate may have been renewed meanwhile; the
        // new one's state is not this activation's to reset.
        if (state_.activation_gate == gate_) {
            state_.activating = false;
            state_.activation_owner = 0;
        }
        PyThread_release_lock(gate_);
    }

    ActivationScope(const ActivationScope &) = delete;
    ActivationScope &operator=(const ActivationScope &) = delete;

private:
    ModuleState &state_;
    PyThread_type_lock gate_;
};

// 1 when `g_zebdochandler` holds a library (any true value), 0 when not.
int library_loaded(PyObject *module, ModuleState &state)
{
    OwnedRef library =
        lookup_global(module, state.names.g_zebdochandler, state.hints.g_zebdochandler);
    if (!library) {
        return -1;
    }
    return PyObject_IsTrue(library.get());
}

// os.path.abspath(str(__file__) + "/..")
OwnedRef module_directory(PyObject *module, const ModuleState &state)
{
    OwnedRef file = lookup_global(module, state.names.dunder_file);
    if (!file) {
        return OwnedRef();
    }
    OwnedRef text = OwnedRef::steal(PyObject_Str(file.get()));
    if (!text) {
        return OwnedRef();
    }
    OwnedRef parent = OwnedRef::steal(PyNumber_Add(text.get(), state.names.parent_suffix));
    if (!parent) {
        return OwnedRef();
    }
    OwnedRef os_path = OwnedRef::steal(PyObject_GetAttr(state.os_module, state.names.path));
    if (!os_path) {
        return OwnedRef();
    }
    PyObject *args[] = {os_path.get(), parent.get()};
    return OwnedRef::steal(PyObject_VectorcallMethod(
        state.names.abspath, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// The loader for this platform: ctypes.CDLL on Windows, else
// ctypes.cdll.LoadLibrary, both taken from the interpreter's ctypes now.
OwnedRef library_loader(const ModuleState &state, bool windows)
{
    if (windows) {
        return OwnedRef::steal(PyObject_GetAttr(state.ctypes_module, state.names.cdll_class));
    }
    OwnedRef cdll = OwnedRef::steal(PyObject_GetAttr(state.ctypes_module, state.names.cdll_loader));
    if (!cdll) {
        return OwnedRef();
    }
    return OwnedRef::steal(PyObject_GetAttr(cdll.get(), state.names.load_library));
}

OwnedRef load_handler_library(PyObject *module, const ModuleState &state, PyObject *directory)
{
    OwnedRef platform = lookup_global(module, state.names.platform);
    if (!platform) {
        return OwnedRef();
    }
    PyObject *system_args[] = {platform.get()};
    // Not named "system", which would hide ::system (MSVC /W4, C4459).
    OwnedRef system_name = OwnedRef::steal(PyObject_VectorcallMethod(
        state.names.system, system_args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!system_name) {
        return OwnedRef();
    }
    const int windows = PyObject_RichCompareBool(system_name.get(), state.names.windows, Py_EQ);
    if (windows < 0) {
        return OwnedRef();
    }
    // The separator is "/" on every platform; Windows accepts it.
    OwnedRef path = OwnedRef::steal(
        PyNumber_Add(directory, windows ? state.names.dll_file : state.names.so_file));
    if (!path) {
        return OwnedRef();
    }
    OwnedRef loader = library_loader(state, windows != 0);
    if (!loader || check_library_file(path.get()) < 0) {
        return OwnedRef();
    }
    return make_ctypes_value(loader.get(), path.get());
}

// Loads the library and enables the handler unless a library is stored
// already. The library is stored before enabling, so a failed enable leaves
// it loaded and is not retried.
PyObject *activate(PyObject *module, ModuleState &state)
{
    const int loaded = library_loaded(module, state);
    if (loaded != 0) {
        return loaded < 0 ? nullptr : Py_NewRef(Py_None);
    }
    OwnedRef directory = module_directory(module, state);
    if (!directory) {
        return nullptr;
    }
    OwnedRef library = load_handler_library(module, state, directory.get());
    if (!library || store_global(module, state.names.g_zebdochandler, library.get()) < 0) {
        return nullptr;
    }
    OwnedRef enable = lookup_global(module, state.names.enable);
    if (!enable) {
        return nullptr;
    }
    PyObject *args[] = {nullptr, Py_None};
    OwnedRef handler = OwnedRef::steal(PyObject_Vectorcall(
        enable.get(), args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, state.locale_kwnames));
    if (!handler || store_global(module, state.names.g_handler, handler.get()) < 0) {
        return nullptr;
    }
    return Py_NewRef(Py_None);
}

// ctypes.c_void_p silently makes a null pointer of an int wider than a
// pointer; a context address like that is refused instead.
int to_address(PyObject *number, void *&address)
{
    address = PyLong_AsVoidPtr(number);
    if (address != nullptr || !PyErr_Occurred()) {
        return 0;
    }
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_OverflowError,
                        "_get_ctx(): the host context address does not fit in a pointer");
    }
    return -1;
}

}  // namespace

PyObject *unlock(PyObject *module, PyObject *const *, Py_ssize_t nargs)
{
    if (check_no_arguments("unlock", nargs) < 0) {
        return nullptr;
    }
    ModuleState &state = module_state(module);
    // A child made by fork() during another thread's activation inherits
    // that activation, whose thread is gone (and whose identity a new thread
    // there may get): the child starts afresh first.
    if (state.activating && module_state_renew_gate_after_fork(state) < 0) {
        return nullptr;
    }
    if (state.activating && state.activation_owner == PyThread_get_thread_ident()) {
        // Called again from inside this thread's own activation (the host
        // runs Python code): waiting on the gate would wait on ourselves.
        return activate(module, state);
    }
    if (!state.activating) {
        // The common case, once active: a lookup and a truth test.
        const int loaded = library_loaded(module, state);
        if (loaded < 0) {
            return nullptr;
        }
        if (loaded > 0) {
            Py_RETURN_NONE;
        }
    }
    // Not loaded, or another thread is activating: take the gate, which
    // waits until that activation is over; then decide afresh. In a child
    // made by fork() the gate's holder is gone, so the child gets a new one.
    if (module_state_renew_gate_after_fork(state) < 0) {
        return nullptr;
    }
    ActivationScope scope(state);
    return activate(module, state);
}

OwnedRef host_context_pointer(PyObject *module, ModuleState &state)
{
    OwnedRef host = lookup_global(module, state.names.lorvane, state.hints.lorvane);
    if (!host) {
        return OwnedRef();
    }
    OwnedRef quindle = module_attribute(host.get(), state.names.quindle, state.hints.quindle);
    if (!quindle) {
        return OwnedRef();
    }
    OwnedRef fetch = module_attribute(quindle.get(), state.names.internal_context_get,
                                      state.hints.internal_context_get);
    if (!fetch) {
        return OwnedRef();
    }
    OwnedRef context = OwnedRef::steal(PyObject_CallNoArgs(fetch.get()));
    if (!context) {
        return OwnedRef();
    }
    OwnedRef pointer = OwnedRef::steal(PyObject_GetAttr(context.get(), state.names.this_));
    if (!pointer) {
        return OwnedRef();
    }
    OwnedRef number = OwnedRef::steal(PyNumber_Long(pointer.get()));
    void *address = nullptr;
    if (!number || to_address(number.get(), address) < 0) {
        return OwnedRef();
    }
    return new_pointer(state, address);
}

PyObject *get_ctx(PyObject *module, PyObject *const *, Py_ssize_t nargs)
{
    if (check_no_arguments("_get_ctx", nargs) < 0) {
        return nullptr;
    }
    return host_context_pointer(module, module_state(module)).release();
}

PyObject *zeb_doc_handler_enable(PyObject *module, PyObject *const *args, Py_ssize_t nargs,
                                 PyObject *kwnames)
{
    ModuleState &state = module_state(module);
    PyObject *locale = nullptr;
    if (bind_arguments("_zeb_doc_handler_enable", &state.names.locale, 1, args, nargs, kwnames,
                       &locale) < 0) {
        return nullptr;
    }
    OwnedRef function = entry_point(module, state.names.enable_entry);
    if (!function) {
        return nullptr;
    }
    OwnedRef context = host_context(module, state);
    if (!context) {
        return nullptr;
    }
    OwnedRef locale_target = conversion_target(state, locale);
    if (!locale_target) {
        return nullptr;
    }
    // Decided only now: the host's code and `_as_parameter_` above may have
    // declared argument types or an errcheck on the function.
    const int direct = calls_library_directly(state, function.get());
    OutParameter result;
    OutParameter message;
    if (direct < 0 || result.prepare(state, direct != 0, state.c_void_p) < 0 ||
        message.prepare(state, direct != 0, state.c_char_p) < 0) {
        return nullptr;
    }
    OwnedRef result_ref = result.argument(state);
    if (!result_ref) {
        return nullptr;
    }
    OwnedRef message_ref = message.argument(state);
    if (!message_ref) {
        return nullptr;
    }
    PyObject *call_args[] = {nullptr, context.get(), locale_target.get(), result_ref.get(),
                             message_ref.get()};
    OwnedRef status = OwnedRef::steal(PyObject_Vectorcall(
        function.get(), call_args + 1, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!status) {
        return nullptr;
    }
    const int failed = status_failed(state, status.get());
    if (failed != 0) {
        return failed < 0 ? nullptr
                          : raise_library_failure(
                                "_zeb_doc_handler_enable_no_throw() failed: e=%R errmess.value=%R",
                                status.get(), message.text(state));
    }
    return result.pointer(state).release();
}

}  // namespace kavri
