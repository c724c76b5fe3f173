"""Threads: serialised first activation, re-entrant unlock(), the
interpreter lock released during native calls, per-thread contexts."""

import ctypes
import os
import signal
import threading
import time

import pytest
from standin import CONFIGURE, DEFAULT_HANDLER, ENABLE
from support import start

pytestmark = pytest.mark.usefixtures("deadlock_guard")

# How long a second unlock() is given to return early while the first one is
# held. A correct module never returns in that window, so the length only
# decides how surely a broken one is caught.
EARLY_RETURN_WINDOW = 0.5


def unlock_and_look(kavri):
    """unlock(), then what the caller finds right after it returned."""
    kavri.unlock()
    return kavri.g_zebdochandler, kavri.g_handler


def start_waiters(kavri, count):
    waiters = [start(unlock_and_look, kavri) for _ in range(count)]
    for waiter in waiters:
        assert waiter.started_call.wait(10)
    early = [w.returned.wait(EARLY_RETURN_WINDOW) for w in waiters]
    return waiters, early


def test_unlock_during_first_activation_waits_until_it_is_finished(kavri, standin):
    standin.hold(ENABLE)
    first = start(kavri.unlock)
    assert standin.wait_until_blocked(1), "the first unlock() never reached enable"

    waiters, early = start_waiters(kavri, 3)
    standin.release()
    assert first.outcome() is None
    seen = [w.outcome() for w in waiters]

    assert not any(early), "an unlock() returned while the first activation was still running"
    for library, handler in seen:
        assert library is kavri.g_zebdochandler
        assert handler is kavri.g_handler, f"a waiter returned with g_handler={handler!r}"
    assert kavri.g_handler.value == DEFAULT_HANDLER
    assert len(standin.calls(ENABLE)) == 1
    assert standin.calls(ENABLE)[0].thread == first.ident


def test_waiters_after_a_failed_enable_return_without_retrying(kavri, standin):
    standin.set_result(ENABLE, 3, b"bad locale")
    standin.hold(ENABLE)
    first = start(kavri.unlock)
    assert standin.wait_until_blocked(1)

    waiters, early = start_waiters(kavri, 2)
    standin.release()
    with pytest.raises(Exception, match=r"e=3 errmess.value=b'bad locale'$"):
        first.outcome()
    seen = [w.outcome() for w in waiters]

    assert not any(early)
    assert seen == [(kavri.g_zebdochandler, None)] * 2
    assert len(standin.calls(ENABLE)) == 1


def test_waiter_retries_the_load_after_the_first_load_failed(kavri, standin, monkeypatch):
    real_load = ctypes.cdll.LoadLibrary
    entered, gate = threading.Event(), threading.Event()
    loads = []

    def load(path):
        loads.append((path, threading.get_ident()))
        if len(loads) == 1:
            entered.set()
            gate.wait(30)
            raise OSError("first load fails")
        return real_load(path)

    monkeypatch.setattr(ctypes.cdll, "LoadLibrary", load)
    first = start(kavri.unlock)
    assert entered.wait(10)
    [waiter], early = start_waiters(kavri, 1)
    gate.set()
    with pytest.raises(OSError, match="first load fails"):
        first.outcome()
    library, handler = waiter.outcome()

    assert early == [False]
    assert [thread for _, thread in loads] == [first.ident, waiter.ident]
    assert loads[0][0] == loads[1][0]
    assert handler is not None and handler.value == DEFAULT_HANDLER
    assert [c.thread for c in standin.calls(ENABLE)] == [waiter.ident]


def test_a_thread_waiting_for_another_threads_activation_lets_others_run(kavri, standin):
    standin.hold(ENABLE)
    first = start(kavri.unlock)
    assert standin.wait_until_blocked(1), "the first unlock() never reached enable"

    def releaser():
        time.sleep(EARLY_RETURN_WINDOW)  # the main thread waits for the first by then
        standin.release()

    helper = start(releaser)
    # This waits for the first activation, which ends only once the helper,
    # a Python thread, has run meanwhile.
    kavri.unlock()
    helper.outcome()
    assert first.outcome() is None
    assert kavri.g_handler.value == DEFAULT_HANDLER
    assert [c.thread for c in standin.calls(ENABLE)] == [first.ident]


