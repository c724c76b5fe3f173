"""ctypes binding of the stand-in handler library's control interface.

``StandIn(path)`` loads the library file at ``path``. The dynamic loader
hands out one copy per file, so this object shares its state with the copy
that kavri loads from the same path.
"""

from __future__ import annotations

import ctypes
import dataclasses
import time

ENABLE = 0
CONFIGURE = 1

#: Status a held call returns when it is not released within 30 s.
HOLD_TIMED_OUT = -9999

DEFAULT_HANDLER = 0x5EB0


class _Call(ctypes.Structure):
    _fields_ = [
        ("entry", ctypes.c_int),
        ("context", ctypes.c_void_p),
        ("handler", ctypes.c_void_p),
        ("name", ctypes.c_int),
        ("value", ctypes.c_int),
        ("locale_is_null", ctypes.c_int),
        ("locale", ctypes.c_char * 256),
        ("thread", ctypes.c_ulonglong),
        ("handler_on_entry", ctypes.c_void_p),
        ("errmess_on_entry", ctypes.c_void_p),
    ]


@dataclasses.dataclass(frozen=True)
class Call:
    """One recorded entry-point call. Pointers are ints, or None for null;
    locale is None for a null locale and for configure calls."""

    entry: int
    context: int | None
    handler: int | None
    name: int
    value: int
    locale: bytes | None
    thread: int
    # What *handler and *errmess held when called, where the call writes them
    # (a successful enable; a message set), else None.
    handler_on_entry: int | None
    errmess_on_entry: int | None


class StandIn:
    def __init__(self, path):
        self.path = str(path)
        lib = ctypes.CDLL(self.path)
        self._lib = lib
        for fname, argtypes, restype in [
            ("zebtest_reset", [], None),
            ("zebtest_set_result", [ctypes.c_int, ctypes.c_int, ctypes.c_char_p], None),
            ("zebtest_set_handler", [ctypes.c_void_p], None),
            ("zebtest_set_delay_ms", [ctypes.c_int, ctypes.c_int], None),
            ("zebtest_hold", [ctypes.c_int, ctypes.c_int], None),
            ("zebtest_waiting", [], ctypes.c_int),
            ("zebtest_release", [], None),
            ("zebtest_call_struct_size", [], ctypes.c_int),
            ("zebtest_call_count", [], ctypes.c_int),
            ("zebtest_get_call", [ctypes.c_int, ctypes.POINTER(_Call)], ctypes.c_int),
        ]:
            fn = getattr(lib, fname)
            fn.argtypes = argtypes
            fn.restype = restype
        size = lib.zebtest_call_struct_size()
        if size != ctypes.sizeof(_Call):
            raise RuntimeError(
                f"struct zebtest_call is {size} bytes in {self.path}, "
                f"but {ctypes.sizeof(_Call)} bytes here"
            )

    def reset(self) -> None:
        self._lib.zebtest_reset()

    def set_result(self, entry: int, status: int, message: bytes | None = None) -> None:
        self._lib.zebtest_set_result(entry, status, message)

    def set_handler(self, addr: int | None) -> None:
        self._lib.zebtest_set_handler(addr)

    def set_delay(self, entry: int, seconds: float) -> None:
        self._lib.zebtest_set_delay_ms(entry, int(round(seconds * 1000)))

    def hold(self, entry: int) -> None:
        self._lib.zebtest_hold(entry, 1)

    def waiting(self) -> int:
        return self._lib.zebtest_waiting()

    def wait_until_blocked(self, n: int = 1, timeout: float = 10.0) -> bool:
        """True once at least n calls are blocked in a hold; False on timeout."""
        deadline = time.monotonic() + timeout
        while self.waiting() < n:
            if time.monotonic() > deadline:
                return False
            time.sleep(0.001)
        return True

    def release(self) -> None:
        self._lib.zebtest_release()

    def calls(self, entry: int | None = None) -> list[Call]:
        """The recorded calls, oldest first; only those of `entry` if given."""
        out = []
        raw = _Call()
        for i in range(self._lib.zebtest_call_count()):
            if self._lib.zebtest_get_call(i, ctypes.byref(raw)) != 0:
                break
            call = Call(
                entry=raw.entry,
                context=raw.context,
                handler=raw.handler,
                name=raw.name,
                value=raw.value,
                locale=None if raw.entry != ENABLE or raw.locale_is_null else raw.locale,
                thread=raw.thread,
                handler_on_entry=raw.handler_on_entry,
                errmess_on_entry=raw.errmess_on_entry,
            )
            if entry is None or call.entry == entry:
                out.append(call)
        return out
