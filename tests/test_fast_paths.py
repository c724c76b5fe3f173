"""The short cuts of the hot paths change nothing that Python code sees.

The wrappers run the module's own `_get_ctx` without calling it and make
c_void_p objects without the type call, yet a namespace or a host package
changed in any way is seen by the next call, and declared argument types or
an errcheck on an entry point get the ctypes objects that Python code passes.
"""

import ctypes
import types

import pytest
from standin import CONFIGURE, DEFAULT_HANDLER, ENABLE
from support import CONFIGURE_PREFIX, ENABLE_PREFIX

OTHER_CONTEXT = 0xC0FFEE


def other_get_ctx():
    return ctypes.c_void_p(OTHER_CONTEXT)


def other_host():
    return types.SimpleNamespace(quindle=types.SimpleNamespace(
        internal_context_get=lambda: types.SimpleNamespace(this=OTHER_CONTEXT)))


def rebind(module, name, value):
    setattr(module, name, value)


def delete_and_bind_again(module, name, value):
    delattr(module, name)  # the entry comes back at another place
    setattr(module, name, value)


def grow_then_bind(module, name, value):
    for n in range(200):  # the dictionary is rebuilt on the way
        setattr(module, f"padding_{n}", n)
    setattr(module, name, value)


@pytest.mark.parametrize("change", [rebind, delete_and_bind_again, grow_then_bind])
@pytest.mark.parametrize("name, value", [("_get_ctx", other_get_ctx), ("lorvane", other_host())])
def test_a_namespace_entry_changed_after_calls_is_used_by_the_next_call(kavri, standin, change,
                                                                       name, value):
    kavri.unlock()
    for n in range(3):  # the lookups have found their places
        kavri._zeb_doc_handler_configure(kavri.g_handler, n, n)
    standin.reset()
    change(kavri, name, value)
    kavri._zeb_doc_handler_configure(kavri.g_handler, 7, 8)
    assert [(c.context, c.name, c.value) for c in standin.calls()] == [(OTHER_CONTEXT, 7, 8)]


@pytest.mark.parametrize("change", [rebind, delete_and_bind_again, grow_then_bind])
def test_a_library_object_stored_after_calls_is_the_one_called(kavri, standin, change):
    kavri.unlock()
    kavri._zeb_doc_handler_configure(kavri.g_handler, 1, 2)
    seen = []
    fake = types.SimpleNamespace(zeb_doc_handler_configure_no_throw=lambda *args: seen.append(args) or 0)
    standin.reset()
    change(kavri, "g_zebdochandler", fake)
    kavri._zeb_doc_handler_configure(kavri.g_handler, 3, 4)
    assert [args[2:4] for args in seen] == [(3, 4)] and standin.calls() == []
    change(kavri, "g_zebdochandler", None)
    kavri.unlock()  # None again: the next unlock() loads and enables afresh
    assert [c.entry for c in standin.calls()] == [ENABLE]


@pytest.mark.parametrize("name", ["g_zebdochandler", "_get_ctx", "lorvane"])
def test_a_namespace_entry_deleted_after_calls_is_a_name_error(kavri, standin, name):
    kavri.unlock()
    kavri._zeb_doc_handler_configure(kavri.g_handler, 1, 2)
    delattr(kavri, name)
    with pytest.raises(NameError, match=name):
        kavri._zeb_doc_handler_configure(kavri.g_handler, 1, 2)


def other_fetch():
    return types.SimpleNamespace(this=OTHER_CONTEXT)


def rebind_fetch(lorvane, monkeypatch):
    monkeypatch.setattr(lorvane.quindle, "internal_context_get", other_fetch)


def fetch_from_module_getattr(lorvane, monkeypatch):
    def module_getattr(name):
        if name == "internal_context_get":
            return other_fetch
        raise AttributeError(name)

    monkeypatch.delattr(lorvane.quindle, "internal_context_get")
    monkeypatch.setattr(lorvane.quindle, "__getattr__", module_getattr, raising=False)


def quindle_not_a_module(lorvane, monkeypatch):
    monkeypatch.setattr(lorvane, "quindle", types.SimpleNamespace(internal_context_get=other_fetch))


def quindle_another_module(lorvane, monkeypatch):
    other = types.ModuleType("other")
    other.internal_context_get = other_fetch
    monkeypatch.setattr(lorvane, "quindle", other)


@pytest.mark.parametrize("change", [rebind_fetch, fetch_from_module_getattr, quindle_not_a_module,
                                    quindle_another_module])
def test_the_host_changed_after_calls_is_asked_anew(kavri, standin, host, monkeypatch, change):
    import lorvane

    for _ in range(3):
        assert kavri._get_ctx().value == host.context_address()
    change(lorvane, monkeypatch)
    assert kavri._get_ctx().value == OTHER_CONTEXT


