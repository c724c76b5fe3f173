"""unlock() and _zeb_doc_handler_enable(): the three states, loading from
the module directory, the enable texts, and the namespace look-ups."""

import ctypes
import os
import threading
import types
from pathlib import Path

import pytest
from standin import CONFIGURE, DEFAULT_HANDLER, ENABLE, StandIn
from support import ENABLE_PREFIX, LIB_NAME


def library_path(kavri, file_name=LIB_NAME):
    return os.path.abspath(str(kavri.__file__) + "/..") + "/" + file_name


def test_unlock_loads_beside_the_module_and_enables_once(kavri, standin, host, moddir):
    assert kavri.unlock() is None
    library = kavri.g_zebdochandler
    assert isinstance(library, ctypes.CDLL)
    assert library._name == str(moddir) + "/" + LIB_NAME
    assert type(kavri.g_handler) is ctypes.c_void_p
    assert kavri.g_handler.value == DEFAULT_HANDLER
    [call] = standin.calls()
    assert (call.entry, call.context, call.locale, call.thread) == (
        ENABLE, host.context_address(), None, threading.get_ident())

    handler = kavri.g_handler
    assert kavri.unlock() is None
    assert len(standin.calls()) == 1, "a second unlock() must make no native call"
    assert kavri.g_zebdochandler is library and kavri.g_handler is handler


def test_missing_library_raises_oserror_and_the_next_unlock_retries(
        import_kavri, artifacts, tmp_path, host):
    directory = artifacts.layout(tmp_path / "bare", variant=None)
    kavri = import_kavri(directory)
    with pytest.raises(OSError) as info:
        kavri.unlock()
    assert LIB_NAME in str(info.value)
    assert (kavri.g_zebdochandler, kavri.g_handler) == (None, None)
    assert host.calls == 0

    artifacts.put_library(directory)
    lib = StandIn(directory / LIB_NAME)
    assert kavri.unlock() is None
    assert kavri.g_handler.value == DEFAULT_HANDLER
    assert [c.entry for c in lib.calls()] == [ENABLE]


@pytest.mark.parametrize("status, message, text", [
    (3, b"bad locale", ENABLE_PREFIX + "3 errmess.value=b'bad locale'"),
    (-1, None, ENABLE_PREFIX + "-1 errmess.value=None"),
    (-2**31, b"", ENABLE_PREFIX + "-2147483648 errmess.value=b''"),
])
def test_failed_enable_raises_the_fixed_text_and_is_not_retried(kavri, standin, status, message, text):
    standin.set_result(ENABLE, status, message)
    with pytest.raises(Exception) as info:
        kavri.unlock()
    assert type(info.value) is Exception
    assert info.value.args == (text,)
    assert isinstance(kavri.g_zebdochandler, ctypes.CDLL)
    assert kavri.g_handler is None

    assert kavri.unlock() is None
    assert len(standin.calls()) == 1, "a failed enable must not be retried by unlock()"
    assert kavri.g_handler is None


def test_null_handler_is_stored_as_a_null_pointer(kavri, standin):
    standin.set_handler(None)
    kavri.unlock()
    assert type(kavri.g_handler) is ctypes.c_void_p
    assert kavri.g_handler.value is None


def test_library_without_enable_entry_keeps_the_library(import_kavri, artifacts, tmp_path, host):
    directory = artifacts.layout(tmp_path / "noenable", variant="noenable")
    lib = StandIn(directory / LIB_NAME)
    kavri = import_kavri(directory)
    with pytest.raises(AttributeError, match="zeb_doc_handler_enable_no_throw"):
        kavri.unlock()
    assert isinstance(kavri.g_zebdochandler, ctypes.CDLL)
    assert kavri.g_handler is None
    assert host.calls == 0, "the context must not be fetched before the entry point is found"
    assert kavri.unlock() is None
    assert lib.calls() == []


@pytest.fixture
def active(kavri, standin):
    kavri.unlock()
    standin.reset()
    return kavri


@pytest.mark.parametrize("call, locale", [
    (lambda k: k._zeb_doc_handler_enable(b"de_DE"), b"de_DE"),
    (lambda k: k._zeb_doc_handler_enable(locale=b"fr_FR"), b"fr_FR"),
    (lambda k: k._zeb_doc_handler_enable(**{"".join(["loc", "ale"]): b"it_IT"}), b"it_IT"),
    (lambda k: k._zeb_doc_handler_enable(None), None),
])
def test_enable_passes_the_locale_and_returns_a_fresh_pointer(active, standin, host, call, locale):
    standin.set_handler(0x7A11)
    standin.set_result(ENABLE, 0, b"ignored on success")
    first, second = call(active), call(active)
    assert type(first) is ctypes.c_void_p and first is not second
    assert first is not active.g_handler
    assert (first.value, second.value) == (0x7A11, 0x7A11)
    assert [(c.entry, c.locale, c.context) for c in standin.calls()] == [
        (ENABLE, locale, host.context_address())] * 2


