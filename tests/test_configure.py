"""_zeb_doc_handler_configure(): what reaches the library, the failure
texts, argument checks, and the bytes-warning behaviour of the text."""

import ctypes
import threading

import pytest
from standin import CONFIGURE, DEFAULT_HANDLER, ENABLE
from support import CONFIGURE_PREFIX, ENABLE_PREFIX


def test_success_returns_none_and_passes_everything_through(active, standin, host):
    handler = active.g_handler
    assert active._zeb_doc_handler_configure(handler, 17, -3) is None
    assert active.g_handler is handler
    [call] = standin.calls()
    assert (call.entry, call.context, call.handler, call.name, call.value, call.thread) == (
        CONFIGURE, host.context_address(), DEFAULT_HANDLER, 17, -3, threading.get_ident())


@pytest.mark.parametrize("status, message, text", [
    (2, b"bad setting", CONFIGURE_PREFIX + "2 b'bad setting'"),
    (-5, None, CONFIGURE_PREFIX + "-5 None"),
    (1, b"quote ' and \\ back", CONFIGURE_PREFIX + "1 b\"quote ' and \\\\ back\""),
])
def test_failure_raises_the_fixed_text_and_keeps_the_handler(active, standin, status, message, text):
    handler = active.g_handler
    standin.set_result(CONFIGURE, status, message)
    with pytest.raises(Exception) as info:
        active._zeb_doc_handler_configure(handler, 1, 2)
    assert type(info.value) is Exception
    assert info.value.args == (text,)
    assert active.g_handler is handler


def test_before_any_load_is_an_attribute_error_and_calls_nothing(kavri, standin, host):
    with pytest.raises(AttributeError, match="NoneType"):
        kavri._zeb_doc_handler_configure(None, 1, 2)
    assert host.calls == 0
    assert standin.calls() == []


def test_after_a_failed_enable_the_call_reaches_the_library(kavri, standin):
    standin.set_result(ENABLE, 3, b"bad locale")
    with pytest.raises(Exception):
        kavri.unlock()
    kavri._zeb_doc_handler_configure(kavri.g_handler, 5, 6)
    assert [(c.entry, c.handler, c.name, c.value) for c in standin.calls()] == [
        (ENABLE, None, 0, 0), (CONFIGURE, None, 5, 6)]


def test_library_without_configure_entry_is_an_attribute_error(import_kavri, artifacts, tmp_path, host):
    directory = artifacts.layout(tmp_path / "noconfigure", variant="noconfigure")
    kavri = import_kavri(directory)
    kavri.unlock()
    host.reset()
    with pytest.raises(AttributeError, match="zeb_doc_handler_configure_no_throw"):
        kavri._zeb_doc_handler_configure(kavri.g_handler, 1, 2)
    assert host.calls == 0


class Handler(ctypes.c_void_p):
    pass


@pytest.mark.parametrize("args, kwargs, expected", [
    ((None, 1, 2), {}, (None, 1, 2)),
    ((ctypes.c_void_p(0x1234), 3, 4), {}, (0x1234, 3, 4)),
    ((Handler(0x5678), 3, 4), {}, (0x5678, 3, 4)),
    ((), {"value": 6, "handler": ctypes.c_void_p(0x99), "name": 5}, (0x99, 5, 6)),
    ((ctypes.c_void_p(0x99),), {"value": 8, "name": 7}, (0x99, 7, 8)),
    # Keys equal to the parameter names but not the interned strings, as a
    # dictionary built at run time holds them.
    ((), {"".join(["hand", "ler"]): ctypes.c_void_p(0x99), "".join(["na", "me"]): 5,
          "".join(["val", "ue"]): 6}, (0x99, 5, 6)),
    ((None, 2**31 - 1, -2**31), {}, (None, 2**31 - 1, -2**31)),
    ((None, True, False), {}, (None, 1, 0)),
    # A ctypes integer is passed as its own C type.
    ((None, ctypes.c_int(7), ctypes.c_int(-3)), {}, (None, 7, -3)),
])
def test_arguments_reach_the_library_in_order(active, standin, args, kwargs, expected):
    active._zeb_doc_handler_configure(*args, **kwargs)
    [call] = standin.calls()
    assert (call.handler, call.name, call.value) == expected


@pytest.mark.parametrize("argument", ["name", "value"])
@pytest.mark.parametrize("number", [2**31, -2**31 - 1, 2**32 + 5, 2**64, -2**100])
def test_int_outside_c_int_is_rejected_before_anything_runs(active, standin, host, argument, number):
    args = {"handler": active.g_handler, "name": 1, "value": 2, argument: number}
    with pytest.raises(OverflowError) as info:
        active._zeb_doc_handler_configure(**args)
    assert str(info.value) == (f"_zeb_doc_handler_configure() argument '{argument}' must fit in a "
                               "32-bit signed C int (-2147483648 to 2147483647)")
    assert host.calls == 0, "no context may be fetched for a rejected argument"
    assert standin.calls() == []


class AsParameter:
    def __init__(self, target):
        self._as_parameter_ = target


