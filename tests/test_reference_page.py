"""docs/reference.md against the code: every text that kavri's sources can
raise stands on the page, and the texts the page lists without a session of
its own (Sybil runs those) are produced here, in child interpreters, and
must be on the page as the interpreter shows them."""

from __future__ import annotations

import re
import sys

import pytest
from support import REPO, multi_phase

SOURCES = sorted((REPO / "kavri").glob("*.cpp"))
PAGE = REPO / "docs" / "reference.md"

# A run of adjacent C string literals, which the compiler joins into one.
LITERALS = re.compile(r'"(?:[^"\\\n]|\\.)*"(?:\s*"(?:[^"\\\n]|\\.)*")*')
LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
COMMENTS = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)
# The compiler's own messages, which no exception carries.
STATIC_ASSERTS = re.compile(r"static_assert\s*\([^;]*\);")
# What the page shows where the code fills a value in.
CONVERSION = re.compile(r"%[sSURd]")
EXCEPTION_NAME = re.compile(r"\b\w*(Error|Exception)\b")


def code_texts() -> dict[str, str]:
    """Every text of kavri's sources that reaches an exception, with where it
    stands: the string literals that hold a space and no line break. The
    others are names (of attributes, modules, ctypes' classes), formats of
    Python values, and the sources and docstrings of Python functions."""
    found = {}
    for source in SOURCES:
        code = STATIC_ASSERTS.sub("", COMMENTS.sub("", source.read_text()))
        for run in LITERALS.finditer(code):
            text = "".join(LITERAL.findall(run.group()))
            text = text.replace('\\"', '"').replace("\\'", "'").replace("\\\\", "\\")
            if " " in text and "\\n" not in text:
                found.setdefault(text, f"{source.name}:{code.count(chr(10), 0, run.start()) + 1}")
    return found


CODE_TEXTS = code_texts()


def pattern(text: str) -> re.Pattern:
    """What a line of the page that shows `text` holds: the text, with any
    value the code fills in."""
    return re.compile(".+".join(re.escape(part) for part in CONVERSION.split(text)))


def page_lines() -> list[str]:
    return [line for line in PAGE.read_text(encoding="utf-8").splitlines()
            if EXCEPTION_NAME.search(line)]


def shown(text: str) -> bool:
    """Whether the page shows this exception text (`Type: text`) whole, in a
    code span or as a session's last line, `...` standing for what differs
    from run to run."""
    page = PAGE.read_text(encoding="utf-8")
    candidates = re.findall(r"`([^`\n]+)`", page) + [line.strip() for line in page.splitlines()]
    return any(re.fullmatch(".+?".join(map(re.escape, candidate.split("..."))), text)
               for candidate in candidates)


# The scan must find texts of every kind, or a change to the sources' shape
# would leave this test with nothing to check.
def test_the_scan_finds_the_texts_of_every_kind():
    expected = {
        "the kavri module has been cleared",  # a plain text
        "name '%U' is not defined",  # a format
        "_zeb_doc_handler_enable_no_throw() failed: e=%R errmess.value=%R",  # the statuses'
        "zeb_doc_handler_configure() failed: e=%R %S",
        " in unlock()",  # the end of a RecursionError's text
        "an int or a ctypes integer",  # filled into an argument error
        # joined from two literals
        "%s() argument '%s' must fit in a 32-bit signed C int (-2147483648 to 2147483647)",
        "ctypes.%s is not a type",  # at import
        "sys.modules is not set",
        "%S: not a regular file",  # platform.cpp's
    }
    assert expected <= CODE_TEXTS.keys(), sorted(expected - CODE_TEXTS.keys())
    assert len(CODE_TEXTS) >= 30, sorted(CODE_TEXTS)


@pytest.mark.parametrize("text", sorted(CODE_TEXTS))
def test_the_page_shows_every_text_of_the_code(text):
    assert any(pattern(text).search(line) for line in page_lines()), (
        f"{PAGE.name} has no line with an exception's name and {text!r} ({CODE_TEXTS[text]})")


