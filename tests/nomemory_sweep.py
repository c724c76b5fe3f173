"""Allocation-failure sweep of one kavri path, run as a child interpreter.

    python nomemory_sweep.py PATH FIRST

For i = FIRST, FIRST + 1, ... it prepares the path afresh, fails exactly the
i-th memory allocation made while the path runs
(``_testcapi.set_nomemory(i, i + 1)``), and then, with allocation working
again, judges what happened. It stops at the first i where the path also
succeeds with every allocation from the i-th on failing: the path makes no
further allocation, so i is its number of allocation points. ("Every" is
the next SUSTAINED ones, far more than any path makes: CPython's exception
unwinding retries an allocation that fails, for the instruction offset it
pushes, until it succeeds, so an unbounded run of failures can hang the
interpreter outside kavri.)

Lines on stdout (the parent reads them):
    begin I               before attempt I, so a crash is put down to I
    result {json}         the outcome of attempt I, whether the failure had
                          an effect, and any problems found
    done {json}           the number of allocation points

Environment: PYTHONPATH holds the directory with the module copy and the
stand-in library, the stand-in host and testing/; KAVRI_TEST_LIB names the
stand-in library copy; KAVRI_SWEEP_MODULE names a spare copy of the module
file for the "first import" path.
"""

from __future__ import annotations

import _imp
import contextlib
import ctypes
import functools
import gc
import importlib
import importlib.util
import json
import os
import shutil
import sys
import tempfile
import types

import _testcapi
from lorvane import quindle
from standin import CONFIGURE, DEFAULT_HANDLER, ENABLE, StandIn

ENABLE_FAILURE = "_zeb_doc_handler_enable_no_throw() failed: e=3 errmess.value=b'bad locale'"
CONFIGURE_FAILURE = "zeb_doc_handler_configure() failed: e=2 b'bad setting'"
NAMESPACE = ["__file__", "lorvane", "ctypes", "os", "platform", "g_zebdochandler", "g_handler",
             "unlock", "_zeb_doc_handler_configure", "_zeb_doc_handler_enable", "_get_ctx"]
# Past this many allocation points the sweep is not converging: a fault.
LIMIT = 20000
SUSTAINED = 1_000_000
# Exit status of a child that stopped after an interpreter fault (below).
INTERPRETER_FAULT = 75

standin = StandIn(os.environ["KAVRI_TEST_LIB"])

# The host's call counter is guarded by a lock in a with-block; when the
# argument tuple of the lock's __exit__ cannot be allocated, the lock stays
# held and the next context fetch waits for ever. The sweep runs on one
# thread, so the counter needs no lock here.
quindle._count_lock = contextlib.nullcontext()


def fresh_module():
    sys.modules.pop("kavri", None)
    return importlib.import_module("kavri")


def unlocked_module():
    module = fresh_module()
    module.unlock()
    return module


class Path:
    """One path: `prepare` sets the scene (allocation working) and returns
    the call to sweep, a C callable so that no frame of this file is on the
    stack (when CPython 3.12 pops a frame that raised and cannot allocate
    the caller's frame object, it clears the exception in flight); `check_success` and `check_failure` return the
    problems of its outcome; `check_works` the problems left afterwards."""

    fresh_each_time = True

    def __init__(self):
        self.kavri = None

    def prepare(self):
        raise NotImplementedError

    def check_success(self, result):
        return []

    def check_failure(self, error):
        return []

    def check_works(self):
        return []


class Import(Path):
    """`import kavri` of a module file the process has loaded before."""

    def prepare(self):
        sys.modules.pop("kavri", None)
        return functools.partial(__import__, "kavri")

    def check_success(self, module):
        return namespace_problems(module)

    def check_failure(self, error):
        left = sys.modules.get("kavri")
        if left is not None:
            # The import system itself enters a module it has created; if a
            # later step of it fails, the module stays. It must be whole.
            return [f"left in sys.modules: {p}" for p in namespace_problems(left)]
        return []

    def check_works(self):
        sys.modules.pop("kavri", None)
        return namespace_problems(importlib.import_module("kavri"))


