// The kavri module: its state, its four functions, the gate that serialises
// first activation, and the module body, which PyInit_kavri runs (the abi3t
// build: the exec slot that PyModExport_kavri names).
#include "kavri.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <type_traits>
#include <utility>

namespace kavri {

namespace {

// ==== Module state ========================================================

// The names the functions look up or bind, interned once per module so that
// no call builds a string from C text.
#define KAVRI_INTERNED_NAMES(X)                                               \
    X(dunder_file, "__file__")                                                \
    X(lorvane, "lorvane")                                                     \
    X(ctypes, "ctypes")                                                       \
    X(os, "os")                                                               \
    X(platform, "platform")                                                   \
    X(g_zebdochandler, "g_zebdochandler")                                     \
    X(g_handler, "g_handler")                                                 \
    X(unlock, "unlock")                                                       \
    X(configure, "_zeb_doc_handler_configure")                                \
    X(enable, "_zeb_doc_handler_enable")                                      \
    X(get_ctx, "_get_ctx")                                                    \
    X(param_locale, "locale")                                                 \
    X(param_handler, "handler")                                               \
    X(param_name, "name")                                                     \
    X(param_value, "value")                                                   \
    X(enable_no_throw, "zeb_doc_handler_enable_no_throw")                     \
    X(configure_no_throw, "zeb_doc_handler_configure_no_throw")               \
    X(attr_value, "value")                                                    \
    X(attr_as_parameter, "_as_parameter_")                                    \
    X(attr_quindle, "quindle")                                                \
    X(attr_internal_context_get, "internal_context_get")                      \
    X(attr_this, "this")                                                      \
    X(attr_path, "path")                                                      \
    X(attr_abspath, "abspath")                                                \
    X(attr_system, "system")                                                  \
    X(attr_cdll_class, "CDLL")                                                \
    X(attr_cdll_loader, "cdll")                                               \
    X(attr_load_library, "LoadLibrary")                                       \
    X(windows, "Windows")                                                     \
    X(parent_suffix, "/..")                                                   \
    X(dll_file, "/zebdochandler.dll")                                         \
    X(so_file, "/zebdochandler.so")                                           \
    X(dunder_spec, "__spec__")                                                \
    X(dunder_import, "__import__")                                            \
    X(frozen_importlib, "_frozen_importlib")                                  \
    X(attr_module_spec, "ModuleSpec")                                         \
    X(attr_origin, "origin")                                                  \
    X(attr_initializing, "_initializing")

struct InternedNames {
#define KAVRI_DECLARE_NAME(field, text) PyObject *field;
    KAVRI_INTERNED_NAMES(KAVRI_DECLARE_NAME)
#undef KAVRI_DECLARE_NAME
};

// The state's other objects. ctypes' and os's are taken at import, so that
// rebinding `ctypes` or `os` in the namespace does not reach them.
#define KAVRI_OWNED_OBJECTS(X)                                                \
    X(ctypes_module)                                                          \
    X(os_module)                                                              \
    X(byref)                                                                  \
    X(byref_type)          /* what byref() returns */                         \
    X(data_type)           /* _CData, the base of every ctypes data type */   \
    X(simple_type)         /* _SimpleCData */                                 \
    X(array_type)                                                             \
    X(pointer_type)        /* _Pointer */                                     \
    X(void_from_param)     /* c_void_p.from_param */                          \
    X(argument_error)                                                         \
    X(locale_kwnames)      /* ("locale",), for enable(locale=None) */         \
    X(empty_tuple)                                                            \
    X(reference_functions) /* see raise_argument_error(), or null */

// How the library reads the memory of a simple ctypes object.
enum class Reads : unsigned char { signed_int, unsigned_int, pointer, string };

// The simple ctypes classes the argument rules accept, with their
// subclasses: the integers for `int`, c_void_p for `void*`, it and the
// string pointers for `const char*`. ctypes passes a c_char as a signed char
// and a c_bool as its byte, and so the library reads them.
constexpr struct {
    const char *name;
    Reads reads;
} accepted_classes[] = {
    {"c_int", Reads::signed_int},  // the commonest first
    {"c_uint", Reads::unsigned_int},      {"c_byte", Reads::signed_int},
    {"c_ubyte", Reads::unsigned_int},     {"c_short", Reads::signed_int},
    {"c_ushort", Reads::unsigned_int},    {"c_long", Reads::signed_int},
    {"c_ulong", Reads::unsigned_int},     {"c_longlong", Reads::signed_int},
    {"c_ulonglong", Reads::unsigned_int}, {"c_char", Reads::signed_int},
    {"c_bool", Reads::unsigned_int},      {"c_void_p", Reads::pointer},
    {"c_char_p", Reads::string},          {"c_wchar_p", Reads::string},
};
constexpr std::size_t accepted_count = std::size(accepted_classes);
constexpr std::size_t void_pointer_index = 12;  // the integers before it
constexpr std::size_t char_pointer_index = 13;
static_assert(accepted_classes[void_pointer_index].reads == Reads::pointer &&
                  accepted_classes[char_pointer_index].reads == Reads::string,
              "the indexes name c_void_p and c_char_p");

// An accepted class, and the format and size ctypes' own buffer export shows
// for its objects: an object that shows others is passed otherwise (a
// subclass with another `_type_`, the other byte order, another size).
struct SimpleClass {
    PyObject *type;
    Reads reads;
    Py_ssize_t size;
    char format[8];
};

// Serialises first activation (see "unlock() and the activation gate"). The
// fields but the lock are read and written under the interpreter lock only.
struct ActivationGate {
    PyThread_type_lock lock;
    unsigned long owner;  // the thread inside the activation, 0 when none
    long process;  // the process the lock belongs to
    unsigned long activations;  // how many times a thread has left it
};

struct ModuleState {
    InternedNames names;
#define KAVRI_DECLARE_OBJECT(field) PyObject *field;
    KAVRI_OWNED_OBJECTS(KAVRI_DECLARE_OBJECT)
#undef KAVRI_DECLARE_OBJECT
    SimpleClass accepted[accepted_count];
    PyObject *c_void_p() const { return accepted[void_pointer_index].type; }
    PyObject *c_char_p() const { return accepted[char_pointer_index].type; }
    PyObject *configure_parameters[3];  // the names': handler, name, value

    // _CData's own buffer export, which a subclass may override with Python
    // code, and _SimpleCData's __new__ and __init__, for making objects
    // without calling their type.
    getbufferproc data_getbuffer;
    releasebufferproc data_releasebuffer;
    newfunc simple_new;
    void *simple_init;

    ActivationGate gate;

    // Set by m_clear. The garbage collector breaks the cycle of the module
    // and its functions by clearing the module, and a finaliser that runs
    // later may still hold one of the functions: such a call raises.
    bool cleared;
};

// The interpreter allocates the state zeroed, and never constructs it.
static_assert(std::is_trivial<ModuleState>::value, "the state must be a plain struct");

ModuleState &module_state(PyObject *module)
{
    return *static_cast<ModuleState *>(PyModule_GetState(module));
}

// The state, or null with RuntimeError once the module has been cleared.
ModuleState *usable_state(PyObject *module)
{
    ModuleState &state = module_state(module);
    if (state.cleared) {
        PyErr_SetString(PyExc_RuntimeError, "the kavri module has been cleared");
        return nullptr;
    }
    return &state;
}

// Calls `action` on the address of every object the state owns.
template <typename Action>
void for_each_object(ModuleState &state, Action action)
{
#define KAVRI_VISIT_NAME(field, text) action(&state.names.field);
    KAVRI_INTERNED_NAMES(KAVRI_VISIT_NAME)
#undef KAVRI_VISIT_NAME
#define KAVRI_VISIT_OBJECT(field) action(&state.field);
    KAVRI_OWNED_OBJECTS(KAVRI_VISIT_OBJECT)
#undef KAVRI_VISIT_OBJECT
    for (SimpleClass &accepted : state.accepted) {
        action(&accepted.type);
    }
}

// ==== Calls and the namespace =============================================

// The steps of a chain pass a failure on: given a null object, each returns
// null, leaving the exception set.

// callable(args...)
template <typename... Args>
OwnedRef call(PyObject *callable, Args... args)
{
    PyObject *stack[] = {nullptr, args...};
    return OwnedRef::steal(callable == nullptr ? nullptr
                                               : PyObject_Vectorcall(callable, stack + 1,
                                                                     sizeof...(args) |
                                                                         PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                                     nullptr));
}

// object.name.name...
OwnedRef attribute_path(PyObject *object, std::initializer_list<PyObject *> names)
{
    OwnedRef current = OwnedRef::borrow(object);
    for (PyObject *name : names) {
        if (current) {
            current = OwnedRef::steal(PyObject_GetAttr(current.get(), name));
        }
    }
    return current;
}

// The functions are METH_FASTCALL, stored as PyCFunction; going through a
// plain function pointer type keeps the cast free of warnings.
template <typename Function>
PyCFunction as_py_cfunction(Function function)
{
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function));
}

