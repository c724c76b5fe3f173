"""_get_ctx(): the host context as a pointer, per thread, and host failures
seen through every call that fetches it."""

import ctypes
import threading

import pytest
from support import start


def test_get_ctx_returns_a_fresh_pointer_to_the_threads_context(kavri, host):
    first, second = kavri._get_ctx(), kavri._get_ctx()
    assert type(first) is ctypes.c_void_p and first is not second
    assert first.value == second.value == host.context_address()

    worker = start(kavri._get_ctx)
    other = worker.outcome()
    assert other.value == worker.context != first.value
    assert host.calls == 3


CALLS = {
    "get_ctx": lambda k: k._get_ctx(),
    "enable": lambda k: k._zeb_doc_handler_enable(None),
    "configure": lambda k: k._zeb_doc_handler_configure(k.g_handler, 1, 2),
    "unlock": lambda k: k.unlock(),
}


@pytest.fixture(params=CALLS)
def fetching_call(request, kavri, standin, host):
    """A call that fetches the context; all but unlock() on an active module."""
    if request.param != "unlock":
        kavri.unlock()
        standin.reset()
        host.reset()
    return request.param, CALLS[request.param]


@pytest.mark.parametrize("fault, error", [
    ("raise", "HostError"),
    ("no_this", AttributeError),
    ("bad_int", "HostError"),
    ("huge", OverflowError),
])
def test_host_failure_propagates_and_nothing_is_called(kavri, standin, host, fetching_call, fault, error):
    name, call = fetching_call
    host.fault = fault
    error = host.HostError if error == "HostError" else error
    with pytest.raises(error) as info:
        call(kavri)
    if error is host.HostError:
        assert info.value is host.last_error, "the host's exception must propagate unchanged"
    if fault == "no_this":
        assert "this" in str(info.value)
    if fault == "huge":
        assert str(info.value) == "_get_ctx(): the host context address does not fit in a pointer"
    assert host.calls == 1
    assert standin.calls() == [], f"{name}: no library call may follow a failed context fetch"
    if name == "unlock":
        assert isinstance(kavri.g_zebdochandler, ctypes.CDLL) and kavri.g_handler is None


def test_context_is_read_anew_for_each_thread_alive_at_once(kavri, host):
    gate = threading.Barrier(4)

    def fetch():
        gate.wait(10)
        value = kavri._get_ctx().value
        gate.wait(10)  # keep every thread, and so its context, alive until all have fetched
        return value

    workers = [start(fetch) for _ in range(4)]
    values = [w.outcome() for w in workers]
    assert values == [w.context for w in workers]
    assert len(set(values)) == 4
