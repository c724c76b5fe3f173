"""Shared constants and helpers of kavri's tests."""

from __future__ import annotations

import platform
import threading
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
TESTING = REPO / "testing"
HOST = TESTING / "host"

LIB_NAME = "zebdochandler.dll" if platform.system() == "Windows" else "zebdochandler.so"

# What the import system gives every module; the rest of the namespace is
# bound by kavri's own body.
IMPORT_ATTRS = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__builtins__"}

NAMESPACE = [
    "__file__",
    "lorvane",
    "ctypes",
    "os",
    "platform",
    "g_zebdochandler",
    "g_handler",
    "unlock",
    "_zeb_doc_handler_configure",
    "_zeb_doc_handler_enable",
    "_get_ctx",
]

GET_CTX_DOC = "\n    Returns C++ bindings' context for current thread as a `ctypes.c_void_p`.\n    "
ENABLE_DOC = "\n    Call zeb_doc_handler_enable(). Raises Python exception on error.\n    "
CONFIGURE_DOC = "\n    Call zeb_doc_handler_configure(). Raises Python exception on error.\n    "

ENABLE_PREFIX = "_zeb_doc_handler_enable_no_throw() failed: e="
CONFIGURE_PREFIX = "zeb_doc_handler_configure() failed: e="


class Worker(threading.Thread):
    """Runs fn(*args) on its own thread and keeps what it returned or raised.

    Also notes the thread's ident and the host context address of that thread,
    so a test can compare them with what the handler library recorded.
    """

    def __init__(self, fn, *args, **kwargs):
        super().__init__(daemon=True)
        self._call = (fn, args, kwargs)
        self.result = None
        self.error: BaseException | None = None
        self.context: int | None = None
        self.started_call = threading.Event()
        self.returned = threading.Event()

    def run(self):
        from lorvane import quindle

        fn, args, kwargs = self._call
        self.context = quindle.context_address()
        self.started_call.set()
        try:
            self.result = fn(*args, **kwargs)
        except BaseException as exc:  # handed to the test by outcome()
            self.error = exc
        finally:
            self.returned.set()

    def outcome(self, timeout: float = 30.0):
        """Joins the thread; returns its result or raises what it raised."""
        self.join(timeout)
        assert not self.is_alive(), f"thread still running after {timeout} s"
        if self.error is not None:
            raise self.error
        return self.result


def start(fn, *args, **kwargs) -> Worker:
    worker = Worker(fn, *args, **kwargs)
    worker.start()
    return worker
