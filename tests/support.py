"""Shared constants and helpers of kavri's tests."""

from __future__ import annotations

import ctypes
import functools
import importlib.util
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


# The slots of CPython 3.15's stable ABI that the tests read from the abi3t
# build's PyModExport_kavri (Include/slots_generated.h).
PY_MOD_MULTIPLE_INTERPRETERS = 86
PY_MOD_GIL = 87
PY_MOD_STATE_CLEAR = 105
PY_MOD_ABI = 109


class PySlot(ctypes.Structure):
    _fields_ = [("sl_id", ctypes.c_uint16), ("sl_flags", ctypes.c_uint16),
                ("sl_reserved", ctypes.c_uint32), ("sl_value", ctypes.c_void_p)]


def module_slots(path: str | Path) -> dict[int, int | None] | None:
    """The slots, id to value, that the abi3t build of the module file at
    `path` defines itself by; None for the abi3 build, a single-phase module
    (PyInit_kavri)."""
    export = getattr(ctypes.CDLL(str(path)), "PyModExport_kavri", None)
    if export is None:
        return None
    export.restype = ctypes.POINTER(PySlot)
    array, slots, i = export(), {}, 0
    while (slot := array[i]).sl_id != 0:  # the end, Py_slot_end
        slots[slot.sl_id] = slot.sl_value
        i += 1
    return slots


@functools.cache
def multi_phase() -> bool:
    """Whether the module under test is the abi3t build, whose entry is
    PyModExport_kavri and whose body runs as its exec slot."""
    spec = importlib.util.find_spec("kavri")
    return spec is not None and spec.origin is not None and module_slots(spec.origin) is not None


class ModuleDef(ctypes.Structure):
    _fields_ = [("ob_refcnt", ctypes.c_ssize_t), ("ob_type", ctypes.c_void_p),
                ("m_init", ctypes.c_void_p), ("m_index", ctypes.c_ssize_t),
                ("m_copy", ctypes.c_void_p), ("m_name", ctypes.c_char_p),
                ("m_doc", ctypes.c_char_p), ("m_size", ctypes.c_ssize_t),
                ("m_methods", ctypes.c_void_p), ("m_slots", ctypes.c_void_p),
                ("m_traverse", ctypes.c_void_p), ("m_clear", ctypes.c_void_p),
                ("m_free", ctypes.c_void_p)]


def state_clear(module):
    """The module's clear function, which the garbage collector calls first
    when it breaks the cycle of the module and its functions: the single-phase
    build's m_clear, the abi3t build's Py_mod_state_clear. The call keeps the
    interpreter lock held (PYFUNCTYPE)."""
    slots = module_slots(module.__file__)
    if slots is None:
        get_def = ctypes.pythonapi.PyModule_GetDef
        get_def.argtypes, get_def.restype = [ctypes.py_object], ctypes.POINTER(ModuleDef)
        address = get_def(module).contents.m_clear
    else:
        address = slots[PY_MOD_STATE_CLEAR]
    return ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(address)