// NameError("name 'x' is not defined", name="x"), as the interpreter raises
// it for a missing global.
void raise_name_error(const ModuleState &state, PyObject *name)
{
    OwnedRef text = OwnedRef::steal(PyUnicode_FromFormat("name '%U' is not defined", name));
    OwnedRef keywords = OwnedRef::steal(PyTuple_Pack(1, state.names.param_name));
    PyObject *args[] = {nullptr, text.get(), name};
    OwnedRef error = OwnedRef::steal(
        text && keywords ? PyObject_Vectorcall(PyExc_NameError, args + 1,
                                               1 | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords.get())
                         : nullptr);
    if (error) {
        PyErr_SetObject(PyExc_NameError, error.get());
    }
}

// dict[key], owned, as code that runs later, or another thread, may rebind
// the entry; null when there is none, or with an exception set.
inline OwnedRef dict_item(PyObject *dict, PyObject *key)
{
#if Py_LIMITED_API + 0 >= 0x030d0000
    PyObject *value = nullptr;
    PyDict_GetItemRef(dict, key, &value);  // the lookup hands the reference over
    return OwnedRef::steal(value);
#else
    return OwnedRef::borrow(PyDict_GetItemWithError(dict, key));
#endif
}

// The functions find the globals and each other by name in the namespace on
// every call, so a value that other code stored there is the one used.
inline OwnedRef lookup_global(PyObject *module, const ModuleState &state, PyObject *name)
{
    OwnedRef value = dict_item(PyModule_GetDict(module), name);
    if (!value && !PyErr_Occurred()) {
        raise_name_error(state, name);
    }
    return value;
}

int store_global(PyObject *module, PyObject *name, PyObject *value)
{
    return PyDict_SetItem(PyModule_GetDict(module), name, value);
}

// One more level of the interpreter's recursion limit for a function that
// may run Python code: a round trip through Python code back into the module
// puts more C frames on the stack than CPython's level for a builtin's call.
class RecursionGuard {
public:
    // `where` ends the RecursionError's text, e.g. " in unlock()".
    explicit RecursionGuard(const char *where) noexcept
        : entered_(Py_EnterRecursiveCall(where) == 0)
    {
    }
    ~RecursionGuard()
    {
        if (entered_) {
            Py_LeaveRecursiveCall();
        }
    }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;

    // False when the limit was reached, with RecursionError set.
    explicit operator bool() const noexcept { return entered_; }

private:
    bool entered_;
};

// ==== ctypes objects ======================================================

bool is_instance(PyObject *object, PyObject *type)
{
    return PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject *>(type));
}

// True when `object`'s class was made by the metatype that made `kind`,
// ctypes' own for that kind: a class that derives from several kinds of
// ctypes types has a metatype of its own, which decides how ctypes passes
// its objects.
bool made_by(PyObject *object, PyObject *kind)
{
    return Py_IS_TYPE(reinterpret_cast<PyObject *>(Py_TYPE(object)), Py_TYPE(kind));
}

// A ctypes object's memory as ctypes itself exports it: a subclass may
// define a __buffer__ that shows other memory, and runs Python code.
int data_view(const ModuleState &state, PyObject *object, Py_buffer &view)
{
    return state.data_getbuffer(object, &view, PyBUF_FULL_RO);
}

void release_data_view(const ModuleState &state, Py_buffer &view)
{
    if (state.data_releasebuffer != nullptr) {
        state.data_releasebuffer(view.obj, &view);
    }
    Py_CLEAR(view.obj);
}

// The accepted class among [first, last) that the simple ctypes object
// `object` is an instance of: its own class first, the common case, then a
// base.
const SimpleClass *accepted_class(const ModuleState &state, const SimpleClass *first,
                                  const SimpleClass *last, PyObject *object)
{
    PyTypeObject *const type = Py_TYPE(object);
    if (!made_by(object, state.simple_type)) {
        return nullptr;
    }
    for (const SimpleClass *accepted = first; accepted != last; ++accepted) {
        if (reinterpret_cast<PyTypeObject *>(accepted->type) == type) {
            return accepted;
        }
    }
    for (const SimpleClass *accepted = first; accepted != last; ++accepted) {
        if (PyType_IsSubtype(type, reinterpret_cast<PyTypeObject *>(accepted->type))) {
            return accepted;
        }
    }
    return nullptr;
}

// Copies `object`'s memory to `out` (room for 8 bytes) when ctypes passes it
// as an object of `accepted`: 1 when copied, 0 when not, -1 with an
// exception set.
int read_memory(const ModuleState &state, PyObject *object, const SimpleClass &accepted,
                void *out)
{
    Py_buffer view;
    if (data_view(state, object, view) < 0) {
        return -1;
    }
    const bool same = view.len == accepted.size && view.format != nullptr &&
                      std::strcmp(view.format, accepted.format) == 0;
    if (same) {
        std::memcpy(out, view.buf, static_cast<std::size_t>(accepted.size));
    }
    release_data_view(state, view);
    return same ? 1 : 0;
}

// True while `type` keeps _SimpleCData's __new__ and __init__, so that
// making one without the type call runs no Python code and skips no
// __init__.
bool plain_simple_type(const ModuleState &state, PyObject *type)
{
    PyTypeObject *simple = reinterpret_cast<PyTypeObject *>(type);
    return PyType_GetSlot(simple, Py_tp_new) == reinterpret_cast<void *>(state.simple_new) &&
           PyType_GetSlot(simple, Py_tp_init) == state.simple_init;
}

// `object`, hidden from the garbage collector, through which other code
// (gc.get_objects(), on another thread too) could reach it.
OwnedRef untracked(OwnedRef object)
{
    if (object) {
        PyObject_GC_UnTrack(object.get());
    }
    return object;
}

// An object of the simple ctypes type `type` (c_void_p, c_char_p), empty,
// made by _SimpleCData's own __new__ whatever the type's may be, which is
// what calling a plain one makes.
OwnedRef simple_object(const ModuleState &state, PyObject *type)
{
    return OwnedRef::steal(
        state.simple_new(reinterpret_cast<PyTypeObject *>(type), state.empty_tuple, nullptr));
}

// `pointer` with `address` written into its memory, which take_modules()
// saw is a pointer's.
OwnedRef write_pointer(const ModuleState &state, OwnedRef pointer, void *address)
{
    Py_buffer view;
    if (!pointer || data_view(state, pointer.get(), view) < 0) {
        return OwnedRef();
    }
    std::memcpy(view.buf, &address, sizeof address);
    release_data_view(state, view);
    return pointer;
}

// A c_void_p holding `address` for ctypes, which only the caller holds.
OwnedRef fresh_pointer(const ModuleState &state, void *address)
{
    return write_pointer(state, untracked(simple_object(state, state.c_void_p())), address);
}

// `ctypes.c_void_p(address)`, for what the functions return.
OwnedRef new_pointer(const ModuleState &state, void *address)
{
    if (plain_simple_type(state, state.c_void_p())) {
        return write_pointer(state, simple_object(state, state.c_void_p()), address);
    }
    OwnedRef number = OwnedRef::steal(PyLong_FromVoidPtr(address));
    return number ? call(state.c_void_p(), number.get()) : OwnedRef();
}

// ==== Argument binding ====================================================

// Python functions with the parameters of the module's own. A call that does
// not fit raises their TypeError, which is the interpreter's word for word on
// every version (from 3.13 on it names the parameter a mistyped keyword was
// meant for).
constexpr char reference_functions_source[] =
    "def unlock(): pass\n"
    "def _get_ctx(): pass\n"
    "def _zeb_doc_handler_enable(locale): pass\n"
    "def _zeb_doc_handler_configure(handler, name, value): pass\n";