def load_dynamic(spec):
    """The extension loader's two steps: the module made, then its exec slot
    run, the abi3t build's body (a single-phase init has run it already)."""
    module = _imp.create_dynamic(spec)
    _imp.exec_dynamic(module)
    return module


class FirstImport(Path):
    """The module's first load from a file: a fresh copy of it each time."""

    def __init__(self):
        super().__init__()
        self.source = os.environ["KAVRI_SWEEP_MODULE"]
        self.root = tempfile.mkdtemp(prefix="kavri-sweep-")
        self.count = 0

    def prepare(self):
        self.count += 1
        directory = os.path.join(self.root, str(self.count))
        os.mkdir(directory)
        path = shutil.copy(self.source, directory)
        sys.modules.pop("kavri", None)
        self.spec = importlib.util.spec_from_file_location("kavri", path)
        return functools.partial(load_dynamic, self.spec)

    def check_success(self, module):
        return namespace_problems(module)

    def check_failure(self, error):
        left = sys.modules.get("kavri")
        return [] if left is None else [f"left in sys.modules: {p}" for p in namespace_problems(left)]

    def check_works(self):
        sys.modules.pop("kavri", None)
        module = importlib.util.module_from_spec(self.spec)
        self.spec.loader.exec_module(module)
        return namespace_problems(module)


class FirstUnlock(Path):
    """The first unlock() of a fresh module; enable succeeds."""

    def prepare(self):
        standin.reset()
        self.kavri = fresh_module()
        return self.kavri.unlock

    def check_success(self, result):
        k = self.kavri
        problems = []
        if result is not None:
            problems.append(f"unlock() returned {result!r}")
        if k.g_zebdochandler is None or k.g_handler is None:
            problems.append("unlock() succeeded but the module is not active")
        elif k.g_handler.value != DEFAULT_HANDLER:
            problems.append(f"g_handler is {k.g_handler!r}")
        if len(standin.calls(ENABLE)) != 1:
            problems.append(f"{len(standin.calls(ENABLE))} enable calls")
        return problems

    def check_works(self):
        k = self.kavri
        enables = len(standin.calls(ENABLE))
        k.unlock()
        if k.g_zebdochandler is None:
            return ["unlock() without failures left no library"]
        if k.g_handler is None:
            # Loaded, not enabled: unlock() must not enable again, the
            # library must still take calls.
            problems = []
            if len(standin.calls(ENABLE)) != enables:
                problems.append("unlock() enabled again after a failed enable")
            if k._zeb_doc_handler_enable(None).value != DEFAULT_HANDLER:
                problems.append("enable after a failed activation gave the wrong handler")
            return problems
        k._zeb_doc_handler_configure(k.g_handler, 1, 2)
        return [] if k.g_handler.value == DEFAULT_HANDLER else [f"g_handler is {k.g_handler!r}"]


class FirstUnlockEnableFails(FirstUnlock):
    """The first unlock() of a fresh module; enable reports status 3."""

    def prepare(self):
        call = super().prepare()
        standin.set_result(ENABLE, 3, b"bad locale")
        return call

    def check_success(self, result):
        return ["unlock() succeeded although enable failed"]

    def check_failure(self, error):
        return library_failure_problems(error, ENABLE_FAILURE)

    def check_works(self):
        k = self.kavri
        problems = []
        if k.g_handler is not None:
            problems.append(f"g_handler is {k.g_handler!r} after a failed enable")
        standin.set_result(ENABLE, 0)
        k.unlock()
        if k.g_zebdochandler is None:
            problems.append("unlock() without failures left no library")
        if k.g_handler is not None and k.g_handler.value != DEFAULT_HANDLER:
            problems.append(f"g_handler is {k.g_handler!r}")
        return problems


class Active(Path):
    """Base of the paths that run on an active module."""

    fresh_each_time = False

    def setup_once(self):
        standin.reset()
        self.kavri = unlocked_module()
        self.handler = self.kavri.g_handler

    def check_works(self):
        k = self.kavri
        problems = []
        if k.g_handler is not self.handler:
            problems.append(f"g_handler changed to {k.g_handler!r}")
        before = len(standin.calls())
        k._zeb_doc_handler_configure(k.g_handler, 1, 2)
        if len(standin.calls()) != before + 1:
            problems.append("configure made no library call")
        if k._get_ctx().value != quindle.context_address():
            problems.append("_get_ctx() gave a wrong address")
        return problems


