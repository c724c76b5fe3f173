"""The stand-ins themselves, driven directly: the kavri tests rely on what
the handler library records and on the host's per-thread contexts."""

import ctypes
import threading

import pytest
from standin import CONFIGURE, DEFAULT_HANDLER, ENABLE, StandIn
from support import LIB_NAME, start


@pytest.fixture
def lib(moddir, standin):
    """The library's entry points with their C types declared."""
    dll = ctypes.CDLL(str(moddir / LIB_NAME))
    enable = dll.zeb_doc_handler_enable_no_throw
    enable.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_char_p)]
    configure = dll.zeb_doc_handler_configure_no_throw
    configure.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_char_p)]
    return enable, configure


def call_enable(enable, context, locale):
    handler, errmess = ctypes.c_void_p(), ctypes.c_char_p()
    status = enable(context, locale, ctypes.byref(handler), ctypes.byref(errmess))
    return status, handler.value, errmess.value


def test_default_and_set_results_are_what_the_entry_points_hand_back(lib, standin):
    enable, configure = lib
    assert call_enable(enable, 0x1000, None) == (0, DEFAULT_HANDLER, None)

    standin.set_result(ENABLE, 3, b"bad locale")
    assert call_enable(enable, 0x1000, b"x") == (3, None, b"bad locale")

    standin.set_result(ENABLE, 0, None)
    standin.set_handler(None)
    assert call_enable(enable, 0x1000, b"x") == (0, None, None)

    standin.set_result(CONFIGURE, -5, b"no")
    errmess = ctypes.c_char_p()
    assert configure(0x2000, 0x5EB0, 7, -8, ctypes.byref(errmess)) == -5
    assert errmess.value == b"no"

    standin.reset()
    assert standin.calls() == []
    assert call_enable(enable, 0x1000, None) == (0, DEFAULT_HANDLER, None)


def test_calls_are_recorded_with_arguments_and_calling_thread(lib, standin):
    enable, configure = lib
    call_enable(enable, 0x1000, b"de_DE")
    worker = start(lambda: configure(0x2000, 0x5EB0, -1, 2**31 - 1, None))
    worker.outcome()
    first, second = standin.calls()
    assert (first.entry, first.context, first.locale, first.handler) == (ENABLE, 0x1000, b"de_DE", DEFAULT_HANDLER)
    assert first.thread == threading.get_ident()
    assert (second.entry, second.context, second.handler, second.name, second.value) == (
        CONFIGURE, 0x2000, 0x5EB0, -1, 2**31 - 1)
    assert second.locale is None
    assert second.thread == worker.ident != first.thread


def test_hold_blocks_until_release_and_state_is_shared_by_path(lib, moddir, standin):
    enable, _ = lib
    standin.hold(ENABLE)
    worker = start(call_enable, enable, 0x1000, None)
    assert standin.wait_until_blocked(1), "the call never blocked in the hold"
    assert not worker.returned.is_set()
    # A second binding of the same file sees the same state.
    StandIn(moddir / LIB_NAME).release()
    assert worker.outcome() == (0, DEFAULT_HANDLER, None)
    assert standin.waiting() == 0
    assert call_enable(enable, 0x1000, None)[0] == 0, "release must open later calls too"


def test_host_context_differs_per_thread_and_faults_are_settable(host):
    here = int(host.internal_context_get().this)
    assert here == host.context_address() != 0
    other = start(lambda: int(host.internal_context_get().this)).outcome()
    assert other != here
    host.fault = "huge"
    assert int(host.internal_context_get().this) == 2**70
    host.fault = "raise"
    with pytest.raises(host.HostError) as info:
        host.internal_context_get()
    assert info.value is host.last_error
    assert host.calls == 4
