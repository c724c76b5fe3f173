"""Wrong calls and odd objects: always an exception, never a crash or output."""

import ctypes
import random

import pytest

H = ctypes.c_void_p(0x5EB0)


@pytest.mark.parametrize("name, args, kwargs", [
    ("unlock", (1,), {}),
    ("unlock", (), {"locale": None}),
    ("_get_ctx", (1,), {}),
    ("_get_ctx", (), {"x": 1}),
    ("_zeb_doc_handler_enable", (), {}),
    ("_zeb_doc_handler_enable", (b"a", b"b"), {}),
    ("_zeb_doc_handler_enable", (), {"loc": b"a"}),
    ("_zeb_doc_handler_enable", (b"a",), {"locale": b"a"}),
    ("_zeb_doc_handler_enable", (b"a",), {"extra": 1}),
    ("_zeb_doc_handler_configure", (), {}),
    ("_zeb_doc_handler_configure", (H, 1), {}),
    ("_zeb_doc_handler_configure", (H, 1, 2, 3), {}),
    ("_zeb_doc_handler_configure", (H, 1), {"val": 2}),
    ("_zeb_doc_handler_configure", (H, 1, 2), {"name": 1}),
    ("_zeb_doc_handler_configure", (), {"handler": H, "name": 1}),
    ("_zeb_doc_handler_configure", (H, 1, 2), {"extra": 1}),
])
def test_wrong_arguments_are_a_type_error_naming_the_function(kavri, standin, host, name, args, kwargs):
    kavri.unlock()
    standin.reset()
    host.reset()
    with pytest.raises(TypeError) as info:
        getattr(kavri, name)(*args, **kwargs)
    assert name in str(info.value), f"message {str(info.value)!r} does not name {name}"
    assert standin.calls() == [] and host.calls == 0


# Python functions with the same signatures, whose argument errors are the
# interpreter's own: their wording changes between versions (3.13 suggests
# the keyword meant for a mistyped one).
REFERENCE = {}
exec("def unlock(): pass\n"
     "def _get_ctx(): pass\n"
     "def _zeb_doc_handler_enable(locale): pass\n"
     "def _zeb_doc_handler_configure(handler, name, value): pass\n", REFERENCE)


@pytest.mark.parametrize("name, args, kwargs", [
    ("unlock", (1,), {}),
    ("unlock", (1, 2), {}),
    ("unlock", (), {"x": 1}),
    ("unlock", (1,), {"locale": None}),
    ("_get_ctx", (None,), {}),
    ("_get_ctx", (), {"ctx": 1, "y": 2}),
    ("_zeb_doc_handler_enable", (), {}),
    ("_zeb_doc_handler_enable", (b"a", b"b"), {}),
    ("_zeb_doc_handler_enable", (), {"locle": b"a"}),
    ("_zeb_doc_handler_enable", (), {"extra": 1}),
    ("_zeb_doc_handler_enable", (b"a",), {"locale": b"a"}),
    ("_zeb_doc_handler_enable", (b"a", b"b"), {"locale": b"a"}),
    ("_zeb_doc_handler_configure", (), {}),
    ("_zeb_doc_handler_configure", (H,), {}),
    ("_zeb_doc_handler_configure", (H, 1), {}),
    ("_zeb_doc_handler_configure", (H, 1, 2, 3), {}),
    ("_zeb_doc_handler_configure", (H, 1, 2, 3, 4), {}),
    ("_zeb_doc_handler_configure", (H, 1), {"vlaue": 2}),
    ("_zeb_doc_handler_configure", (H, 1, 2), {"extra": 1}),
    ("_zeb_doc_handler_configure", (H, 1, 2), {"name": 1}),
    ("_zeb_doc_handler_configure", (H,), {"handler": H, "value": 2}),
    ("_zeb_doc_handler_configure", (), {"handler": H, "name": 1}),
    ("_zeb_doc_handler_configure", (), {"value": 2}),
    ("_zeb_doc_handler_configure", (H, 1, 2, 3), {"name": 1}),
    ("_zeb_doc_handler_configure", (H, 1, 2, 3), {"extra": 1}),
    ("_zeb_doc_handler_configure", (H, 1, 2, 3), {"value": 1, "extra": 1}),
    ("_zeb_doc_handler_configure", (H, 1), {"\udc80": 2}),
])
def test_argument_errors_are_those_of_a_python_function(kavri, standin, host, name, args, kwargs):
    kavri.unlock()
    standin.reset()
    host.reset()
    with pytest.raises(Exception) as expected:
        REFERENCE[name](*args, **kwargs)
    with pytest.raises(Exception) as got:
        getattr(kavri, name)(*args, **kwargs)
    assert (type(got.value), str(got.value)) == (type(expected.value), str(expected.value))
    assert standin.calls() == [] and host.calls == 0