// The reference functions, in the state: their module's namespace.
int make_reference_functions(ModuleState &state)
{
    OwnedRef code = OwnedRef::steal(
        Py_CompileString(reference_functions_source, "<kavri>", Py_file_input));
    OwnedRef globals = OwnedRef::steal(code ? PyDict_New() : nullptr);
    if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0 ||
        !OwnedRef::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get()))) {
        return -1;
    }
    // The code run meanwhile (a finaliser) may have made them too.
    if (state.reference_functions == nullptr) {
        state.reference_functions = globals.release();
    }
    return 0;
}

// Raises the TypeError of a call that does not fit the parameters of the
// module's function named `function`, by making it again to the Python
// function of that name, made on first need. Always -1.
int raise_argument_error(ModuleState &state, PyObject *function, PyObject *const *args,
                         Py_ssize_t nargs, PyObject *kwnames)
{
    if (state.reference_functions == nullptr && make_reference_functions(state) < 0) {
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
            return -1;
        }
        // An audit hook may refuse the compile: the error stays a TypeError,
        // with the refusal as its context.
        PyObject *refusal = PyErr_GetRaisedException();
        PyErr_Format(PyExc_TypeError, "%U() got arguments that do not fit its parameters",
                     function);
        PyObject *error = PyErr_GetRaisedException();
        PyException_SetContext(error, refusal);
        PyErr_SetRaisedException(error);
        return -1;
    }
    OwnedRef reference = dict_item(state.reference_functions, function);
    if (!reference) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_RuntimeError, "kavri's reference function %U is gone", function);
        }
        return -1;
    }
    if (OwnedRef::steal(PyObject_Vectorcall(reference.get(), args, nargs, kwnames))) {
        // Only a keyword whose __eq__ changes its mind gets here.
        PyErr_Format(PyExc_TypeError, "%U() got keywords that match its parameters only at times",
                     function);
    }
    return -1;
}

// Binds a call's arguments to `count` required parameters, each positional
// or by keyword, as the interpreter binds a Python function's, writing
// borrowed references to `bound`. 0 when bound, else -1 with the TypeError
// of the function named `function`.
int bind_arguments(ModuleState &state, PyObject *function, PyObject *const *names,
                   Py_ssize_t count, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                   PyObject **bound)
{
    const Py_ssize_t nkwargs = kwnames == nullptr ? 0 : PyTuple_Size(kwnames);
    if (nkwargs < 0) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        bound[i] = i < nargs ? args[i] : nullptr;
    }
    bool fits = nargs <= count;
    for (Py_ssize_t k = 0; k < nkwargs && fits; ++k) {
        PyObject *keyword = PyTuple_GetItem(kwnames, k);
        if (keyword == nullptr) {
            return -1;
        }
        Py_ssize_t position = 0;
        int equal = 0;
        while (PyUnicode_Check(keyword) && equal == 0 && position < count) {
            // Identity first: a call site's keywords are interned.
            equal = PyObject_RichCompareBool(keyword, names[position], Py_EQ);
            position += equal == 0 ? 1 : 0;
        }
        if (equal < 0) {
            return -1;
        }
        fits = equal && bound[position] == nullptr;
        if (fits) {
            bound[position] = args[nargs + k];
        }
    }
    for (Py_ssize_t i = 0; i < count && fits; ++i) {
        fits = bound[i] != nullptr;
    }
    return fits ? 0 : raise_argument_error(state, function, args, nargs, kwnames);
}

// ==== Argument rules ======================================================

// ctypes passes each argument of a function without declared types by its
// class: an int as a C int, None, bytes and str as pointers, a ctypes object
// as the C type of its class, any other object as what its `_as_parameter_`
// leads to. An argument of another kind than its C parameter takes another
// register or stack slot, which shifts every argument after it, and an int
// where the library reads a string is read as an address. So each C
// parameter type accepts a closed list of classes; each value is read once,
// in C, and ctypes is handed objects made once no Python code is left to run
// before the call, which no other code can reach.

// A parameter of an entry point, or (`name` null) an object the wrapper
// fetches or makes itself, which `source` names.
struct Parameter {
    const char *function;
    const char *name;
    int position;  // counted from 1, as ctypes counts the arguments
    const char *source;
};

// Far more links than any host's wrapper of a wrapper; a fixed bound, so that
// a chain that never ends is refused at once whatever the recursion limit.
constexpr int max_chain_links = 64;

// The end of `object`'s `_as_parameter_` chain, followed as ctypes follows
// it: `object` itself or owned by `link`. Null with ctypes' own
// ArgumentError when the chain ends in an object ctypes cannot convert, or
// with what an `_as_parameter_` raised.
PyObject *chain_end(const ModuleState &state, PyObject *object, OwnedRef &link,
                    const Parameter &parameter)
{
    for (int links = 0;; ++links) {
        // What ctypes converts as it is, without asking for `_as_parameter_`.
        if (object == Py_None || PyLong_Check(object) || PyBytes_Check(object) ||
            PyUnicode_Check(object) || is_instance(object, state.data_type) ||
            Py_IS_TYPE(object, reinterpret_cast<PyTypeObject *>(state.byref_type))) {
            return object;
        }
        OwnedRef next = OwnedRef::steal(PyObject_GetAttr(object, state.names.attr_as_parameter));
        if (!next) {
            // ctypes, too, takes a missing attribute as none at all.
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                PyErr_Format(state.argument_error,
                             "argument %d: TypeError: Don't know how to convert parameter %d",
                             parameter.position, parameter.position);
            }
            return nullptr;
        }
        if (links == max_chain_links) {
            PyErr_SetString(PyExc_RecursionError,
                            "maximum recursion depth exceeded while following _as_parameter_");
            return nullptr;
        }
        link = std::move(next);
        object = link.get();
    }
}

// "f() argument 'p' must be <expected>, not <type>", or "f(): _get_ctx()
// must return <expected>, not <type>", the type's name followed by what sets
// a simple ctypes object of that name apart. Always -1.
int refuse(const ModuleState &state, PyObject *object, const Parameter &parameter,
           const char *expected)
{
    OwnedRef type_name = OwnedRef::steal(PyType_GetName(Py_TYPE(object)));
    Py_buffer view;
    const bool simple = is_instance(object, state.simple_type) &&
                        made_by(object, state.simple_type);
    if (!type_name || (simple && data_view(state, object, view) < 0)) {
        return -1;
    }
    const char *detail = "";
    if (simple) {
        constexpr char other_order = PY_LITTLE_ENDIAN ? '>' : '<';
        if (view.format != nullptr && view.format[0] == other_order) {
            detail = " of the other byte order";
        }
        else if (view.len != view.itemsize) {
            detail = " of another size than its class";  // ctypes.resize(), or a class assigned
        }
        release_data_view(state, view);
    }
    if (parameter.name == nullptr) {
        PyErr_Format(PyExc_TypeError, "%s(): %s must return %s, not %U%s", parameter.function,
                     parameter.source, expected, type_name.get(), detail);
    }
    else {
        PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %U%s",
                     parameter.function, parameter.name, expected, type_name.get(), detail);
    }
    return -1;
}

template <typename Number>
long long load(const unsigned char *memory)
{
    Number number;
    std::memcpy(&number, memory, sizeof number);
    // An unsigned 64-bit value beyond long long's range is out of a C int's.
    if constexpr (std::is_same<Number, std::uint64_t>::value) {
        return number > static_cast<std::uint64_t>(LLONG_MAX) ? LLONG_MAX
                                                              : static_cast<long long>(number);
    }
    return static_cast<long long>(number);
}

// The value of integer memory of `size` bytes (1, 2, 4 or 8) in the native
// byte order.
long long integer_value(const unsigned char *memory, Py_ssize_t size, bool is_signed)
{
    switch (size) {
    case 1:
        return is_signed ? load<std::int8_t>(memory) : load<std::uint8_t>(memory);
    case 2:
        return is_signed ? load<std::int16_t>(memory) : load<std::uint16_t>(memory);
    case 4:
        return is_signed ? load<std::int32_t>(memory) : load<std::uint32_t>(memory);
    default:
        return is_signed ? load<std::int64_t>(memory) : load<std::uint64_t>(memory);
    }
}

