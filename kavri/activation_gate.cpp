#include "activation_gate.h"

#ifndef _WIN32
#  include <unistd.h>
#endif

namespace kavri {

namespace {

// How long a waiter sleeps between looks at its signals. A signal that
// reaches the waiting thread itself ends the sleep at once; one caught by
// another thread is run by the main thread only, and is seen here after
// this long at the latest.
constexpr long long signal_check_interval_us = 20 * 1000;

// Windows has no fork(), so one process is all the gate ever sees there.
long current_process()
{
#ifdef _WIN32
    return 0;
#else
    return static_cast<long>(getpid());
#endif
}

// A child made by fork() inherits the gate as it was at the fork: held, or
// being taken, by threads that exist only in the parent. The child starts
// with an open gate of its own; the old lock is left behind, not freed.
int renew_after_fork(ActivationGate &gate)
{
    const long process = current_process();
    if (process == gate.process) {
        return 0;
    }
    PyThread_type_lock lock = PyThread_allocate_lock();
    if (lock == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    gate = ActivationGate{lock, 0, false, process, gate.activations};
    return 0;
}

}  // namespace

int gate_init(ActivationGate &gate)
{
    gate = ActivationGate{PyThread_allocate_lock(), 0, false, current_process(), 0};
    if (gate.lock == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    return 0;
}

void gate_free(ActivationGate &gate)
{
    if (gate.lock != nullptr) {
        PyThread_free_lock(gate.lock);
        gate.lock = nullptr;
    }
}

bool gate_held_by_caller(const ActivationGate &gate)
{
    // In a child made by fork() the owner's identity may have gone to a new
    // thread there; that gate is the parent's, renewed before anyone waits.
    return gate.held && gate.owner == PyThread_get_thread_ident() &&
           gate.process == current_process();
}

GateEntry::~GateEntry()
{
    if (entered_ == nullptr) {
        return;
    }
    // In a child made by fork() from within this activation the gate may
    // have been renewed meanwhile; the new one's state is not ours to reset.
    if (gate_.lock == entered_) {
        gate_.held = false;
        gate_.owner = 0;
    }
    ++gate_.activations;
    PyThread_release_lock(entered_);
}

int GateEntry::enter(bool may_wait)
{
    if (renew_after_fork(gate_) < 0) {
        return -1;
    }
    PyThread_type_lock lock = gate_.lock;
    PyLockStatus status = PyThread_acquire_lock_timed(lock, 0, 0);
    while (status != PY_LOCK_ACQUIRED && may_wait) {
        Py_BEGIN_ALLOW_THREADS
        status = PyThread_acquire_lock_timed(lock, signal_check_interval_us, 1);
        Py_END_ALLOW_THREADS
        if (status == PY_LOCK_ACQUIRED) {
            break;
        }
        // A signal handler may raise, or fork: the child goes on waiting
        // only for a gate of its own.
        if (PyErr_CheckSignals() < 0 || renew_after_fork(gate_) < 0) {
            return -1;
        }
        lock = gate_.lock;
    }
    if (status != PY_LOCK_ACQUIRED) {
        return 0;
    }
    entered_ = lock;
    gate_.owner = PyThread_get_thread_ident();
    gate_.held = true;
    return 1;
}

}  // namespace kavri