def test_two_threads_can_be_inside_configure_at_once(kavri, standin):
    kavri.unlock()
    standin.reset()
    standin.hold(CONFIGURE)
    workers = [start(kavri._zeb_doc_handler_configure, kavri.g_handler, n, n) for n in (1, 2)]
    try:
        both_inside = standin.wait_until_blocked(2)
    finally:
        standin.release()
    assert [w.outcome() for w in workers] == [None, None]
    assert both_inside, "the second configure call waited for the first"


def test_unlock_reentered_from_the_context_fetch_returns_at_once(kavri, standin, host):
    inner = []

    def hook():
        host.hook = None
        inner.append((kavri.unlock(), kavri.g_zebdochandler is not None, kavri.g_handler))

    host.hook = hook
    assert kavri.unlock() is None
    assert inner == [(None, True, None)]
    assert kavri.g_handler.value == DEFAULT_HANDLER
    assert len(standin.calls(ENABLE)) == 1


@pytest.mark.parametrize("entry", [ENABLE, CONFIGURE])
def test_other_python_threads_run_while_a_native_call_is_in_progress(kavri, standin, entry):
    if entry == CONFIGURE:
        kavri.unlock()
        calls = lambda: kavri._zeb_doc_handler_configure(kavri.g_handler, 1, 2)  # noqa: E731
    else:
        calls = kavri.unlock
    standin.hold(entry)

    def releaser():
        blocked = standin.wait_until_blocked(1, timeout=20)
        standin.release()
        return blocked

    helper = start(releaser)
    # The held call returns only if the helper, a Python thread, gets to run
    # meanwhile; otherwise the hold times out with status -9999.
    calls()
    assert helper.outcome() is True
    assert standin.calls(entry)[-1].thread == threading.get_ident()


def test_every_native_call_gets_the_calling_threads_context(kavri, standin, host):
    activator = start(kavri.unlock)
    activator.outcome()
    [enable] = standin.calls(ENABLE)
    assert (enable.context, enable.thread) == (activator.context, activator.ident)

    standin.set_delay(CONFIGURE, 0.005)  # makes the calls overlap
    count = 6
    gate = threading.Barrier(count)

    def work(i):
        gate.wait(10)
        kavri._zeb_doc_handler_configure(kavri.g_handler, i, -i)
        kavri._zeb_doc_handler_enable(b"loc%d" % i)
        gate.wait(10)  # keep every thread's context alive until all are done

    workers = [start(work, i) for i in range(count)]
    for w in workers:
        w.outcome()
    assert len({w.context for w in workers}) == count

    by_thread = {}
    for call in standin.calls()[1:]:
        by_thread.setdefault(call.thread, []).append(call)
    assert set(by_thread) == {w.ident for w in workers}
    for i, w in enumerate(workers):
        configure, enable = by_thread[w.ident]
        assert (configure.entry, configure.name, configure.value, configure.context) == (
            CONFIGURE, i, -i, w.context)
        assert (enable.entry, enable.locale, enable.context) == (ENABLE, b"loc%d" % i, w.context)