// `int` (name, value): an int, None (ctypes passes a null pointer, read as
// 0), or a ctypes integer; handed to ctypes as an exact int, which nothing
// can change.
OwnedRef int_argument(const ModuleState &state, PyObject *object, const Parameter &parameter)
{
    OwnedRef link;
    PyObject *const end = chain_end(state, object, link, parameter);
    long long number = 0;
    if (end == nullptr) {
        return OwnedRef();
    }
    if (PyLong_Check(end)) {
        int overflow = 0;
        number = PyLong_AsLongLongAndOverflow(end, &overflow);
        if (number == -1 && PyErr_Occurred()) {
            return OwnedRef();
        }
        number = overflow != 0 ? LLONG_MAX : number;
        if (PyLong_CheckExact(end) && number >= INT_MIN && number <= INT_MAX) {
            return OwnedRef::borrow(end);
        }
    }
    else if (end != Py_None) {
        const SimpleClass *const accepted =
            accepted_class(state, state.accepted, state.accepted + void_pointer_index, end);
        unsigned char memory[8];
        const int read = accepted == nullptr ? 0 : read_memory(state, end, *accepted, memory);
        if (read <= 0) {
            if (read == 0) {
                refuse(state, end, parameter, "an int or a ctypes integer");
            }
            return OwnedRef();
        }
        number = integer_value(memory, accepted->size, accepted->reads == Reads::signed_int);
    }
    if (number < INT_MIN || number > INT_MAX) {
        PyErr_Format(PyExc_OverflowError,
                     "%s() argument '%s' must fit in a 32-bit signed C int "
                     "(-2147483648 to 2147483647)",
                     parameter.function, parameter.name);
        return OwnedRef();
    }
    return OwnedRef::steal(PyLong_FromLongLong(number));
}

// A pointer as read, for a c_void_p made later; `none` for None.
struct Pointer {
    bool none;
    void *address;
};

// `void*` (the handler, the host context): None, or a c_void_p, whose
// address is read now. An int is refused: ctypes would cut it to a C int.
// 0, or -1 with an exception set.
int pointer_argument(const ModuleState &state, PyObject *object, const Parameter &parameter,
                     Pointer &pointer)
{
    OwnedRef link;
    PyObject *const end = chain_end(state, object, link, parameter);
    if (end == nullptr) {
        return -1;
    }
    pointer = Pointer{end == Py_None, nullptr};
    const SimpleClass *const accepted =
        pointer.none ? nullptr
                     : accepted_class(state, state.accepted + void_pointer_index,
                                      state.accepted + void_pointer_index + 1, end);
    const int read =
        accepted == nullptr ? 0 : read_memory(state, end, *accepted, &pointer.address);
    if (read < 0 || (!pointer.none && read == 0)) {
        return read < 0 ? -1 : refuse(state, end, parameter, "a ctypes.c_void_p or None");
    }
    return 0;
}

// What ctypes gets for a pointer read: None, or a c_void_p of its own.
OwnedRef pointer_object(const ModuleState &state, const Pointer &pointer)
{
    return pointer.none ? OwnedRef::borrow(Py_None) : fresh_pointer(state, pointer.address);
}

// 1 when ctypes passes the ctypes object `object` as an address: an array,
// a pointer, a byref() result, or a c_void_p, c_char_p or c_wchar_p.
int passed_as_address(const ModuleState &state, PyObject *object)
{
    if (is_instance(object, state.array_type)) {
        return made_by(object, state.array_type);
    }
    if (Py_IS_TYPE(object, reinterpret_cast<PyTypeObject *>(state.byref_type))) {
        // c_void_p takes byref()'s for a pointer; a type's from_param() makes
        // others of that type, which ctypes may pass by value.
        OwnedRef taken = call(state.void_from_param, object);
        if (!taken && PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            return 0;
        }
        return taken ? taken.get() == object : -1;
    }
    Py_buffer view;
    if (is_instance(object, state.pointer_type) && made_by(object, state.pointer_type)) {
        // What it points to, from its memory, which must be a pointer's.
        if (data_view(state, object, view) < 0) {
            return -1;
        }
        const bool pointer_sized = view.len == static_cast<Py_ssize_t>(sizeof(void *));
        release_data_view(state, view);
        return pointer_sized ? 1 : 0;
    }
    const SimpleClass *const accepted = accepted_class(
        state, state.accepted + void_pointer_index, state.accepted + accepted_count, object);
    unsigned char memory[8];
    return accepted == nullptr ? 0 : read_memory(state, object, *accepted, memory);
}

// `const char*` (the locale): None or 0 (a null pointer), bytes, str, or a
// ctypes object passed as an address. It is converted last, with no Python
// code run between its check and the call, so a ctypes object is handed to
// ctypes as it is; bytes and str are handed as exact ones. The caller keeps
// the chain's end alive, through `link`, until the call is over: a finaliser
// must not run in between.
OwnedRef locale_argument(const ModuleState &state, PyObject *object, const Parameter &parameter,
                         OwnedRef &link)
{
    PyObject *const end = chain_end(state, object, link, parameter);
    if (end == nullptr || end == Py_None || PyBytes_CheckExact(end) || PyUnicode_CheckExact(end)) {
        return OwnedRef::borrow(end);
    }
    if (PyBytes_Check(end)) {
        char *bytes = nullptr;
        Py_ssize_t size = 0;
        return PyBytes_AsStringAndSize(end, &bytes, &size) < 0
                   ? OwnedRef()
                   : OwnedRef::steal(PyBytes_FromStringAndSize(bytes, size));
    }
    if (PyUnicode_Check(end)) {
        return OwnedRef::steal(PyUnicode_FromObject(end));  // a copy of a subclass's
    }
    int accepted = 0;
    if (PyLong_Check(end)) {
        // Any other int would be read as an address.
        int overflow = 0;
        const long long number = PyLong_AsLongLongAndOverflow(end, &overflow);
        if (number == -1 && PyErr_Occurred()) {
            return OwnedRef();
        }
        if (number == 0 && overflow == 0) {
            return OwnedRef::borrow(Py_None);
        }
    }
    else {
        accepted = passed_as_address(state, end);
    }
    if (accepted <= 0) {
        if (accepted == 0) {
            refuse(state, end, parameter, "None, bytes, str, or a ctypes pointer or array");
        }
        return OwnedRef();
    }
    return OwnedRef::borrow(end);
}

// What the library writes a pointer into (enable's result, the message),
// made by calling its type, as a Python wrapper makes it, where that runs the
// host's Python code (a replaced __init__ or __new__): refused unless it is
// an object of that type with a pointer's memory. 0, or -1 with an exception
// set.
int check_made(const ModuleState &state, PyObject *made, std::size_t index,
               const Parameter &parameter, const char *expected)
{
    const SimpleClass &accepted = state.accepted[index];
    unsigned char memory[8];
    const int read = Py_IS_TYPE(made, reinterpret_cast<PyTypeObject *>(accepted.type)) &&
                             made_by(made, state.simple_type)
                         ? read_memory(state, made, accepted, memory)
                         : 0;
    return read > 0 ? 0 : read < 0 ? -1 : refuse(state, made, parameter, expected);
}

// ==== _get_ctx() ==========================================================

// int(lorvane.quindle.internal_context_get().this) as an address: 0, or -1
// with an exception set.
int host_context_address(PyObject *module, const ModuleState &state, void *&address)
{
    OwnedRef host = lookup_global(module, state, state.names.lorvane);
    OwnedRef fetch = attribute_path(
        host.get(), {state.names.attr_quindle, state.names.attr_internal_context_get});
    OwnedRef context = call(fetch.get());
    OwnedRef this_ = attribute_path(context.get(), {state.names.attr_this});
    OwnedRef number = OwnedRef::steal(this_ ? PyNumber_Long(this_.get()) : nullptr);
    if (!number) {
        return -1;
    }
    // Raised, as ctypes.c_void_p would keep only some bits of a wider int.
    address = PyLong_AsVoidPtr(number.get());
    if (address == nullptr && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_SetString(PyExc_OverflowError,
                            "_get_ctx(): the host context address does not fit in a pointer");
        }
        return -1;
    }
    return 0;
}

PyDoc_STRVAR(_get_ctx_doc,
             "_get_ctx($module, /)\n--\n\n"
             "\n    Returns C++ bindings' context for current thread as a `ctypes.c_void_p`.\n    ");

PyObject *_get_ctx(PyObject *module, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    ModuleState *state = usable_state(module);
    if (state == nullptr ||
        ((nargs != 0 || kwnames != nullptr) &&
         bind_arguments(*state, state->names.get_ctx, nullptr, 0, args, nargs, kwnames, nullptr) <
             0)) {
        return nullptr;
    }
    RecursionGuard guard(" in _get_ctx()");
    void *address = nullptr;
    if (!guard || host_context_address(module, *state, address) < 0) {
        return nullptr;
    }
    return new_pointer(*state, address).release();
}

