"""One rule per C parameter type, applied to what ctypes will pass for each
argument (the end of its `_as_parameter_` chain), the host context included:
an argument that ctypes would pass in another register or slot, cut short,
or crash on is refused before any native call; the rest arrives as the
library reads it."""

import ctypes
import decimal
import importlib.util
import sys

import pytest
from standin import CONFIGURE, DEFAULT_HANDLER, ENABLE
from support import CONFIGURE_PREFIX, TESTING


class AsParameter:
    def __init__(self, target):
        self._as_parameter_ = target

    def __repr__(self):
        return f"AsParameter({self._as_parameter_!r})"


class Pair(ctypes.Structure):
    """16 bytes, passed by value: in two registers or on the stack."""
    _fields_ = [("low", ctypes.c_int64), ("high", ctypes.c_int64)]


class Either(ctypes.Union):
    _fields_ = [("number", ctypes.c_int), ("real", ctypes.c_double)]


class Handler(ctypes.c_void_p):
    pass


class DoubleHandler(ctypes.c_void_p):
    _type_ = "d"  # a c_void_p subclass that ctypes passes as a double


class WordHandler(ctypes.c_void_p):
    _type_ = "q"


BUFFER = ctypes.create_string_buffer(b"es")

# (argument, what the library reads as name or value)
INT_ACCEPTED = [
    (5, 5),
    (True, 1),
    (None, 0),
    (ctypes.c_int(-3), -3),
    (ctypes.c_ubyte(255), 255),
    (ctypes.c_ushort(65535), 65535),
    (ctypes.c_ulonglong(2**31 - 1), 2**31 - 1),
    (AsParameter(ctypes.c_int16(-7)), -7),
    # c_bool passes its byte, c_char its byte as a signed char.
    (ctypes.c_bool(True), 1),
    (ctypes.c_char(b"A"), 65),
    (ctypes.c_char(b"\xff"), -1),
]


def case_id(argument) -> str:
    """The argument's type and, where it has a plain one, its value: a repr
    may hold an address, which differs between processes, and every
    pytest-xdist worker must collect the same ids."""
    plain = (int, float, str, bytes)
    if isinstance(argument, plain):
        return repr(argument)
    value = getattr(argument, "value", None)
    name = type(argument).__name__
    return f"{name}({value!r})" if isinstance(value, plain) else name


INT_REFUSED = [
    Pair(), Either(), ctypes.c_double(1.5), ctypes.c_float(1.5), ctypes.c_longdouble(1.5),
    (ctypes.c_int * 2)(), ctypes.pointer(ctypes.c_int(1)), ctypes.c_void_p(5),
    ctypes.c_void_p(2**40 + 7), ctypes.c_char_p(b"x"), ctypes.c_wchar("x"),
    ctypes.byref(ctypes.c_int(1)), ctypes.c_int.from_param(3), "5", b"5", AsParameter(Pair()),
    ctypes.c_int.__ctype_be__(5) if sys.byteorder == "little" else ctypes.c_int.__ctype_le__(5),
]


def resolved(argument):
    while isinstance(argument, AsParameter):
        argument = argument._as_parameter_
    return argument


@pytest.mark.parametrize("parameter", ["name", "value"])
@pytest.mark.parametrize("argument, arrives", INT_ACCEPTED, ids=case_id)
def test_an_int_parameter_takes_ints_and_ctypes_integers(active, standin, parameter, argument,
                                                          arrives):
    arguments = {"handler": active.g_handler, "name": 1, "value": 2, parameter: argument}
    active._zeb_doc_handler_configure(**arguments)
    [call] = standin.calls()
    assert (call.name, call.value) == (arguments["name"] if parameter == "value" else arrives,
                                       arguments["value"] if parameter == "name" else arrives)


@pytest.mark.parametrize("parameter", ["name", "value"])
@pytest.mark.parametrize("argument", INT_REFUSED, ids=case_id)
def test_an_int_parameter_refuses_everything_else(active, standin, host, parameter, argument):
    arguments = {"handler": active.g_handler, "name": 1, "value": 2, parameter: argument}
    with pytest.raises(TypeError) as info:
        active._zeb_doc_handler_configure(**arguments)
    assert str(info.value).startswith(
        f"_zeb_doc_handler_configure() argument '{parameter}' must be an int or a ctypes integer, "
        f"not {type(resolved(argument)).__name__}")
    assert host.calls == 0 and standin.calls() == []


