// The gate that serialises first activation: one thread at a time loads the
// handler library and enables the handler, and every other thread's
// unlock() waits until that is over before it decides anything.
#ifndef KAVRI_ACTIVATION_GATE_H
#define KAVRI_ACTIVATION_GATE_H

#include "python_api.h"

namespace kavri {

// `held` and `owner` are read and written only under the interpreter lock:
// they tell other threads to wait, and let the owner re-enter without
// waiting on itself.
struct ActivationGate {
    PyThread_type_lock lock;
    unsigned long owner;
    bool held;
    long process;  // the process the lock's state belongs to
};

// -1 with an exception set.
int gate_init(ActivationGate &gate);
void gate_free(ActivationGate &gate);

// True while the calling thread is inside its own activation.
bool gate_held_by_caller(ActivationGate &gate);

// Holds the gate for one activation and leaves it on scope exit.
class GateEntry {
public:
    explicit GateEntry(ActivationGate &gate) noexcept : gate_(gate) {}
    ~GateEntry();
    GateEntry(const GateEntry &) = delete;
    GateEntry &operator=(const GateEntry &) = delete;

    // Enters if no thread holds the gate: 1 when entered, 0 when not, -1
    // with an exception set.
    int try_enter();

    // Waits for the gate without the interpreter lock. The wait runs signal
    // handlers as they come; if one raises, returns -1 with its exception
    // set, having changed nothing. 0 once entered.
    int enter();

private:
    int renew_after_fork();
    void take(PyThread_type_lock lock);

    ActivationGate &gate_;
    PyThread_type_lock entered_ = nullptr;
};

}  // namespace kavri

#endif