def test_the_modules_own_get_ctx_bound_again_is_used_again(kavri, standin, host):
    own = kavri._get_ctx
    kavri.unlock()
    kavri._get_ctx = other_get_ctx
    kavri._zeb_doc_handler_configure(kavri.g_handler, 1, 2)
    kavri._get_ctx = own
    kavri._zeb_doc_handler_configure(kavri.g_handler, 3, 4)
    assert [c.context for c in standin.calls(CONFIGURE)] == [OTHER_CONTEXT, host.context_address()]


@pytest.fixture
def active(kavri, standin):
    kavri.unlock()
    standin.reset()
    return kavri


def test_declared_argument_types_get_the_objects_they_declare(active, standin, host):
    library = active.g_zebdochandler
    library.zeb_doc_handler_configure_no_throw.argtypes = [
        ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_char_p)]
    library.zeb_doc_handler_enable_no_throw.argtypes = [
        ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p),
        ctypes.POINTER(ctypes.c_char_p)]
    assert active._zeb_doc_handler_enable(b"de").value == DEFAULT_HANDLER
    active._zeb_doc_handler_configure(active.g_handler, 5, 6)
    standin.set_result(CONFIGURE, 2, b"bad setting")
    with pytest.raises(Exception) as info:
        active._zeb_doc_handler_configure(active.g_handler, 5, 6)
    assert info.value.args == (CONFIGURE_PREFIX + "2 b'bad setting'",)
    standin.set_result(ENABLE, 3, b"bad locale")
    with pytest.raises(Exception) as info:
        active._zeb_doc_handler_enable(None)
    assert info.value.args == (ENABLE_PREFIX + "3 errmess.value=b'bad locale'",)
    assert [(c.entry, c.context) for c in standin.calls()] == [
        (e, host.context_address()) for e in (ENABLE, CONFIGURE, CONFIGURE, ENABLE)]


def test_argument_types_declared_while_the_context_is_fetched_are_honoured(active, standin, host):
    # The host runs Python code inside the call, after the function was
    # looked up: what it declares there must still decide how to call.
    library = active.g_zebdochandler

    def declare():
        library.zeb_doc_handler_enable_no_throw.argtypes = [
            ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p),
            ctypes.POINTER(ctypes.c_char_p)]
        library.zeb_doc_handler_configure_no_throw.argtypes = [
            ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
            ctypes.POINTER(ctypes.c_char_p)]

    host.hook = declare
    assert active._zeb_doc_handler_enable(None).value == DEFAULT_HANDLER
    standin.set_result(CONFIGURE, 2, b"bad setting")
    with pytest.raises(Exception) as info:
        active._zeb_doc_handler_configure(active.g_handler, 5, 6)
    assert info.value.args == (CONFIGURE_PREFIX + "2 b'bad setting'",)


def test_an_errcheck_sees_what_python_code_would_pass(active, standin):
    byref_type = type(ctypes.byref(ctypes.c_int()))
    seen = []

    def errcheck(result, function, args):
        seen.append([type(a._obj) if type(a) is byref_type else type(a) for a in args])
        return result

    library = active.g_zebdochandler
    library.zeb_doc_handler_configure_no_throw.errcheck = errcheck
    library.zeb_doc_handler_enable_no_throw.errcheck = errcheck
    active._zeb_doc_handler_configure(active.g_handler, 1, 2)
    assert active._zeb_doc_handler_enable(None).value == DEFAULT_HANDLER
    assert seen == [[ctypes.c_void_p, ctypes.c_void_p, int, int, ctypes.c_char_p],
                    [ctypes.c_void_p, type(None), ctypes.c_void_p, ctypes.c_char_p]]


REPLACED_INIT = r"""
import ctypes
made = []
def replace_init(cls):
    original = cls.__init__
    def init(self, *args):
        made.append((cls.__name__, args))
        original(self, *args)
    cls.__init__ = init
replace_init(ctypes.{replaced})
import kavri
from lorvane import quindle
kavri.unlock()
address = quindle.context_address()
del made[:]
context = kavri._get_ctx()
handler = kavri._zeb_doc_handler_enable(None)
kavri._zeb_doc_handler_configure(handler, 1, 2)
assert context.value == address and handler.value is not None
print(made)
print(address)
"""


# What the module makes of c_void_p and c_char_p without calling the type
# must go through the type's __init__ once that is replaced.
@pytest.mark.parametrize("replaced, expected", [
    # _get_ctx(); enable: result, context, the copy returned; configure: context
    ("c_void_p", "[('c_void_p', (ADDRESS,)), ('c_void_p', ()), ('c_void_p', (ADDRESS,)), "
                 "('c_void_p', (HANDLER,)), ('c_void_p', (ADDRESS,))]"),
    # the messages of enable and configure
    ("c_char_p", "[('c_char_p', ()), ('c_char_p', ())]"),
], ids=["c_void_p", "c_char_p"])
def test_a_replaced_init_of_a_pointer_type_still_runs(run_child, replaced, expected):
    child = run_child(REPLACED_INIT.format(replaced=replaced))
    assert child.rc == 0, child
    made, address = child.stdout.splitlines()
    assert made == expected.replace("ADDRESS", address).replace("HANDLER", str(DEFAULT_HANDLER)), child