// The host context, from `_get_ctx()` as the namespace names it, read. The
// module's own is run here without the call, unless c_void_p's __init__ was
// replaced: that must run, and the object it saw is then read as any other.
// 0, or -1 with an exception set.
int context_argument(PyObject *module, const ModuleState &state, const Parameter &parameter,
                     Pointer &pointer)
{
    OwnedRef fetch = lookup_global(module, state, state.names.get_ctx);
    if (!fetch) {
        return -1;
    }
    if (PyCFunction_Check(fetch.get()) && PyCFunction_GetSelf(fetch.get()) == module &&
        PyCFunction_GetFunction(fetch.get()) == as_py_cfunction(_get_ctx) &&
        plain_simple_type(state, state.c_void_p())) {
        pointer.none = false;
        return host_context_address(module, state, pointer.address);
    }
    OwnedRef context = call(fetch.get());
    return context ? pointer_argument(state, context.get(), parameter, pointer) : -1;
}

// ==== The library's entry points ==========================================

// One of the library's entry points, as its wrapper calls it.
struct Entry {
    PyObject *InternedNames::*name;
    PyObject *InternedNames::*wrapper;  // the wrapper's name
    const char *function;  // the same, for the texts of argument errors
    const char *recursion;  // the end of a RecursionError's text
    const char *failure;  // the exception's text, of the status and message.value
    bool enable;  // enable(locale), which returns the handler, or configure(handler, name, value)
};

// When the status is true, as `if e:` tests it, raises Exception(text), the
// text being `format` filled with the status and `message.value` (bytes or
// None). 0 when it is false, else -1.
int check_status(const ModuleState &state, PyObject *status, const char *format,
                 PyObject *message)
{
    const int failed = PyObject_IsTrue(status);
    if (failed <= 0) {
        return failed;
    }
    OwnedRef text = attribute_path(message, {state.names.attr_value});
    OwnedRef formatted =
        OwnedRef::steal(text ? PyUnicode_FromFormat(format, status, text.get()) : nullptr);
    if (formatted) {
        PyErr_SetObject(PyExc_Exception, formatted.get());
    }
    return -1;
}

// ctypes.c_void_p(result.value): the handler that enable wrote.
PyObject *written_handler(const ModuleState &state, PyObject *result)
{
    OwnedRef value = attribute_path(result, {state.names.attr_value});
    if (!value || !plain_simple_type(state, state.c_void_p())) {
        return value ? call(state.c_void_p(), value.get()).release() : nullptr;
    }
    void *const address = value.get() == Py_None ? nullptr : PyLong_AsVoidPtr(value.get());
    if (address == nullptr && PyErr_Occurred()) {
        return nullptr;
    }
    return new_pointer(state, address).release();
}

// Both wrappers, in a Python wrapper's steps: configure's arguments read
// before any host code runs; fn = g_zebdochandler.<entry>; enable's result
// c_void_p() and the message c_char_p(); the context from _get_ctx(); then
// enable's locale, after which no Python code runs before the call; then
// fn(context, locale, byref(result), byref(message)) or fn(context,
// handler, name, value, byref(message)), whose status is tested. What ctypes
// gets is made once no Python code is left to run, and hidden from the
// garbage collector: no other code can reach it. One frame for all of it,
// which the wrappers jump to: a runaway loop through the host's code holds
// one a round.
PyObject *call_entry(PyObject *module, PyObject *const *args, Py_ssize_t nargs,
                     PyObject *kwnames, const Entry &entry)
{
    ModuleState *const usable = usable_state(module);
    PyObject *bound[3] = {nullptr, nullptr, nullptr};
    if (usable == nullptr ||
        bind_arguments(*usable, usable->names.*entry.wrapper,
                       entry.enable ? &usable->names.param_locale : usable->configure_parameters,
                       entry.enable ? 1 : 3, args, nargs, kwnames, bound) < 0) {
        return nullptr;
    }
    const ModuleState &state = *usable;
    RecursionGuard guard(entry.recursion);
    if (!guard) {
        return nullptr;
    }
    Pointer handler{true, nullptr}, context{true, nullptr};
    OwnedRef configure_setting, value;
    if (!entry.enable) {
        if (pointer_argument(state, bound[0], {entry.function, "handler", 2, nullptr}, handler) <
            0) {
            return nullptr;
        }
        configure_setting = int_argument(state, bound[1], {entry.function, "name", 3, nullptr});
        value = configure_setting
                    ? int_argument(state, bound[2], {entry.function, "value", 4, nullptr})
                    : OwnedRef();
        if (!value) {
            return nullptr;
        }
    }
    OwnedRef library = lookup_global(module, state, state.names.g_zebdochandler);
    OwnedRef function = attribute_path(library.get(), {state.names.*entry.name});
    if (!function) {
        return nullptr;
    }
    // Where calling c_void_p or c_char_p runs the host's code, they are
    // called here, in the wrapper's order; else made below.
    const bool made_result = entry.enable && !plain_simple_type(state, state.c_void_p());
    const bool made_message = !plain_simple_type(state, state.c_char_p());
    OwnedRef result = made_result ? call(state.c_void_p()) : OwnedRef();
    OwnedRef message = made_message && (result || !made_result) ? call(state.c_char_p()) : OwnedRef();
    if ((made_result && !result) || (made_message && !message) ||
        context_argument(module, state, {entry.function, nullptr, 1, "_get_ctx()"}, context) < 0) {
        return nullptr;
    }
    OwnedRef locale_link, locale;
    if (entry.enable) {
        locale = locale_argument(state, bound[0], {entry.function, "locale", 2, nullptr},
                                 locale_link);
        if (!locale) {
            return nullptr;
        }
    }
    // No Python code runs from here to the call.
    if ((made_result && check_made(state, result.get(), void_pointer_index,
                                   {entry.function, nullptr, 3, "ctypes.c_void_p()"},
                                   "a ctypes.c_void_p") < 0) ||
        (made_message && check_made(state, message.get(), char_pointer_index,
                                    {entry.function, nullptr, entry.enable ? 4 : 5,
                                     "ctypes.c_char_p()"},
                                    "a ctypes.c_char_p") < 0)) {
        return nullptr;
    }
    if (entry.enable && !made_result) {
        result = untracked(simple_object(state, state.c_void_p()));
    }
    if (!made_message) {
        message = untracked(simple_object(state, state.c_char_p()));
    }
    OwnedRef context_object =
        message && (result || !entry.enable) ? pointer_object(state, context) : OwnedRef();
    OwnedRef handler_object =
        context_object && !entry.enable ? pointer_object(state, handler) : OwnedRef();
    OwnedRef result_ref =
        context_object && entry.enable ? untracked(call(state.byref, result.get())) : OwnedRef();
    OwnedRef message_ref = result_ref || handler_object
                               ? untracked(call(state.byref, message.get()))
                               : OwnedRef();
    OwnedRef arguments = OwnedRef::steal(
        !message_ref  ? nullptr
        : entry.enable ? PyTuple_Pack(4, context_object.get(), locale.get(), result_ref.get(),
                                      message_ref.get())
                       : PyTuple_Pack(5, context_object.get(), handler_object.get(),
                                      configure_setting.get(), value.get(), message_ref.get()));
    if (!arguments) {
        return nullptr;
    }
    PyObject_GC_UnTrack(arguments.get());
    OwnedRef status = OwnedRef::steal(PyObject_Call(function.get(), arguments.get(), nullptr));
    if (!status || check_status(state, status.get(), entry.failure, message.get()) < 0) {
        return nullptr;
    }
    return entry.enable ? written_handler(state, result.get()) : Py_NewRef(Py_None);
}

PyDoc_STRVAR(_zeb_doc_handler_enable_doc,
             "_zeb_doc_handler_enable($module, /, locale)\n--\n\n"
             "\n    Call zeb_doc_handler_enable(). Raises Python exception on error.\n    ");

PyObject *_zeb_doc_handler_enable(PyObject *module, PyObject *const *args, Py_ssize_t nargs,
                                  PyObject *kwnames)
{
    static constexpr Entry entry{
        &InternedNames::enable_no_throw, &InternedNames::enable, "_zeb_doc_handler_enable",
        " in _zeb_doc_handler_enable()",
        "_zeb_doc_handler_enable_no_throw() failed: e=%R errmess.value=%R", true};
    return call_entry(module, args, nargs, kwnames, entry);
}

