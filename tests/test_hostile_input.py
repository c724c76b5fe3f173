"""Hostile input: property tests over arbitrary objects and boundary ints for
every argument of every function, hostile namespace and host values.

Properties hold for any input: never a crash, never SystemError; input the
module or ctypes rejects makes no native call (the stand-in's call records)
and, when the module rejects it, no host call either (the host's count).

Examples per property: KAVRI_HYPOTHESIS_EXAMPLES (default 300); in CI the
runs are derandomized, so the same examples run every time.
"""

from __future__ import annotations

import ctypes
import inspect
import os
import sys
import types

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from standin import CONFIGURE, DEFAULT_HANDLER, ENABLE

EXAMPLES = int(os.environ.get("KAVRI_HYPOTHESIS_EXAMPLES", "300"))
settings.register_profile(
    "kavri-hostile-input",
    max_examples=EXAMPLES,
    deadline=None,
    derandomize=bool(os.environ.get("CI")),
    database=None,
    print_blob=True,
    # Each example resets the stand-ins itself.
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow],
)
PROFILE = settings.get_profile("kavri-hostile-input")

INT_MIN, INT_MAX = -2**31, 2**31 - 1
POINTER_MIN, POINTER_MAX = -2**63, 2**64 - 1  # what a C pointer takes, as PyLong_AsVoidPtr
BOUNDARY_INTS = [0, 1, -1, INT_MAX, INT_MAX + 1, INT_MIN, INT_MIN - 1, 2**32 - 1, 2**32,
                 2**63 - 1, 2**63, -2**63, -2**63 - 1, 2**64 - 1, 2**64, 2**100, -2**100]
ints = st.one_of(st.sampled_from(BOUNDARY_INTS), st.integers())


class Refusing:
    """Fails every conversion it is asked for."""

    def __int__(self):
        raise RuntimeError("no int")

    __index__ = __int__

    def __bool__(self):
        raise RuntimeError("no truth value")

    def __str__(self):
        raise RuntimeError("no text")

    def __repr__(self):
        return "Refusing()"


class Parameter:
    """Converted by ctypes through `_as_parameter_`."""

    def __init__(self, target):
        self._as_parameter_ = target

    def __repr__(self):
        return f"Parameter({self._as_parameter_!r})"


class SelfParameter:
    @property
    def _as_parameter_(self):
        return self


class RaisingParameter:
    @property
    def _as_parameter_(self):
        raise RuntimeError("no parameter")


class IntSubclass(int):
    pass


def cycle():
    first, second = Parameter(None), Parameter(None)
    first._as_parameter_, second._as_parameter_ = second, first
    return first


class Pair(ctypes.Structure):
    _fields_ = [("low", ctypes.c_int64), ("high", ctypes.c_int64)]


ctypes_values = st.one_of(
    st.integers(INT_MIN, INT_MAX).map(ctypes.c_int),
    st.one_of(st.sampled_from(BOUNDARY_INTS), st.integers()).filter(
        lambda n: -2**63 <= n < 2**63).map(ctypes.c_longlong),
    st.integers(0, 2**32 - 1).map(ctypes.c_uint32),
    st.integers(0, 2**64 - 1).map(ctypes.c_void_p),
    st.binary(max_size=8).map(ctypes.c_char_p),
    st.floats(allow_nan=False).map(ctypes.c_double),
    st.booleans().map(ctypes.c_bool),
    st.binary(min_size=1, max_size=1).map(ctypes.c_char),
    st.builds(Pair, ints.filter(lambda n: -2**63 <= n < 2**63)),
    st.integers(INT_MIN, INT_MAX).map(lambda n: ctypes.byref(ctypes.c_int(n))),
    st.floats(allow_nan=False).map(ctypes.c_double.from_param),
)
leaves = st.one_of(
    st.none(), st.booleans(), ints, ints.map(IntSubclass), st.floats(), st.text(max_size=8),
    st.binary(max_size=8), st.lists(ints, max_size=2), st.dictionaries(st.text(max_size=2), ints, max_size=1),
    st.builds(object), st.builds(Refusing), st.builds(SelfParameter), st.builds(RaisingParameter),
    st.builds(cycle), ctypes_values, st.sampled_from([type, print, ctypes, Ellipsis, NotImplemented]),
)
objects = st.recursive(leaves, lambda inner: inner.map(Parameter), max_leaves=3)
handlers = st.one_of(st.none(), st.integers(0, 2**64 - 1).map(ctypes.c_void_p), objects)


