"""kavri in subinterpreters: a legacy one imports and uses a module of its
own while the main interpreter's module keeps working; an isolated one
refuses the module of either build (the abi3t one loads in subinterpreters
that share the main interpreter's GIL) with a clean ImportError and keeps no
trace of it."""

from __future__ import annotations

import shutil
import sys

import pytest
from reliability import require_testcapi
from standin import DEFAULT_HANDLER
from support import HOST, TESTING, multi_phase

ROUNDS = 10

LEGACY = r"""
import _testcapi, os, sys
from standin import StandIn, ENABLE, CONFIGURE
lib = StandIn(os.environ["KAVRI_TEST_LIB"])
lib.reset()
main_first = {main_first}
if main_first:
    import kavri
    kavri.unlock()
    handler = kavri.g_handler

SUB = '''
import sys, kavri
from lorvane import quindle
assert (kavri.g_zebdochandler, kavri.g_handler) == (None, None), "state carried over"
kavri.unlock()
kavri.unlock()
kavri._zeb_doc_handler_configure(kavri.g_handler, 7, 8)
assert kavri._get_ctx().value == quindle.context_address()
assert sys.modules["kavri"] is kavri
print("sub", hex(kavri.g_handler.value), flush=True)
'''
for n in range({rounds}):
    if _testcapi.run_in_subinterp(SUB) != 0:
        print("subinterpreter failed", flush=True)
        break
    if not main_first and n == 0:
        import kavri
        kavri.unlock()
        handler = kavri.g_handler
    # The main interpreter's module is untouched and still reaches the library.
    assert kavri.g_handler is handler and handler.value == {handler}
    before = len(lib.calls(CONFIGURE))
    kavri._zeb_doc_handler_configure(kavri.g_handler, n, -n)
    last = lib.calls(CONFIGURE)[-1]
    assert len(lib.calls(CONFIGURE)) == before + 1 and (last.name, last.value) == (n, -n)
print("enables", len(lib.calls(ENABLE)), flush=True)
"""


@pytest.mark.parametrize("main_first", [True, False], ids=["main-imports-first", "subinterpreter-first"])
def test_legacy_subinterpreters_use_their_own_module_while_main_keeps_working(run_child, main_first):
    require_testcapi()
    child = run_child(LEGACY.format(main_first=main_first, rounds=ROUNDS, handler=DEFAULT_HANDLER))
    assert child.rc == 0, child
    lines = child.stdout.splitlines()
    assert lines == [f"sub {hex(DEFAULT_HANDLER)}"] * ROUNDS + [f"enables {ROUNDS + 1}"], child
    assert child.stderr == "", child


# Stands in for a host, and for a ctypes, that an isolated interpreter can
# import (the interpreter's own _ctypes cannot be loaded there in 3.12), so
# that kavri's init runs to its end before the interpreter decides.
IMPORTABLE_THERE = r'''
import sys, types
ctypes = types.ModuleType("ctypes")
class _CData(bytearray):
    def __new__(cls, *args):  # eight bytes of memory, as a ctypes object of a C type has
        self = bytearray.__new__(cls)
        bytearray.__init__(self, 8)
        return self
class _SimpleCData(_CData):
    from_param = classmethod(lambda cls, obj: obj)
for name in ("c_int c_uint c_byte c_ubyte c_short c_ushort c_long c_ulong c_longlong "
             "c_ulonglong c_char c_bool c_void_p c_char_p c_wchar_p").split():
    setattr(ctypes, name, type(name, (_SimpleCData,), {}))
ctypes._SimpleCData = _SimpleCData
ctypes._Pointer, ctypes.Array = (type(name, (_CData,), {}) for name in ("_Pointer", "Array"))
ctypes.ArgumentError = type("ArgumentError", (Exception,), {})
ctypes.byref = lambda obj: obj
sys.modules["ctypes"] = ctypes
sys.modules["lorvane"] = types.ModuleType("lorvane")
'''

ISOLATED = r"""
import _testcapi, sys
if {main_first}:
    import kavri
SUB = {prelude!r} + '''
import shutil
import sys
for attempt in range(2):
    try:
        import kavri
    except ImportError as exc:
        print("ImportError", exc, flush=True)
    else:
        print("imported", flush=True)
    print("left in sys.modules:", "kavri" in sys.modules, flush=True)
'''
try:
    import _interpreters  # CPython 3.13 and later
except ImportError:
    rc = _testcapi.run_in_subinterp_with_config(
        SUB, use_main_obmalloc=False, allow_fork=False, allow_exec=False, allow_threads=True,
        allow_daemon_threads=False, check_multi_interp_extensions=True, gil=2)
else:
    interpreter = _interpreters.create("isolated")
    rc = 0 if _interpreters.run_string(interpreter, SUB) is None else -1
    _interpreters.destroy(interpreter)
print("rc", rc, flush=True)
import kavri
kavri.unlock()
print("main", hex(kavri.g_handler.value), flush=True)
"""