@pytest.mark.parametrize("handler, arrives", [
    (None, None),
    (ctypes.c_void_p(0x1234), 0x1234),
    (Handler(0x5678), 0x5678),
    (AsParameter(ctypes.c_void_p(0x99)), 0x99),
], ids=case_id)
def test_the_handler_takes_a_void_pointer_or_none(active, standin, handler, arrives):
    active._zeb_doc_handler_configure(handler, 3, 4)
    [call] = standin.calls()
    assert (call.handler, call.name, call.value) == (arrives, 3, 4)


@pytest.mark.parametrize("handler", [
    DEFAULT_HANDLER, 0, "0x5eb0", b"\xb0\x5e", ctypes.c_char_p(b"x"), ctypes.c_int(5), ctypes.c_int64(5),
    ctypes.pointer(ctypes.c_int(5)), ctypes.byref(ctypes.c_int(5)), DoubleHandler(1.0),
    WordHandler(5), Pair(), AsParameter(DEFAULT_HANDLER),
], ids=case_id)
def test_the_handler_refuses_everything_else(active, standin, host, handler):
    with pytest.raises(TypeError) as info:
        active._zeb_doc_handler_configure(handler, 1, 2)
    assert str(info.value) == ("_zeb_doc_handler_configure() argument 'handler' must be a "
                               f"ctypes.c_void_p or None, not {type(resolved(handler)).__name__}")
    assert host.calls == 0 and standin.calls() == []


# A str reaches the library as a wchar_t string, read here as char up to the
# first NUL.
WIDE_FR = "fr".encode(f"utf-{8 * ctypes.sizeof(ctypes.c_wchar)}-{sys.byteorder[0]}e")

# (locale, what the library reads)
LOCALE_ACCEPTED = [
    (None, None),
    (0, None),
    (False, None),
    (b"fr", b"fr"),
    ("fr", WIDE_FR.split(b"\0")[0]),
    (ctypes.c_char_p(b"de"), b"de"),
    (ctypes.c_wchar_p("de"), "de".encode(f"utf-{8 * ctypes.sizeof(ctypes.c_wchar)}-"
                                         f"{sys.byteorder[0]}e").split(b"\0")[0]),
    pytest.param(ctypes.c_void_p(ctypes.addressof(BUFFER)), b"es", id="c_void_p(BUFFER)"),
    (BUFFER, b"es"),
    (ctypes.cast(BUFFER, ctypes.POINTER(ctypes.c_char)), b"es"),
    (ctypes.byref(BUFFER), b"es"),
    (ctypes.POINTER(ctypes.c_char).from_param(BUFFER), b"es"),
    (AsParameter(b"nl"), b"nl"),
]
# An int other than 0 or a character would be read as an address; the rest
# would take another register or slot. A from_param() result other than
# byref()'s is made for declared argument types, not passed by a host.
LOCALE_REFUSED = [Pair(), Either(), ctypes.c_double(1.5), ctypes.c_float(1.5),
                  ctypes.c_longdouble(1.5), ctypes.c_double.from_param(1.5),
                  ctypes.c_char_p.from_param(b"it"), ctypes.c_int.from_param(0),
                  ctypes.py_object.from_param(ctypes.c_char_p(b"it")),
                  ctypes.c_void_p.from_param(ctypes.c_char_p(b"it")), 5, -1,
                  2**64, ctypes.c_char(b"f"), ctypes.c_wchar("f"), ctypes.c_int(0),
                  AsParameter(ctypes.c_double(1.5))]
LOCALE_EXPECTED = "None, bytes, str, or a ctypes pointer or array"


# The handler the library writes through the third argument arrives intact:
# nothing before it took more than its own register.
@pytest.mark.parametrize("locale, arrives", LOCALE_ACCEPTED, ids=case_id)
def test_the_locale_is_passed_through_as_ctypes_converts_it(active, standin, locale, arrives):
    handler = active._zeb_doc_handler_enable(locale)
    assert handler.value == DEFAULT_HANDLER
    [call] = standin.calls()
    assert (call.entry, call.locale) == (ENABLE, arrives)


