"""Importing kavri: the namespace its body binds, its functions' metadata,
import failures, re-entrant imports, submodule names and fresh imports."""

import ctypes
import inspect
import os
import platform
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest
from reliability import TESTS
from standin import DEFAULT_HANDLER, ENABLE, StandIn
from support import (CONFIGURE_DOC, ENABLE_DOC, GET_CTX_DOC, HOST, IMPORT_ATTRS, LIB_NAME,
                     NAMESPACE, PY_MOD_ABI, PY_MOD_GIL, PY_MOD_MULTIPLE_INTERPRETERS, TESTING,
                     module_slots, multi_phase)

FUNCTIONS = ["unlock", "_get_ctx", "_zeb_doc_handler_enable", "_zeb_doc_handler_configure"]


def body_names(module):
    return [name for name in vars(module) if name not in IMPORT_ATTRS]


def test_namespace_is_bound_in_order_to_the_expected_objects(kavri, moddir, artifacts):
    assert body_names(kavri) == NAMESPACE
    assert kavri.__doc__ is None
    assert kavri.__name__ == "kavri"
    assert os.path.samefile(kavri.__file__, moddir / artifacts.module.name), kavri.__file__
    assert kavri.lorvane is sys.modules["lorvane"]
    assert kavri.ctypes is ctypes
    assert kavri.os is os
    assert kavri.platform is platform
    assert kavri.g_zebdochandler is None
    assert kavri.g_handler is None
    for name in FUNCTIONS:
        assert getattr(kavri, name).__self__ is kavri, name


@pytest.mark.parametrize("name, doc, signature", [
    ("unlock", None, "()"),
    ("_get_ctx", GET_CTX_DOC, "()"),
    ("_zeb_doc_handler_enable", ENABLE_DOC, "(locale)"),
    ("_zeb_doc_handler_configure", CONFIGURE_DOC, "(handler, name, value)"),
])
def test_docstring_and_signature(kavri, name, doc, signature):
    fn = getattr(kavri, name)
    assert fn.__doc__ == doc
    assert str(inspect.signature(fn)) == signature
    assert fn.__name__ == name


class ABIInfo(ctypes.Structure):
    _fields_ = [("major", ctypes.c_uint8), ("minor", ctypes.c_uint8), ("flags", ctypes.c_uint16),
                ("build_version", ctypes.c_uint32), ("abi_version", ctypes.c_uint32)]


STABLE, GIL, FREE_THREADED = 0x1, 0x2, 0x4  # PyABIInfo's flags


# What a free-threaded CPython reads of the abi3t build before it runs any of
# it, which no interpreter here can show: the stable ABI it is built for (that
# of 3.15, for the GIL-enabled and the free-threaded build alike; the importer
# refuses a module built for the GIL alone), that it needs the GIL, which the
# importer then enables, and that it loads in subinterpreters that share the
# main interpreter's GIL, not in those with a GIL of their own.
@pytest.mark.skipif(not multi_phase(), reason="the abi3 build's entry is PyInit_kavri")
def test_the_abi3t_build_declares_its_abi_its_need_of_the_gil_and_its_subinterpreters(artifacts):
    slots = module_slots(artifacts.module)
    info = ABIInfo.from_address(slots[PY_MOD_ABI])
    assert (info.major, info.flags, info.abi_version) == (1, STABLE | GIL | FREE_THREADED,
                                                           0x030F0000)
    assert slots[PY_MOD_GIL] is None, "Py_MOD_GIL_USED"
    assert slots[PY_MOD_MULTIPLE_INTERPRETERS] == 1, "Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED"


# On a free-threaded CPython, which none of the test run's machines has (the
# wheel workflow's runners do), importing kavri enables the GIL, with the
# interpreter's warning. PYTHON_GIL, which the suite runs under there, is
# unset for the child (the interpreter reads an empty one as unset).
@pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"),
                    reason="needs a free-threaded CPython")
