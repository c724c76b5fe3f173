"""Stand-in for the host library's C++ bindings.

internal_context_get() returns an object whose ``this`` converts with int()
to the address of a buffer owned by the calling thread, so each live thread
has its own context address.

Tests steer it through module attributes (reset() restores them):
  fault  None, or "raise" (internal_context_get raises HostError),
         "no_this" (the result has no ``this``), "bad_int" (int() of ``this``
         raises HostError) or "huge" (int() of ``this`` gives 2**70).
  hook   None, or a callable run at the start of every internal_context_get().
  calls  number of internal_context_get() calls.
  last_error  the HostError raised most recently.
"""

import ctypes
import threading

fault = None
hook = None
calls = 0
last_error = None

_local = threading.local()
_count_lock = threading.Lock()


class HostError(Exception):
    pass


def _fail(text):
    global last_error
    last_error = HostError(text)
    raise last_error


class _This:
    def __init__(self, address):
        self._address = address

    def __int__(self):
        if fault == "bad_int":
            _fail("lorvane: context pointer cannot be converted")
        return 2**70 if fault == "huge" else self._address


class _Context:
    def __init__(self, this):
        self.this = this


class _ContextWithoutThis:
    pass


def context_address():
    """Address of the calling thread's context, what int(this) gives."""
    buf = getattr(_local, "buf", None)
    if buf is None:
        buf = _local.buf = ctypes.create_string_buffer(16)
    return ctypes.addressof(buf)


def internal_context_get():
    global calls
    with _count_lock:
        calls += 1
    if hook is not None:
        hook()
    if fault == "raise":
        _fail("lorvane: no context for this thread")
    if fault == "no_this":
        return _ContextWithoutThis()
    return _Context(_This(context_address()))


def reset():
    global fault, hook, calls, last_error
    fault = None
    hook = None
    calls = 0
    last_error = None
