"""The host's bindings, reduced to what kavri asks of them: the calling
thread's context, whose ``this`` converts with int() to its address."""

import ctypes
import threading

_local = threading.local()


class _Context:
    def __init__(self, address: int) -> None:
        self.this = address


def internal_context_get() -> _Context:
    buf = getattr(_local, "buf", None)
    if buf is None:
        buf = _local.buf = ctypes.create_string_buffer(16)
    return _Context(ctypes.addressof(buf))