# The library may read its out-parameters before it writes them: each call
# hands it a null handler and a null message, also after calls that wrote
# both.
def test_the_library_is_entered_with_null_out_parameters(active, standin):
    calls = {ENABLE: lambda: active._zeb_doc_handler_enable(None),
             CONFIGURE: lambda: active._zeb_doc_handler_configure(active.g_handler, 1, 2)}
    for status in (3, 3, 0, 0):
        for entry, call in calls.items():
            standin.set_result(entry, status, b"written on every call")
            try:
                call()
            except Exception:
                assert status != 0
    entered = [(c.entry, c.handler_on_entry, c.errmess_on_entry) for c in standin.calls()]
    assert entered == [(ENABLE, None, None), (CONFIGURE, None, None)] * 4


def test_enable_before_any_load_is_an_attribute_error_on_none(kavri, standin, host):
    with pytest.raises(AttributeError, match="NoneType"):
        kavri._zeb_doc_handler_enable(None)
    assert host.calls == 0
    assert standin.calls() == []


@pytest.mark.parametrize("system, file_name, loader", [
    ("Windows", "zebdochandler.dll", "CDLL"),
    ("Linux", "zebdochandler.so", "LoadLibrary"),
    ("Darwin", "zebdochandler.so", "LoadLibrary"),
])
def test_platform_decides_file_name_and_loader(kavri, standin, monkeypatch, system, file_name, loader):
    real = ctypes.CDLL(standin.path)
    loads = []

    def fake_cdll(*args, **kwargs):
        loads.append(("CDLL", args, kwargs))
        return real

    def fake_load_library(*args, **kwargs):
        loads.append(("LoadLibrary", args, kwargs))
        return real

    monkeypatch.setattr(ctypes, "CDLL", fake_cdll)
    monkeypatch.setattr(ctypes.cdll, "LoadLibrary", fake_load_library)
    kavri.platform = types.SimpleNamespace(system=lambda: system)

    kavri.unlock()
    assert loads == [(loader, (library_path(kavri, file_name),), {})]
    assert kavri.g_zebdochandler is real
    assert kavri.g_handler.value == DEFAULT_HANDLER


@pytest.mark.parametrize("make_file", [
    lambda d, name: os.path.join(d.name, ".", "sub", "..", name),  # relative, not normalised
    lambda d, name: str(d) + "//./" + name,
    lambda d, name: Path(d, name),  # not a str: used as text
])
def test_module_directory_is_made_absolute_and_normalised(
        kavri, standin, moddir, artifacts, monkeypatch, make_file):
    monkeypatch.chdir(moddir.parent)
    kavri.__file__ = make_file(moddir, artifacts.module.name)
    kavri.unlock()
    assert kavri.g_zebdochandler._name == str(moddir) + "/" + LIB_NAME
    assert len(standin.calls(ENABLE)) == 1


def test_module_imported_through_a_relative_path_loads_from_its_directory(
        import_kavri, standin, moddir, monkeypatch):
    monkeypatch.chdir(moddir.parent)
    kavri = import_kavri(os.path.join(moddir.name, "..", moddir.name))
    kavri.unlock()
    assert kavri.g_zebdochandler._name == str(moddir) + "/" + LIB_NAME
    assert len(standin.calls(ENABLE)) == 1


def test_ctypes_os_and_exception_rebound_in_the_namespace_are_not_used(kavri, standin):
    class NotException(Exception):
        pass

    kavri.ctypes = None
    kavri.os = None
    kavri.Exception = NotException
    kavri.unlock()
    assert type(kavri.g_handler) is ctypes.c_void_p
    assert type(kavri._get_ctx()) is ctypes.c_void_p

    standin.set_result(ENABLE, 4, None)
    with pytest.raises(Exception) as info:
        kavri._zeb_doc_handler_enable(None)
    assert type(info.value) is Exception


def test_rebound_get_ctx_supplies_the_context(kavri, standin, host):
    kavri._get_ctx = lambda: ctypes.c_void_p(0xC0FFEE)
    kavri.unlock()
    kavri._zeb_doc_handler_configure(kavri.g_handler, 1, 2)
    assert [c.context for c in standin.calls()] == [0xC0FFEE, 0xC0FFEE]
    assert host.calls == 0