# The main thread waits in unlock() while another thread's enable is held;
# a SIGINT reaches either the waiting thread itself or a bystander thread
# (whose C-level handler only notes it for the main thread). The handler
# must run while the enable is still held.
SIGNAL_DURING_THE_WAIT = r"""
import os, signal, sys, threading, time, kavri
from standin import StandIn, ENABLE, DEFAULT_HANDLER

RAISES, TO_WAITER = {raises!r}, {to_waiter!r}
lib = StandIn(os.environ["KAVRI_TEST_LIB"])
handled = threading.Event()
held_when_handled = []

def handler(signum, frame):
    held_when_handled.append(lib.waiting() == 1)
    handled.set()
    if RAISES:
        raise KeyboardInterrupt

signal.signal(signal.SIGINT, handler)
lib.hold(ENABLE)
activator = threading.Thread(target=kavri.unlock)
activator.start()
assert lib.wait_until_blocked(1)
bystander_stop = threading.Event()
bystander = threading.Thread(target=bystander_stop.wait, args=(60,))
bystander.start()
main = threading.get_ident()

def main_runs():
    frame = sys._current_frames().get(main)
    return frame and frame.f_code

def send():
    # Once the main thread is in unlock(), and a moment more for its wait.
    while main_runs() is not wait_here.__code__:
        time.sleep(0.01)
    time.sleep(0.3)
    signal.pthread_kill(main if TO_WAITER else bystander.ident, signal.SIGINT)
    handled.wait(10)
    lib.release()  # the enable goes on whatever happened

def wait_here():
    try:
        kavri.unlock()
        return "returned"
    except KeyboardInterrupt:
        return "KeyboardInterrupt"

sender = threading.Thread(target=send)
sender.start()
outcome = wait_here()
sender.join(30)
activator.join(30)
bystander_stop.set()
print(outcome, held_when_handled)
print(hex(kavri.g_handler.value), kavri.unlock(), len(lib.calls(ENABLE)))
"""


@pytest.mark.skipif(not hasattr(signal, "pthread_kill"), reason="needs signal.pthread_kill")
@pytest.mark.parametrize("to_waiter", [True, False], ids=["to_the_waiter", "to_another_thread"])
@pytest.mark.parametrize("raises", [True, False], ids=["raising", "returning"])
def test_signal_handlers_run_while_waiting_for_another_threads_activation(run_child, raises,
                                                                          to_waiter):
    child = run_child(SIGNAL_DURING_THE_WAIT.format(raises=raises, to_waiter=to_waiter), timeout=60)
    outcome = "KeyboardInterrupt" if raises else "returned"
    assert child.rc == 0, child
    assert child.stdout.splitlines() == [
        f"{outcome} [True]",  # the handler ran while the enable was held
        f"{hex(DEFAULT_HANDLER)} None 1",  # the activation went on, once
    ], child


# A cycle that serialising first activation makes possible: the activating
# thread's context fetch imports a plugin that the main thread is importing,
# and the plugin's body calls unlock(). Each waits for the other; Ctrl-C on
# the main thread ends its wait, its import fails, and the activation ends.
IMPORT_CYCLE = r"""
import os, signal, sys, threading, time, kavri
from lorvane import quindle
from standin import StandIn, ENABLE, DEFAULT_HANDLER

lib = StandIn(os.environ["KAVRI_TEST_LIB"])
# Ctrl-C raises KeyboardInterrupt even where the run started with SIGINT
# ignored (as a shell does for a command it runs in the background).
signal.signal(signal.SIGINT, signal.default_int_handler)
activating, plugin_started = threading.Event(), threading.Event()
sys.path.insert(0, {plugin_dir!r})

def fetch_imports_the_plugin():
    quindle.hook = None
    activating.set()
    plugin_started.wait(30)
    import plugin

quindle.hook = fetch_imports_the_plugin
activator = threading.Thread(target=kavri.unlock, daemon=True)
activator.start()
assert activating.wait(30)  # the activator holds the gate before the plugin's import
main = threading.get_ident()

def main_waits_in_the_plugin():
    frame = sys._current_frames().get(main)
    return frame is not None and frame.f_code.co_filename == {plugin_file!r} and frame.f_lineno == 3

def interrupt():
    deadline = time.monotonic() + 30
    while not main_waits_in_the_plugin() and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.5)  # the activator waits for the plugin's import lock by then
    signal.pthread_kill(main, signal.SIGINT)

threading.Thread(target=interrupt, daemon=True).start()
try:
    import plugin
except KeyboardInterrupt:
    print("KeyboardInterrupt")
activator.join(30)
print(activator.is_alive(), hex(kavri.g_handler.value), len(lib.calls(ENABLE)))
"""