class UnlockActive(Active):
    """unlock() when the module is active: returns at once."""

    def prepare(self):
        self.calls = len(standin.calls())
        return self.kavri.unlock

    def check_success(self, result):
        problems = [] if result is None else [f"unlock() returned {result!r}"]
        if len(standin.calls()) != self.calls:
            problems.append("unlock() when active called the library")
        return problems


class GetCtx(Active):
    def prepare(self):
        return self.kavri._get_ctx

    def check_success(self, result):
        if not isinstance(result, ctypes.c_void_p) or result.value != quindle.context_address():
            return [f"_get_ctx() returned {result!r}"]
        return []


class Enable(Active):
    """_zeb_doc_handler_enable(b"de_DE") on the loaded library."""

    def prepare(self):
        standin.set_result(ENABLE, 0)
        self.calls = len(standin.calls(ENABLE))
        enable = self.kavri._zeb_doc_handler_enable
        return functools.partial(enable, b"de_DE")

    def check_success(self, result):
        problems = []
        if not isinstance(result, ctypes.c_void_p) or result.value != DEFAULT_HANDLER:
            problems.append(f"enable returned {result!r}")
        calls = standin.calls(ENABLE)
        if len(calls) != self.calls + 1 or calls[-1].locale != b"de_DE":
            problems.append("enable's library call is missing or has the wrong locale")
        return problems


class Configure(Active):
    """_zeb_doc_handler_configure(g_handler, 5, 6) with status 0."""

    status, message, expected = 0, None, None

    def prepare(self):
        standin.set_result(CONFIGURE, self.status, self.message)
        self.calls = len(standin.calls(CONFIGURE))
        configure, handler = self.kavri._zeb_doc_handler_configure, self.handler
        return functools.partial(configure, handler, 5, 6)

    def check_success(self, result):
        if self.expected is not None:
            return ["configure succeeded although the library failed"]
        problems = [] if result is None else [f"configure returned {result!r}"]
        calls = standin.calls(CONFIGURE)
        if len(calls) != self.calls + 1 or (calls[-1].name, calls[-1].value) != (5, 6):
            problems.append("configure's library call is missing or has the wrong setting")
        return problems

    def check_failure(self, error):
        return [] if self.expected is None else library_failure_problems(error, self.expected)

    def check_works(self):
        standin.set_result(CONFIGURE, 0)
        return super().check_works()


class ConfigureFails(Configure):
    """_zeb_doc_handler_configure(g_handler, 5, 6) with status 2 and a message."""

    status, message, expected = 2, b"bad setting", CONFIGURE_FAILURE


class ConfigureMissingArguments(Active):
    """_zeb_doc_handler_configure(g_handler): the argument error's text."""

    def prepare(self):
        self.calls = len(standin.calls())
        configure, handler = self.kavri._zeb_doc_handler_configure, self.handler
        return functools.partial(configure, handler)

    def check_success(self, result):
        return ["a call with missing arguments succeeded"]

    def check_failure(self, error):
        problems = []
        if type(error) is TypeError and "'name' and 'value'" not in str(error):
            problems.append(f"argument error text {str(error)!r}")
        if len(standin.calls()) != self.calls:
            problems.append("a call with missing arguments reached the library")
        return problems


PATHS = {
    "import": Import,
    "first-import": FirstImport,
    "first-unlock": FirstUnlock,
    "first-unlock-enable-fails": FirstUnlockEnableFails,
    "unlock-active": UnlockActive,
    "get-ctx": GetCtx,
    "enable": Enable,
    "configure": Configure,
    "configure-fails": ConfigureFails,
    "configure-missing-arguments": ConfigureMissingArguments,
}


def namespace_problems(module):
    names = [n for n in vars(module) if not n.startswith("__") or n == "__file__"]
    problems = [] if names == NAMESPACE else [f"namespace is {names}"]
    if (getattr(module, "g_zebdochandler", 0), getattr(module, "g_handler", 0)) != (None, None):
        problems.append("globals are not None after import")
    return problems