LOOP, RAISES = object(), object()


def conversion_end(obj):
    """Where ctypes' conversion of obj ends: the object at the end of its
    `_as_parameter_` chain, LOOP for a chain without end, RAISES for one
    whose `_as_parameter_` raises."""
    seen = set()
    while isinstance(obj, Parameter):
        if id(obj) in seen:
            return LOOP
        seen.add(id(obj))
        obj = obj._as_parameter_
    if isinstance(obj, SelfParameter):
        return LOOP
    if isinstance(obj, RaisingParameter):
        return RAISES
    return obj


def conversion_failure(obj):
    """The exception the module raises for obj before any call, or None."""
    end = conversion_end(obj)
    if end is LOOP:
        return RecursionError
    if end is RAISES:
        return RuntimeError
    return None


def check_exception(exc):
    assert isinstance(exc, Exception) and not isinstance(exc, SystemError), repr(exc)


@pytest.fixture
def clean(standin, host):
    def reset():
        standin.reset()
        host.reset()
    return reset


@pytest.fixture
def active(kavri, standin):
    kavri.unlock()
    return kavri


def passed_as_is(end):
    """Whether ctypes converts `end` itself, not what an `_as_parameter_` of it
    leads to; anything else at the end of a chain it cannot convert at all."""
    return end is None or isinstance(end, (int, bytes, str, ctypes._SimpleCData.__base__,
                                           type(ctypes.byref(ctypes.c_int()))))


def int_outcome(end):
    """(exception the module raises, int the library reads) for the resolved
    argument of an int parameter."""
    if end is None:
        return None, 0
    if isinstance(end, int):
        return (None, end) if INT_MIN <= end <= INT_MAX else (OverflowError, None)
    if type(end) is ctypes.c_char:
        byte = end.value[0] if end.value else 0
        return None, byte - 256 if byte >= 128 else byte  # a signed char to ctypes
    if isinstance(end, ctypes._SimpleCData) and type(end)._type_ in "bBhHiIlLqQ?":
        number = int(end.value)
        return (None, number) if INT_MIN <= number <= INT_MAX else (OverflowError, None)
    return (TypeError if passed_as_is(end) else ctypes.ArgumentError), None


def configure_rejection(handler, name, value):
    """The exception the module raises before any call, or None."""
    failure = conversion_failure(handler)
    if failure is not None:
        return failure
    end = conversion_end(handler)
    if not passed_as_is(end):
        return ctypes.ArgumentError
    if not (end is None or type(end) is ctypes.c_void_p):
        return TypeError
    for argument in (name, value):
        failure = conversion_failure(argument) or int_outcome(conversion_end(argument))[0]
        if failure is not None:
            return failure
    return None


@PROFILE
@given(handler=handlers, name=objects, value=objects)
def test_configure_with_any_arguments(active, standin, host, clean, handler, name, value):
    clean()
    rejection = configure_rejection(handler, name, value)
    try:
        result = active._zeb_doc_handler_configure(handler, name, value)
    except Exception as exc:
        check_exception(exc)
        assert standin.calls() == [], f"rejected input reached the library: {exc!r}"
        assert rejection is not None and isinstance(exc, rejection), repr(exc)
        assert host.calls == 0, "input the module rejects must not fetch the context"
        return
    assert rejection is None, f"expected {rejection.__name__}"
    assert result is None
    [call] = standin.calls()
    end = conversion_end(handler)
    assert call.entry == CONFIGURE
    assert call.handler == (None if end is None else end.value)
    assert (call.name, call.value) == (int_outcome(conversion_end(name))[1],
                                       int_outcome(conversion_end(value))[1])


