"""Crowds of threads: many released at once into the first unlock(), into a
failing load and into a failing enable, and many mixing native calls, each
of which must carry its own thread's host context."""

from __future__ import annotations

import ctypes
import os
import random
import sys
import threading
import time

import pytest
from standin import CONFIGURE, DEFAULT_HANDLER, ENABLE, StandIn
from support import ENABLE_PREFIX, LIB_NAME, start

pytestmark = pytest.mark.usefixtures("deadlock_guard")

CROWD = 16
# Every wait is bounded: a thread still running after this is a deadlock.
TIMEOUT = 60
# How long the crowd, all past the barrier, is given to reach the held call.
# A correct module keeps every thread inside unlock() meanwhile, so this only
# decides how surely an early return is seen.
SETTLE = 0.3


class Crowd:
    """`count` threads that wait at one barrier, then each run body(index)."""

    def __init__(self, count, body):
        self.barrier = threading.Barrier(count)
        self.past_barrier = [threading.Event() for _ in range(count)]

        def run(index):
            self.barrier.wait(TIMEOUT)
            self.past_barrier[index].set()
            return body(index)

        self.workers = [start(run, i) for i in range(count)]

    def wait_past_barrier(self):
        assert all(event.wait(TIMEOUT) for event in self.past_barrier), "barrier never opened"

    def returned(self):
        return [w for w in self.workers if w.returned.is_set()]

    def outcomes(self):
        """Each thread's result, once all have ended within the time bound."""
        deadline = time.monotonic() + TIMEOUT
        return [w.outcome(max(0.0, deadline - time.monotonic())) for w in self.workers]


def unlock_and_look(kavri):
    """unlock(), then the globals as this thread finds them right after."""
    try:
        kavri.unlock()
        raised = None
    except Exception as exc:  # the outcome is compared by the test
        raised = exc
    return raised, kavri.g_zebdochandler, kavri.g_handler


@pytest.mark.parametrize("status, message", [(0, None), (3, b"bad locale")],
                         ids=["enable-succeeds", "enable-fails"])
def test_crowd_at_first_unlock_makes_one_enable_and_waits_for_it(
        kavri, standin, status, message):
    standin.set_result(ENABLE, status, message)
    standin.hold(ENABLE)
    crowd = Crowd(CROWD, lambda _: unlock_and_look(kavri))
    assert standin.wait_until_blocked(1, TIMEOUT), "no thread reached enable"
    crowd.wait_past_barrier()
    time.sleep(SETTLE)
    # Held: one thread inside enable, no other in the library, none back.
    assert standin.waiting() == 1
    assert crowd.returned() == [], "an unlock() returned before the activation was over"

    standin.release()
    seen = crowd.outcomes()

    [enable] = standin.calls(ENABLE)
    [activator] = [w for w in crowd.workers if w.ident == enable.thread]
    assert enable.context == activator.context
    library = kavri.g_zebdochandler
    assert isinstance(library, ctypes.CDLL)
    for worker, (raised, seen_library, seen_handler) in zip(crowd.workers, seen):
        assert seen_library is library
        assert seen_handler is kavri.g_handler, f"a thread returned with g_handler={seen_handler!r}"
        if worker is activator and status != 0:
            assert type(raised) is Exception
            assert raised.args == (ENABLE_PREFIX + "3 errmess.value=b'bad locale'",)
        else:
            assert raised is None, f"{raised!r} on a thread that did not enable"
    if status == 0:
        assert kavri.g_handler.value == DEFAULT_HANDLER
    else:
        assert kavri.g_handler is None


def test_first_unlock_races_in_fresh_modules(import_kavri, artifacts, tmp_path, host):
    """Unheld, with a short enable: threads reach the gate in every phase of
    the activation, from before the load to after the handler is stored."""
    for round_ in range(10):
        directory = artifacts.layout(tmp_path / f"round{round_}")
        lib = StandIn(directory / LIB_NAME)
        lib.set_delay(ENABLE, 0.002 * (round_ % 3))
        kavri = import_kavri(directory)
        seen = Crowd(CROWD, lambda _: unlock_and_look(kavri)).outcomes()
        assert len(lib.calls(ENABLE)) == 1, f"round {round_}"
        assert all(raised is None and handler is kavri.g_handler and handler is not None
                   for raised, _, handler in seen), f"round {round_}: {seen!r}"


@pytest.mark.parametrize("appears", [False, True],
                         ids=["library-stays-absent", "library-appears-after-first-failure"])