class NeverEqual(str):
    def __eq__(self, other):
        return False

    __hash__ = str.__hash__


# A keyword whose __eq__ matches no parameter is unexpected, and is not
# suggested back to itself.
def test_a_keyword_equal_to_no_parameter_is_not_suggested_as_itself(kavri):
    for name, parameter in [("_zeb_doc_handler_enable", "locale"),
                            ("_zeb_doc_handler_configure", "value")]:
        keyword = NeverEqual(parameter)
        with pytest.raises(TypeError) as expected:
            REFERENCE[name](**{keyword: 1})
        with pytest.raises(TypeError) as got:
            getattr(kavri, name)(**{keyword: 1})
        assert str(got.value) == str(expected.value)


def near_misses(word):
    """Keywords one or two edits away from a parameter name, and further."""
    letters = "aeloxEL_1\u00e9"
    edits = {word[:i] + word[i + 1:] for i in range(len(word))}
    edits |= {word[:i] + c + word[i:] for i in range(len(word) + 1) for c in letters}
    edits |= {word[:i] + c + word[i + 1:] for i in range(len(word)) for c in letters}
    edits |= {word[:i] + word[i + 1] + word[i] + word[i + 2:] for i in range(len(word) - 1)}
    edits |= {word.upper(), word.title(), word * 2, word[::-1], word[:2], word + "s" * 40}
    edits |= {e[:i] + e[i + 1:] for e in list(edits)[:40] for i in range(len(e))}
    return sorted(edits - {word})


@pytest.mark.parametrize("name, parameters", [
    ("_zeb_doc_handler_enable", ["locale"]),
    ("_zeb_doc_handler_configure", ["handler", "name", "value"]),
])
def test_a_mistyped_keyword_gets_the_interpreters_own_suggestion(kavri, name, parameters):
    wrong = []
    for keyword in sorted({k for p in parameters for k in near_misses(p)} - set(parameters)):
        with pytest.raises(TypeError) as expected:
            REFERENCE[name](**{keyword: 1})
        with pytest.raises(TypeError) as got:
            getattr(kavri, name)(**{keyword: 1})
        if str(got.value) != str(expected.value):
            wrong.append(f"{got.value}  (expected: {expected.value})")
    assert wrong == []