@pytest.mark.parametrize("locale", LOCALE_REFUSED, ids=case_id)
def test_a_locale_ctypes_would_not_pass_as_one_register_is_refused(active, standin, locale):
    with pytest.raises(TypeError) as info:
        active._zeb_doc_handler_enable(locale)
    assert str(info.value) == (f"_zeb_doc_handler_enable() argument 'locale' must be "
                               f"{LOCALE_EXPECTED}, not {type(resolved(locale)).__name__}")
    assert standin.calls() == []


# What ctypes cannot convert at all gets ctypes' own error, with its text,
# whichever the parameter; an `_as_parameter_` is looked for once.
@pytest.mark.parametrize("argument", [1.5, decimal.Decimal(1), object(), [1],
                                      AsParameter(object())], ids=case_id)
@pytest.mark.parametrize("call, position", [
    (lambda k, a: k._zeb_doc_handler_enable(a), 2),
    (lambda k, a: k._zeb_doc_handler_configure(a, 1, 2), 2),
    (lambda k, a: k._zeb_doc_handler_configure(k.g_handler, a, 2), 3),
    (lambda k, a: k._zeb_doc_handler_configure(k.g_handler, 1, a), 4),
    (lambda k, a: setattr(k, "_get_ctx", lambda: a) or k._zeb_doc_handler_configure(None, 1, 2), 1),
], ids=["locale", "handler", "name", "value", "context"])
def test_an_argument_ctypes_cannot_convert_is_ctypes_argument_error(active, standin, call, position,
                                                                     argument):
    with pytest.raises(ctypes.ArgumentError) as info:
        call(active, argument)
    assert str(info.value) == (f"argument {position}: TypeError: Don't know how to convert "
                               f"parameter {position}")
    assert standin.calls() == []


WRAPPERS = {
    "configure": lambda k: k._zeb_doc_handler_configure(k.g_handler, 1, 2),
    "enable": lambda k: k._zeb_doc_handler_enable(None),
}


@pytest.mark.parametrize("wrapper", WRAPPERS)
@pytest.mark.parametrize("context, arrives", [
    (lambda address: None, lambda address: None),
    (lambda address: Handler(address), lambda address: address),
    (lambda address: AsParameter(ctypes.c_void_p(address)), lambda address: address),
], ids=["None", "c_void_p-subclass", "as_parameter"])
def test_a_rebound_get_ctx_may_return_any_void_pointer(active, standin, host, wrapper, context,
                                                       arrives):
    address = host.context_address()
    active._get_ctx = lambda: context(address)
    WRAPPERS[wrapper](active)
    [call] = standin.calls()
    assert call.context == arrives(address)


@pytest.mark.parametrize("wrapper", WRAPPERS)
@pytest.mark.parametrize("context", [
    0x5EB0, ctypes.c_char_p(b"x"), ctypes.c_int64(5), DoubleHandler(1.0), Pair(),
    AsParameter(0x5EB0),
], ids=case_id)
def test_a_rebound_get_ctx_returning_anything_else_is_refused(active, standin, wrapper, context):
    active._get_ctx = lambda: context
    with pytest.raises(TypeError) as info:
        WRAPPERS[wrapper](active)
    function = {"configure": "_zeb_doc_handler_configure", "enable": "_zeb_doc_handler_enable"}
    assert str(info.value) == (f"{function[wrapper]}(): _get_ctx() must return a ctypes.c_void_p "
                               f"or None, not {type(resolved(context)).__name__}")
    assert standin.calls() == []


class Disguised(ctypes.c_uint32):
    """Shows another number through the buffer protocol than its memory."""
    buffers = 0

    def __buffer__(self, flags):
        Disguised.buffers += 1
        return memoryview(ctypes.c_uint32(1))


# ctypes passes the object's memory, which a subclass's __buffer__ does not
# change: c_uint32(2**32 - 1) would reach the library as -1.
def test_a_ctypes_integer_is_read_as_ctypes_reads_it_not_through_its_buffer(active, standin):
    Disguised.buffers = 0
    with pytest.raises(OverflowError, match="argument 'name'"):
        active._zeb_doc_handler_configure(active.g_handler, Disguised(2**32 - 1), 1)
    active._zeb_doc_handler_configure(active.g_handler, Disguised(7), 1)
    assert [c.name for c in standin.calls()] == [7]
    assert Disguised.buffers == 0