def test_on_a_free_threaded_cpython_the_import_enables_the_gil_with_a_warning(run_child):
    child = run_child("""
        import sys
        print(sys._is_gil_enabled())
        import kavri
        print(sys._is_gil_enabled())
    """, env_extra={"PYTHON_GIL": ""})
    assert (child.rc, child.stdout) == (0, "False\nTrue\n"), child
    assert ("RuntimeWarning: The global interpreter lock (GIL) has been enabled to load module "
            "'kavri'") in child.stderr, child


def test_import_loads_and_calls_nothing(kavri, standin, host):
    assert standin.calls() == []
    assert host.calls == 0


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/maps")
def test_library_is_mapped_only_after_unlock_and_never_unloaded(run_child):
    child = run_child("""
        import gc, os, sys, weakref, kavri
        lib = os.path.realpath(os.environ["KAVRI_TEST_LIB"])
        def mapped():
            with open("/proc/self/maps") as maps:
                return lib in maps.read()
        print(mapped())
        kavri.unlock()
        print(mapped())
        gone = weakref.ref(kavri)
        # The interpreter keeps a single-phase module until a fresh import
        # takes its place; the abi3t build's goes at once.
        del sys.modules["kavri"], kavri
        import kavri
        gc.collect()
        print(gone() is None, mapped())
    """)
    assert (child.rc, child.stdout) == (0, "False\nTrue\nTrue True\n"), child


@pytest.fixture
def broken_host(tmp_path):
    root = tmp_path / "broken_host"
    (root / "lorvane").mkdir(parents=True)
    (root / "lorvane" / "__init__.py").write_text("raise LookupError('host is broken')\n")
    return root


@pytest.mark.parametrize("host_kind, expected", [
    ("missing", "ModuleNotFoundError lorvane"),
    ("broken", "LookupError host is broken"),
])
def test_failed_host_import_leaves_no_module_and_a_later_import_works(
        run_child, moddir, broken_host, host_kind, expected):
    path = [moddir] if host_kind == "missing" else [moddir, broken_host]
    child = run_child(f"""
        import sys
        try:
            import kavri
        except Exception as exc:
            print(type(exc).__name__, getattr(exc, "name", None) or exc)
        else:
            print("imported")
        print("kavri" in sys.modules)
        sys.modules.pop("lorvane", None)
        sys.path[:] = [p for p in sys.path if p != {str(broken_host)!r}]
        sys.path.append({str(HOST)!r})
        import kavri
        print(kavri.lorvane.__name__, kavri.g_zebdochandler)
    """, path=path)
    assert child.rc == 0, child
    assert child.stdout.splitlines() == [expected, "False", "lorvane None"], child


def write_host(root, init_source):
    """A lorvane under `root` with the stand-in's quindle and this __init__."""
    pkg = root / "lorvane"
    pkg.mkdir(parents=True)
    (pkg / "quindle.py").write_text((HOST / "lorvane" / "quindle.py").read_text())
    (pkg / "__init__.py").write_text(init_source)
    return root


def write_reentrant_host(root):
    """A lorvane whose own import imports kavri."""
    return write_host(root, "from . import quindle\nimport kavri\nseen_kavri = kavri\n")


@pytest.mark.parametrize("first", ["kavri", "lorvane"])
def test_reentrant_import_gives_one_module(run_child, moddir, tmp_path, first):
    host_root = write_reentrant_host(tmp_path / "reentrant_host")
    child = run_child(f"""
        import sys
        import {first}
        import kavri, lorvane
        print(lorvane.seen_kavri is kavri is sys.modules["kavri"])
        print(kavri.lorvane is lorvane)
        kavri.unlock()
        print(hex(kavri.g_handler.value))
    """, path=[moddir, host_root])
    assert child.rc == 0, child
    assert child.stdout.splitlines() == ["True", "True", hex(DEFAULT_HANDLER)], child


I18N = Path(os.environ.get("I18NPATH", "/usr/share/i18n"))
LATIN_1 = "fr_FR.ISO-8859-1"


