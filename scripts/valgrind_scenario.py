"""One pass over every path of kavri, for a run under valgrind memcheck.

Each module instance is a copy of the installed module file in a directory of
its own, beside a copy of the stand-in library (KAVRI_STANDIN_DIR), so each
starts Unloaded. Every outcome is checked: a wrong one exits non-zero.
"""

from __future__ import annotations

import ctypes
import importlib
import importlib.util
import os
import shutil
import signal
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(REPO / "testing"), str(REPO / "testing" / "host")]

from lorvane import quindle  # noqa: E402
from standin import CONFIGURE, DEFAULT_HANDLER, ENABLE, StandIn  # noqa: E402

LIB_NAME = "zebdochandler.so"
THREADS = 8
WORK = Path(tempfile.mkdtemp(prefix="kavri-valgrind-"))
MODULE = Path(importlib.util.find_spec("kavri").origin)
STANDINS = Path(os.environ["KAVRI_STANDIN_DIR"])


class Pair(ctypes.Structure):
    _fields_ = [("low", ctypes.c_int64), ("high", ctypes.c_int64)]


def fresh_module(tag: str, library: bool = True):
    """A new kavri instance from its own directory, and its library control."""
    directory = WORK / tag
    directory.mkdir()
    shutil.copyfile(MODULE, directory / MODULE.name)
    sys.modules.pop("kavri", None)
    sys.path.insert(0, str(directory))
    try:
        importlib.invalidate_caches()
        module = importlib.import_module("kavri")
    finally:
        sys.path.remove(str(directory))
    control = None
    if library:
        shutil.copyfile(STANDINS / LIB_NAME, directory / LIB_NAME)
        control = StandIn(directory / LIB_NAME)
        control.reset()
    return module, control


def raises(kind, call, *args, text=None):
    try:
        call(*args)
    except kind as failure:
        if text is not None:
            assert str(failure) == text, str(failure)
        return failure
    raise AssertionError(f"{call.__name__}{args!r} did not raise {kind.__name__}")