REFUSED = "module {} does not support loading in subinterpreters"
# CPython 3.12 cannot load _ctypes in an isolated interpreter, later ones can.
CTYPES_THERE = "kavri" if sys.version_info >= (3, 13) else "_ctypes"


@pytest.mark.parametrize("main_first, prelude, refusal", [
    # The interpreter refuses the module it finds loaded already.
    (True, "", REFUSED.format("kavri")),
    # The single-phase init runs: on 3.12 it fails where the host imports
    # ctypes, on later versions it runs to its end and the interpreter
    # refuses it then. The abi3t build is refused before its body runs.
    (False, "", REFUSED.format(CTYPES_THERE)),
    # The single-phase init runs to its end; the interpreter refuses it
    # afterwards.
    (False, IMPORTABLE_THERE, REFUSED.format("kavri")),
], ids=["loaded-in-main", "first-load-there", "init-completes-there"])
def test_isolated_subinterpreter_refuses_cleanly_and_keeps_nothing(run_child, main_first, prelude, refusal):
    require_testcapi()
    child = run_child(ISOLATED.format(main_first=main_first, prelude=prelude))
    assert child.rc == 0, child
    refused = [f"ImportError {refusal}", "left in sys.modules: False"]
    assert child.stdout.splitlines() == refused * 2 + ["rc 0", f"main {hex(DEFAULT_HANDLER)}"], child


SUBMODULE = r"""
import _testcapi, sys
import hostpkg.kavri
SUB = '''
import shutil
import sys
import hostpkg.kavri as kavri
kavri.unlock()
print(kavri.__name__, kavri.unlock.__module__, kavri.__spec__.name, kavri.__package__,
      sys.modules["hostpkg.kavri"] is kavri, hex(kavri.g_handler.value), flush=True)
'''
print("rc", _testcapi.run_in_subinterp(SUB), flush=True)
"""


# A legacy subinterpreter imports the submodule after the main interpreter
# did. CPython 3.12 runs the module's init there without the package's name,
# as it does for a fresh import: the module and its functions are named
# "kavri", while its spec, package and sys.modules entry keep the full name.
def test_a_submodule_imported_in_a_subinterpreter_after_the_main_interpreter(
        run_child, artifacts, tmp_path):
    require_testcapi()
    package = artifacts.layout(tmp_path / "root" / "hostpkg")
    (package / "__init__.py").write_text("")
    child = run_child(SUBMODULE, path=[package.parent, HOST, TESTING])
    name = "kavri" if sys.version_info < (3, 13) else "hostpkg.kavri"
    assert child.rc == 0, child
    assert child.stdout.splitlines() == [
        f"{name} {name} hostpkg.kavri hostpkg True {hex(DEFAULT_HANDLER)}", "rc 0"], child


SUBINTERPRETER_FIRST = r"""
import _testcapi, builtins, sys
print("sub rc", _testcapi.run_in_subinterp("import kavri; kavri.unlock()"), flush=True)
seen = getattr(builtins, "kavri_during_body", None)
import kavri
kavri.unlock()
print("main", hex(kavri.g_handler.value), seen is not None, seen is kavri,
      seen is not None and seen.g_handler is None, flush=True)
"""

# The host records, in the main interpreter, the partly built kavri that its
# import finds there.
RECORDING_HOST = '''
import builtins, sys
from . import quindle
if "_testcapi" in sys.modules:  # the main interpreter's import only
    builtins.kavri_during_body = sys.modules.get("kavri")
'''


# CPython 3.13 and later run the single-phase init, and so the body, in the
# main interpreter when a subinterpreter imports kavri first, without
# importlib's lock there: the partly built module is in the main
# interpreter's sys.modules meanwhile, and the main interpreter's own import
# later makes a second module object. The abi3t build's body runs in the
# subinterpreter alone.
@pytest.mark.skipif(sys.version_info < (3, 13) and not multi_phase(),
                    reason="3.12 runs the single-phase init in the subinterpreter")
def test_a_subinterpreter_importing_first_leaves_the_main_interpreter_a_module_of_its_own(
        run_child, moddir, tmp_path):
    require_testcapi()
    host = tmp_path / "host"
    shutil.copytree(HOST, host)
    (host / "lorvane" / "__init__.py").write_text(RECORDING_HOST)
    child = run_child(SUBINTERPRETER_FIRST, path=[moddir, host, TESTING])
    seen = "False False False" if multi_phase() else "True False True"
    assert (child.rc, child.stdout.splitlines()) == (
        0, ["sub rc 0", f"main {hex(DEFAULT_HANDLER)} {seen}"]), child
