"""Leak rounds for one kavri path, run as a child interpreter.

    python leak_rounds.py CASE

The method of CPython's regression test runner (-R) on a release build:
the path runs in WARMUPS + RUNS rounds of CALLS calls each; after every
round a full collection, then the change in sys.getallocatedblocks() less
the interned strings. The path leaks when every measured round grew. The
reference counts of the objects passed in must be what they were before.

Prints one line of JSON: the outcome of the last call (the exception type
name, or "ok"), the measured deltas and the reference counts.
"""

from __future__ import annotations

import ctypes
import dataclasses
import functools
import gc
import importlib
import json
import os
import sys
from typing import Callable

# regrtest's default is 5 warm-up rounds; CPython's caches fill slowly when
# each call imports a fresh module (see Case.fresh_module), so 20 here.
WARMUPS = 20
RUNS = 4
CALLS = 100


@dataclasses.dataclass
class Case:
    make: Callable  # () -> (call, {name: object passed in})
    expect: str | None = None  # exception type name the call raises
    variant: str | None = "default"  # stand-in library beside the module; None: none
    # Each call imports a fresh module. CPython's own caches then keep a few
    # more blocks every round for thousands of imports (a trivial
    # single-phase module shows it too), so such a path leaks when every
    # measured round grows by half a block per call: a leak of the module's
    # own is at least one per call, the caches stay far below half.
    fresh_module: bool = False

    @property
    def threshold(self):
        return CALLS // 2 if self.fresh_module else 1


CASES: dict[str, Case] = {}


def case(name, expect=None, variant="default", fresh_module=False):
    def register(make):
        CASES[name] = Case(make, expect, variant, fresh_module)
        return make
    return register


def fresh():
    sys.modules.pop("kavri", None)
    return importlib.import_module("kavri")


def active():
    module = fresh()
    module.unlock()
    return module


def fresh_unlock():
    fresh().unlock()


def standin():
    from standin import StandIn
    return StandIn(os.environ["KAVRI_TEST_LIB"])


def host():
    from lorvane import quindle
    return quindle


# Objects made at run time, so that only this process's references count.
def locale():
    return b"de_" + b"DE"


def setting():
    return int("70001"), int("-70002")


def ctypes_objects():
    """What each module object takes from ctypes: every fresh import must
    give its references back (on 3.13 _SimpleCData is a heap type, whose
    count a leak would grow)."""
    import ctypes
    return {name: getattr(ctypes, name) for name in ("c_void_p", "c_char_p", "_SimpleCData", "byref")}


@case("import", fresh_module=True)
def _():
    return fresh, ctypes_objects()


@case("import-host-missing", "ModuleNotFoundError", fresh_module=True)
def _():
    sys.modules["lorvane"] = None
    return fresh, {}


@case("first-unlock", fresh_module=True)
def _():
    return fresh_unlock, ctypes_objects()


@case("first-unlock-library-missing", "OSError", variant=None)
def _():
    return fresh().unlock, {}


@case("first-unlock-no-enable-entry", "AttributeError", variant="noenable", fresh_module=True)
def _():
    return fresh_unlock, {}


@case("first-unlock-enable-fails", "Exception", fresh_module=True)
def _():
    standin().set_result(0, 3, b"bad locale")
    return fresh_unlock, {}


@case("unlock-active")
def _():
    return active().unlock, {}


@case("unlock-without-library-global", "NameError")
def _():
    module = fresh()
    del module.g_zebdochandler
    return module.unlock, {}


@case("get-ctx")
def _():
    return fresh()._get_ctx, {}


for _fault, _expect in [("raise", "HostError"), ("no_this", "AttributeError"),
                        ("bad_int", "HostError"), ("huge", "OverflowError")]:
    @case(f"get-ctx-host-{_fault}", _expect)
    def _(fault=_fault):
        host().fault = fault
        return fresh()._get_ctx, {}

    @case(f"configure-host-{_fault}", _expect)
    def _(fault=_fault):
        module = active()
        host().fault = fault
        name, value = setting()
        return (functools.partial(module._zeb_doc_handler_configure, module.g_handler, name, value),
                {"handler": module.g_handler, "name": name, "value": value})


def enable_case(name, expect=None, status=0, message=None, loaded=True, **call):
    @case(name, expect)
    def _():
        module = active() if loaded else fresh()
        standin().set_result(0, status, message)
        loc = locale()
        args = call.get("args", lambda loc: (loc,))(loc)
        kwargs = call.get("kwargs", lambda loc: {})(loc)
        return functools.partial(module._zeb_doc_handler_enable, *args, **kwargs), {"locale": loc}


class Pair(ctypes.Structure):
    """Passed by value: no locale."""
    _fields_ = [("low", ctypes.c_int64), ("high", ctypes.c_int64)]