def test_rebound_enable_is_called_with_locale_none_after_the_library_is_stored(kavri, standin):
    seen = []
    marker = object()

    def fake_enable(*args, **kwargs):
        seen.append((args, kwargs, kavri.g_zebdochandler))
        return marker

    kavri._zeb_doc_handler_enable = fake_enable
    kavri.unlock()
    [(args, kwargs, library)] = seen
    assert (args, kwargs) == ((), {"locale": None})
    assert isinstance(library, ctypes.CDLL), "g_zebdochandler must be stored before enabling"
    assert kavri.g_handler is marker
    assert standin.calls() == []


def test_rebound_library_object_is_the_one_called(kavri, standin, host):
    byref_type = type(ctypes.byref(ctypes.c_int()))
    seen = []

    def enable_no_throw(*args):
        seen.append(args)
        args[2]._obj.value = 0x4242
        args[3]._obj.value = b"from fake"
        return 7

    fake = types.SimpleNamespace(zeb_doc_handler_enable_no_throw=enable_no_throw)
    kavri.g_zebdochandler = fake
    assert kavri.unlock() is None, "a library object already stored means nothing to do"
    assert seen == []

    with pytest.raises(Exception) as info:
        kavri._zeb_doc_handler_enable(b"xx")
    assert info.value.args == (ENABLE_PREFIX + "7 errmess.value=b'from fake'",)
    [(ctx, locale, result, errmess)] = seen
    assert type(ctx) is ctypes.c_void_p and ctx.value == host.context_address()
    assert locale == b"xx"
    assert (type(result), type(errmess)) == (byref_type, byref_type)
    assert (type(result._obj), type(errmess._obj)) == (ctypes.c_void_p, ctypes.c_char_p)

    fake.zeb_doc_handler_enable_no_throw = lambda ctx, loc, result, errmess: (
        setattr(result._obj, "value", 0x4242) or 0)
    assert kavri._zeb_doc_handler_enable(None).value == 0x4242
    assert standin.calls() == []


def test_rebound_host_package_supplies_this(kavri):
    ctx = types.SimpleNamespace(this=0xABC0)
    kavri.lorvane = types.SimpleNamespace(quindle=types.SimpleNamespace(internal_context_get=lambda: ctx))
    assert kavri._get_ctx().value == 0xABC0


@pytest.mark.parametrize("name, call, unlock_first", [
    ("g_zebdochandler", lambda k: k.unlock(), False),
    ("__file__", lambda k: k.unlock(), False),
    ("platform", lambda k: k.unlock(), False),
    ("_zeb_doc_handler_enable", lambda k: k.unlock(), False),
    ("lorvane", lambda k: k._get_ctx(), False),
    ("_get_ctx", lambda k: k._zeb_doc_handler_enable(None), True),
    ("_get_ctx", lambda k: k._zeb_doc_handler_configure(None, 1, 2), True),
    ("g_zebdochandler", lambda k: k._zeb_doc_handler_configure(None, 1, 2), True),
])
def test_deleted_namespace_name_is_a_name_error(kavri, standin, name, call, unlock_first):
    if unlock_first:
        kavri.unlock()
    before = len(standin.calls())
    delattr(kavri, name)
    with pytest.raises(NameError) as info:
        call(kavri)
    assert (str(info.value), info.value.name) == (f"name '{name}' is not defined", name)
    assert len(standin.calls()) == before


class Truths:
    """A stored library value whose truth is the next of `answers` each time
    it is tested (an exception in the list is raised)."""

    def __init__(self, *answers):
        self.answers = list(answers)
        self.tests = 0

    def __bool__(self):
        answer = self.answers[self.tests]
        self.tests += 1
        if isinstance(answer, BaseException):
            raise answer
        return answer


# A Python module tests `if g_zebdochandler:` once; so must this one when no
# other thread is activating, whatever a second test would say.
@pytest.mark.parametrize("second", [True, RuntimeError("tested twice")], ids=["then_true", "then_raising"])
def test_unlock_tests_the_stored_library_once(kavri, standin, second):
    stored = Truths(False, second)
    kavri.g_zebdochandler = stored
    assert kavri.unlock() is None
    assert stored.tests == 1
    assert isinstance(kavri.g_zebdochandler, ctypes.CDLL)
    assert kavri.g_handler.value == DEFAULT_HANDLER
    assert [c.entry for c in standin.calls()] == [ENABLE]