# A locale is read by the library as a string, so only what ctypes turns into
# a string, a null pointer, or a refusal is fair input: a pointer would make
# the library read an arbitrary address. Every int but 0 is refused.
readable_locales = st.recursive(
    st.one_of(st.none(), st.binary(max_size=300), st.text(max_size=20),
              st.binary(max_size=20).map(ctypes.c_char_p),
              st.binary(max_size=20).map(ctypes.create_string_buffer),
              ints, st.floats(), st.builds(object),
              st.lists(ints, max_size=2), st.builds(Refusing), st.builds(SelfParameter),
              st.builds(RaisingParameter), st.builds(cycle),
              # Passed in another register or slot: refused.
              st.floats(allow_nan=False).map(ctypes.c_double), st.builds(Pair),
              st.binary(min_size=1, max_size=1).map(ctypes.c_char)),
    lambda inner: inner.map(Parameter), max_leaves=3)


def locale_refusal(end):
    """The module's own refusal of a resolved locale, or None."""
    if not passed_as_is(end) or (isinstance(end, str) and "\0" in end):
        return ctypes.ArgumentError  # ctypes' own: a wide string holds no NUL
    if isinstance(end, (ctypes.c_double, Pair, ctypes.c_char)) or (isinstance(end, int) and end != 0):
        return TypeError
    return None


@PROFILE
@given(locale=readable_locales)
def test_enable_with_any_readable_locale(active, standin, clean, locale):
    clean()
    try:
        handler = active._zeb_doc_handler_enable(locale)
    except Exception as exc:
        check_exception(exc)
        assert standin.calls() == [], f"rejected input reached the library: {exc!r}"
        failure = conversion_failure(locale) or locale_refusal(conversion_end(locale))
        assert failure is not None and isinstance(exc, failure), repr(exc)
        return
    assert conversion_failure(locale) is None and locale_refusal(conversion_end(locale)) is None
    assert isinstance(handler, ctypes.c_void_p) and handler.value == DEFAULT_HANDLER
    [call] = standin.calls()
    assert call.entry == ENABLE
    sent = conversion_end(locale)
    if isinstance(sent, bytes):
        assert call.locale == sent.split(b"\0")[0][:255], "bytes must reach the library unchanged"
    elif sent is None or sent == 0:
        assert call.locale is None


@PROFILE
@given(this=objects)
def test_get_ctx_with_any_host_value(kavri, standin, clean, this):
    clean()
    host = types.SimpleNamespace(quindle=types.SimpleNamespace(
        internal_context_get=lambda: types.SimpleNamespace(this=this)))
    kavri.lorvane = host
    try:
        expected = int(this)
    except Exception as exc:
        expected = exc
    try:
        pointer = kavri._get_ctx()
    except Exception as exc:
        check_exception(exc)
        if isinstance(expected, Exception):
            assert type(exc) is type(expected), "the host's failure must propagate unchanged"
        else:
            assert isinstance(exc, OverflowError) and not POINTER_MIN <= expected <= POINTER_MAX
    else:
        assert not isinstance(expected, Exception), f"int({this!r}) fails, _get_ctx() did not"
        assert isinstance(pointer, ctypes.c_void_p)
        assert (pointer.value or 0) == expected % 2**64
    assert standin.calls() == []