# Run in a child so that a crash shows as a failed test with the last case
# printed, instead of ending the run.
FUZZ = r"""
import ctypes, sys, types
import kavri

class Weird:
    def __int__(self): raise RuntimeError("no int")
    def __index__(self): raise RuntimeError("no index")
    def __repr__(self): return "Weird()"

class BigInt(int):
    pass

everything = [None, 0, -1, 2**31, 2**100, True, 1.5, float("nan"), "text", "", b"bytes",
              bytearray(b"x"), object(), [], {}, (), Weird(), BigInt(2**40), BigInt(3),
              ctypes.c_int(3), ctypes.c_char_p(b"x"), ctypes.c_void_p(None),
              ctypes.c_void_p(0x5eb0), ctypes.c_double(1.0), ctypes, type, print]
# A locale is handed to the library as a pointer that it reads, so only
# objects that convert to readable strings or to null are fair game.
locales = [None, 0, "text", "", b"bytes", b"", 1.5, object(), [], Weird(), BigInt(2**80),
           ctypes.c_char_p(b"x"), ctypes.c_void_p(None), ctypes.create_string_buffer(b"buf")]

def attempt(label, fn, *args):
    print(label, end=": ", flush=True)
    try:
        fn(*args)
    except Exception as exc:
        print(type(exc).__name__, flush=True)
    else:
        print("ok", flush=True)

kavri.unlock()
for loc in locales:
    attempt(f"enable({loc!r})", kavri._zeb_doc_handler_enable, loc)
for obj in everything:
    attempt(f"configure({obj!r}, 1, 2)", kavri._zeb_doc_handler_configure, obj, 1, 2)
    attempt(f"configure(h, {obj!r}, 2)", kavri._zeb_doc_handler_configure, kavri.g_handler, obj, 2)
    attempt(f"configure(h, 1, {obj!r})", kavri._zeb_doc_handler_configure, kavri.g_handler, 1, obj)
real_host = kavri.lorvane
for obj in everything:
    ctx = types.SimpleNamespace(this=obj)
    kavri.lorvane = types.SimpleNamespace(quindle=types.SimpleNamespace(internal_context_get=lambda: ctx))
    attempt(f"_get_ctx() with this={obj!r}", kavri._get_ctx)
kavri.lorvane = real_host
for obj in [0, 1, "", "x", [], object(), Weird()]:
    kavri.g_zebdochandler = obj
    attempt(f"enable with g_zebdochandler={obj!r}", kavri._zeb_doc_handler_enable, None)
    attempt(f"configure with g_zebdochandler={obj!r}", kavri._zeb_doc_handler_configure, None, 1, 2)
kavri.g_zebdochandler = None
for obj in [None, object(), Weird(), types.SimpleNamespace(system=lambda: 42)]:
    kavri.platform = obj
    attempt(f"unlock with platform={obj!r}", kavri.unlock)
print("done")
"""


def test_odd_objects_raise_and_never_crash_or_print(run_child):
    child = run_child(FUZZ)
    assert child.rc == 0, f"the child crashed after the last case shown\n{child}"
    lines = child.stdout.splitlines()
    assert lines[-1] == "done", child
    assert child.stderr == "", child
    outcomes = {line.rsplit(": ", 1)[1] for line in lines[:-1]}
    assert all(o == "ok" or o.endswith("Error") for o in outcomes), sorted(outcomes)


def random_keyword(rng, parameter):
    """A keyword made from `parameter` by a few random edits: case changes
    (which the suggestion counts at half the cost), insertions, deletions,
    substitutions and swaps, with letters near and far; sometimes long."""
    letters = "aeilnorvxLOE_\u00e9\u00df"
    word = list(parameter if rng.random() < 0.9 else rng.choice(["", "x", parameter * 3]))
    for _ in range(rng.randrange(1, 6)):
        edit, at = rng.randrange(5), rng.randrange(len(word) + 1)
        if edit == 0 and at < len(word):
            word[at] = word[at].swapcase()
        elif edit == 1:
            word.insert(at, rng.choice(letters))
        elif edit == 2 and at < len(word):
            del word[at]
        elif edit == 3 and at < len(word):
            word[at] = rng.choice(letters)
        elif edit == 4 and at + 1 < len(word):
            word[at], word[at + 1] = word[at + 1], word[at]
    if rng.random() < 0.05:
        word += rng.choice(letters) * rng.randrange(30, 60)
    return "".join(word)


# Seeded, so that every run makes the same keywords: the texts of both
# wrappers against Python functions of the same signatures, on this
# interpreter, for keywords around every parameter name.
@pytest.mark.parametrize("name, parameters", [
    ("_zeb_doc_handler_enable", ["locale"]),
    ("_zeb_doc_handler_configure", ["handler", "name", "value"]),
])
def test_random_mistyped_keywords_get_the_interpreters_own_text(kavri, name, parameters):
    rng = random.Random(f"kavri {name}")
    wrong = []
    for _ in range(10000):
        keyword = random_keyword(rng, rng.choice(parameters))
        if keyword in parameters:
            continue
        args = (H, 1)[:rng.randrange(3)] if len(parameters) == 3 else ()
        with pytest.raises(TypeError) as expected:
            REFERENCE[name](*args, **{keyword: 1})
        with pytest.raises(TypeError) as got:
            getattr(kavri, name)(*args, **{keyword: 1})
        if str(got.value) != str(expected.value):
            wrong.append(f"{got.value}  (expected: {expected.value})")
    assert wrong == []
