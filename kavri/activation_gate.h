// The gate that serialises first activation: one thread at a time loads the
// handler library and enables the handler, and every other thread's
// unlock() waits until that is over before it decides anything.
#ifndef KAVRI_ACTIVATION_GATE_H
#define KAVRI_ACTIVATION_GATE_H

#include "python_api.h"

namespace kavri {

// `held`, `owner` and `activations` are read and written only under the
// interpreter lock: they tell other threads to wait, let the owner re-enter
// without waiting on itself, and tell a thread whether an activation ended
// while it was deciding.
struct ActivationGate {
    PyThread_type_lock lock;
    unsigned long owner;
    bool held;
    long process;  // the process the lock's state belongs to
    unsigned long activations;  // ended so far
};

int gate_init(ActivationGate &gate);  // -1 with an exception set
void gate_free(ActivationGate &gate);

// True while the calling thread is inside its own activation.
bool gate_held_by_caller(const ActivationGate &gate);

// Holds the gate for one activation and leaves it on scope exit.
class GateEntry {
public:
    explicit GateEntry(ActivationGate &gate) noexcept : gate_(gate) {}
    ~GateEntry();
    GateEntry(const GateEntry &) = delete;
    GateEntry &operator=(const GateEntry &) = delete;

    // Enters at once if no thread holds the gate; else, with `may_wait`, once
    // it is free. The wait releases the interpreter lock and runs signal
    // handlers as they come; if one raises, its exception is set and
    // nothing has changed. 1 when entered, 0 when not, -1 on an exception.
    int enter(bool may_wait);

private:
    ActivationGate &gate_;
    PyThread_type_lock entered_ = nullptr;
};

}  // namespace kavri

#endif