@PROFILE
@given(stored=objects)
def test_unlock_with_any_stored_library(import_kavri, standin, clean, stored):
    kavri = import_kavri()
    clean()
    kavri.g_zebdochandler = stored
    try:
        truth = bool(stored)
    except Exception as exc:
        truth = exc
    try:
        result = kavri.unlock()
    except Exception as exc:
        check_exception(exc)
        assert isinstance(truth, Exception) and type(exc) is type(truth)
        assert kavri.g_zebdochandler is stored and kavri.g_handler is None
        assert standin.calls() == []
        return
    assert result is None
    if truth is True:
        # Any true value counts as a loaded library: nothing is loaded or enabled.
        assert kavri.g_zebdochandler is stored and kavri.g_handler is None
        assert standin.calls() == []
    else:
        assert isinstance(kavri.g_zebdochandler, ctypes.CDLL)
        assert kavri.g_handler.value == DEFAULT_HANDLER
        assert [c.entry for c in standin.calls()] == [ENABLE]


def reference(name):
    """Python functions with the signatures of kavri's four functions."""
    return {
        "unlock": lambda: None,
        "_get_ctx": lambda: None,
        "_zeb_doc_handler_enable": lambda locale: None,
        "_zeb_doc_handler_configure": lambda handler, name, value: None,
    }[name]


# None is a fair value for every parameter (a null pointer or 0 in C).
keywords = st.dictionaries(st.sampled_from(["handler", "name", "value", "locale", "x", "self"]),
                           st.none(), max_size=4)


@PROFILE
@given(function=st.sampled_from(["unlock", "_get_ctx", "_zeb_doc_handler_enable",
                                 "_zeb_doc_handler_configure"]),
       args=st.lists(st.none(), max_size=5), kwargs=keywords)
def test_argument_binding_matches_a_python_function(active, standin, host, clean, function, args, kwargs):
    clean()
    try:
        inspect.signature(reference(function)).bind(*args, **kwargs)
        fits = True
    except TypeError:
        fits = False
    try:
        getattr(active, function)(*args, **kwargs)
    except TypeError as exc:
        assert not fits, f"{function}(*{args}, **{kwargs}) fits the signature: {exc}"
        assert function in str(exc)
        assert standin.calls() == [] and host.calls == 0
    else:
        assert fits, f"{function}(*{args}, **{kwargs}) must be an argument error"


# Arguments ctypes itself would crash on, refused before any call: a chain of
# `_as_parameter_` that never ends (ctypes follows it without a depth limit),
# and a simple ctypes object of the other byte order (c_int.__ctype_be__
# where ints are little-endian), also at the end of a chain. In a child, so
# that such a crash fails only this test.
CRASHING_ARGUMENT = r"""
import ctypes, os, kavri
from standin import StandIn
lib = StandIn(os.environ["KAVRI_TEST_LIB"])
class Self:
    @property
    def _as_parameter_(self):
        return self
class Parameter:
    def __init__(self, target):
        self._as_parameter_ = target
def loop(kind):
    if kind == "self":
        return Self()
    first, second = Parameter(None), Parameter(None)
    first._as_parameter_ = second
    second._as_parameter_ = first
    return first
kavri.unlock()
lib.reset()
argument = {argument}
print(type(argument._as_parameter_ if isinstance(argument, Parameter) else argument).__name__)
calls = {{
    "name": lambda: kavri._zeb_doc_handler_configure(kavri.g_handler, argument, 1),
    "value": lambda: kavri._zeb_doc_handler_configure(kavri.g_handler, 1, argument),
    "locale": lambda: kavri._zeb_doc_handler_enable(argument),
}}
try:
    calls[{parameter!r}]()
except Exception as exc:
    print(type(exc).__name__, exc)
print(len(lib.calls()))
"""

OTHER_ORDER = "__ctype_be__" if sys.byteorder == "little" else "__ctype_le__"
ENDLESS = "RecursionError maximum recursion depth exceeded while following _as_parameter_"
SWAPPED = ("TypeError {function}() argument '{parameter}' must be {expected}, not {type} of the "
           "other byte order")
EXPECTED = {"name": "an int or a ctypes integer", "value": "an int or a ctypes integer",
            "locale": "None, bytes, str, or a ctypes pointer or array"}