enable_case("enable")
enable_case("enable-keyword", kwargs=lambda loc: {"locale": loc}, args=lambda loc: ())
enable_case("enable-fails-with-message", "Exception", status=3, message=b"bad locale")
enable_case("enable-fails-without-message", "Exception", status=-1)
enable_case("enable-before-load", "AttributeError", loaded=False)
enable_case("enable-missing-argument", "TypeError", args=lambda loc: ())
enable_case("enable-unexpected-keyword", "TypeError", args=lambda loc: (), kwargs=lambda loc: {"loc": loc})
enable_case("enable-multiple-values", "TypeError", kwargs=lambda loc: {"locale": loc})
enable_case("enable-locale-by-value", "TypeError", args=lambda loc: (Pair(),))
enable_case("enable-unconvertible-locale", "ArgumentError", args=lambda loc: (object(),))


@case("enable-host-raises", "HostError")
def _():
    module = active()
    host().fault = "raise"
    loc = locale()
    return functools.partial(module._zeb_doc_handler_enable, loc), {"locale": loc}


def configure_case(name, expect=None, status=0, message=None, loaded=True, variant="default",
                   arguments=lambda h, n, v: ((h, n, v), {})):
    @case(name, expect, variant)
    def _():
        module = active() if loaded else fresh()
        standin().set_result(1, status, message)
        handler, (n, v) = module.g_handler, setting()
        if handler is None:
            import ctypes
            handler = ctypes.c_void_p(0x5EB0)
        args, kwargs = arguments(handler, n, v)
        return (functools.partial(module._zeb_doc_handler_configure, *args, **kwargs),
                {"handler": handler, "name": n, "value": v})


configure_case("configure")
configure_case("configure-keywords", arguments=lambda h, n, v: ((), {"handler": h, "name": n, "value": v}))
configure_case("configure-null-handler", arguments=lambda h, n, v: ((None, n, v), {}))
configure_case("configure-fails-with-message", "Exception", status=2, message=b"bad setting")
configure_case("configure-fails-without-message", "Exception", status=-5)
configure_case("configure-before-load", "AttributeError", loaded=False)
configure_case("configure-no-entry", "AttributeError", variant="noconfigure")
configure_case("configure-missing-arguments", "TypeError", arguments=lambda h, n, v: ((h,), {}))
configure_case("configure-too-many-arguments", "TypeError", arguments=lambda h, n, v: ((h, n, v, v), {}))
configure_case("configure-unexpected-keyword", "TypeError", arguments=lambda h, n, v: ((h, n), {"val": v}))
configure_case("configure-multiple-values", "TypeError", arguments=lambda h, n, v: ((h, n, v), {"name": n}))
configure_case("configure-handler-not-a-pointer", "TypeError", arguments=lambda h, n, v: ((n, n, v), {}))
configure_case("configure-name-out-of-range", "OverflowError", arguments=lambda h, n, v: ((h, n << 40, v), {}))
configure_case("configure-value-out-of-range", "OverflowError", arguments=lambda h, n, v: ((h, n, -v << 40), {}))
configure_case("configure-value-not-an-int", "TypeError", arguments=lambda h, n, v: ((h, n, str(v)), {}))
configure_case("configure-value-unconvertible", "ArgumentError", arguments=lambda h, n, v: ((h, n, object()), {}))


@case("configure-without-get-ctx", "NameError")
def _():
    module = active()
    del module._get_ctx
    n, v = setting()
    return (functools.partial(module._zeb_doc_handler_configure, module.g_handler, n, v),
            {"handler": module.g_handler, "name": n, "value": v})


# Controls: leaks of the smallest kind each check must catch.
_kept = []


@case("control-leaks-a-block-per-call")
def _():
    return (lambda: _kept.append(object())), {}


@case("control-leaks-a-block-per-fresh-module", fresh_module=True)
def _():
    def call():
        fresh()
        _kept.append(object())
    return call, {}


@case("control-leaks-a-reference-per-call")
def _():
    import ctypes
    handler = ctypes.c_void_p(0x5EB0)
    return functools.partial(ctypes.pythonapi.Py_IncRef, ctypes.py_object(handler)), {"handler": handler}


def interned():
    return sys.getunicodeinternedsize()


def run(call):
    try:
        call()
    except Exception as exc:
        return type(exc).__name__
    return "ok"


def main():
    selected = CASES[sys.argv[1]]
    call, passed = selected.make()
    outcome = run(call)
    # Deltas come from a pool made beforehand, so storing one allocates nothing.
    pool = {n: n for n in range(-10000, 10000)}
    deltas = []
    # Both counts after a full collection: a module of an earlier fresh
    # import may still be garbage here, holding references of its own.
    gc.collect()
    counts_before = {name: sys.getrefcount(obj) for name, obj in passed.items()}
    before = sys.getallocatedblocks() - interned()
    for _ in range(WARMUPS + RUNS):
        for _ in range(CALLS):
            outcome = run(call)
        gc.collect()
        after = sys.getallocatedblocks() - interned()
        deltas.append(pool.setdefault(after - before, after - before))
        before = after
    counts_after = {name: sys.getrefcount(obj) for name, obj in passed.items()}
    print(json.dumps({
        # Only pymalloc counts blocks; under PYTHONMALLOC=malloc the count stays 0.
        "blocks_counted": sys.getallocatedblocks() > 0,
        "outcome": outcome,
        "threshold": selected.threshold,
        "deltas": deltas[WARMUPS:],
        "refcounts": {name: [counts_before[name], counts_after[name]] for name in passed},
    }))


if __name__ == "__main__":
    main()