@pytest.mark.skipif(not hasattr(signal, "pthread_kill"), reason="needs signal.pthread_kill")
def test_an_import_cycle_through_the_activation_ends_with_ctrl_c(run_child, tmp_path):
    plugin_dir = tmp_path / "plugins"
    plugin_dir.mkdir()
    plugin = plugin_dir / "plugin.py"
    # Line 3 calls unlock(), where the main thread is found waiting.
    plugin.write_text("import __main__, kavri\n__main__.plugin_started.set()\nkavri.unlock()\n")
    child = run_child(IMPORT_CYCLE.format(plugin_dir=str(plugin_dir), plugin_file=str(plugin)),
                      timeout=60)
    assert child.rc == 0, child
    assert child.stdout.splitlines() == ["KeyboardInterrupt", f"False {hex(DEFAULT_HANDLER)} 1"], child


class SlowFalse:
    """A stored library value whose first truth test, on the thread that
    makes it, waits until `go` is set; every test says False."""

    def __init__(self):
        self.testing, self.go = threading.Event(), threading.Event()

    def __bool__(self):
        if not self.testing.is_set():
            self.testing.set()
            self.go.wait(30)
        return False


def test_an_activation_that_ends_during_the_truth_test_is_not_repeated(kavri, standin):
    stored = kavri.g_zebdochandler = SlowFalse()
    slow = start(kavri.unlock)
    assert stored.testing.wait(10)
    assert start(kavri.unlock).outcome() is None  # activates meanwhile
    stored.go.set()
    assert slow.outcome() is None
    assert len(standin.calls(ENABLE)) == 1, "the slow unlock() activated again"
    assert kavri.g_handler.value == DEFAULT_HANDLER


# A signal handler that forks while the main thread waits for another
# thread's activation: in the child, the wait goes on for a gate of its own,
# as the activating thread exists only in the parent.
FORK_IN_A_HANDLER = r"""
import os, signal, sys, threading, time, kavri
from standin import StandIn, ENABLE

lib = StandIn(os.environ["KAVRI_TEST_LIB"])
children = []

def handler(signum, frame):
    pid = os.fork()
    if pid:
        children.append(pid)
    else:
        signal.alarm(10)  # a child whose wait never ends dies rather than stays

signal.signal(signal.SIGUSR1, handler)
lib.hold(ENABLE)
activator = threading.Thread(target=kavri.unlock)
activator.start()
assert lib.wait_until_blocked(1)
main = os.getpid(), threading.get_ident()

def wait_here():
    kavri.unlock()

def send():
    # Once the main thread is in unlock(), and a moment more for its wait.
    while getattr(sys._current_frames().get(main[1]), "f_code", None) is not wait_here.__code__:
        time.sleep(0.01)
    time.sleep(0.3)
    signal.pthread_kill(main[1], signal.SIGUSR1)
    deadline = time.monotonic() + 20
    while not children and time.monotonic() < deadline:
        time.sleep(0.01)
    status = None
    while children and time.monotonic() < deadline:
        pid, status = os.waitpid(children[0], os.WNOHANG)
        if pid:
            break
        time.sleep(0.01)
    print("child exit status", status, flush=True)
    lib.release()

sender = threading.Thread(target=send)
sender.start()
wait_here()
if os.getpid() != main[0]:
    os._exit(0 if kavri.g_zebdochandler is not None else 1)  # the child, done
sender.join(30)
activator.join(30)
print(len(lib.calls(ENABLE)), kavri.g_handler is not None)
"""


@pytest.mark.skipif(not hasattr(os, "fork") or not hasattr(signal, "pthread_kill"),
                    reason="needs fork() and signal.pthread_kill")
def test_a_child_forked_by_a_signal_handler_during_the_wait_does_not_hang(run_child):
    child = run_child(FORK_IN_A_HANDLER, timeout=60)
    assert (child.rc, child.stdout.splitlines()) == (0, ["child exit status 0", "1 True"]), child