PRINT_ERROR = """
    except BaseException as error:
        kind = type(error)
        print(kind.__name__ if kind.__module__ == "builtins" else kind.__module__ + "." + kind.__name__,
              error, sep=": ")
"""

# The module made and its body run by hand, as the import system does, from
# a spec found before the fault: the faults below meet kavri's own code
# rather than the import statement's.
SPEC = "import importlib.util\nspec = importlib.util.find_spec('kavri')\n"
RUN_BODY = """
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
"""

# Texts that no session on the page can produce without leaving the
# interpreter changed: (code that raises it, what the page shows, whether
# only the abi3 build raises it).
CHILD_CASES = {
    "ctypes class replaced by a non-type": (
        "import ctypes\nctypes.c_void_p = 1.5\nimport kavri",
        "TypeError: ctypes.c_void_p is not a type", False),
    "ctypes class replaced by another kind": (
        "import ctypes\nctypes.c_int = ctypes.Structure\nimport kavri",
        "TypeError: ctypes.c_int is not a simple ctypes type", False),
    "ctypes class replaced by one of another size": (
        "import ctypes\nctypes.c_void_p = ctypes.c_int8\nimport kavri",
        "TypeError: ctypes.c_void_p is not a simple ctypes type", False),
    "ctypes base class replaced": (
        "import ctypes\nctypes._SimpleCData = int\nimport kavri",
        "TypeError: ctypes._SimpleCData is not a ctypes data type", False),
    "no builtins.__import__": (
        SPEC + "import builtins\nsaved = builtins.__import__\ndel builtins.__import__\n"
        "try:\n" + RUN_BODY + "finally:\n    builtins.__import__ = saved",
        "ImportError: __import__ not found", False),
    "no sys.modules": (
        SPEC + "import sys\nsaved = sys.modules\ndel sys.modules\n"
        "try:\n" + RUN_BODY + "finally:\n    sys.modules = saved",
        "ImportError: sys.modules is not set", True),
    "no _frozen_importlib in sys.modules": (
        SPEC + "import sys\nsaved = sys.modules.pop('_frozen_importlib')\n"
        "try:\n" + RUN_BODY + "finally:\n    sys.modules['_frozen_importlib'] = saved",
        "ImportError: the import system's _frozen_importlib is not loaded", True),
    "ModuleSpec not a class": (
        SPEC + "import sys, types\nsaved = sys.modules['_frozen_importlib']\n"
        "sys.modules['_frozen_importlib'] = types.SimpleNamespace(ModuleSpec=1)\n"
        "try:\n" + RUN_BODY + "finally:\n    sys.modules['_frozen_importlib'] = saved",
        "ImportError: _frozen_importlib.ModuleSpec is not a class", True),
    "a replaced c_void_p() makes another kind": (
        "import ctypes, kavri\n"
        "kavri.unlock()\n"
        "made = ctypes.c_void_p.__new__\n"
        "ctypes.c_void_p.__new__ = staticmethod(lambda cls, *a: made(cls, *a) if a else ctypes.c_char())\n"
        "kavri._zeb_doc_handler_enable(None)",
        "TypeError: _zeb_doc_handler_enable(): ctypes.c_void_p() must return a ctypes.c_void_p, "
        "not c_char", False),
    "a replaced c_char_p() makes another kind": (
        "import ctypes, kavri\n"
        "kavri.unlock()\n"
        "ctypes.c_char_p.__new__ = staticmethod(lambda cls, *a: ctypes.c_char())\n"
        "kavri._zeb_doc_handler_configure(kavri.g_handler, 1, 2)",
        "TypeError: _zeb_doc_handler_configure(): ctypes.c_char_p() must return a "
        "ctypes.c_char_p, not c_char", False),
    "an audit hook refuses to compile": (
        "import sys, kavri\n"
        "def refuse(event, args):\n"
        "    if event == 'compile':\n"
        "        raise RuntimeError('no compiling here')\n"
        "sys.addaudithook(refuse)\nkavri.unlock(1)",
        "TypeError: unlock() got arguments that do not fit its parameters", False),
    "a keyword that matches the second time": (
        "import kavri\n"
        "class Fickle(str):\n"
        "    asked = 0\n"
        "    def __eq__(self, other):\n"
        "        Fickle.asked += 1\n"
        "        return Fickle.asked > 1\n"
        "    __hash__ = str.__hash__\n"
        "kavri._zeb_doc_handler_enable(**{Fickle('locale'): None})",
        "TypeError: _zeb_doc_handler_enable() got keywords that match its parameters only at times",
        False),
}