def run_threads(target, count=THREADS):
    barrier = threading.Barrier(count)
    errors = []

    def body(index):
        try:
            barrier.wait(60)
            target(index)
        except BaseException as failure:  # checked below
            errors.append(failure)

    threads = [threading.Thread(target=body, args=(i,), daemon=True) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(300)
        assert not thread.is_alive(), "a thread did not finish"
    assert not errors, errors


def host_context_paths(kavri):
    assert kavri._get_ctx().value == quindle.context_address()
    for fault, kind in [("raise", quindle.HostError), ("no_this", AttributeError),
                        ("bad_int", quindle.HostError), ("huge", OverflowError)]:
        quindle.fault = fault
        raises(kind, kavri._get_ctx)
    quindle.reset()


def library_absent():
    kavri, _ = fresh_module("absent", library=False)
    raises(AttributeError, kavri._zeb_doc_handler_enable, None)
    raises(AttributeError, kavri._zeb_doc_handler_configure, None, 1, 2)
    raises(OSError, kavri.unlock)
    assert kavri.g_zebdochandler is None and kavri.g_handler is None


def enable_fails():
    kavri, lib = fresh_module("enable-fails")
    lib.set_result(ENABLE, 3, b"bad locale")
    raises(Exception, kavri.unlock,
           text="_zeb_doc_handler_enable_no_throw() failed: e=3 errmess.value=b'bad locale'")
    assert kavri.g_zebdochandler is not None and kavri.g_handler is None
    kavri.unlock()
    lib.set_result(ENABLE, -1, None)
    raises(Exception, kavri._zeb_doc_handler_enable, b"de_DE",
           text="_zeb_doc_handler_enable_no_throw() failed: e=-1 errmess.value=None")
    assert [call.locale for call in lib.calls(ENABLE)] == [None, b"de_DE"]


def active_paths():
    kavri, lib = fresh_module("active")
    host_context_paths(kavri)
    kavri.unlock()
    kavri.unlock()
    assert kavri.g_handler.value == DEFAULT_HANDLER
    assert len(lib.calls(ENABLE)) == 1
    kavri._zeb_doc_handler_configure(kavri.g_handler, 1, 42)
    kavri._zeb_doc_handler_configure(handler=None, name=-7, value=2**31 - 1)
    lib.set_result(CONFIGURE, 2, b"bad setting")
    raises(Exception, kavri._zeb_doc_handler_configure, kavri.g_handler, 7, -1,
           text="zeb_doc_handler_configure() failed: e=2 b'bad setting'")
    lib.set_result(CONFIGURE, -5, None)
    raises(Exception, kavri._zeb_doc_handler_configure, kavri.g_handler, 7, -1,
           text="zeb_doc_handler_configure() failed: e=-5 None")
    raises(OverflowError, kavri._zeb_doc_handler_configure, kavri.g_handler, 2**31, 0)
    raises(TypeError, kavri._zeb_doc_handler_configure, 0x5EB0, 1, 2)
    raises(TypeError, kavri._zeb_doc_handler_configure, kavri.g_handler, 1)
    # Argument errors: every missing one listed, a keyword near a parameter
    # (the suggestion from 3.13 on), one too long to be compared.
    configure = kavri._zeb_doc_handler_configure
    raises(TypeError, configure)
    raises(TypeError, lambda: configure(kavri.g_handler, 1, vlaue=2))
    raises(TypeError, lambda: configure(kavri.g_handler, 1, **{"value" * 10: 2}))
    raises(TypeError, lambda: kavri._zeb_doc_handler_enable(locle=None))
    # ctypes integer objects: range-checked, in range passed on.
    raises(OverflowError, configure, kavri.g_handler, ctypes.c_longlong(2**40 + 5), 0)
    lib.set_result(CONFIGURE, 0, None)
    configure(kavri.g_handler, ctypes.c_int64(-3), ctypes.c_uint8(255))
    # Each argument rule's refusals, and what it passes that is read with
    # ctypes' own buffer export or an argument object's tag.
    raises(TypeError, configure, kavri.g_handler, Pair(), 0)
    other_order = "__ctype_be__" if sys.byteorder == "little" else "__ctype_le__"
    raises(TypeError, configure, kavri.g_handler, getattr(ctypes.c_int, other_order)(1), 0)
    raises(TypeError, configure, ctypes.c_double(1.5), 1, 2)
    raises(TypeError, kavri._zeb_doc_handler_enable, ctypes.c_double.from_param(1.5))
    kavri._zeb_doc_handler_enable(ctypes.byref(ctypes.create_string_buffer(b"de")))
    configure(kavri.g_handler, ctypes.c_char(b"\xff"), ctypes.c_bool(True))
    own_get_ctx = kavri._get_ctx
    kavri._get_ctx = lambda: 0x5EB0
    raises(TypeError, configure, kavri.g_handler, 1, 2)
    kavri._get_ctx = own_get_ctx
    quindle.fault = "raise"
    raises(quindle.HostError, kavri._zeb_doc_handler_configure, kavri.g_handler, 1, 2)
    quindle.reset()
    assert len(lib.calls(CONFIGURE)) == 6
    return kavri, lib


def threaded_paths(kavri, lib):
    lib.reset()

    def work(index):
        for i in range(20):
            assert kavri._get_ctx().value == quindle.context_address()
            kavri._zeb_doc_handler_configure(kavri.g_handler, index, i)

    run_threads(work)
    assert len(lib.calls(CONFIGURE)) == THREADS * 20


def threaded_first_activation():
    kavri, lib = fresh_module("threads-unlock")
    lib.hold(ENABLE)
    seen = []

    def work(index):
        kavri.unlock()
        seen.append(kavri.g_handler)

    releaser = threading.Thread(target=lambda: lib.wait_until_blocked(1, 120) and lib.release())
    releaser.start()
    run_threads(work)
    releaser.join(300)
    assert len(lib.calls(ENABLE)) == 1
    assert len(seen) == THREADS and all(handler is kavri.g_handler for handler in seen)


def interrupted_wait():
    """The main thread's wait for another thread's activation, ended by
    SIGINT; then the activation goes on."""
    kavri, lib = fresh_module("interrupted-wait")
    # Also where the run started with SIGINT ignored (a background job).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    lib.hold(ENABLE)
    activator = threading.Thread(target=kavri.unlock)
    activator.start()
    assert lib.wait_until_blocked(1, 120)
    main = threading.get_ident()

    def interrupt():
        # Once the main thread is in unlock(), and a moment more for its wait.
        deadline = time.monotonic() + 300
        while (getattr(sys._current_frames().get(main), "f_code", None) is not raises.__code__
               and time.monotonic() < deadline):
            time.sleep(0.01)
        time.sleep(2)
        signal.pthread_kill(main, signal.SIGINT)

    sender = threading.Thread(target=interrupt)
    sender.start()
    raises(KeyboardInterrupt, kavri.unlock)
    sender.join(300)
    lib.release()
    activator.join(300)
    assert kavri.g_handler.value == DEFAULT_HANDLER and kavri.unlock() is None


def odd_input(kavri):
    """A NUL in the module path, and a loop back into the module."""
    own_file, own_get_ctx, stored = kavri.__file__, kavri._get_ctx, kavri.g_zebdochandler
    try:
        kavri.__file__, kavri.g_zebdochandler = str(WORK / "decoy\0" / "kavri.so"), None
        raises(ValueError, kavri.unlock, text="embedded null byte")
        kavri.__file__, kavri.g_zebdochandler = own_file, stored
        kavri._get_ctx = lambda: kavri._zeb_doc_handler_configure(kavri.g_handler, 1, 2)
        raises(RecursionError, kavri._zeb_doc_handler_configure, kavri.g_handler, 1, 2)
    finally:
        kavri.__file__, kavri._get_ctx, kavri.g_zebdochandler = own_file, own_get_ctx, stored


def main():
    try:
        library_absent()
        enable_fails()
        kavri, lib = active_paths()
        odd_input(kavri)
        threaded_paths(kavri, lib)
        threaded_first_activation()
        interrupted_wait()
    finally:
        shutil.rmtree(WORK, ignore_errors=True)
    print("valgrind scenario: every path behaved")


if __name__ == "__main__":
    main()