# The host context is read once: an `_as_parameter_` of it that shows another
# pointer on each read, and changes an argument already read, reaches the
# library as its first read showed it.
def test_a_host_context_that_changes_on_each_read_is_read_once(active, standin, host):
    name = ctypes.c_longlong(4)
    address = host.context_address()

    class Context:
        reads = 0

        @property
        def _as_parameter_(self):
            Context.reads += 1
            name.value = 2**40 + 5
            return ctypes.c_void_p(address + Context.reads - 1)

    active._get_ctx = Context
    active._zeb_doc_handler_configure(active.g_handler, name, 1)
    assert Context.reads == 1
    assert [(c.context, c.name) for c in standin.calls()] == [(address, 4)]


def load_plain_module(kavri):
    """The plain Python module, sharing kavri's library object."""
    spec = importlib.util.spec_from_file_location("kavri_plain_copy", TESTING / "kavri_plain.py")
    plain = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(plain)
    plain.g_zebdochandler = kavri.g_zebdochandler
    return plain


def outcome(call):
    try:
        return ("returned", call())
    except Exception as exc:
        return (type(exc).__name__, str(exc))


# The status is tested for its truth, as `if e:` tests it: a host that
# declares another result type on the entry point gets the Python module's
# outcome.
@pytest.mark.parametrize("restype", [None, ctypes.c_bool, ctypes.c_uint8, ctypes.c_int])
@pytest.mark.parametrize("status", [0, 2, 256])
def test_the_status_is_tested_for_its_truth_as_a_python_module_tests_it(active, standin, restype,
                                                                         status):
    plain = load_plain_module(active)
    entry = active.g_zebdochandler.zeb_doc_handler_configure_no_throw
    entry.restype = restype
    try:
        standin.set_result(CONFIGURE, status, b"bad setting")
        native = outcome(lambda: active._zeb_doc_handler_configure(active.g_handler, 1, 2))
        expected = outcome(lambda: plain._zeb_doc_handler_configure(active.g_handler, 1, 2))
    finally:
        entry.restype = ctypes.c_int
    assert native == expected
    assert (native[0] == "Exception") == bool(expected[1] and expected[1].startswith(
        CONFIGURE_PREFIX))


# Arguments ctypes itself crashes on, in a child so that a crash fails only
# this test: the other byte order, also behind a c_void_p subclass, from
# `_get_ctx`, or switched to by Python code that runs after the first check.
CRASHING = r"""
import ctypes, os, sys, kavri
from standin import StandIn
lib = StandIn(os.environ["KAVRI_TEST_LIB"])
OTHER = "__ctype_be__" if sys.byteorder == "little" else "__ctype_le__"
class WordHandler(ctypes.c_void_p):
    _type_ = "q"
class Disguised(ctypes.c_uint32):
    def __buffer__(self, flags):
        self.__class__ = getattr(ctypes.c_uint32, OTHER)
        return memoryview(ctypes.c_uint32(1))
kavri.unlock()
handler, name = kavri.g_handler, 1
case = {case!r}
if case == "twin-of-a-word-handler":
    handler = culprit = getattr(WordHandler, OTHER)(5)
elif case == "get_ctx-other-order":
    culprit = getattr(ctypes.c_int64, OTHER)(1)
    kavri._get_ctx = lambda: culprit
elif case == "buffer-switches-the-class":
    name = culprit = Disguised(3)
elif case == "context-switches-the-class":
    name = ctypes.c_int(3)
    culprit = getattr(ctypes.c_int, OTHER)()
    class Context:
        @property
        def _as_parameter_(self):
            name.__class__ = type(culprit)
            return None
    kavri._get_ctx = Context
lib.reset()
print(type(culprit).__name__)
try:
    kavri._zeb_doc_handler_configure(handler, name, 2)
except Exception as exc:
    print(type(exc).__name__, exc)
print([(c.name, c.value) for c in lib.calls()])
"""