@pytest.fixture
def latin_1_locale(tmp_path) -> dict[str, str]:
    """The variables under which a child runs in a locale of ISO-8859-1, made
    here with localedef from glibc's sources (Linux only)."""
    if not sys.platform.startswith("linux"):
        pytest.skip("makes a glibc locale")
    source, charmap = I18N / "locales" / "fr_FR", I18N / "charmaps" / "ISO-8859-1"
    if (shutil.which("localedef") is None or not source.is_file() or
            not any(charmap.with_name(charmap.name + end).is_file() for end in ("", ".gz"))):
        pytest.skip(f"needs localedef, {source} and {charmap}[.gz] (Debian: libc-bin, locales)")
    root = tmp_path / "locales"
    root.mkdir()
    made = subprocess.run(["localedef", "-i", "fr_FR", "-f", "ISO-8859-1", str(root / LATIN_1)],
                          capture_output=True, text=True)
    # Status 1 is for warnings only; the locale is written all the same.
    assert made.returncode in (0, 1) and (root / LATIN_1).is_dir(), made
    return {"LOCPATH": str(root), "LC_ALL": LATIN_1, "PYTHONUTF8": "0"}


# In a locale whose encoding is not UTF-8, the file system's names are bytes
# in that encoding: the module's path must be decoded as the interpreter
# decodes every other path. A host sees it in __file__ and in the spec while
# the body runs (the loader sets __file__ again afterwards).
def test_a_module_path_that_is_not_utf_8_is_decoded_as_the_file_system_does(
        run_child, artifacts, tmp_path, latin_1_locale):
    raw = os.fsencode(tmp_path) + b"/caf\xe9"
    directory = artifacts.layout(Path(os.fsdecode(raw)))
    host_root = write_host(tmp_path / "watching_host", """\
import importlib.util
from . import quindle
import kavri
seen = (kavri.__file__, importlib.util.find_spec("kavri").origin)
""")
    child = run_child(f"""
        import os, sys, kavri, lorvane
        print(sys.getfilesystemencoding(), sys.flags.utf8_mode)
        expected = os.path.join(os.fsdecode({raw!r}), {artifacts.module.name!r})
        for file in (*lorvane.seen, kavri.__file__, expected):
            print(ascii(file))
        kavri.unlock()
        print(hex(kavri.g_handler.value))
    """, path=[directory, host_root, TESTING], cwd=directory, env_extra=latin_1_locale)
    assert child.rc == 0, child
    encoding, *files, handler = child.stdout.splitlines()
    assert encoding == "iso8859-1 0", f"the child does not run in {LATIN_1}: {child}"
    expected = ascii(os.path.join(raw.decode("iso8859-1"), artifacts.module.name))
    assert files == [expected] * 4, f"body's __file__, spec's origin, __file__, expected:\n{child}"
    assert handler == hex(DEFAULT_HANDLER), child


def test_submodule_of_a_package_has_its_full_name(import_kavri, artifacts, tmp_path):
    root = tmp_path / "pkgroot"
    pkg = artifacts.layout(root / "hostpkg")
    (pkg / "__init__.py").write_text("")
    lib = StandIn(pkg / LIB_NAME)
    lib.reset()

    module = import_kavri(root, "hostpkg.kavri")
    assert (module.__name__, module.__package__) == ("hostpkg.kavri", "hostpkg")
    assert sys.modules["hostpkg.kavri"] is module
    assert sys.modules["hostpkg"].kavri is module
    assert "kavri" not in sys.modules, "the submodule must not also be entered as top-level kavri"
    assert body_names(module) == NAMESPACE

    module.unlock()
    assert module.g_handler.value == DEFAULT_HANDLER
    assert [c.entry for c in lib.calls()] == [ENABLE]