PyDoc_STRVAR(_zeb_doc_handler_configure_doc,
             "_zeb_doc_handler_configure($module, /, handler, name, value)\n--\n\n"
             "\n    Call zeb_doc_handler_configure(). Raises Python exception on error.\n    ");

PyObject *_zeb_doc_handler_configure(PyObject *module, PyObject *const *args, Py_ssize_t nargs,
                                     PyObject *kwnames)
{
    // str() of the message, as the text has always been built: under -b
    // that warns of str() on bytes, under -bb it raises instead.
    static constexpr Entry entry{
        &InternedNames::configure_no_throw, &InternedNames::configure,
        "_zeb_doc_handler_configure", " in _zeb_doc_handler_configure()",
        "zeb_doc_handler_configure() failed: e=%R %S", false};
    return call_entry(module, args, nargs, kwnames, entry);
}

// ==== unlock() and the activation gate ====================================

// One thread at a time loads the library and enables the handler; every
// other thread's unlock() waits until that is over before it decides
// anything. The wait releases the interpreter lock and runs signal handlers
// as they come; one that raises ends it with nothing changed.

// A gate of this process's own: a new one, and in a child made by fork() one
// in place of the gate inherited as it was at the fork, held or being taken
// by threads that exist only in the parent (its lock is left behind).
int renew_gate(ActivationGate &gate)
{
    const long process = current_process();
    if (process == gate.process) {
        return 0;
    }
    PyThread_type_lock lock = PyThread_allocate_lock();
    if (lock == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    gate = ActivationGate{lock, 0, process, gate.activations};
    return 0;
}

// How long a waiter sleeps between looks at its signals: a signal caught by
// another thread is run by the main thread only.
constexpr long long signal_check_interval_us = 20 * 1000;

// Holds the gate for one activation and leaves it on scope exit.
class GateEntry {
public:
    explicit GateEntry(ActivationGate &gate) noexcept : gate_(gate) {}
    GateEntry(const GateEntry &) = delete;
    GateEntry &operator=(const GateEntry &) = delete;

    ~GateEntry()
    {
        if (entered_ == nullptr) {
            return;
        }
        // In a child made by fork() from within this activation the gate may
        // have been renewed meanwhile; the new one's state is not ours.
        if (gate_.lock == entered_) {
            gate_.owner = 0;
        }
        ++gate_.activations;
        PyThread_release_lock(entered_);
    }

    // Enters once no other thread holds the gate. 0 when entered, -1 with an
    // exception set (a signal handler raised).
    int enter()
    {
        for (;;) {
            // A signal handler may fork: the child goes on waiting only for a
            // gate of its own.
            if (renew_gate(gate_) < 0) {
                return -1;
            }
            PyThread_type_lock lock = gate_.lock;
            PyLockStatus status = PyThread_acquire_lock_timed(lock, 0, 0);
            if (status != PY_LOCK_ACQUIRED) {
                Py_BEGIN_ALLOW_THREADS
                status = PyThread_acquire_lock_timed(lock, signal_check_interval_us, 1);
                Py_END_ALLOW_THREADS
            }
            if (status == PY_LOCK_ACQUIRED) {
                entered_ = lock;
                gate_.owner = PyThread_get_thread_ident();
                return 0;
            }
            if (PyErr_CheckSignals() < 0) {
                return -1;
            }
        }
    }

private:
    ActivationGate &gate_;
    PyThread_type_lock entered_ = nullptr;
};

// 1 when `g_zebdochandler` holds a library (any true value), 0 when not.
int library_loaded(PyObject *module, const ModuleState &state)
{
    OwnedRef library = lookup_global(module, state, state.names.g_zebdochandler);
    return library ? PyObject_IsTrue(library.get()) : -1;
}

// Loads the library and enables the handler. The library is stored before
// enabling, so that a failed enable leaves it loaded and is not retried.
PyObject *load_and_enable(PyObject *module, const ModuleState &state)
{
    // Counted here, not in unlock() itself: code run from here may call
    // unlock() again, while the common call (a library stored) runs no
    // Python code but a truth test, whose calls the interpreter counts.
    RecursionGuard guard(" in unlock()");
    if (!guard) {
        return nullptr;
    }
    // os.path.abspath(str(__file__) + "/..")
    OwnedRef file = lookup_global(module, state, state.names.dunder_file);
    OwnedRef text = OwnedRef::steal(file ? PyObject_Str(file.get()) : nullptr);
    OwnedRef parent =
        OwnedRef::steal(text ? PyNumber_Add(text.get(), state.names.parent_suffix) : nullptr);
    OwnedRef abspath =
        parent ? attribute_path(state.os_module, {state.names.attr_path, state.names.attr_abspath})
               : OwnedRef();
    OwnedRef directory = call(abspath.get(), parent.get());
    // ctypes.CDLL(directory + "/zebdochandler.dll") where platform.system()
    // is "Windows", else ctypes.cdll.LoadLibrary(directory +
    // "/zebdochandler.so"); "/" on every platform, as Windows accepts it.
    OwnedRef platform = directory ? lookup_global(module, state, state.names.platform) : OwnedRef();
    OwnedRef system_name = call(attribute_path(platform.get(), {state.names.attr_system}).get());
    const int windows =
        system_name ? PyObject_RichCompareBool(system_name.get(), state.names.windows, Py_EQ) : -1;
    if (windows < 0) {
        return nullptr;
    }
    OwnedRef path = OwnedRef::steal(
        PyNumber_Add(directory.get(), windows ? state.names.dll_file : state.names.so_file));
    OwnedRef loader =
        !path      ? OwnedRef()
        : windows ? attribute_path(state.ctypes_module, {state.names.attr_cdll_class})
                  : attribute_path(state.ctypes_module,
                                   {state.names.attr_cdll_loader, state.names.attr_load_library});
    OwnedRef library = loader && check_library_file(path.get()) == 0
                           ? call(loader.get(), path.get())
                           : OwnedRef();
    if (!library || store_global(module, state.names.g_zebdochandler, library.get()) < 0) {
        return nullptr;
    }
    // g_handler = _zeb_doc_handler_enable(locale=None)
    OwnedRef enable = lookup_global(module, state, state.names.enable);
    PyObject *args[] = {nullptr, Py_None};
    OwnedRef handler = OwnedRef::steal(
        enable ? PyObject_Vectorcall(enable.get(), args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     state.locale_kwnames)
               : nullptr);
    if (!handler || store_global(module, state.names.g_handler, handler.get()) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Activates unless a library is stored already.
PyObject *activate(PyObject *module, const ModuleState &state)
{
    const int loaded = library_loaded(module, state);
    if (loaded != 0) {
        return loaded < 0 ? nullptr : Py_NewRef(Py_None);
    }
    return load_and_enable(module, state);
}

PyDoc_STRVAR(unlock_doc, "unlock($module, /)\n--\n\n");

PyObject *unlock(PyObject *module, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    ModuleState *state = usable_state(module);
    if (state == nullptr ||
        ((nargs != 0 || kwnames != nullptr) &&
         bind_arguments(*state, state->names.unlock, nullptr, 0, args, nargs, kwnames, nullptr) <
             0)) {
        return nullptr;
    }
    ActivationGate &gate = state->gate;
    // Called again from inside this thread's own activation (the host runs
    // Python code): waiting on the gate would wait on ourselves. In a child
    // made by fork() the owner's identity may have gone to a new thread.
    if (gate.owner != 0 && gate.owner == PyThread_get_thread_ident() &&
        gate.process == current_process()) {
        return activate(module, *state);
    }
    // With no thread inside an activation (one may have taken the lock and
    // wait for the interpreter lock), the truth of `g_zebdochandler` decides,
    // tested once as a Python module tests it: the common case (once active)
    // is just that. The test may run Python code, during which an activation
    // can end; then, as after a wait, the outcome is decided afresh.
    const unsigned long activations = gate.activations;
    const bool tested = gate.owner == 0;
    if (tested) {
        const int loaded = library_loaded(module, *state);
        if (loaded != 0) {
            return loaded < 0 ? nullptr : Py_NewRef(Py_None);
        }
    }
    GateEntry entry(gate);
    if (entry.enter() < 0) {
        return nullptr;
    }
    return tested && activations == gate.activations ? load_and_enable(module, *state)
                                                     : activate(module, *state);
}

// ==== Method table ========================================================

// In the order the body binds them.
PyMethodDef kavri_methods[] = {
    {"unlock", as_py_cfunction(unlock), METH_FASTCALL | METH_KEYWORDS, unlock_doc},
    {"_zeb_doc_handler_configure", as_py_cfunction(_zeb_doc_handler_configure),
     METH_FASTCALL | METH_KEYWORDS, _zeb_doc_handler_configure_doc},
    {"_zeb_doc_handler_enable", as_py_cfunction(_zeb_doc_handler_enable),
     METH_FASTCALL | METH_KEYWORDS, _zeb_doc_handler_enable_doc},
    {"_get_ctx", as_py_cfunction(_get_ctx), METH_FASTCALL | METH_KEYWORDS, _get_ctx_doc},
};

// ==== Set-up and tear-down ================================================

int init_state(ModuleState &state)
{
#define KAVRI_INTERN_NAME(field, text)                                        \
    state.names.field = PyUnicode_InternFromString(text);                     \
    if (state.names.field == nullptr) {                                       \
        return -1;                                                            \
    }
    KAVRI_INTERNED_NAMES(KAVRI_INTERN_NAME)
#undef KAVRI_INTERN_NAME
    state.locale_kwnames = PyTuple_Pack(1, state.names.param_locale);
    state.empty_tuple = PyTuple_New(0);
    state.configure_parameters[0] = state.names.param_handler;
    state.configure_parameters[1] = state.names.param_name;
    state.configure_parameters[2] = state.names.param_value;
    state.gate.process = -1;  // no process's yet: the first entry makes the gate
    return state.locale_kwnames == nullptr || state.empty_tuple == nullptr ? -1 : 0;
}

// `owner.<name>`, which must be a type (a simple ctypes type, when `simple`
// is given).
int take_type(PyObject *owner, const char *name, PyObject *&slot, PyObject *simple = nullptr)
{
    slot = PyObject_GetAttrString(owner, name);
    if (slot == nullptr) {
        return -1;
    }
    if (!PyType_Check(slot)) {
        PyErr_Format(PyExc_TypeError, "ctypes.%s is not a type", name);
        return -1;
    }
    if (simple != nullptr && !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(slot),
                                               reinterpret_cast<PyTypeObject *>(simple))) {
        PyErr_Format(PyExc_TypeError, "ctypes.%s is not a simple ctypes type", name);
        return -1;
    }
    return 0;
}

// An accepted class, with the format and size that ctypes' own buffer
// export shows for an object of it made as the module makes its own.
int take_accepted_class(ModuleState &state, std::size_t index)
{
    SimpleClass &accepted = state.accepted[index];
    const char *const name = accepted_classes[index].name;
    accepted.reads = accepted_classes[index].reads;
    if (take_type(state.ctypes_module, name, accepted.type, state.simple_type) < 0) {
        return -1;
    }
    OwnedRef probe = OwnedRef::steal(state.simple_new(
        reinterpret_cast<PyTypeObject *>(accepted.type), state.empty_tuple, nullptr));
    Py_buffer view;
    if (!probe || data_view(state, probe.get(), view) < 0) {
        return -1;
    }
    const std::size_t length = view.format == nullptr ? 0 : std::strlen(view.format);
    if (length != 0 && length < sizeof accepted.format) {
        std::memcpy(accepted.format, view.format, length + 1);
    }
    accepted.size = view.len;
    release_data_view(state, view);
    const Py_ssize_t size = accepted.size;
    const bool sized = accepted.reads == Reads::signed_int || accepted.reads == Reads::unsigned_int
                           ? size == 1 || size == 2 || size == 4 || size == 8
                           : size == static_cast<Py_ssize_t>(sizeof(void *));
    if (accepted.format[0] == '\0' || !sized) {
        PyErr_Format(PyExc_TypeError, "ctypes.%s is not a simple ctypes type", name);
        return -1;
    }
    return 0;
}

// Takes what the functions use of the imported ctypes and os.
int take_modules(ModuleState &state, PyObject *ctypes_module, PyObject *os_module)
{
    state.ctypes_module = Py_NewRef(ctypes_module);
    state.os_module = Py_NewRef(os_module);
    // A named array: GCC 16 takes a loop over a braced list of pairs for a
    // dangling reference (-Wdangling-reference).
    const std::pair<const char *, PyObject **> types[] = {
        {"_SimpleCData", &state.simple_type},
        {"_Pointer", &state.pointer_type},
        {"Array", &state.array_type},
        {"ArgumentError", &state.argument_error},
    };
    for (const auto &type : types) {
        if (take_type(ctypes_module, type.first, *type.second) < 0) {
            return -1;
        }
    }
    if (take_type(state.simple_type, "__base__", state.data_type) < 0) {
        return -1;
    }
    PyTypeObject *data = reinterpret_cast<PyTypeObject *>(state.data_type);
    PyTypeObject *simple = reinterpret_cast<PyTypeObject *>(state.simple_type);
    state.data_getbuffer = reinterpret_cast<getbufferproc>(PyType_GetSlot(data, Py_bf_getbuffer));
    state.data_releasebuffer =
        reinterpret_cast<releasebufferproc>(PyType_GetSlot(data, Py_bf_releasebuffer));
    state.simple_new = reinterpret_cast<newfunc>(PyType_GetSlot(simple, Py_tp_new));
    state.simple_init = PyType_GetSlot(simple, Py_tp_init);
    if (state.data_getbuffer == nullptr || state.simple_new == nullptr) {
        PyErr_SetString(PyExc_TypeError, "ctypes._SimpleCData is not a ctypes data type");
        return -1;
    }
    for (std::size_t i = 0; i < accepted_count; ++i) {
        if (take_accepted_class(state, i) < 0) {
            return -1;
        }
    }
    state.void_from_param = PyObject_GetAttrString(state.c_void_p(), "from_param");
    if (state.void_from_param == nullptr) {
        return -1;
    }
    state.byref = PyObject_GetAttrString(ctypes_module, "byref");
    OwnedRef probe = state.byref == nullptr ? OwnedRef() : fresh_pointer(state, nullptr);
    OwnedRef made = call(probe ? state.byref : nullptr, probe.get());
    if (!made) {
        return -1;
    }
    state.byref_type = Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(made.get())));
    return 0;
}

