"""Hostile input: what ctypes' default conversion does with objects that
point on through `_as_parameter_`, and platform faults around the handler
library file."""

from __future__ import annotations

import pytest
from standin import DEFAULT_HANDLER
from support import LIB_NAME


class Parameter:
    """Converted by ctypes through `_as_parameter_`."""

    def __init__(self, target):
        self._as_parameter_ = target

    def __repr__(self):
        return f"Parameter({self._as_parameter_!r})"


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


# A chain of `_as_parameter_` that never ends used to send ctypes into
# unbounded recursion; in a child, so that such a crash fails only this test.
CHAIN = r"""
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
argument = loop({kind!r})
calls = {{
    "name": lambda: kavri._zeb_doc_handler_configure(kavri.g_handler, argument, 1),
    "value": lambda: kavri._zeb_doc_handler_configure(kavri.g_handler, 1, argument),
    "locale": lambda: kavri._zeb_doc_handler_enable(argument),
}}
try:
    calls[{parameter!r}]()
except Exception as exc:
    print(type(exc).__name__)
print(len(lib.calls()))
"""


@pytest.mark.parametrize("parameter", ["name", "value", "locale"])
@pytest.mark.parametrize("kind", ["self", "cycle"])
def test_endless_as_parameter_chain_is_a_recursion_error(run_child, parameter, kind):
    child = run_child(CHAIN.format(parameter=parameter, kind=kind))
    assert (child.rc, child.stdout) == (0, "RecursionError\n0\n"), child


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


def not_a_library(path, real):
    path.write_text("this is a text file, not a shared library\n")


def cut(fraction=None, length=None):
    def make(path, real):
        data = real.read_bytes()
        path.write_bytes(data[: length if length is not None else int(len(data) * fraction)])
    make.__name__ = f"cut_to_{fraction or length}"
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
        print("OSError", kavri.g_zebdochandler, kavri.g_handler)
if os.path.isdir(path):
    os.rmdir(path)
else:
    os.remove(path)
shutil.copyfile({real!r}, path)
kavri.unlock()
print("retried", hex(kavri.g_handler.value), [c.entry for c in StandIn(path).calls()] == [ENABLE])
"""


# Cut short, a library makes glibc's loader fault (SIGBUS) inside dlopen();
# in a child, so that such a crash fails only this test.
@pytest.mark.parametrize("make_fault", [
    not_a_library, a_directory, cut(length=0), cut(length=100), cut(0.25), cut(0.5),
], ids=lambda make: make.__name__)
def test_unloadable_library_file_is_an_oserror_and_the_next_unlock_retries(
        run_child, moddir, artifacts, make_fault):
    path = moddir / LIB_NAME
    path.unlink()
    make_fault(path, artifacts.lib())
    child = run_child(UNLOADABLE.format(real=str(artifacts.lib())))
    assert child.rc == 0, child
    assert child.stdout.splitlines() == ["OSError None None"] * 2 + [f"retried {hex(DEFAULT_HANDLER)} True"], child