def library_failure_problems(error, text):
    if type(error) is Exception and str(error) != text:
        return [f"library failure text {str(error)!r}"]
    return []


class CodeReferences:
    """The reference counts of every code object the loaded modules can
    reach. CPython 3.12.1 releases the code object twice when MAKE_FUNCTION
    cannot allocate the function (ctypes.CDLL() runs a class statement, so
    the first unlock() meets it); the count then drops below what it was.
    Holding a reference here keeps such a code object alive, so the sweep
    can stop before the process goes on with a damaged interpreter."""

    def __init__(self):
        found = {}

        def add(code):
            # This file's own code is never run with failures injected.
            if id(code) not in found and code.co_filename != __file__:
                found[id(code)] = code
                for const in code.co_consts:
                    if isinstance(const, types.CodeType):
                        add(const)

        def visit(namespace, depth):
            for value in list(namespace.values()):
                if isinstance(value, (staticmethod, classmethod)):
                    value = value.__func__
                if isinstance(value, types.FunctionType):
                    add(value.__code__)
                elif isinstance(value, type) and depth < 4:
                    visit(vars(value), depth + 1)

        for module in list(sys.modules.values()):
            if module is not None:
                visit(vars(module), 0)
        self.codes = list(found.values())
        del found
        self.counts = self.now()

    def now(self):
        return [sys.getrefcount(code) for code in self.codes]

    def dropped(self):
        return [f"{code.co_qualname} ({code.co_filename})"
                for code, before, after in zip(self.codes, self.counts, self.now())
                if after < before]


def attempt(call, start, stop):
    """Runs call() with allocations start+1 .. stop failing (stop 0: every one)."""
    _testcapi.set_nomemory(start, stop)
    try:
        result = call()
    except BaseException as exc:
        _testcapi.remove_mem_hooks()
        return None, exc
    _testcapi.remove_mem_hooks()
    return result, None


def judge(path, result, error):
    problems = []
    if error is None:
        problems += path.check_success(result)
    else:
        if isinstance(error, SystemError) or not isinstance(error, Exception):
            problems.append(f"raised {type(error).__name__}: {error}")
        problems += path.check_failure(error)
    k = path.kavri
    if k is not None and k.g_handler is not None and k.g_zebdochandler is None:
        problems.append("g_handler is set but g_zebdochandler is None")
    try:
        problems += path.check_works()
    except Exception as exc:
        problems.append(f"the module no longer works: {type(exc).__name__}: {exc}")
    return problems


def emit(kind, payload):
    sys.stdout.write(f"{kind} {payload}\n")
    sys.stdout.flush()


def outcome_of(error):
    return ("ok", "") if error is None else (type(error).__name__, str(error))


def main():
    name, first = sys.argv[1], int(sys.argv[2])
    path = PATHS[name]()
    # Collections run finalisers, whose allocations would shift the count.
    gc.disable()
    if not path.fresh_each_time:
        path.setup_once()
    # A run without failures warms every cache the path fills once and
    # gives the outcome that means the injected failure had no effect.
    natural = outcome_of(attempt(path.prepare(), 10**9, 0)[1])
    path.check_works()
    gc.collect()
    code_references = CodeReferences()
    for i in range(first, LIMIT):
        for stop in (i + 1, i + SUSTAINED):
            gc.collect()
            call = path.prepare()
            label = i if stop == i + 1 else f"{i} all"
            emit("begin", label)
            result, error = attempt(call, i, stop)
            del call
            outcome = outcome_of(error)
            record = {"i": label, "outcome": outcome[0], "text": outcome[1][:200],
                      "effect": outcome != natural}
            if error is not None:
                error.__traceback__ = None
            gc.collect()
            dropped = code_references.dropped()
            if dropped:
                record["interpreter_fault"] = dropped
                emit("result", json.dumps(record))
                os._exit(INTERPRETER_FAULT)
            record["problems"] = judge(path, result, error)
            emit("result", json.dumps(record))
            del result, error
            if outcome != natural:
                break
        else:
            # Neither the i-th allocation nor any later one made a difference.
            emit("done", json.dumps({"points": i}))
            return
    emit("done", json.dumps({"points": None}))


if __name__ == "__main__":
    main()