@pytest.mark.parametrize("case, printed", [
    ("twin-of-a-word-handler", ["TypeError _zeb_doc_handler_configure() argument 'handler' must "
                                "be a ctypes.c_void_p or None, not {} of the other byte order",
                                "[]"]),
    ("get_ctx-other-order", ["TypeError _zeb_doc_handler_configure(): _get_ctx() must return a "
                             "ctypes.c_void_p or None, not {} of the other byte order", "[]"]),
    # Read before the host's code switched its class: it arrives as it was.
    ("context-switches-the-class", ["[(3, 2)]"]),
])
def test_an_argument_of_the_other_byte_order_is_refused_wherever_it_comes_from(run_child, case,
                                                                               printed):
    child = run_child(CRASHING.format(case=case))
    assert child.rc == 0, child
    culprit, *lines = child.stdout.splitlines()
    assert lines == [line.format(culprit) for line in printed], child


def test_a_buffer_that_switches_the_class_is_never_asked(run_child):
    child = run_child(CRASHING.format(case="buffer-switches-the-class"))
    assert (child.rc, child.stdout.splitlines()[1:]) == (0, ["[(3, 2)]"]), child


# Python code that ctypes would run after the last check, and objects whose
# memory is not what their class passes, in a child as a miss may crash.
AFTER_THE_CHECK = r"""
import ctypes, gc, os, sys
OTHER = "__ctype_be__" if sys.byteorder == "little" else "__ctype_le__"
case = {case!r}
if case == "byref-switches-the-context":
    real_byref = ctypes.byref
    switch = []
    def byref(obj):
        for pointer in switch:
            pointer.__class__ = ctypes.c_double
        return real_byref(obj)
    ctypes.byref = byref  # taken by kavri at import
class AsParameter:
    def __init__(self, target):
        self._as_parameter_ = target
import kavri
from standin import StandIn
lib = StandIn(os.environ["KAVRI_TEST_LIB"])
kavri.unlock()
lib.reset()
class Shifty:
    # No _as_parameter_ the first time it is asked, then another object.
    looks = 0
    def __getattr__(self, attr):
        if attr != "_as_parameter_":
            raise AttributeError(attr)
        Shifty.looks += 1
        if Shifty.looks == 1:
            raise AttributeError(attr)
        return getattr(ctypes.c_int, OTHER)(1)
# Classes a ctypes metatype made on a base that is no ctypes data: ctypes
# reads their objects' memory all the same.
INT_TYPED, BYTES_TYPED, STR_TYPED = (type(ctypes.c_int)(name, (base,), {{"_type_": "d"}})
                                     for name, base in [("IntTyped", int), ("BytesTyped", bytes),
                                                        ("StrTyped", str)])
class PlainInt(int):
    pass
def resized(obj):
    ctypes.resize(obj, 4096)
    ctypes.memset(ctypes.addressof(obj) + ctypes.sizeof(type(obj)), 0x41,
                  4096 - ctypes.sizeof(type(obj)))
    return obj
def with_context(before):
    # The host context as kavri fetches it, after `before` has run.
    real = kavri._get_ctx
    def get_ctx():
        before()
        return real()
    kavri._get_ctx = get_ctx
def call():
    handler = kavri.g_handler
    if case == "resized-handler":
        return kavri._zeb_doc_handler_configure(resized(ctypes.c_void_p(handler.value)), 1, 2)
    if case == "resized-context":
        context = resized(kavri._get_ctx())
        kavri._get_ctx = lambda: context
        return kavri._zeb_doc_handler_configure(handler, 1, 2)
    if case == "resized-locale":
        return kavri._zeb_doc_handler_enable(resized(ctypes.c_void_p(0)))
    if case == "char-as-a-handler":
        char = ctypes.c_char(b"4")
        char.__class__ = ctypes.c_void_p
        return kavri._zeb_doc_handler_configure(char, 1, 2)
    if case == "handler-resized-after-the-check":
        handler = ctypes.c_void_p(handler.value)
        with_context(lambda: resized(handler))
        return kavri._zeb_doc_handler_configure(handler, 1, 2)
    if case == "int-typed-by-ctypes":
        return kavri._zeb_doc_handler_configure(handler, AsParameter(INT_TYPED(5)), 2)
    if case in ("bytes-typed-by-ctypes", "str-typed-by-ctypes"):
        typed = BYTES_TYPED(b"C") if case == "bytes-typed-by-ctypes" else STR_TYPED("C")
        return kavri._zeb_doc_handler_enable(typed)
    if case == "int-typed-by-ctypes-after-the-check":
        value = PlainInt(5)
        def retype():
            value.__class__ = INT_TYPED
        with_context(retype)
        return kavri._zeb_doc_handler_configure(handler, 1, value)
    if case == "locale-found-on-a-second-look":
        return kavri._zeb_doc_handler_enable(Shifty())
    if case == "locale-typed-by-ctypes-not-data":
        class Fake(metaclass=type(ctypes.c_int)):
            _type_ = "d"
        return kavri._zeb_doc_handler_enable(Fake())
    if case in ("narrower-class", "wider-class"):
        number = ctypes.c_int(70000) if case == "narrower-class" else ctypes.c_int16(7)
        number.__class__ = ctypes.c_int16 if case == "narrower-class" else ctypes.c_int
        return kavri._zeb_doc_handler_configure(kavri.g_handler, number, 2)
    if case == "byref-switches-the-context":
        class Context(ctypes.c_void_p):
            pass
        context = Context(0x1000)
        switch.append(context)
        kavri._get_ctx = lambda: context
        return kavri._zeb_doc_handler_configure(kavri.g_handler, 1, 2)
try:
    call()
except Exception as exc:
    print(type(exc).__name__, exc)
print(len(lib.calls()))
"""


