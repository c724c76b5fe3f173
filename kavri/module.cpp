// The kavri module: its state, its four functions, the gate that serialises
// first activation, and the module body that PyInit_kavri runs.
#include "kavri.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <type_traits>
#include <utility>

namespace kavri {

namespace {

// ==== Module state ========================================================

// Every name the module looks up or binds, interned once per module so that
// no call builds a string from C text.
#define KAVRI_INTERNED_NAMES(X)                                               \
    /* The namespace, in the order the body binds it. */                      \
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
    /* The wrappers' parameters, and the library's entry points. */           \
    X(param_locale, "locale")                                                 \
    X(param_handler, "handler")                                               \
    X(param_name, "name")                                                     \
    X(param_value, "value")                                                   \
    X(enable_no_throw, "zeb_doc_handler_enable_no_throw")                     \
    X(configure_no_throw, "zeb_doc_handler_configure_no_throw")               \
    /* Attributes, and the texts unlock() makes the library path of. */      \
    X(attr_value, "value")                                                    \
    X(attr_name, "name")                                                      \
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
    /* What the body needs of the import system. */                          \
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

    // The interpreter's own modules and ctypes objects, taken at import:
    // rebinding `ctypes` or `os` in the namespace does not reach them.
    PyObject *ctypes_module;
    PyObject *os_module;
    PyObject *c_void_p;
    PyObject *c_char_p;
    PyObject *byref;
    PyObject *data_type;  // _CData, the base of every ctypes data type
    PyObject *simple_type;  // _SimpleCData
    PyObject *pointer_type;  // _Pointer
    PyObject *array_type;  // Array
    PyObject *function_type;  // _CFuncPtr
    PyObject *metatypes;  // the classes of the six kinds of ctypes types
    PyObject *made_argument_type;  // what byref() returns
    PyObject *argument_error;  // ctypes.ArgumentError
    PyObject *locale_kwnames;  // ("locale",), for enable(locale=None)
    PyObject *empty_tuple;
    PyObject *reference_functions;  // see raise_argument_error(), or null