def test_fresh_import_of_a_submodule_leaves_a_top_level_kavri_in_place(
        kavri, import_kavri, artifacts, tmp_path):
    # A fresh import runs the init again, and CPython 3.12 then creates the
    # module under its bare name: the entry made for the body must not
    # replace the top-level module of that name, nor stay behind.
    root = tmp_path / "pkgroot"
    pkg = artifacts.layout(root / "hostpkg")
    (pkg / "__init__.py").write_text("")
    first = import_kavri(root, "hostpkg.kavri")
    second = import_kavri(root, "hostpkg.kavri")

    assert second is not first
    assert sys.modules["kavri"] is kavri, "the top-level kavri was replaced"
    assert sys.modules["hostpkg.kavri"] is second
    second.unlock()
    assert second.g_handler.value == DEFAULT_HANDLER
    # CPython 3.12 creates the fresh module under the bare name; 3.13 keeps
    # the full one. The import system's spec and entry have the full name.
    expected = "kavri" if sys.version_info < (3, 13) else "hostpkg.kavri"
    assert (second.__name__, second.unlock.__module__) == (expected, expected)
    assert (second.__spec__.name, second.__package__) == ("hostpkg.kavri", "hostpkg")


def test_fresh_import_starts_unloaded_with_functions_bound_to_the_new_module(import_kavri, standin):
    old = import_kavri()
    old.unlock()
    old_library, old_handler = old.g_zebdochandler, old.g_handler

    new = import_kavri()
    assert new is not old
    assert body_names(new) == NAMESPACE
    assert (new.g_zebdochandler, new.g_handler) == (None, None)
    for name in FUNCTIONS:
        assert getattr(new, name).__self__ is new, name

    new.unlock()
    assert new.g_zebdochandler is not None, "the new module's unlock() did not load"
    assert new.g_handler.value == DEFAULT_HANDLER
    assert len(standin.calls(ENABLE)) == 2, "the new module must enable again"
    assert old.g_zebdochandler is old_library and old.g_handler is old_handler

    old._zeb_doc_handler_configure(old.g_handler, 1, 2)
    assert [(c.name, c.value) for c in standin.calls()[2:]] == [(1, 2)]


CLEARED = r"""
import kavri
from support import state_clear

m_clear = state_clear(kavri)
kavri.unlock()
calls = [kavri.unlock, kavri._get_ctx, lambda: kavri._zeb_doc_handler_enable(None),
         lambda: kavri._zeb_doc_handler_configure(None, 1, 2)]
print(m_clear(kavri))
for call in calls:
    try:
        call()
    except RuntimeError as exc:
        print(exc)
"""


# A function may still be called after the module's state is cleared: by a
# finaliser that runs once the collector has broken the cycle of the module
# and its functions, or during shutdown. Such a call raises.
def test_a_call_after_the_module_is_cleared_raises(run_child, moddir):
    child = run_child(CLEARED, path=[moddir, HOST, TESTING, TESTS])
    assert (child.rc, child.stdout.splitlines()) == (
        0, ["0"] + ["the kavri module has been cleared"] * 4), child


def write_slow_host(root):
    """A lorvane whose import waits for the child's `host_may_finish` and
    then fails if the child's `host_fails` is set."""
    return write_host(root, "import __main__\n"
                            "from . import quindle\n"
                            "__main__.host_importing.set()\n"
                            "__main__.host_may_finish.wait(30)\n"
                            "if __main__.host_fails:\n"
                            "    raise LookupError('host is broken')\n")


CONCURRENT_IMPORT = r"""
import importlib, importlib.util, threading
print(importlib.util.find_spec("kavri").origin)
host_importing, host_may_finish = threading.Event(), threading.Event()
host_fails = {fails!r}

def by_statement():
    import kavri
    return kavri

def by_function():
    return importlib.import_module("kavri")

outcomes = {{}}
def run(key, how):
    try:
        module = how()
        outcomes[key] = ("complete" if hasattr(module, "unlock") else "partial", module)
    except Exception as exc:
        outcomes[key] = (repr(exc), None)

first = threading.Thread(target=run, args=("first", by_statement))
first.start()
assert host_importing.wait(30)
second = threading.Thread(target=run, args=("second", {how}))
second.start()
second.join(0.5)
waited = second.is_alive()
host_may_finish.set()
first.join(30)
second.join(30)
print(outcomes["first"][0], outcomes["second"][0], waited,
      outcomes["first"][1] is outcomes["second"][1] is not None)
"""