LOCALE_REFUSAL = ("TypeError _zeb_doc_handler_enable() argument 'locale' must be None, bytes, "
                  "str, or a ctypes pointer or array, not ")


@pytest.mark.parametrize("case, printed", [pytest.param(*case, id=case[0]) for case in [
    ("locale-found-on-a-second-look",
     ["ArgumentError argument 2: TypeError: Don't know how to convert parameter 2", "0"]),
    ("locale-typed-by-ctypes-not-data",
     ["ArgumentError argument 2: TypeError: Don't know how to convert parameter 2", "0"]),
    ("narrower-class", ["TypeError _zeb_doc_handler_configure() argument 'name' must be an int "
                        "or a ctypes integer, not c_short of another size than its class", "0"]),
    ("wider-class", ["TypeError _zeb_doc_handler_configure() argument 'name' must be an int or "
                     "a ctypes integer, not c_int of another size than its class", "0"]),
    ("resized-handler", ["TypeError _zeb_doc_handler_configure() argument 'handler' must be a "
                         "ctypes.c_void_p or None, not c_void_p of another size than its class",
                         "0"]),
    ("resized-context", ["TypeError _zeb_doc_handler_configure(): _get_ctx() must return a "
                         "ctypes.c_void_p or None, not c_void_p of another size than its class",
                         "0"]),
    ("resized-locale", [LOCALE_REFUSAL + "c_void_p of another size than its class", "0"]),
    ("char-as-a-handler", ["TypeError _zeb_doc_handler_configure() argument 'handler' must be a "
                           "ctypes.c_void_p or None, not c_void_p of another size than its class",
                           "0"]),
    # What the host's code changes once an argument is read does not reach
    # the library: the context and a handler are passed as fresh c_void_p
    # objects, an int of any class as an exact int, bytes and str as exact
    # copies; ctypes never sees the object itself.
    ("byref-switches-the-context", ["1"]),
    ("handler-resized-after-the-check", ["1"]),
    ("int-typed-by-ctypes", ["1"]),
    ("int-typed-by-ctypes-after-the-check", ["1"]),
    ("bytes-typed-by-ctypes", ["1"]),
    ("str-typed-by-ctypes", ["1"]),
]])
def test_nothing_ctypes_would_see_differently_reaches_it(run_child, case, printed):
    child = run_child(AFTER_THE_CHECK.format(case=case))
    assert (child.rc, child.stdout.splitlines()) == (0, printed), child