# ctypes passes a ctypes integer object as its own C type, of which the
# library reads a C int: its value is checked as an int's is.
@pytest.mark.parametrize("argument", ["name", "value"])
@pytest.mark.parametrize("number, arrives", [
    (ctypes.c_longlong(2**40 + 5), OverflowError),
    (ctypes.c_uint32(2**32 - 1), OverflowError),
    (ctypes.c_int64(-2**40), OverflowError),
    (ctypes.c_ulong(2**31), OverflowError),
    (AsParameter(ctypes.c_longlong(2**40 + 5)), OverflowError),
    (ctypes.c_longlong(5), 5),
    (ctypes.c_uint32(2**31 - 1), 2**31 - 1),
    (ctypes.c_int64(-2**31), -2**31),
    (ctypes.c_int8(-7), -7),
    (AsParameter(ctypes.c_int64(-3)), -3),
], ids=["c_longlong(2**40+5)", "c_uint32(2**32-1)", "c_int64(-2**40)", "c_ulong(2**31)",
        "as_parameter-c_longlong(2**40+5)", "c_longlong(5)", "c_uint32(2**31-1)",
        "c_int64(-2**31)", "c_int8(-7)", "as_parameter-c_int64(-3)"])
def test_a_ctypes_integer_gets_the_range_check(active, standin, host, argument, number, arrives):
    args = {"handler": active.g_handler, "name": 1, "value": 2, argument: number}
    if arrives is OverflowError:
        with pytest.raises(OverflowError, match=f"argument '{argument}' must fit in a 32-bit"):
            active._zeb_doc_handler_configure(**args)
        assert host.calls == 0 and standin.calls() == []
    else:
        active._zeb_doc_handler_configure(**args)
        [call] = standin.calls()
        assert getattr(call, argument) == arrives


class LyingValue(ctypes.c_longlong):
    value = property(lambda self: 0)


class RetypedCode(ctypes.c_longlong):
    pass


RetypedCode._type_ = "d"  # ctypes still passes it as a long long


# What ctypes passes is the object's memory as the C type its class was made
# with: neither a `value` nor a `_type_` that the class shows instead hides
# an out-of-range number from the check.
@pytest.mark.parametrize("number", [LyingValue(2**40 + 9), RetypedCode(2**40 + 7)],
                         ids=["value-overridden", "_type_-rebound"])
def test_a_ctypes_integer_is_checked_as_ctypes_passes_it(active, standin, number):
    with pytest.raises(OverflowError):
        active._zeb_doc_handler_configure(active.g_handler, 3, number)
    assert standin.calls() == []


# Each argument is read once, before any host code runs: what code that runs
# later (an `_as_parameter_` of a later argument, the context fetch) does to
# an argument already read does not reach the library.
@pytest.mark.parametrize("when", ["as_parameter", "context_fetch"])
def test_an_argument_is_read_once_before_host_code_runs(active, standin, host, when):
    handler, number = ctypes.c_void_p(DEFAULT_HANDLER), ctypes.c_longlong(4)

    def change():
        number.value = 2**40 + 5
        handler.__class__ = ctypes.c_int  # ctypes allows it

    class Changes:
        @property
        def _as_parameter_(self):
            change()
            return 1

    if when == "context_fetch":
        host.hook = change
        value = 1
    else:
        value = Changes()
    active._zeb_doc_handler_configure(handler, number, value)
    assert [(c.handler, c.name, c.value) for c in standin.calls()] == [(DEFAULT_HANDLER, 4, 1)]
    assert (number.value, type(handler)) == (2**40 + 5, ctypes.c_int)


CHILD = """
    import kavri, os
    from standin import StandIn, CONFIGURE, ENABLE
    lib = StandIn(os.environ["KAVRI_TEST_LIB"])
    entry = {entry}
    if entry == CONFIGURE:
        kavri.unlock()
    lib.set_result(entry, {status}, {message!r})
    try:
        if entry == CONFIGURE:
            kavri._zeb_doc_handler_configure(kavri.g_handler, 1, 2)
        else:
            kavri.unlock()
    except BaseException as exc:
        print(type(exc).__name__, str(exc), sep="|")
"""
BYTES_WARNING = "BytesWarning: str() on a bytes instance"


@pytest.mark.parametrize("flags, entry, status, message, stdout, warns", [
    ((), CONFIGURE, 2, b"bad setting", "Exception|" + CONFIGURE_PREFIX + "2 b'bad setting'", False),
    (("-b",), CONFIGURE, 2, b"bad setting", "Exception|" + CONFIGURE_PREFIX + "2 b'bad setting'", True),
    (("-bb",), CONFIGURE, 2, b"bad setting", "BytesWarning|str() on a bytes instance", False),
    (("-bb",), CONFIGURE, -5, None, "Exception|" + CONFIGURE_PREFIX + "-5 None", False),
    (("-bb",), ENABLE, 3, b"bad locale", "Exception|" + ENABLE_PREFIX + "3 errmess.value=b'bad locale'", False),
], ids=["plain", "-b", "-bb", "-bb-null-message", "-bb-enable"])
def test_bytes_warning_option(run_child, flags, entry, status, message, stdout, warns):
    child = run_child(CHILD.format(entry=entry, status=status, message=message), *flags)
    assert (child.rc, child.stdout) == (0, stdout + "\n"), child
    assert (BYTES_WARNING in child.stderr) == warns, child
    if not warns:
        assert child.stderr == "", child