@pytest.mark.parametrize("parameter", ["name", "value", "locale"])
@pytest.mark.parametrize("argument, refusal", [
    ("loop('self')", ENDLESS),
    ("loop('cycle')", ENDLESS),
    (f"ctypes.c_int.{OTHER_ORDER}(5)", SWAPPED),
    (f"ctypes.c_double.{OTHER_ORDER}(1.5)", SWAPPED),
    (f"Parameter(ctypes.c_longlong.{OTHER_ORDER}(5))", SWAPPED),
])
def test_an_argument_ctypes_would_crash_on_is_refused(run_child, parameter, argument, refusal):
    child = run_child(CRASHING_ARGUMENT.format(parameter=parameter, argument=argument))
    assert child.rc == 0, child
    type_name, *lines = child.stdout.splitlines()
    function = "_zeb_doc_handler_enable" if parameter == "locale" else "_zeb_doc_handler_configure"
    expected = refusal.format(function=function, parameter=parameter, type=type_name,
                              expected=EXPECTED[parameter])
    assert lines == [expected, "0"], child


@pytest.mark.parametrize("argument, number", [("name", 2**40 + 7), ("value", -2**31 - 1)])
def test_int_reached_through_as_parameter_gets_the_range_check(active, standin, host, clean, argument, number):
    clean()
    arguments = {"handler": active.g_handler, "name": 1, "value": 2, argument: Parameter(Parameter(number))}
    with pytest.raises(OverflowError, match=argument):
        active._zeb_doc_handler_configure(**arguments)
    assert standin.calls() == [] and host.calls == 0
    arguments[argument] = Parameter(Parameter(-7))
    active._zeb_doc_handler_configure(**arguments)
    assert getattr(standin.calls()[-1], argument) == -7


class Raising:
    def __init__(self, error):
        self.error = error

    @property
    def _as_parameter_(self):
        raise self.error


# What an `_as_parameter_` raises reaches the caller as itself, before any
# call, from the end of a chain as from its start.
@pytest.mark.parametrize("argument", ["name", "value", "locale"])
@pytest.mark.parametrize("depth", [0, 2])
def test_an_exception_in_an_as_parameter_chain_propagates_as_itself(active, standin, host, clean,
                                                                     argument, depth):
    clean()
    error = LookupError("from _as_parameter_")
    raising = Raising(error)
    for _ in range(depth):
        raising = Parameter(raising)
    calls = {
        "name": lambda: active._zeb_doc_handler_configure(active.g_handler, raising, 1),
        "value": lambda: active._zeb_doc_handler_configure(active.g_handler, 1, raising),
        "locale": lambda: active._zeb_doc_handler_enable(raising),
    }
    with pytest.raises(LookupError) as info:
        calls[argument]()
    assert info.value is error
    assert standin.calls() == []


class Counted:
    """`links` more `_as_parameter_` links, then `end`; counts its reads."""
    reads = 0

    def __init__(self, links, end):
        self.links, self.end = links, end

    @property
    def _as_parameter_(self):
        Counted.reads += 1
        return Counted(self.links - 1, self.end) if self.links > 1 else self.end


# The chain's bound is fixed: a recursion limit raised to a billion does not
# let a chain that never ends run on for millions of links.
@pytest.mark.parametrize("links, outcome", [(64, None), (65, RecursionError),
                                            (10**9, RecursionError)])
def test_an_as_parameter_chain_is_followed_for_64_links_at_most(active, standin, clean,
                                                                monkeypatch, links, outcome):
    clean()
    monkeypatch.setattr(Counted, "reads", 0)
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(10**9)
    try:
        if outcome is None:
            active._zeb_doc_handler_configure(active.g_handler, Counted(links, 7), 1)
        else:
            with pytest.raises(outcome, match="while following _as_parameter_"):
                active._zeb_doc_handler_configure(active.g_handler, Counted(links, 7), 1)
    finally:
        sys.setrecursionlimit(limit)
    assert Counted.reads == min(links, 65)
    assert [c.name for c in standin.calls()] == ([7] if outcome is None else [])