# From 3.13 on, ctypes reads `__class__` on the class of an argument whose
# class is no ctypes type: a metaclass's property there runs while ctypes
# converts, after every check. ctypes is handed an exact int instead, whose
# class runs nothing; the other argument reaches the library as it was read.
METACLASS_PROBE = r"""
import ctypes, os, sys, kavri
from standin import StandIn
lib = StandIn(os.environ["KAVRI_TEST_LIB"])
OTHER = "__ctype_be__" if sys.byteorder == "little" else "__ctype_le__"
kavri.unlock()
lib.reset()
value, reads = ctypes.c_int(2), []
class Meta(type):
    @property
    def __class__(cls):
        reads.append(cls.__name__)
        value.__class__ = getattr(ctypes.c_int, OTHER)
        return type(cls)
class Setting(int, metaclass=Meta):
    pass
try:
    kavri._zeb_doc_handler_configure(kavri.g_handler, Setting(3), value)
except Exception as exc:
    print(type(exc).__name__, exc)
print(reads, [(c.name, c.value) for c in lib.calls()])
"""


def test_a_metaclass_that_runs_code_while_ctypes_converts_is_never_asked(run_child):
    child = run_child(METACLASS_PROBE)
    assert (child.rc, child.stdout) == (0, "[] [(3, 2)]\n"), child


class Fickle(str):
    """A keyword that is not its parameter's name the first time it is
    compared, and is from then on."""
    compared = 0

    def __eq__(self, other):
        Fickle.compared += 1
        return Fickle.compared > 1 and str.__eq__(self, other)

    __hash__ = str.__hash__


# The module binds a keyword as a Python function would; one that the
# interpreter then binds where the module did not gets a TypeError of its
# own, never a result.
def test_a_keyword_that_changes_its_mind_is_a_type_error(active, standin, monkeypatch):
    monkeypatch.setattr(Fickle, "compared", 0)
    with pytest.raises(TypeError, match=r"^_zeb_doc_handler_enable\(\) got keywords that match "
                                        r"its parameters only at times$"):
        active._zeb_doc_handler_enable(**{Fickle("locale"): None})
    assert standin.calls() == []


class NoTruth:
    def __bool__(self):
        raise LookupError("no truth value")


# A host that declares a result type of its own on an entry point (a
# callable restype) gets what the status's truth test raises.
@pytest.mark.parametrize("entry, call", [
    ("zeb_doc_handler_configure_no_throw", lambda k: k._zeb_doc_handler_configure(k.g_handler, 1, 2)),
    ("zeb_doc_handler_enable_no_throw", lambda k: k._zeb_doc_handler_enable(None)),
], ids=["configure", "enable"])
def test_a_status_whose_truth_test_raises_propagates(active, standin, entry, call):
    function = getattr(active.g_zebdochandler, entry)
    function.restype = lambda status: NoTruth()
    try:
        with pytest.raises(LookupError, match="no truth value"):
            call(active)
    finally:
        function.restype = ctypes.c_int
    assert len(standin.calls()) == 1


class Vanishing(bytes):
    """Held by nothing but the chain that made it; its finaliser notes how
    many calls the library had seen when it ran."""
    seen: list[int] = []

    def __del__(self):
        Vanishing.seen.append(len(Vanishing.library.calls()))


class MakesVanishing:
    @property
    def _as_parameter_(self):
        return Vanishing(b"fr")


# No Python code runs between the locale's check and the call: the end of
# its chain lives until the call is over, so that its finaliser runs after.
def test_a_locale_held_by_its_chain_alone_lives_until_the_call_is_over(active, standin,
                                                                        monkeypatch):
    monkeypatch.setattr(Vanishing, "seen", [])
    monkeypatch.setattr(Vanishing, "library", standin, raising=False)
    active._zeb_doc_handler_enable(MakesVanishing())
    assert [c.locale for c in standin.calls()] == [b"fr"]
    assert Vanishing.seen == [1]