    // _SimpleCData's own buffer export, which a subclass may override, and
    // its __new__ and __init__, for making c_void_p and c_char_p objects
    // without calling the type (null where that is not known to be right).
    getbufferproc simple_getbuffer;
    releasebufferproc simple_releasebuffer;
    void *simple_new;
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
    for (PyObject **slot :
         {&state.ctypes_module, &state.os_module, &state.c_void_p, &state.c_char_p, &state.byref,
          &state.data_type, &state.simple_type, &state.pointer_type, &state.array_type,
          &state.function_type, &state.metatypes, &state.made_argument_type, &state.argument_error,
          &state.locale_kwnames, &state.empty_tuple, &state.reference_functions}) {
        action(slot);
    }
}

// ==== Calls and the namespace =============================================

// callable(args...)
template <typename... Args>
OwnedRef call(PyObject *callable, Args... args)
{
    PyObject *stack[] = {nullptr, args...};
    return OwnedRef::steal(PyObject_Vectorcall(
        callable, stack + 1, sizeof...(args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// self.name(args...)
template <typename... Args>
OwnedRef call_method(PyObject *name, PyObject *self, Args... args)
{
    PyObject *stack[] = {self, args...};
    return OwnedRef::steal(PyObject_VectorcallMethod(
        name, stack, (1 + sizeof...(args)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// object.name.name...
OwnedRef attribute_path(PyObject *object, std::initializer_list<PyObject *> names)
{
    OwnedRef current = OwnedRef::borrow(object);
    for (PyObject *name : names) {
        current = OwnedRef::steal(PyObject_GetAttr(current.get(), name));
        if (!current) {
            break;
        }
    }
    return current;
}

// NameError("name 'x' is not defined", name="x"), as the interpreter raises
// it for a missing global.
void raise_name_error(const ModuleState &state, PyObject *name)
{
    OwnedRef text = OwnedRef::steal(PyUnicode_FromFormat("name '%U' is not defined", name));
    OwnedRef keywords = OwnedRef::steal(PyTuple_Pack(1, state.names.attr_name));
    if (!text || !keywords) {
        return;
    }
    PyObject *args[] = {nullptr, text.get(), name};
    OwnedRef error = OwnedRef::steal(PyObject_Vectorcall(
        PyExc_NameError, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords.get()));
    if (error) {
        PyErr_SetObject(PyExc_NameError, error.get());
    }
}

// The functions find the globals and each other by name in the namespace on
// every call, so a value that other code stored there is the one used.
inline OwnedRef lookup_global(PyObject *module, const ModuleState &state, PyObject *name)
{
    PyObject *value = PyDict_GetItemWithError(PyModule_GetDict(module), name);
    if (value == nullptr && !PyErr_Occurred()) {
        raise_name_error(state, name);
    }
    // Owned at once: code that runs later may rebind the entry.
    return OwnedRef::borrow(value);
}

int store_global(PyObject *module, PyObject *name, PyObject *value)
{
    return PyDict_SetItem(PyModule_GetDict(module), name, value);
}

// Counts one more level of the interpreter's recursion limit in a function
// that may run Python code: a round trip through Python code back into the
// module puts more C frames on the stack than the level that CPython counts
// for the call of a builtin function stands for.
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

// A simple ctypes object's memory, as ctypes itself exports it: a subclass
// may define a __buffer__ that shows other memory, and runs Python code.
int simple_view(const ModuleState &state, PyObject *object, Py_buffer &view, int flags)
{
    if (state.simple_getbuffer == nullptr) {
        PyErr_SetString(PyExc_TypeError, "ctypes._SimpleCData exports no buffer");
        return -1;
    }
    return state.simple_getbuffer(object, &view, flags);
}

void release_simple_view(const ModuleState &state, Py_buffer &view)
{
    if (state.simple_releasebuffer != nullptr) {
        state.simple_releasebuffer(view.obj, &view);
    }
    Py_CLEAR(view.obj);
}

// True while `type` keeps _SimpleCData's __new__ and __init__, so that
// making one without the type call runs no Python code and skips no
// __init__.
bool plain_simple_type(const ModuleState &state, PyObject *type)
{
    PyTypeObject *simple = reinterpret_cast<PyTypeObject *>(type);
    void *const type_new = PyType_GetSlot(simple, Py_tp_new);
    return type_new != nullptr && type_new == state.simple_new &&
           PyType_GetSlot(simple, Py_tp_init) == state.simple_init;
}

// `type()` for c_void_p or c_char_p: for a plain simple type, its __new__
// alone, as its __init__ does nothing without arguments.
OwnedRef new_empty(const ModuleState &state, PyObject *type)
{
    if (!plain_simple_type(state, type)) {
        return call(type);
    }
    return OwnedRef::steal(reinterpret_cast<newfunc>(state.simple_new)(
        reinterpret_cast<PyTypeObject *>(type), state.empty_tuple, nullptr));
}

// `ctypes.c_void_p(address)`: for a plain c_void_p, an empty one with the
// address written into its memory, which is what its __init__ stores.
OwnedRef new_pointer(const ModuleState &state, void *address)
{
    if (!plain_simple_type(state, state.c_void_p)) {
        OwnedRef number = OwnedRef::steal(PyLong_FromVoidPtr(address));
        if (!number) {
            return OwnedRef();
        }
        return call(state.c_void_p, number.get());
    }
    // take_modules() saw that a c_void_p holds a pointer.
    OwnedRef pointer = new_empty(state, state.c_void_p);
    Py_buffer view;
    if (!pointer || simple_view(state, pointer.get(), view, PyBUF_WRITABLE) < 0) {
        return OwnedRef();
    }
    std::memcpy(view.buf, &address, sizeof address);
    release_simple_view(state, view);
    return pointer;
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
    if (!code) {
        return -1;
    }
    OwnedRef globals = OwnedRef::steal(PyDict_New());
    if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0) {
        return -1;
    }
    OwnedRef done = OwnedRef::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
    if (!done) {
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
    OwnedRef reference =
        OwnedRef::borrow(PyDict_GetItemWithError(state.reference_functions, function));
    if (!reference) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_RuntimeError, "kavri's reference function %U is gone", function);
        }
        return -1;
    }
    OwnedRef result = OwnedRef::steal(PyObject_Vectorcall(reference.get(), args, nargs, kwnames));
    if (result) {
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

// ctypes passes each argument of a function without declared types by what
// the object is: an int as a C int, None, bytes and str as pointers, a ctypes
// object as the C type of its class, any other object as what its
// `_as_parameter_` leads to. An argument of another kind than its C
// parameter takes another register or stack slot, which shifts every
// argument after it, and ctypes crashes on a simple object of the other
// byte order. So each argument is resolved as ctypes resolves it, checked by
// the rule of its C parameter type, and checked again once no Python code
// runs before the call; ctypes gets the resolved object.

// How ctypes passes an object that it converts as it is.
enum class Passed {
    error,  // an exception is set
    null,  // None: a null pointer
    integer,  // an int or ctypes integer whose value a C int keeps
    wide_integer,  // one whose value a C int does not keep
    void_pointer,  // a c_void_p of the native pointer format
    word,  // in one register: bytes, str, a ctypes pointer, array, function,
           // string, character or py_object, byref(), from_param()'s ints
    other_order,  // a simple ctypes object of the other byte order
    resized,  // one whose memory is not its class's size (ctypes.resize(),
              // a class assigned): ctypes copies all of it
    by_value,  // in another slot: floating point, a structure or union
    foreign,  // not converted as it is
};

// A parameter of an entry point; `name` is null for the host context.
struct Parameter {
    const char *function;
    const char *name;
    int position;  // counted from 1, as ctypes counts the arguments
    int (*rule)(const ModuleState &state, PyObject *object, Passed passed,
                const Parameter &parameter);
};

// Whether `size` bytes of integer memory in the native byte order hold a
// value that a C int keeps.
bool fits_c_int(const void *memory, Py_ssize_t size, bool is_signed)
{
    std::int32_t number32;
    std::int64_t number64;
    switch (size) {
    case 1:
    case 2:
        return true;
    case 4:
        std::memcpy(&number32, memory, sizeof number32);
        return is_signed || number32 >= 0;
    case 8:
        std::memcpy(&number64, memory, sizeof number64);
        return is_signed ? number64 >= INT32_MIN && number64 <= INT32_MAX
                         : static_cast<std::uint64_t>(number64) <= INT32_MAX;
    default:
        return false;
    }
}

// A simple ctypes object is passed as its memory, read as the C type its
// buffer format names (not the `_type_` or `value` a subclass may show).
Passed classify_simple(const ModuleState &state, PyObject *object)
{
    Py_buffer view;
    if (simple_view(state, object, view, PyBUF_FULL_RO) < 0) {
        return Passed::error;
    }
    constexpr char native = PY_LITTLE_ENDIAN ? '<' : '>', other = PY_LITTLE_ENDIAN ? '>' : '<';
    const char *format = view.format != nullptr ? view.format : "";
    // The native byte order and one type code; anything longer (a complex
    // number) is passed by value.
    const char code =
        format[0] == native && format[1] != '\0' && format[2] == '\0' ? format[1] : '\0';
    Passed passed = Passed::by_value;
    if (format[0] == other) {
        passed = Passed::other_order;
    }
    else if (code != '\0' && view.len != view.itemsize) {
        passed = Passed::resized;
    }
    else if (code == 'P') {
        passed = Passed::void_pointer;
    }
    else if (code != '\0' && std::strchr("bBhHiIlLqQ?c", code) != nullptr &&
             view.len <= static_cast<Py_ssize_t>(sizeof(void *))) {
        // c_char is a signed char to ctypes, c_bool an unsigned one.
        passed = fits_c_int(view.buf, view.len, code >= 'a') ? Passed::integer
                                                             : Passed::wide_integer;
    }
    else if (code != '\0' && std::strchr("zZOu", code) != nullptr) {
        passed = Passed::word;
    }
    release_simple_view(state, view);
    return passed;
}

// An argument object that ctypes made (byref(), a type's from_param()) keeps
// the C type it is passed as in a tag that only its repr shows.
Passed classify_made_argument(PyObject *object)
{
    OwnedRef text = OwnedRef::steal(PyObject_Repr(object));
    const char *utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : nullptr;
    if (utf8 == nullptr) {
        return Passed::error;
    }
    constexpr char prefix[] = "<cparam '";
    constexpr std::size_t at = sizeof prefix - 1;
    constexpr const char *in_one_word =
        sizeof(long long) <= sizeof(void *) ? "bBhHiIlLqQ?cuPzZO" : "bBhHiIlL?cuPzZO";
    const bool word = std::strncmp(utf8, prefix, at) == 0 && utf8[at] != '\0' &&
                      utf8[at + 1] == '\'' && std::strchr(in_one_word, utf8[at]) != nullptr;
    return word ? Passed::word : Passed::by_value;
}

bool is_instance(PyObject *object, PyObject *type)
{
    return PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject *>(type));
}

// ctypes takes any object whose class a ctypes metatype made for ctypes
// data, before it asks whether it is an int, bytes or str: such a class on
// one of those bases has instances with no ctypes memory to read.
bool data_without_memory(const ModuleState &state, PyObject *object)
{
    PyTypeObject *metatype = Py_TYPE(reinterpret_cast<PyObject *>(Py_TYPE(object)));
    if (metatype == &PyType_Type ||
        !(PyLong_Check(object) || PyBytes_Check(object) || PyUnicode_Check(object))) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_Size(state.metatypes); ++i) {
        PyObject *ctypes_metatype = PyTuple_GetItem(state.metatypes, i);
        if (PyType_IsSubtype(metatype, reinterpret_cast<PyTypeObject *>(ctypes_metatype))) {
            return true;
        }
    }
    return false;
}

// How ctypes passes `object` itself. No Python code runs here. Before the
// `last` check a plain c_void_p is taken as a pointer without its memory
// being read: only its size can be wrong, and that matters at the call.
inline Passed classify(const ModuleState &state, PyObject *object, bool last)
{
    if (object == Py_None) {
        return Passed::null;
    }
    if (!last && Py_IS_TYPE(object, reinterpret_cast<PyTypeObject *>(state.c_void_p))) {
        return Passed::void_pointer;
    }
    if (data_without_memory(state, object)) {
        return Passed::by_value;
    }
    if (PyLong_Check(object)) {
        int overflow = 0;
        const long long number = PyLong_AsLongLongAndOverflow(object, &overflow);
        if (number == -1 && PyErr_Occurred()) {
            return Passed::error;
        }
        return overflow == 0 && number >= INT32_MIN && number <= INT32_MAX ? Passed::integer
                                                                           : Passed::wide_integer;
    }
    if (PyBytes_Check(object) || PyUnicode_Check(object)) {
        return Passed::word;
    }
    if (is_instance(object, state.simple_type)) {
        return classify_simple(state, object);
    }
    if (is_instance(object, state.pointer_type) || is_instance(object, state.array_type) ||
        is_instance(object, state.function_type)) {
        return Passed::word;
    }
    if (is_instance(object, state.data_type)) {
        return Passed::by_value;  // a structure or a union
    }
    if (Py_IS_TYPE(object, reinterpret_cast<PyTypeObject *>(state.made_argument_type))) {
        return classify_made_argument(object);
    }
    return Passed::foreign;
}

// "f() argument 'p' must be <expected>, not <type>", or for the host
// context "f(): _get_ctx() must return <expected>, not <type>". Always -1.
int refuse(PyObject *object, Passed passed, const Parameter &parameter, const char *expected)
{
    OwnedRef type_name = OwnedRef::steal(PyType_GetName(Py_TYPE(object)));
    if (!type_name) {
        return -1;
    }
    const char *detail = passed == Passed::other_order ? " of the other byte order"
                         : passed == Passed::resized   ? " of another size than its class"
                                                       : "";
    if (parameter.name == nullptr) {
        PyErr_Format(PyExc_TypeError, "%s(): _get_ctx() must return %s, not %U%s",
                     parameter.function, expected, type_name.get(), detail);
        return -1;
    }
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %U%s", parameter.function,
                 parameter.name, expected, type_name.get(), detail);
    return -1;
}

// `int` (name, value): an int or a ctypes integer whose value the library
// reads unchanged; None, a null pointer, reads as 0.
int int_rule(const ModuleState &, PyObject *object, Passed passed, const Parameter &parameter)
{
    if (passed == Passed::wide_integer) {
        PyErr_Format(PyExc_OverflowError,
                     "%s() argument '%s' must fit in a 32-bit signed C int "
                     "(-2147483648 to 2147483647)",
                     parameter.function, parameter.name);
        return -1;
    }
    if (passed == Passed::null || passed == Passed::integer) {
        return 0;
    }
    return refuse(object, passed, parameter, "an int or a ctypes integer");
}

// `void*` (the handler, the host context): a c_void_p or None. ctypes would
// cut an int to a C int.
int pointer_rule(const ModuleState &, PyObject *object, Passed passed,
                 const Parameter &parameter)
{
    if (passed == Passed::null || passed == Passed::void_pointer) {
        return 0;
    }
    return refuse(object, passed, parameter, "a ctypes.c_void_p or None");
}

// `const char*` (the locale, passed through as given): whatever ctypes
// passes in one register. What it cannot convert at all gets ctypes' own
// error, raised here: ctypes would look for an `_as_parameter_` again.
int string_rule(const ModuleState &state, PyObject *object, Passed passed,
                const Parameter &parameter)
{
    if (passed == Passed::foreign) {
        PyErr_Format(state.argument_error,
                     "argument %d: TypeError: Don't know how to convert parameter %d",
                     parameter.position, parameter.position);
        return -1;
    }
    if (passed != Passed::other_order && passed != Passed::resized &&
        passed != Passed::by_value) {
        return 0;
    }
    return refuse(object, passed, parameter,
                  "None, bytes, str, an int, or a ctypes pointer or array");
}

// Far more links than any host's wrapper of a wrapper; a fixed bound, so that
// a chain that never ends is refused at once whatever the recursion limit.
constexpr int max_chain_links = 64;

// The object ctypes will pass for `object`, the end of its `_as_parameter_`
// chain, checked by the parameter's rule: `object` itself or owned by `end`;
// null with an exception set. ctypes follows the chain with no depth limit,
// so that one that leads back on itself overflows the C stack; here one
// longer than max_chain_links raises RecursionError.
inline PyObject *checked_argument(const ModuleState &state, PyObject *object, OwnedRef &end,
                                  const Parameter &parameter)
{
    PyObject *current = object;
    for (int depth = 0;; ++depth) {
        const Passed passed = classify(state, current, false);
        if (passed == Passed::error) {
            return nullptr;
        }
        if (passed != Passed::foreign) {
            return parameter.rule(state, current, passed, parameter) < 0 ? nullptr : current;
        }
        OwnedRef next = OwnedRef::steal(PyObject_GetAttr(current, state.names.attr_as_parameter));
        if (!next) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
                return nullptr;
            }
            // ctypes, too, takes a missing attribute as "no _as_parameter_"
            // and then refuses the object itself.
            PyErr_Clear();
            return parameter.rule(state, current, passed, parameter) < 0 ? nullptr : current;
        }
        if (depth >= max_chain_links) {
            PyErr_SetString(PyExc_RecursionError,
                            "maximum recursion depth exceeded while following _as_parameter_");
            return nullptr;
        }
        end = std::move(next);
        current = end.get();
    }
}

// Checks a resolved argument again right before the call: Python code that
// ran since may have changed a ctypes object's class or memory, or an int
// subclass's class. None and an int cannot change.
inline int check_again(const ModuleState &state, PyObject *resolved, const Parameter &parameter)
{
    if (resolved == Py_None || PyLong_CheckExact(resolved)) {
        return 0;
    }
    const Passed passed = classify(state, resolved, true);
    return passed == Passed::error ? -1 : parameter.rule(state, resolved, passed, parameter);
}

// ==== The library's status ================================================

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
    OwnedRef text = OwnedRef::steal(PyObject_GetAttr(message, state.names.attr_value));
    if (!text) {
        return -1;
    }
    OwnedRef formatted = OwnedRef::steal(PyUnicode_FromFormat(format, status, text.get()));
    if (formatted) {
        PyErr_SetObject(PyExc_Exception, formatted.get());
    }
    return -1;
}

// ==== _get_ctx() ==========================================================

// What `_get_ctx()` returns:
// ctypes.c_void_p(int(lorvane.quindle.internal_context_get().this)).
OwnedRef host_context_pointer(PyObject *module, const ModuleState &state)
{
    OwnedRef host = lookup_global(module, state, state.names.lorvane);
    if (!host) {
        return OwnedRef();
    }
    OwnedRef quindle = OwnedRef::steal(PyObject_GetAttr(host.get(), state.names.attr_quindle));
    if (!quindle) {
        return OwnedRef();
    }
    OwnedRef fetch = OwnedRef::steal(
        PyObject_GetAttr(quindle.get(), state.names.attr_internal_context_get));
    if (!fetch) {
        return OwnedRef();
    }
    OwnedRef context = call(fetch.get());
    if (!context) {
        return OwnedRef();
    }
    OwnedRef this_ = OwnedRef::steal(PyObject_GetAttr(context.get(), state.names.attr_this));
    if (!this_) {
        return OwnedRef();
    }
    OwnedRef number = OwnedRef::steal(PyNumber_Long(this_.get()));
    if (!number) {
        return OwnedRef();
    }
    // Raised, as ctypes.c_void_p would keep only some bits of a wider int.
    void *const address = PyLong_AsVoidPtr(number.get());
    if (address == nullptr && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_SetString(PyExc_OverflowError,
                            "_get_ctx(): the host context address does not fit in a pointer");
        }
        return OwnedRef();
    }
    return new_pointer(state, address);
}

PyDoc_STRVAR(_get_ctx_doc,
             "_get_ctx($module, /)\n--\n\n"
             "\n    Returns C++ bindings' context for current thread as a `ctypes.c_void_p`.\n    ");

PyObject *_get_ctx(PyObject *module, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    ModuleState *state = usable_state(module);
    if (state == nullptr) {
        return nullptr;
    }
    if ((nargs != 0 || kwnames != nullptr) &&
        bind_arguments(*state, state->names.get_ctx, nullptr, 0, args, nargs, kwnames,
                       nullptr) < 0) {
        return nullptr;
    }
    RecursionGuard guard(" in _get_ctx()");
    if (!guard) {
        return nullptr;
    }
    return host_context_pointer(module, *state).release();
}

// `_get_ctx()` as the wrappers call it: found by name in the namespace.
OwnedRef host_context(PyObject *module, const ModuleState &state)
{
    OwnedRef fetch = lookup_global(module, state, state.names.get_ctx);
    if (!fetch) {
        return OwnedRef();
    }
    return call(fetch.get());
}

// `g_zebdochandler.<entry>`: ctypes resolves the symbol.
OwnedRef entry_point(PyObject *module, const ModuleState &state, PyObject *entry)
{
    OwnedRef library = lookup_global(module, state, state.names.g_zebdochandler);
    if (!library) {
        return OwnedRef();
    }
    return OwnedRef::steal(PyObject_GetAttr(library.get(), entry));
}

// ==== _zeb_doc_handler_enable(locale) =====================================

constexpr const char *enable_name = "_zeb_doc_handler_enable";
constexpr Parameter enable_context{enable_name, nullptr, 1, pointer_rule};
constexpr Parameter enable_locale{enable_name, "locale", 2, string_rule};

PyDoc_STRVAR(_zeb_doc_handler_enable_doc,
             "_zeb_doc_handler_enable($module, /, locale)\n--\n\n"
             "\n    Call zeb_doc_handler_enable(). Raises Python exception on error.\n    ");

PyObject *_zeb_doc_handler_enable(PyObject *module, PyObject *const *args, Py_ssize_t nargs,
                                  PyObject *kwnames)
{
    ModuleState *state = usable_state(module);
    if (state == nullptr) {
        return nullptr;
    }
    PyObject *locale = nullptr;
    if (bind_arguments(*state, state->names.enable, &state->names.param_locale, 1, args, nargs,
                       kwnames, &locale) < 0) {
        return nullptr;
    }
    RecursionGuard guard(" in _zeb_doc_handler_enable()");
    if (!guard) {
        return nullptr;
    }
    OwnedRef function = entry_point(module, *state, state->names.enable_no_throw);
    if (!function) {
        return nullptr;
    }
    OwnedRef result = new_empty(*state, state->c_void_p);
    if (!result) {
        return nullptr;
    }
    OwnedRef message = new_empty(*state, state->c_char_p);
    if (!message) {
        return nullptr;
    }
    OwnedRef context = host_context(module, *state);
    if (!context) {
        return nullptr;
    }
    // The locale after the context, as ctypes converts the arguments in order.
    OwnedRef context_end, locale_end;
    PyObject *const context_arg =
        checked_argument(*state, context.get(), context_end, enable_context);
    if (context_arg == nullptr) {
        return nullptr;
    }
    PyObject *const locale_arg = checked_argument(*state, locale, locale_end, enable_locale);
    if (locale_arg == nullptr) {
        return nullptr;
    }
    OwnedRef result_ref = call(state->byref, result.get());
    if (!result_ref) {
        return nullptr;
    }
    OwnedRef message_ref = call(state->byref, message.get());
    if (!message_ref) {
        return nullptr;
    }
    // From here on only C code runs before ctypes converts.
    if (check_again(*state, context_arg, enable_context) < 0 ||
        check_again(*state, locale_arg, enable_locale) < 0) {
        return nullptr;
    }
    OwnedRef status =
        call(function.get(), context_arg, locale_arg, result_ref.get(), message_ref.get());
    if (!status ||
        check_status(*state, status.get(),
                     "_zeb_doc_handler_enable_no_throw() failed: e=%R errmess.value=%R",
                     message.get()) < 0) {
        return nullptr;
    }
    // ctypes.c_void_p(result.value)
    OwnedRef value = OwnedRef::steal(PyObject_GetAttr(result.get(), state->names.attr_value));
    if (!value) {
        return nullptr;
    }
    if (!plain_simple_type(*state, state->c_void_p)) {
        return call(state->c_void_p, value.get()).release();
    }
    void *const address = value.get() == Py_None ? nullptr : PyLong_AsVoidPtr(value.get());
    if (address == nullptr && PyErr_Occurred()) {
        return nullptr;
    }
    return new_pointer(*state, address).release();
}

// ==== _zeb_doc_handler_configure(handler, name, value) ====================

constexpr const char *configure_name = "_zeb_doc_handler_configure";
constexpr Parameter configure_context{configure_name, nullptr, 1, pointer_rule};
constexpr Parameter configure_handler{configure_name, "handler", 2, pointer_rule};
constexpr Parameter configure_setting{configure_name, "name", 3, int_rule};
constexpr Parameter configure_value{configure_name, "value", 4, int_rule};

PyDoc_STRVAR(_zeb_doc_handler_configure_doc,
             "_zeb_doc_handler_configure($module, /, handler, name, value)\n--\n\n"
             "\n    Call zeb_doc_handler_configure(). Raises Python exception on error.\n    ");

PyObject *_zeb_doc_handler_configure(PyObject *module, PyObject *const *args, Py_ssize_t nargs,
                                     PyObject *kwnames)
{
    ModuleState *state = usable_state(module);
    if (state == nullptr) {
        return nullptr;
    }
    PyObject *const parameters[] = {state->names.param_handler, state->names.param_name,
                                    state->names.param_value};
    PyObject *bound[3] = {nullptr, nullptr, nullptr};
    if (bind_arguments(*state, state->names.configure, parameters, 3, args, nargs, kwnames,
                       bound) < 0) {
        return nullptr;
    }
    RecursionGuard guard(" in _zeb_doc_handler_configure()");
    if (!guard) {
        return nullptr;
    }
    // Checked before the library is looked up and the context fetched.
    OwnedRef handler_end, name_end, value_end, context_end;
    PyObject *const handler = checked_argument(*state, bound[0], handler_end, configure_handler);
    if (handler == nullptr) {
        return nullptr;
    }
    PyObject *const name = checked_argument(*state, bound[1], name_end, configure_setting);
    if (name == nullptr) {
        return nullptr;
    }
    PyObject *const value = checked_argument(*state, bound[2], value_end, configure_value);
    if (value == nullptr) {
        return nullptr;
    }
    OwnedRef function = entry_point(module, *state, state->names.configure_no_throw);
    if (!function) {
        return nullptr;
    }
    OwnedRef message = new_empty(*state, state->c_char_p);
    if (!message) {
        return nullptr;
    }
    OwnedRef context = host_context(module, *state);
    if (!context) {
        return nullptr;
    }
    PyObject *const context_arg =
        checked_argument(*state, context.get(), context_end, configure_context);
    if (context_arg == nullptr) {
        return nullptr;
    }
    OwnedRef message_ref = call(state->byref, message.get());
    if (!message_ref) {
        return nullptr;
    }
    // From here on only C code runs before ctypes converts.
    if (check_again(*state, context_arg, configure_context) < 0 ||
        check_again(*state, handler, configure_handler) < 0 ||
        check_again(*state, name, configure_setting) < 0 ||
        check_again(*state, value, configure_value) < 0) {
        return nullptr;
    }
    OwnedRef status = call(function.get(), context_arg, handler, name, value, message_ref.get());
    // str() of the message, as the text has always been built: under -b
    // that warns of str() on bytes, under -bb it raises instead.
    if (!status || check_status(*state, status.get(), "zeb_doc_handler_configure() failed: e=%R %S",
                                message.get()) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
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

// True while the calling thread is inside its own activation. In a child
// made by fork() the owner's identity may have gone to a new thread there;
// that gate is the parent's, renewed before anyone waits.
bool gate_held_by_caller(const ActivationGate &gate)
{
    return gate.owner != 0 && gate.owner == PyThread_get_thread_ident() &&
           gate.process == current_process();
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
    if (!file) {
        return nullptr;
    }
    OwnedRef text = OwnedRef::steal(PyObject_Str(file.get()));
    if (!text) {
        return nullptr;
    }
    OwnedRef parent = OwnedRef::steal(PyNumber_Add(text.get(), state.names.parent_suffix));
    if (!parent) {
        return nullptr;
    }
    OwnedRef os_path = attribute_path(state.os_module, {state.names.attr_path});
    if (!os_path) {
        return nullptr;
    }
    OwnedRef directory = call_method(state.names.attr_abspath, os_path.get(), parent.get());
    if (!directory) {
        return nullptr;
    }
    // ctypes.CDLL(directory + "/zebdochandler.dll") where platform.system()
    // is "Windows", else ctypes.cdll.LoadLibrary(directory +
    // "/zebdochandler.so"); "/" on every platform, as Windows accepts it.
    OwnedRef platform = lookup_global(module, state, state.names.platform);
    if (!platform) {
        return nullptr;
    }
    OwnedRef system_name = call_method(state.names.attr_system, platform.get());
    if (!system_name) {
        return nullptr;
    }
    const int windows = PyObject_RichCompareBool(system_name.get(), state.names.windows, Py_EQ);
    if (windows < 0) {
        return nullptr;
    }
    OwnedRef path = OwnedRef::steal(
        PyNumber_Add(directory.get(), windows ? state.names.dll_file : state.names.so_file));
    if (!path) {
        return nullptr;
    }
    OwnedRef loader =
        windows ? attribute_path(state.ctypes_module, {state.names.attr_cdll_class})
                : attribute_path(state.ctypes_module,
                                 {state.names.attr_cdll_loader, state.names.attr_load_library});
    if (!loader || check_library_file(path.get()) < 0) {
        return nullptr;
    }
    OwnedRef library = call(loader.get(), path.get());
    if (!library || store_global(module, state.names.g_zebdochandler, library.get()) < 0) {
        return nullptr;
    }
    // g_handler = _zeb_doc_handler_enable(locale=None)
    OwnedRef enable = lookup_global(module, state, state.names.enable);
    if (!enable) {
        return nullptr;
    }
    PyObject *args[] = {nullptr, Py_None};
    OwnedRef handler = OwnedRef::steal(PyObject_Vectorcall(
        enable.get(), args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, state.locale_kwnames));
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
    if (state == nullptr) {
        return nullptr;
    }
    if ((nargs != 0 || kwnames != nullptr) &&
        bind_arguments(*state, state->names.unlock, nullptr, 0, args, nargs, kwnames,
                       nullptr) < 0) {
        return nullptr;
    }
    ActivationGate &gate = state->gate;
    if (gate_held_by_caller(gate)) {
        // Called again from inside this thread's own activation (the host
        // runs Python code): waiting on the gate would wait on ourselves.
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

// The functions are METH_FASTCALL, stored as PyCFunction; going through a
// plain function pointer type keeps the cast free of warnings.
template <typename Function>
PyCFunction as_py_cfunction(Function function)
{
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function));
}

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
    if (state.locale_kwnames == nullptr || state.empty_tuple == nullptr) {
        return -1;
    }
    state.gate.process = -1;  // no process's yet: the first entry makes the gate
    return 0;
}

// `owner.<name>`, which must be a type.
int take_type(PyObject *owner, const char *name, PyObject *&slot)
{
    slot = PyObject_GetAttrString(owner, name);
    if (slot != nullptr && !PyType_Check(slot)) {
        PyErr_Format(PyExc_TypeError, "ctypes.%s is not a type", name);
        return -1;
    }
    return slot == nullptr ? -1 : 0;
}

// Takes what the functions use of the imported ctypes and os.
int take_modules(ModuleState &state, PyObject *ctypes_module, PyObject *os_module)
{
    state.ctypes_module = Py_NewRef(ctypes_module);
    state.os_module = Py_NewRef(os_module);
    // A named array: GCC 16 takes a loop over a braced list of pairs for a
    // dangling reference (-Wdangling-reference).
    const std::pair<const char *, PyObject **> types[] = {
        {"c_void_p", &state.c_void_p},
        {"c_char_p", &state.c_char_p},
        {"_SimpleCData", &state.simple_type},
        {"_Pointer", &state.pointer_type},
        {"Array", &state.array_type},
        {"_CFuncPtr", &state.function_type},
        {"ArgumentError", &state.argument_error},
    };
    for (const auto &type : types) {
        if (take_type(ctypes_module, type.first, *type.second) < 0) {
            return -1;
        }
    }
    state.byref = PyObject_GetAttrString(ctypes_module, "byref");
    if (state.byref == nullptr || take_type(state.simple_type, "__base__", state.data_type) < 0) {
        return -1;
    }
    OwnedRef structure_type = OwnedRef::steal(PyObject_GetAttrString(ctypes_module, "Structure"));
    if (!structure_type) {
        return -1;
    }
    OwnedRef union_type = OwnedRef::steal(PyObject_GetAttrString(ctypes_module, "Union"));
    if (!union_type) {
        return -1;
    }
    const auto metatype = [](PyObject *type) { return reinterpret_cast<PyObject *>(Py_TYPE(type)); };
    state.metatypes = PyTuple_Pack(6, metatype(state.simple_type), metatype(structure_type.get()),
                                   metatype(union_type.get()), metatype(state.array_type),
                                   metatype(state.pointer_type), metatype(state.function_type));
    if (state.metatypes == nullptr) {
        return -1;
    }
    PyTypeObject *simple = reinterpret_cast<PyTypeObject *>(state.simple_type);
    state.simple_getbuffer = reinterpret_cast<getbufferproc>(PyType_GetSlot(simple, Py_bf_getbuffer));
    state.simple_releasebuffer =
        reinterpret_cast<releasebufferproc>(PyType_GetSlot(simple, Py_bf_releasebuffer));
    OwnedRef probe = call(state.c_void_p);
    if (!probe) {
        return -1;
    }
    OwnedRef made = call(state.byref, probe.get());
    if (!made) {
        return -1;
    }
    state.made_argument_type = Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(made.get())));
    // _SimpleCData's __new__ and __init__ are noted for new_empty() once a
    // c_void_p() shows that its value can be written in its buffer; else (a
    // ctypes that is not the interpreter's own) the types are called.
    Py_buffer view;
    if (state.simple_getbuffer == nullptr ||
        simple_view(state, probe.get(), view, PyBUF_WRITABLE) < 0) {
        PyErr_Clear();
        return 0;
    }
    const bool pointer_sized = view.len == static_cast<Py_ssize_t>(sizeof(void *));
    release_simple_view(state, view);
    if (pointer_sized) {
        state.simple_new = PyType_GetSlot(simple, Py_tp_new);
        state.simple_init = PyType_GetSlot(simple, Py_tp_init);
    }
    return 0;
}