int module_traverse(PyObject *module, visitproc visit, void *arg)
{
#ifdef KAVRI_ABI3T
    // What traverse may ask of the module while the collector runs.
    void *const memory = PyModule_GetState_DuringGC(module);
#else
    void *const memory = PyModule_GetState(module);
#endif
    int result = 0;
    if (memory == nullptr) {
        return 0;
    }
    for_each_object(*static_cast<ModuleState *>(memory), [&](PyObject **slot) {
        if (result == 0 && *slot != nullptr) {
            result = visit(*slot, arg);
        }
    });
    return result;
}

int module_clear(PyObject *module)
{
    ModuleState &state = module_state(module);
    state.cleared = true;
    for_each_object(state, [](PyObject **slot) { Py_CLEAR(*slot); });
    return 0;
}

void module_free(void *module)
{
    module_clear(static_cast<PyObject *>(module));
    ActivationGate &gate = module_state(static_cast<PyObject *>(module)).gate;
    if (gate.lock != nullptr) {
        PyThread_free_lock(gate.lock);
        gate.lock = nullptr;
    }
}


// ==== The module body =====================================================

// `import <name>` as a Python module's body runs it:
// builtins.__import__(name, globals, globals, None, 0), so that an import
// hook sees this module as the importer, and the module it returns is the
// one bound, wherever sys.modules points.
int import_into(PyObject *module, PyObject *name, OwnedRef &imported)
{
    // Owned: the import may rebind builtins.__import__.
    OwnedRef import = dict_item(PyEval_GetBuiltins(), module_state(module).names.dunder_import);
    if (!import && !PyErr_Occurred()) {
        PyErr_SetString(PyExc_ImportError, "__import__ not found");
    }
    OwnedRef level = OwnedRef::steal(import ? PyLong_FromLong(0) : nullptr);
    PyObject *globals = PyModule_GetDict(module);
    imported = call(level ? import.get() : nullptr, name, globals, globals, Py_None, level.get());
    return imported ? store_global(module, name, imported.get()) : -1;
}