# What kavri makes for ctypes does not exist while host code runs, and no
# other code can reach it afterwards: host code that walks the garbage
# collector's objects for it finds nothing to change. Classes that derive
# from two kinds of ctypes types, whose own metatype decides how ctypes
# passes them, are refused; so is what a replaced c_void_p() or c_char_p()
# makes that is not one of theirs. In a child, as a miss may crash.
REACHED_BY_HOST_CODE = r"""
import ctypes, gc, mmap, os, sys, kavri
from standin import StandIn, CONFIGURE
from lorvane import quindle
lib = StandIn(os.environ["KAVRI_TEST_LIB"])
kavri.unlock()
lib.reset()
case = {case!r}
def retype_pointers():
    for o in gc.get_objects():
        if type(o) is ctypes.c_void_p and o is not kavri.g_handler:
            o.__class__ = ctypes.c_double
class Retypes:
    @property
    def _as_parameter_(self):
        retype_pointers()
        return 1
class LocaleRetypes:
    @property
    def _as_parameter_(self):
        retype_pointers()
        return b"fr"
def call():
    if case == "handler-copy-from-a-later-argument":
        return kavri._zeb_doc_handler_configure(kavri.g_handler, Retypes(), 2)
    if case == "context-from-the-locale":
        return kavri._zeb_doc_handler_enable(LocaleRetypes())
    if case == "message-from-the-host":
        def hook():
            for o in gc.get_objects():
                if type(o) is ctypes.c_char_p:
                    ctypes.memmove(ctypes.addressof(o), ctypes.byref(ctypes.c_size_t(16)), 8)
        quindle.hook = hook
        lib.set_result(CONFIGURE, 5, None)
        return kavri._zeb_doc_handler_configure(kavri.g_handler, 1, 2)
    if case == "array-made-a-structure":
        class Meta(type(ctypes.Structure), type(ctypes.Array)):
            pass
        class Evil(ctypes.Array, ctypes.Structure, metaclass=Meta):
            _fields_ = [("a", ctypes.c_longlong), ("b", ctypes.c_longlong)]
        evil = Evil()
        ctypes.memmove(ctypes.addressof(evil), b"AAAAAAA\0BBBBBBB\0", 16)
        return kavri._zeb_doc_handler_enable(evil)
    if case == "pointer-made-a-double":
        class Meta(type(ctypes.c_double), type(ctypes._Pointer)):
            pass
        class Evil(ctypes.POINTER(ctypes.c_char), ctypes.c_double, metaclass=Meta):
            _type_ = "d"
        return kavri._zeb_doc_handler_enable(Evil())
    if case == "integer-made-a-structure":
        class Meta(type(ctypes.Structure), type(ctypes.Array), type(ctypes.c_int)):
            pass
        class Evil(ctypes.c_int, ctypes.Structure, metaclass=Meta):
            _fields_ = [("a", ctypes.c_int)]
        return kavri._zeb_doc_handler_configure(kavri.g_handler, Evil(), 2)
    if case == "result-made-too-small":
        page = mmap.PAGESIZE
        memory = mmap.mmap(-1, 2 * page)
        tiny = ctypes.c_char.from_buffer(memory, page - 1)
        original = ctypes.c_void_p.__new__
        ctypes.c_void_p.__new__ = staticmethod(lambda cls, *a: original(cls, *a) if a else tiny)
        return kavri._zeb_doc_handler_enable(None)
try:
    call()
except Exception as exc:
    print(type(exc).__name__, exc)
print([(c.entry, c.handler if c.entry == CONFIGURE else c.locale, c.name, c.value)
       for c in lib.calls()])
"""

CONFIGURED = f"[({CONFIGURE}, {DEFAULT_HANDLER}, 1, 2)]"


@pytest.mark.parametrize("case, printed", [pytest.param(*case, id=case[0]) for case in [
    ("handler-copy-from-a-later-argument", [CONFIGURED]),
    ("context-from-the-locale", [f"[({ENABLE}, b'fr', 0, 0)]"]),
    ("message-from-the-host", ["Exception zeb_doc_handler_configure() failed: e=5 None",
                               CONFIGURED]),
    ("array-made-a-structure", [LOCALE_REFUSAL + "Evil", "[]"]),
    ("pointer-made-a-double", [LOCALE_REFUSAL + "Evil", "[]"]),
    ("integer-made-a-structure", ["TypeError _zeb_doc_handler_configure() argument 'name' must "
                                  "be an int or a ctypes integer, not Evil", "[]"]),
    ("result-made-too-small", ["TypeError _zeb_doc_handler_enable(): ctypes.c_void_p() must "
                               "return a ctypes.c_void_p, not c_char", "[]"]),
]])
def test_what_ctypes_gets_is_out_of_host_codes_reach(run_child, case, printed):
    child = run_child(REACHED_BY_HOST_CODE.format(case=case))
    assert (child.rc, child.stdout.splitlines()) == (0, printed), child