@pytest.mark.parametrize("case", CHILD_CASES)
def test_texts_the_page_lists_without_a_session(run_child, case):
    code, text, abi3_only = CHILD_CASES[case]
    if abi3_only and multi_phase():
        pytest.skip("the abi3 build's import alone raises it")
    child = run_child("try:\n" + "\n".join("    " + line for line in code.splitlines())
                      + PRINT_ERROR.replace("\n    ", "\n"))
    assert (child.rc, child.stdout) == (0, text + "\n"), child
    assert shown(text), f"{PAGE.name} does not show {text!r}"


# A loop back into the module ends at whichever check of the recursion
# budget comes first: a function's own (its text ends " in f()") or the
# interpreter's. Each loop starts from several depths, one call apart: where
# the interpreter counts levels (up to 3.13), the function's own check then
# comes first at least once for every function; where the thread's stack
# bounds recursion, which check comes first depends on where the stack's
# limit falls within a round, and one function's own is enough.
RECURSION_LOOPS = r"""
import functools, operator, sys, threading, types, kavri
kavri.unlock()
own_get_ctx, library, platform_module = kavri._get_ctx, kavri.g_zebdochandler, kavri.platform
host, abspath = kavri.lorvane, kavri.os.path.abspath

def loop(name):
    if name == "_zeb_doc_handler_configure":
        kavri._get_ctx = functools.partial(kavri._zeb_doc_handler_configure, None, 1, 2)
        return kavri._get_ctx
    if name == "_zeb_doc_handler_enable":
        kavri._get_ctx = functools.partial(kavri._zeb_doc_handler_enable, None)
        return kavri._get_ctx
    if name == "_get_ctx":
        kavri.lorvane = types.SimpleNamespace(quindle=types.SimpleNamespace(
            internal_context_get=functools.partial(own_get_ctx)))
        return own_get_ctx
    # Activating, the platform check unlocks again. os.path.abspath, which is
    # Python code, would reach the interpreter's check first on every round.
    kavri.os.path.abspath = str
    kavri.g_zebdochandler = None
    kavri.platform = types.SimpleNamespace(system=kavri.unlock)
    return kavri.unlock

texts = {}
def run():
    for name in ["unlock", "_zeb_doc_handler_configure", "_zeb_doc_handler_enable", "_get_ctx"]:
        for depth in range(16):
            call = loop(name)
            for _ in range(depth):
                call = functools.partial(operator.call, call)
            try:
                call()
            except RecursionError as error:
                texts.setdefault(name, set()).add(str(error))
            finally:
                kavri._get_ctx, kavri.g_zebdochandler = own_get_ctx, library
                kavri.platform, kavri.lorvane, kavri.os.path.abspath = platform_module, host, abspath
# Room for every level the interpreters that count levels allow, also with
# a sanitizer's larger frames; the others bound the loop by this stack.
threading.stack_size(16 * 1024 * 1024)
thread = threading.Thread(target=run)
thread.start()
thread.join()
print({name: sorted(found) for name, found in texts.items()})
"""


def test_the_recursion_texts(run_child):
    import ast

    child = run_child(RECURSION_LOOPS)
    assert child.rc == 0, child
    texts = ast.literal_eval(child.stdout)
    own = {name for name, found in texts.items()
           if any(text.endswith(f" in {name}()") for text in found)}
    names = {"unlock", "_zeb_doc_handler_configure", "_zeb_doc_handler_enable", "_get_ctx"}
    if sys.version_info < (3, 14):
        assert own == names, texts
    else:
        assert own, texts
    for name in names:
        for text in texts[name]:
            assert shown(f"RecursionError: {text}"), (
                f"{PAGE.name} does not show RecursionError: {text!r} ({sys.version.split()[0]})")