int module_traverse(PyObject *module, visitproc visit, void *arg)
{
    int result = 0;
    for_each_object(module_state(module), [&](PyObject **slot) {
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

#ifndef KAVRI_ABI3T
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
#endif

// ==== The module body =====================================================

// `import <name>` as a Python module's body runs it:
// builtins.__import__(name, globals, globals, None, 0), so that an import
// hook sees this module as the importer, and the module it returns is the
// one bound, wherever sys.modules points.
int import_into(PyObject *module, PyObject *name, OwnedRef &imported)
{
    const ModuleState &state = module_state(module);
    // Owned: the import may rebind builtins.__import__.
    OwnedRef import = OwnedRef::borrow(
        PyDict_GetItemWithError(PyEval_GetBuiltins(), state.names.dunder_import));
    if (!import) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_ImportError, "__import__ not found");
        }
        return -1;
    }
    OwnedRef level = OwnedRef::steal(PyLong_FromLong(0));
    if (!level) {
        return -1;
    }
    PyObject *globals = PyModule_GetDict(module);
    imported = call(import.get(), name, globals, globals, Py_None, level.get());
    if (!imported) {
        return -1;
    }
    return store_global(module, name, imported.get());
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
    for (std::size_t i = 0; i < sizeof function_names / sizeof function_names[0]; ++i) {
        OwnedRef function =
            OwnedRef::steal(PyCFunction_NewEx(&kavri_methods[i], module, module_name));
        if (!function || store_global(module, function_names[i], function.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

#ifdef KAVRI_ABI3T

// The body as the exec slot. The import system has made the module from the
// slots below, with its spec, and entered it in sys.modules under its full
// name; it removes the entry again when this fails.
int exec_module(PyObject *module)
{
    if (init_state(module_state(module)) < 0) {
        return -1;
    }
    OwnedRef name = OwnedRef::steal(PyModule_GetNameObject(module));
    if (!name) {
        return -1;
    }
    OwnedRef file = OwnedRef::steal(module_file_path());
    if (!file) {
        return -1;
    }
    return run_body(module, name.get(), file.get());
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
    if (!bootstrap) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_ImportError, "the import system's _frozen_importlib is not loaded");
        }
        return -1;
    }
    OwnedRef spec_type = OwnedRef::steal(PyObject_GetAttr(bootstrap.get(), names.attr_module_spec));
    if (!spec_type) {
        return -1;
    }
    if (!PyType_Check(spec_type.get())) {
        PyErr_SetString(PyExc_ImportError, "_frozen_importlib.ModuleSpec is not a class");
        return -1;
    }
    OwnedRef keywords = OwnedRef::steal(PyTuple_Pack(1, names.attr_origin));
    if (!keywords) {
        return -1;
    }
    PyObject *args[] = {nullptr, name, Py_None, file};
    OwnedRef spec = OwnedRef::steal(PyObject_Vectorcall(
        spec_type.get(), args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords.get()));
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
    if (!entry && PyErr_Occurred()) {
        return -1;
    }
    if (entry.get() == module && PyObject_DelItem(modules, name) < 0) {
        return -1;
    }
    return store_global(module, module_state(module).names.dunder_spec, Py_None);
}

PyObject *create_module()
{
    OwnedRef module = OwnedRef::steal(PyModule_Create(&kavri_module));
    if (!module || init_state(module_state(module.get())) < 0) {
        return nullptr;
    }
    // Created as a submodule, the module already bears the full dotted name.
    OwnedRef name = OwnedRef::steal(PyModule_GetNameObject(module.get()));
    if (!name) {
        return nullptr;
    }
    OwnedRef file = OwnedRef::steal(module_file_path());
    if (!file) {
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