def write_plain_module(root):
    """kavri as a Python module whose body imports the host the same way."""
    root.mkdir(parents=True)
    (root / "kavri.py").write_text("import lorvane\nimport ctypes\nimport os\nimport platform\n"
                                   "g_zebdochandler = None\ng_handler = None\n"
                                   "def unlock():\n    pass\n")
    return root


# A host may take the partly built module from sys.modules while the body
# runs. After a failed body that module is out of sys.modules and not marked
# as initialising, as a Python module is not.
def test_a_failed_body_leaves_the_module_it_made_neither_entered_nor_initialising(
        run_child, moddir, tmp_path):
    host_root = write_host(tmp_path / "grabbing_host", "import sys, __main__\n"
                                                       "__main__.kept = sys.modules['kavri']\n"
                                                       "raise LookupError('host is broken')\n")
    plain_root = write_plain_module(tmp_path / "plain")
    code = """
        import sys
        try:
            import kavri
        except LookupError as exc:
            print(exc)
        print(kept.__name__, getattr(getattr(kept, "__spec__", None), "_initializing", False),
              "kavri" in sys.modules)
    """
    native = run_child(code, path=[moddir, host_root])
    plain = run_child(code, path=[plain_root, host_root], cwd=plain_root)
    assert (native.rc, native.stdout) == (0, "host is broken\nkavri False False\n"), native
    assert (plain.rc, plain.stdout) == (native.rc, native.stdout), plain


# While one thread runs the module body, another thread's import waits for
# it and then gets what the import system gives for a Python module: the
# whole module, or the same failure when it imports afresh. (For a failed
# body, the import statement hands out the partly built module; the
# interpreter does the same for Python modules.)
# `expected` None: only the same as the Python module.
@pytest.mark.parametrize("how, fails, expected", [
    ("by_statement", False, "complete complete True True"),
    ("by_function", False, "complete complete True True"),
    ("by_statement", True, None),
    ("by_function", True, "LookupError('host is broken') LookupError('host is broken') True False"),
], ids=["by_statement-body_succeeds", "by_function-body_succeeds",
        "by_statement-body_fails", "by_function-body_fails"])
def test_an_import_on_another_thread_waits_for_the_body(run_child, moddir, tmp_path, how, fails,
                                                        expected):
    host_root = write_slow_host(tmp_path / "slow_host")
    plain_root = write_plain_module(tmp_path / "plain")
    code = CONCURRENT_IMPORT.format(fails=fails, how=how)
    # Each from its own directory: the current one comes first on the path.
    native = run_child(code, path=[moddir, host_root])
    plain = run_child(code, path=[plain_root, host_root], cwd=plain_root)
    assert native.rc == plain.rc == 0, (native, plain)
    [native_origin, native_outcome], [plain_origin, plain_outcome] = (
        native.stdout.splitlines(), plain.stdout.splitlines())
    assert (Path(native_origin).parent, Path(plain_origin).name) == (moddir, "kavri.py")
    assert native_outcome == plain_outcome, f"kavri:\n{native}\nthe Python module:\n{plain}"
    if expected is not None:
        assert native_outcome == expected, native


# A host may find the handler library beside the module from its spec while
# `import kavri` is still running the body that imports the host. The
# single-phase build makes that spec itself, without a loader, and the
# loader's own takes its place afterwards; the abi3t build's body runs with
# the import system's spec, the same one afterwards.
def test_spec_while_the_body_runs_and_after(run_child, moddir, tmp_path, artifacts):
    host_root = write_host(tmp_path / "spec_host", """\
import importlib.util, os
from . import quindle
import kavri
spec = importlib.util.find_spec("kavri")
seen_spec = (spec is kavri.__spec__, spec.name, spec._initializing, type(spec.loader).__name__)
library = os.path.join(os.path.dirname(spec.origin), "zebdochandler.so")
seen_library = os.path.isfile(library)
""")
    child = run_child("""
        import importlib.machinery, kavri, lorvane
        print(lorvane.seen_spec, lorvane.spec.origin == kavri.__file__, lorvane.seen_library)
        spec = kavri.__spec__
        print(spec.name, spec.origin == kavri.__file__, spec._initializing,
              isinstance(spec.loader, importlib.machinery.ExtensionFileLoader),
              spec is lorvane.spec)
    """, path=[moddir, host_root])
    loader, same = ("ExtensionFileLoader", True) if multi_phase() else ("NoneType", False)
    assert child.rc == 0, child
    assert child.stdout.splitlines() == [
        f"(True, 'kavri', True, '{loader}') True True", f"kavri True False True {same}"], child


