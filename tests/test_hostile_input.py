"""Hostile input: property tests over arbitrary objects and boundary ints for
every argument of every function, hostile namespace and host values, and
platform faults around the handler library file.

Properties hold for any input: never a crash, never SystemError; input the
module or ctypes rejects makes no native call (the stand-in's call records)
and, when the module rejects it, no host call either (the host's count).

Examples per property: KAVRI_HYPOTHESIS_EXAMPLES (default 300); in CI the
runs are derandomized, so the same examples run every time.
"""

from __future__ import annotations

import ctypes
import errno
import functools
import inspect
import os
import platform
import struct
import sys
import types

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from standin import CONFIGURE, DEFAULT_HANDLER, ENABLE
from support import LIB_NAME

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


ctypes_values = st.one_of(
    st.integers(INT_MIN, INT_MAX).map(ctypes.c_int),
    st.one_of(st.sampled_from(BOUNDARY_INTS), st.integers()).filter(
        lambda n: -2**63 <= n < 2**63).map(ctypes.c_longlong),
    st.integers(0, 2**32 - 1).map(ctypes.c_uint32),
    st.integers(0, 2**64 - 1).map(ctypes.c_void_p),
    st.binary(max_size=8).map(ctypes.c_char_p),
    st.floats(allow_nan=False).map(ctypes.c_double),
    st.booleans().map(ctypes.c_bool),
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


def integer_value(obj):
    """The int that an int or a ctypes integer object stands for, else None."""
    if isinstance(obj, int):
        return obj
    if isinstance(obj, ctypes._SimpleCData) and obj._type_ in "bBhHiIlLqQ":
        return obj.value
    return None


def configure_rejection(handler, name, value):
    """The exception the module raises before any call, or None."""
    if not (handler is None or isinstance(handler, ctypes.c_void_p)):
        return TypeError
    for argument in (name, value):
        failure = conversion_failure(argument)
        if failure is not None:
            return failure
        number = integer_value(conversion_end(argument))
        if number is not None and not INT_MIN <= number <= INT_MAX:
            return OverflowError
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
        if rejection is not None:
            assert isinstance(exc, rejection) and not isinstance(exc, ctypes.ArgumentError), repr(exc)
            assert host.calls == 0, "input the module rejects must not fetch the context"
        else:
            # ctypes' own refusal, when it converts the arguments for the call.
            assert isinstance(exc, ctypes.ArgumentError), repr(exc)
        return
    assert rejection is None, f"expected {rejection.__name__}"
    assert result is None
    [call] = standin.calls()
    assert call.entry == CONFIGURE
    assert call.handler == (None if handler is None else handler.value)
    ends = (integer_value(conversion_end(name)), integer_value(conversion_end(value)))
    # Only integers keep the C int slots in place: a double, for one, goes to
    # a floating-point register and shifts what the library reads.
    if None not in ends:
        assert (call.name, call.value) == ends, "integers must arrive unchanged"


# A locale is read by the library as a string, so only what ctypes turns into
# a string, a null pointer, or a refusal is fair input; any other int or
# pointer would make the library read an arbitrary address.
readable_locales = st.recursive(
    st.one_of(st.none(), st.binary(max_size=300), st.text(max_size=20),
              st.binary(max_size=20).map(ctypes.c_char_p),
              st.binary(max_size=20).map(ctypes.create_string_buffer),
              st.sampled_from([0, 2**64, -2**64, 2**100]), st.floats(), st.builds(object),
              st.lists(ints, max_size=2), st.builds(Refusing), st.builds(SelfParameter),
              st.builds(RaisingParameter), st.builds(cycle)),
    lambda inner: inner.map(Parameter), max_leaves=3)


@PROFILE
@given(locale=readable_locales)
def test_enable_with_any_readable_locale(active, standin, clean, locale):
    clean()
    try:
        handler = active._zeb_doc_handler_enable(locale)
    except Exception as exc:
        check_exception(exc)
        assert standin.calls() == [], f"rejected input reached the library: {exc!r}"
        failure = conversion_failure(locale)
        assert isinstance(exc, failure or ctypes.ArgumentError), repr(exc)
        return
    assert conversion_failure(locale) is None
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
SWAPPED = ("TypeError {function}() argument '{parameter}' must not be a ctypes object of the "
           "other byte order, which ctypes cannot pass")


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
    function = "_zeb_doc_handler_enable" if parameter == "locale" else "_zeb_doc_handler_configure"
    expected = refusal.format(function=function, parameter=parameter)
    assert (child.rc, child.stdout.splitlines()) == (0, [expected, "0"]), child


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


def not_a_library(path, real):
    path.write_text("this is a text file, not a shared library\n")


PT_LOAD, PT_DYNAMIC, PT_NOTE = 1, 2, 4


def program_headers(data):
    """(position, type) of every program header of a 64-bit little-endian
    ELF file."""
    phoff, = struct.unpack_from("<Q", data, 32)
    phentsize, phnum = struct.unpack_from("<HH", data, 54)
    for i in range(phnum):
        position = phoff + i * phentsize
        yield position, struct.unpack_from("<I", data, position)[0]


def loaded_size(data):
    """Bytes of an ELF file that its loadable segments cover (debug sections
    past them are never read by the loader); the whole file elsewhere."""
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:  # 64-bit little-endian only
        return len(data)
    end = 0
    for header, kind in program_headers(data):
        if kind == PT_LOAD:
            offset, = struct.unpack_from("<Q", data, header + 8)
            filesz, = struct.unpack_from("<Q", data, header + 32)
            end = max(end, offset + filesz)
    return end


def cut(fraction=None, length=None, short_by=None):
    def make(path, real):
        data = real.read_bytes()
        if length is not None:
            keep = length
        elif short_by is not None:
            keep = loaded_size(data) - short_by
        else:
            keep = int(loaded_size(data) * fraction)
        path.write_bytes(data[:keep])
    make.__name__ = (f"cut_to_{length}_bytes" if length is not None else
                     f"cut_{short_by}_byte_short" if short_by is not None else
                     f"cut_to_{fraction}_of_its_loaded_part")
    return make


def a_directory(path, real):
    path.mkdir()


UNLOADABLE = r"""
import os, shutil, kavri
from standin import StandIn, ENABLE
path = os.environ["KAVRI_TEST_LIB"]
for attempt in range(2):
    try:
        kavri.unlock()
    except OSError as exc:
        print("OSError", exc.errno, getattr(exc, "winerror", None), kavri.g_zebdochandler, kavri.g_handler)
if os.path.isdir(path):
    os.rmdir(path)
else:
    os.remove(path)
shutil.copyfile({real!r}, path)
kavri.unlock()
print("retried", hex(kavri.g_handler.value), [c.entry for c in StandIn(path).calls()] == [ENABLE])
"""


# Who refuses a library file that cannot be loaded, by platform; unlock()
# raises OSError in every case, and the next unlock() loads again.
# - Linux: kavri checks an ELF file before dlopen() and refuses one whose
#   loadable segment ends past the end of the file with OSError(ENOEXEC):
#   glibc's loader maps such a segment and dies of SIGBUS reading it (cut to
#   1/4 or 1/2 of its loaded part; one byte short, it loads the file and
#   reads zeros past its end). dlopen() refuses the rest itself, and ctypes
#   raises its message as OSError without errno.
# - Windows: kavri checks nothing. LoadLibrary refuses every such file
#   (ERROR_BAD_EXE_FORMAT for one that is no complete image): ctypes'
#   OSError with winerror.
# - macOS: kavri checks nothing. dyld refuses every such file (a Mach-O file
#   cut short is "truncated"): ctypes' OSError without errno.
def refused_by(segment_past_the_end: bool) -> str:
    if sys.platform == "win32":
        return "LoadLibrary"
    if sys.platform.startswith("linux") and segment_past_the_end:
        return "kavri"
    return "dlopen"


def outcome(line: str) -> tuple[str, ...]:
    """(exception, who raised it, g_zebdochandler, g_handler) from a line of
    the child's."""
    kind, errno_text, winerror_text, *state = line.split(" ")
    if winerror_text != "None":
        by = "LoadLibrary"
    elif errno_text == str(errno.ENOEXEC):
        by = "kavri"
    else:
        by = "dlopen" if errno_text == "None" else f"errno {errno_text}"
    return (kind, by, *state)


# (the fault, whether a loadable segment of the file then ends past its end)
FAULTS = [(not_a_library, False), (a_directory, False), (cut(length=0), False),
          (cut(length=100), False), (cut(0.25), True), (cut(0.5), True), (cut(short_by=1), True)]


# In a child, so that a crash in the loader fails only this test.
@pytest.mark.parametrize("make_fault, segment_past_the_end",
                         [pytest.param(*fault, id=fault[0].__name__) for fault in FAULTS])
def test_unloadable_library_file_is_an_oserror_and_the_next_unlock_retries(
        run_child, moddir, artifacts, make_fault, segment_past_the_end):
    path = moddir / LIB_NAME
    path.unlink()
    make_fault(path, artifacts.lib())
    child = run_child(UNLOADABLE.format(real=str(artifacts.lib())))
    assert child.rc == 0, child
    *attempts, retried = child.stdout.splitlines()
    expected = ("OSError", refused_by(segment_past_the_end), "None", "None")
    assert [outcome(line) for line in attempts] == [expected] * 2, child
    assert retried == f"retried {hex(DEFAULT_HANDLER)} True", child


def with_an_empty_segment_past_the_end(data: bytes, within_a_page: int = 0) -> bytes:
    """The library with one more loadable segment, of zero-filled memory only
    (nothing to read from the file), whose file offset lies past the end of
    the file, as some linkers write a segment that holds only .bss; it starts
    `within_a_page` bytes into a page. It takes the place of the note header
    after the last loadable segment."""
    data = bytearray(data)
    headers, kinds = zip(*program_headers(data))
    last_load = max(i for i, kind in enumerate(kinds) if kind == PT_LOAD)
    note = next((i for i, kind in enumerate(kinds) if kind == PT_NOTE and i > last_load), None)
    if note is None:
        pytest.skip("the stand-in has no note header after its last loadable segment")
    page = 0x10000  # a multiple of every page size the loader may use
    memory_end = max(struct.unpack_from("<Q", data, header + 16)[0] +
                     struct.unpack_from("<Q", data, header + 40)[0]
                     for header, kind in zip(headers, kinds) if kind == PT_LOAD)
    vaddr = (memory_end // page + 2) * page + within_a_page
    offset = (len(data) // page + 2) * page + within_a_page
    # type, flags (RW), offset, vaddr, paddr, filesz, memsz, align
    struct.pack_into("<IIQQQQQQ", data, headers[note], PT_LOAD, 6, offset, vaddr, vaddr, 0, 64, page)
    return bytes(data)


def with_the_dynamic_offset_past_the_end(data: bytes) -> bytes:
    """The library with its dynamic section's file offset past the end of the
    file: the loader reads that section by address, through the loadable
    segment that holds it, and never at its offset."""
    data = bytearray(data)
    [dynamic] = [header for header, kind in program_headers(data) if kind == PT_DYNAMIC]
    struct.pack_into("<Q", data, dynamic + 8, (len(data) // 0x10000 + 2) * 0x10000)
    return bytes(data)


def cut_at_the_end_of_its_loaded_part(data: bytes) -> bytes:
    """The library without what follows its last loadable segment (section
    headers, symbols for debuggers), which the loader never reads."""
    return data[:loaded_size(data)]


ELF64_LE = pytest.mark.skipif(
    not sys.platform.startswith("linux") or struct.pack("=H", 1) != b"\1\0" or
    struct.calcsize("P") != 8, reason="rewrites a 64-bit little-endian ELF file")


# Files the loader takes and that work, which the check must let through.
@ELF64_LE
@pytest.mark.parametrize("patch", [with_an_empty_segment_past_the_end,
                                   with_the_dynamic_offset_past_the_end,
                                   cut_at_the_end_of_its_loaded_part])
def test_a_library_the_loader_takes_is_loaded(run_child, moddir, artifacts, patch):
    patched = patch(artifacts.lib().read_bytes())
    (moddir / LIB_NAME).write_bytes(patched)
    (moddir / "control.so").write_bytes(patched)
    child = run_child("""
        import ctypes, os, kavri
        ctypes.CDLL(os.path.join(os.path.dirname(os.environ["KAVRI_TEST_LIB"]), "control.so"))
        print("the loader takes it")
        kavri.unlock()
        print(hex(kavri.g_handler.value))
    """)
    assert (child.rc, child.stdout.splitlines()) == (0, ["the loader takes it", hex(DEFAULT_HANDLER)]), child


CUT_SWEEP = r"""
import errno, os, kavri
data = open(os.environ["KAVRI_TEST_LIB"], "rb").read()
root = os.path.dirname(os.environ["KAVRI_TEST_LIB"])
for length in map(int, os.environ["KAVRI_CUT_LENGTHS"].split()):
    directory = os.path.join(root, f"cut{{length}}")
    os.mkdir(directory)
    path = os.path.join(directory, {library!r})
    with open(path, "wb") as file:
        file.write(data[:length])
    kavri.__file__ = os.path.join(directory, "kavri.so")
    kavri.g_zebdochandler = kavri.g_handler = None
    print(length, end=" ", flush=True)
    try:
        kavri.unlock()
    except OSError as exc:
        ours = exc.strerror == f"{{path}}: file too short for the segments its headers describe"
        print("refused" if exc.errno == errno.ENOEXEC and ours else f"loader {{exc.errno}}")
    else:
        print("enabled" if kavri.g_handler.value == {handler} else "wrong handler")
"""


def cut_outcome(data, length):
    """What unlock() does with `data` cut to `length` bytes: the program
    headers are read in order as far as they go; a loadable segment that
    ends past the cut is refused, headers cut short are the loader's to
    refuse, and a file with its loadable segments whole loads."""
    cut = data[:length]
    if length < 64:
        return "loader None"
    for header, kind in program_headers(data):
        if header + 56 > length:
            return "loader None"
        offset, = struct.unpack_from("<Q", cut, header + 8)
        filesz, = struct.unpack_from("<Q", cut, header + 32)
        if kind == PT_LOAD and filesz and offset + filesz > length:
            return "refused"
    return "enabled"


# A segment of zero-filled memory only that starts within a page makes the
# loader map that page of the file and zero its tail: past the end of the
# file, that kills the process with SIGBUS, so it is refused.
@ELF64_LE
def test_an_empty_segment_starting_within_a_page_past_the_end_is_refused(run_child, moddir,
                                                                          artifacts):
    path = moddir / LIB_NAME
    path.write_bytes(with_an_empty_segment_past_the_end(artifacts.lib().read_bytes(), 0x10))
    child = run_child(f"""
        import kavri
        try:
            kavri.unlock()
        except OSError as exc:
            print(exc.errno, exc.strerror == {str(path)!r} + ": file too short for the "
                  "segments its headers describe", kavri.g_zebdochandler)
    """)
    assert (child.rc, child.stdout) == (0, f"{errno.ENOEXEC} True None\n"), child


# Every cut of the library either loads and enables or is an OSError, and
# none kills the process: cut within its loadable segments, even only into
# the last page, it is refused (the loader would crash, or map zeros for
# the lost bytes and run a library other than the one shipped); cut within
# its headers, the loader refuses it; cut past them, it loads.
@ELF64_LE
def test_a_library_cut_anywhere_loads_or_is_refused(run_child, artifacts):
    data = artifacts.lib().read_bytes()
    page = os.sysconf("SC_PAGE_SIZE")
    lengths = {length for boundary in range(0, len(data) + page, page)
               for length in (boundary - 1, boundary, boundary + 1)}
    lengths |= set(range(0, len(data), 61)) | {loaded_size(data) - 1, loaded_size(data)}
    lengths = sorted(length for length in lengths if 0 <= length <= len(data))
    child = run_child(CUT_SWEEP.format(library=LIB_NAME, handler=DEFAULT_HANDLER),
                      env_extra={"KAVRI_CUT_LENGTHS": " ".join(map(str, lengths))})
    outcomes = dict(line.split(" ", 1) for line in child.stdout.splitlines())
    assert child.rc == 0 and len(outcomes) == len(lengths), child
    wrong = []
    for length in lengths:
        expected = cut_outcome(data, length)
        if outcomes[str(length)] != expected:
            wrong.append(f"cut to {length} bytes: {outcomes[str(length)]}, expected {expected}")
    assert wrong == []


def a_fifo(path, real):
    os.mkfifo(path)


NUL_IN_THE_PATH = r"""
import os, kavri
directory = os.path.dirname(os.environ["KAVRI_TEST_LIB"])
sound = kavri.__file__
kavri.__file__ = os.path.join(directory, "zebdochandler-decoy\0", "kavri.so")
try:
    kavri.unlock()
except ValueError as exc:
    print("ValueError", exc, kavri.g_zebdochandler, kavri.g_handler)
kavri.__file__ = sound
kavri.unlock()
print(hex(kavri.g_handler.value))
"""


# The text before the NUL names another file, which must not be looked at:
# a FIFO there would block the open for good, a file cut short there would
# give the wrong error. The loader refuses such a path with ValueError.
@pytest.mark.parametrize("make_decoy", [a_fifo, cut(0.5)],
                         ids=lambda make: make.__name__)
def test_a_nul_in_the_module_path_is_a_value_error_and_opens_nothing(run_child, moddir, artifacts,
                                                                     open_spy, make_decoy):
    make_decoy(moddir / "zebdochandler-decoy", artifacts.lib())
    child = run_child(NUL_IN_THE_PATH, timeout=30, env_extra=open_spy.env)
    assert (child.rc, child.stdout) == (
        0, f"ValueError embedded null byte None None\n{hex(DEFAULT_HANDLER)}\n"), child
    # Then the library beside the module, and nothing else.
    assert [os.path.basename(path) for _, path in open_spy.opened()] == [LIB_NAME]


def test_the_library_file_is_opened_close_on_exec(run_child, moddir, open_spy):
    child = run_child("import kavri; kavri.unlock(); print(kavri.g_handler is not None)",
                      env_extra=open_spy.env)
    assert (child.rc, child.stdout) == (0, "True\n"), child
    opened = open_spy.opened()
    assert opened and all(os.path.samefile(path, moddir / LIB_NAME) for _, path in opened), opened
    assert all(flags & os.O_CLOEXEC for flags, _ in opened), opened


# The check reads the file with the interpreter lock released, so a slow
# disk holds up no other thread: here the open() waits until another Python
# thread lets it go on.
def test_other_threads_run_while_the_library_file_is_checked(run_child, open_spy, tmp_path):
    handshake = tmp_path / "handshake"
    child = run_child(f"""
        import os, threading, time, kavri
        prefix = {str(handshake)!r}
        def let_it_go_on():
            while not os.path.exists(prefix + ".opened"):
                time.sleep(0.01)
            open(prefix + ".release", "w").close()
        threading.Thread(target=let_it_go_on, daemon=True).start()
        kavri.unlock()
        print(open(prefix + ".outcome").read(), kavri.g_handler is not None)
    """, env_extra={**open_spy.env, "OPEN_SPY_HANDSHAKE": str(handshake)})
    assert (child.rc, child.stdout) == (0, "released True\n"), child


RUNAWAY_REENTRANCE = r"""
import functools, sys, threading, types, kavri
kavri.unlock()
own_get_ctx = kavri._get_ctx
configure = kavri._zeb_doc_handler_configure
loops = {{
    "configure": lambda: configure(kavri.g_handler, 1, 2),
    "configure_in_c_only": functools.partial(configure, None, 1, 2),
    "enable": lambda: kavri._zeb_doc_handler_enable(None),
    "get_ctx": own_get_ctx,
    "unlock_truth": kavri.unlock,
    "unlock_activation": kavri.unlock,
}}
class Host:
    def __getattr__(self, name):
        return own_get_ctx()
class Library:
    def __bool__(self):
        return bool(kavri.unlock())
entry = {entry!r}
if entry == "get_ctx":
    kavri.lorvane = Host()  # the context fetch asks the module again
elif entry == "unlock_truth":
    kavri.g_zebdochandler = Library()  # its truth test unlocks again
elif entry == "unlock_activation":
    kavri.g_zebdochandler = None  # activating, the platform check unlocks again
    kavri.platform = types.SimpleNamespace(system=lambda: kavri.unlock())
else:
    kavri._get_ctx = loops[entry]  # the wrapper's context fetch calls the wrapper
outcome = []
def run():
    try:
        loops[entry]()
    except RecursionError:
        outcome.append("RecursionError")
threading.stack_size({stack})
thread = threading.Thread(target=run)
thread.start()
thread.join()
print(outcome)
"""


@functools.cache
def c_recursion_levels() -> int:
    """How deep this interpreter lets C code recurse: the deepest nested list
    whose repr() does not raise RecursionError."""
    low, high = 1, 1 << 15
    while low < high:
        middle = (low + high + 1) // 2
        nested: list = []
        for _ in range(middle):
            nested = [nested]
        try:
            repr(nested)
            low = middle
        except RecursionError:
            high = middle - 1
    return low


# Thread stacks that every loop below fits in, where that was measured:
# (sys.platform, machine) -> [(C recursion levels, stack bytes)], the first
# entry whose levels cover this interpreter's. The stack a loop needs is the
# levels CPython allows times the module's C frames per level, and those
# depend on the compiler and the architecture (MSVC on Windows, Clang on
# macOS arm64 use others), so elsewhere the test skips rather than guess.
# Linux x86_64, GCC 12 at -O3: CPython 3.12.1 (1500 levels) needs at most
# 420 KiB of 512, 3.13.0 (10000 levels) at most 2432 KiB of 4096. CPython
# 3.14 and later bound C recursion by the thread's own stack, whatever its
# size: the smallest size above holds there (3.14.8 and 3.15.0, GCC 16).
KNOWN_STACKS = {
    ("linux", "x86_64"): [(1500, 512 * 1024), (10000, 4096 * 1024)],
}
STACK_BOUND = sys.version_info >= (3, 14)


def known_stack() -> int | None:
    sizes = KNOWN_STACKS.get((sys.platform, platform.machine()), [])
    if STACK_BOUND:
        return min((stack for _, stack in sizes), default=None)
    levels = c_recursion_levels()
    return next((stack for limit, stack in sizes if levels <= limit), None)


# A Python module looping like this ends in RecursionError; so must this
# one, whose every round adds C frames, also on a thread with a small stack.
@pytest.mark.skipif(bool(os.environ.get("ASAN_OPTIONS")), reason="sanitizer frames are larger")
@pytest.mark.parametrize("entry", ["configure", "configure_in_c_only", "enable", "get_ctx",
                                   "unlock_truth", "unlock_activation"])
def test_runaway_reentrance_ends_in_recursion_error_on_a_small_stack(run_child, entry):
    stack = known_stack()
    if stack is None:
        pytest.skip(f"no thread stack measured for {c_recursion_levels()} C recursion levels on "
                    f"{sys.platform} {platform.machine()}; known: Linux x86_64 with GCC")
    child = run_child(RUNAWAY_REENTRANCE.format(entry=entry, stack=stack))
    assert (child.rc, child.stdout) == (0, "['RecursionError']\n"), child