def test_crowd_waiting_on_a_failed_load_retries_it(
        import_kavri, artifacts, tmp_path, host, monkeypatch, appears):
    directory = artifacts.layout(tmp_path / "bare", variant=None)
    kavri = import_kavri(directory)
    real_load = ctypes.cdll.LoadLibrary
    first_inside, let_first_fail = threading.Event(), threading.Event()
    loads, inside, most_inside = [], [0], [0]
    count_lock = threading.Lock()

    def load(path):
        with count_lock:
            loads.append(threading.get_ident())
            first = len(loads) == 1
            inside[0] += 1
            most_inside[0] = max(most_inside[0], inside[0])
        try:
            if first:
                first_inside.set()
                let_first_fail.wait(TIMEOUT)
            return real_load(path)
        finally:
            if first and appears:
                artifacts.put_library(directory)
            with count_lock:
                inside[0] -= 1

    monkeypatch.setattr(ctypes.cdll, "LoadLibrary", load)
    crowd = Crowd(CROWD, lambda _: unlock_and_look(kavri))
    try:
        assert first_inside.wait(TIMEOUT)
        crowd.wait_past_barrier()
        time.sleep(SETTLE)
        assert crowd.returned() == [], "an unlock() returned while the first load was running"
    finally:
        let_first_fail.set()
    seen = crowd.outcomes()

    assert most_inside[0] == 1, "two threads were loading at once"
    errors = [raised for raised, _, _ in seen if raised is not None]
    assert all(isinstance(e, OSError) and LIB_NAME in str(e) for e in errors), errors
    if not appears:
        # Every waiter tried the load itself, one after the other.
        assert sorted(loads) == sorted(w.ident for w in crowd.workers)
        assert len(errors) == CROWD
        assert (kavri.g_zebdochandler, kavri.g_handler) == (None, None)
        artifacts.put_library(directory)
        assert kavri.unlock() is None
    else:
        # The first waiter after the failure loaded and enabled; the rest
        # found the module active.
        assert len(loads) == 2 and len(errors) == 1
        assert all(handler is kavri.g_handler for raised, _, handler in seen if raised is None)
    assert kavri.g_handler.value == DEFAULT_HANDLER
    assert len(StandIn(directory / LIB_NAME).calls(ENABLE)) == 1


THREADS = 8
CALLS_PER_THREAD = 2000


@pytest.fixture
def fast_switching():
    """Makes the interpreter switch threads far more often than by default,
    so that calls from different threads interleave finely."""
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(previous)


def test_mixed_calls_from_many_threads_each_carry_their_own_context(
        kavri, standin, host, fast_switching):
    kavri.unlock()
    standin.reset()
    handler = kavri.g_handler
    done = threading.Barrier(THREADS)

    def body(index):
        mine = host.context_address()
        rng = random.Random(index)
        wrong_contexts, configured = 0, []
        for i in range(CALLS_PER_THREAD):
            if rng.random() < 0.5:
                wrong_contexts += kavri._get_ctx().value != mine
            else:
                kavri._zeb_doc_handler_configure(handler, index, i)
                configured.append(i)
        done.wait(TIMEOUT)  # keeps every thread's context alive until all are done
        return wrong_contexts, configured

    crowd = Crowd(THREADS, body)
    results = crowd.outcomes()

    assert [wrong for wrong, _ in results] == [0] * THREADS, "_get_ctx() gave another thread's context"
    assert len({w.context for w in crowd.workers}) == THREADS
    by_thread = {}
    for call in standin.calls(CONFIGURE):
        by_thread.setdefault(call.thread, []).append(call)
    assert set(by_thread) == {w.ident for w in crowd.workers}
    for index, (worker, (_, configured)) in enumerate(zip(crowd.workers, results)):
        calls = by_thread[worker.ident]
        assert [c.value for c in calls] == configured
        assert {(c.name, c.context, c.handler) for c in calls} == {
            (index, worker.context, DEFAULT_HANDLER)}


FORK_CHILD = """
import os, signal, threading, warnings
import kavri
from standin import ENABLE, StandIn

lib = StandIn(os.environ["KAVRI_TEST_LIB"])
lib.hold(ENABLE)
activator = threading.Thread(target=kavri.unlock, daemon=True)
activator.start()
assert lib.wait_until_blocked(1, 30)
warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
pid = os.fork()
if pid == 0:
    # Only this thread lives on here; the activating one is gone for good.
    # Should unlock() wait for it, SIGALRM ends the child.
    signal.alarm(10)
    kavri.unlock()
    print("child", kavri.g_zebdochandler is not None, kavri.g_handler,
          len(lib.calls(ENABLE)), flush=True)
    os._exit(0)
lib.release()
activator.join(30)
_, status = os.waitpid(pid, 0)
print("parent", os.waitstatus_to_exitcode(status), kavri.g_handler.value, flush=True)
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")
def test_unlock_in_a_child_forked_during_another_threads_activation_returns(run_child):
    child = run_child(FORK_CHILD)
    assert child.rc == 0, child
    # The child keeps what the parent had at the fork: the library, no handler
    # (loaded, not enabled), in which unlock() makes no call, as after a
    # failed enable.
    assert child.stdout.splitlines() == ["child True None 1", f"parent 0 {DEFAULT_HANDLER}"], child