IMPORT_HOOK = r"""
import builtins, sys
original = builtins.__import__
seen = []
def hook(name, globals=None, locals=None, fromlist=(), level=0):
    importer = globals.get("__name__") if isinstance(globals, dict) else globals
    # Not what the source loader of a Python module imports to read it.
    if importer != "_frozen_importlib_external":
        seen.append((name, importer, locals is globals, fromlist, level))
    return original(name, globals, locals, fromlist, level)
builtins.__import__ = hook
import kavri
builtins.__import__ = original
print(seen)
print(kavri.lorvane is sys.modules["lorvane"], kavri.ctypes is sys.modules["ctypes"])
"""


# An import hook sees kavri's body import exactly as it sees a Python
# module's body do so: the same calls, with the module's own globals.
def test_an_import_hook_sees_the_body_import_as_a_python_modules(run_child, moddir, tmp_path):
    plain_root = write_plain_module(tmp_path / "plain")
    native = run_child(IMPORT_HOOK)
    plain = run_child(IMPORT_HOOK, path=[plain_root, HOST, TESTING], cwd=plain_root)
    assert native.rc == plain.rc == 0, (native, plain)
    assert native.stdout == plain.stdout, f"kavri:\n{native}\nthe Python module:\n{plain}"
    assert "('lorvane', 'kavri', True, None, 0)" in native.stdout, native


REBOUND_MODULES = r"""
import collections, sys, types
sys.modules = {rebound}
sys.__spec__ = {spec}
import kavri
kavri.unlock()
print(hex(kavri.g_handler.value), kavri.lorvane.__name__, kavri.ctypes is sys.modules["ctypes"],
      sys.modules["kavri"] is kavri)
"""


# Rebinding sys.modules (to any mapping) or sys.__spec__ is unusual, but a
# Python module imports and activates then all the same; so does kavri.
@pytest.mark.parametrize("rebound, spec", [
    ("dict(sys.modules)", "sys.__spec__"),
    ("{}", "sys.__spec__"),
    ("collections.UserDict(sys.modules)", "sys.__spec__"),
    ("sys.modules", "None"),
    ("sys.modules", "types.SimpleNamespace(name='sys')"),
], ids=["a-copy", "empty", "a-mapping", "no-spec", "another-spec"])
def test_with_sys_modules_rebound_kavri_imports_and_unlocks_as_a_python_module(
        run_child, moddir, tmp_path, artifacts, rebound, spec):
    plain_root = tmp_path / "plain"
    plain_root.mkdir()
    shutil.copyfile(TESTING / "kavri_plain.py", plain_root / "kavri.py")
    artifacts.put_library(plain_root)
    code = REBOUND_MODULES.format(rebound=rebound, spec=spec)
    native = run_child(code)
    plain = run_child(code, path=[plain_root, HOST, TESTING], cwd=plain_root)
    assert native.rc == plain.rc == 0, (native, plain)
    assert native.stdout == plain.stdout == f"{hex(DEFAULT_HANDLER)} lorvane True True\n", (
        native, plain)


# The module makes objects of these types without calling them, through their
# slots: anything but a type is refused at import.
@pytest.mark.parametrize("name", ["c_void_p", "c_char_p"])
def test_a_ctypes_pointer_type_replaced_by_a_non_type_fails_the_import(run_child, name):
    child = run_child(f"""
        import ctypes, sys
        ctypes.{name} = 1.5
        try:
            import kavri
        except TypeError as exc:
            print(exc, "kavri" in sys.modules)
    """)
    assert (child.rc, child.stdout) == (0, f"ctypes.{name} is not a type False\n"), child