// The module body. The handler library is neither loaded nor called here.
int run_body(PyObject *module, PyObject *module_name, PyObject *file)
{
    ModuleState &state = module_state(module);
    const InternedNames &names = state.names;
    OwnedRef host, ctypes, os, platform;
    if (store_global(module, names.dunder_file, file) < 0 ||
        import_into(module, names.lorvane, host) < 0 ||
        import_into(module, names.ctypes, ctypes) < 0 || import_into(module, names.os, os) < 0 ||
        import_into(module, names.platform, platform) < 0 ||
        take_modules(state, ctypes.get(), os.get()) < 0 ||
        store_global(module, names.g_zebdochandler, Py_None) < 0 ||
        store_global(module, names.g_handler, Py_None) < 0) {
        return -1;
    }
    // As the method table lists them.
    PyObject *const function_names[] = {names.unlock, names.configure, names.enable, names.get_ctx};
    for (std::size_t i = 0; i < std::size(function_names); ++i) {
        OwnedRef function =
            OwnedRef::steal(PyCFunction_NewEx(&kavri_methods[i], module, module_name));
        if (!function || store_global(module, function_names[i], function.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

// The state set up, and the module's name (the full dotted one for a
// submodule) and file. 0, or -1 with an exception set.
int prepare(PyObject *module, OwnedRef &name, OwnedRef &file)
{
    if (init_state(module_state(module)) < 0) {
        return -1;
    }
    name = OwnedRef::steal(PyModule_GetNameObject(module));
    file = OwnedRef::steal(name ? module_file_path() : nullptr);
    return file ? 0 : -1;
}

#ifdef KAVRI_ABI3T

// The body as the exec slot. The import system has made the module from the
// slots below, with its spec, and entered it in sys.modules under its full
// name; it removes the entry again when this fails.
int exec_module(PyObject *module)
{
    OwnedRef name, file;
    return prepare(module, name, file) < 0 ? -1 : run_body(module, name.get(), file.get());
}

PyABIInfo_VAR(abi_info);

// The module's definition in the stable ABI of 3.15, which an interpreter
// with the GIL and a free-threaded one read alike. The module declares that
// it needs the GIL: a free-threaded interpreter enables it on import, with a
// warning. Subinterpreters that share the main interpreter's GIL load it
// each with a module of its own; those with a GIL of their own refuse it.
PySlot kavri_slots[] = {
    PySlot_PTR(Py_mod_abi, &abi_info),
    PySlot_PTR(Py_mod_name, "kavri"),
    PySlot_PTR(Py_mod_state_size, sizeof(ModuleState)),
    PySlot_PTR(Py_mod_state_traverse, module_traverse),
    PySlot_PTR(Py_mod_state_clear, module_clear),
    PySlot_PTR(Py_mod_state_free, module_free),
    PySlot_PTR(Py_mod_exec, exec_module),
    PySlot_PTR(Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED),
    PySlot_PTR(Py_mod_gil, Py_MOD_GIL_USED),
    {},  // PySlot_END, which as {0} leaves members to -Wmissing-field-initializers
};

#else

// `modules[name]`, or null with no exception set when there is no such
// entry. sys.modules may be any mapping, as for the import system.
OwnedRef modules_entry(PyObject *modules, PyObject *name)
{
    OwnedRef entry = OwnedRef::steal(PyObject_GetItem(modules, name));
    if (!entry && PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
    }
    return entry;
}

// While the body runs, the module is in sys.modules under its name, as a
// Python module is while its body runs, so that the host package's import of
// kavri (the body starts it) gets this module rather than a second one.
// Its spec says it is initialising: another thread's import then waits for
// the module's import lock, which this thread holds until the loader is
// done, while this thread's own import gets the module at once. The spec
// names the module file as its origin, for importlib.util.find_spec(), and
// has no loader. 1 when entered, 0 when sys.modules has an entry of that
// name already (another module, or None), -1 with an exception set.
int enter_for_body(PyObject *module, PyObject *modules, PyObject *name, PyObject *file)
{
    OwnedRef existing = modules_entry(modules, name);
    if (existing || PyErr_Occurred()) {
        return existing ? 0 : -1;
    }
    const InternedNames &names = module_state(module).names;
    // ModuleSpec, from the import system's own module, which sys.modules
    // always holds; code may rebind sys.__spec__.
    OwnedRef bootstrap = OwnedRef::steal(PyImport_GetModule(names.frozen_importlib));
    if (!bootstrap && !PyErr_Occurred()) {
        PyErr_SetString(PyExc_ImportError, "the import system's _frozen_importlib is not loaded");
    }
    OwnedRef spec_type = attribute_path(bootstrap.get(), {names.attr_module_spec});
    if (spec_type && !PyType_Check(spec_type.get())) {
        PyErr_SetString(PyExc_ImportError, "_frozen_importlib.ModuleSpec is not a class");
        return -1;
    }
    OwnedRef keywords = OwnedRef::steal(spec_type ? PyTuple_Pack(1, names.attr_origin) : nullptr);
    PyObject *args[] = {nullptr, name, Py_None, file};
    OwnedRef spec = OwnedRef::steal(
        keywords ? PyObject_Vectorcall(spec_type.get(), args + 1,
                                       2 | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords.get())
                 : nullptr);
    // The spec first: the entry must never be seen without it.
    if (!spec || PyObject_SetAttr(spec.get(), names.attr_initializing, Py_True) < 0 ||
        store_global(module, names.dunder_spec, spec.get()) < 0 ||
        PyObject_SetItem(modules, name, module) < 0) {
        return -1;
    }
    return 1;
}

// Undoes enter_for_body once the body has run: the loader enters the module
// under its full name itself, when it accepts it, and gives it a spec of its
// own. (A subinterpreter may still refuse a single-phase module after its
// init has returned, and on 3.12 a fresh import of a submodule runs this
// init without the package's name, so the entry was made under the bare
// name.)
int leave_after_body(PyObject *module, PyObject *modules, PyObject *name)
{
    OwnedRef entry = modules_entry(modules, name);
    if ((!entry && PyErr_Occurred()) ||
        (entry.get() == module && PyObject_DelItem(modules, name) < 0)) {
        return -1;
    }
    return store_global(module, module_state(module).names.dunder_spec, Py_None);
}

// A state of its own per module object (m_size >= 0) also makes the
// interpreter run this init again for a fresh import, instead of copying an
// old namespace whose functions are bound to the old module.
PyModuleDef kavri_module = {
    PyModuleDef_HEAD_INIT,
    "kavri",
    nullptr,  // no module docstring
    sizeof(ModuleState),
    nullptr,  // the body binds the functions, in namespace order
    nullptr,
    module_traverse,
    module_clear,
    module_free,
};

PyObject *create_module()
{
    OwnedRef module = OwnedRef::steal(PyModule_Create(&kavri_module));
    OwnedRef name, file;
    if (!module || prepare(module.get(), name, file) < 0) {
        return nullptr;
    }
    // Owned: the body may rebind sys.modules.
    OwnedRef modules = OwnedRef::borrow(PySys_GetObject("modules"));
    if (!modules) {
        PyErr_SetString(PyExc_ImportError, "sys.modules is not set");
        return nullptr;
    }
    const int entered = enter_for_body(module.get(), modules.get(), name.get(), file.get());
    if (entered < 0) {
        return nullptr;
    }
    const bool body_failed = run_body(module.get(), name.get(), file.get()) < 0;
    if (!entered) {
        return body_failed ? nullptr : module.release();
    }
    // A failure of this clean-up after a failed body is raised with the
    // body's exception as its context, as an except clause would.
    PyObject *failure = body_failed ? PyErr_GetRaisedException() : nullptr;
    if (leave_after_body(module.get(), modules.get(), name.get()) < 0) {
        if (failure != nullptr) {
            PyObject *cleanup_error = PyErr_GetRaisedException();
            PyException_SetContext(cleanup_error, failure);
            PyErr_SetRaisedException(cleanup_error);
        }
        return nullptr;
    }
    if (failure != nullptr) {
        PyErr_SetRaisedException(failure);
        return nullptr;
    }
    return module.release();
}

#endif

}  // namespace

}  // namespace kavri

#ifdef KAVRI_ABI3T
PyMODEXPORT_FUNC PyModExport_kavri(void)
{
    return kavri::kavri_slots;
}
#else
PyMODINIT_FUNC PyInit_kavri(void)
{
    return kavri::create_module();
}
#endif
