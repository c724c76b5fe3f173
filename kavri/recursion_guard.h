// Counts one level of the interpreter's C recursion limit for a function of
// the module that calls back into Python code, as CPython's own C functions
// do. A loop back into the module (a `_get_ctx` rebound to a function that
// calls configure, say) then ends in RecursionError, even one of C calls
// only. Whether before the thread's stack is used up depends on the limit:
// CPython 3.12.1 allows 1500 levels, which fit in 512 KiB; 3.13 allows
// 10000, sized for the main thread's 8 MiB.
#ifndef KAVRI_RECURSION_GUARD_H
#define KAVRI_RECURSION_GUARD_H

#include "python_api.h"

namespace kavri {

class RecursionGuard {
public:
    // `where` ends the RecursionError's text, e.g. " in unlock()".
    explicit RecursionGuard(const char *where) noexcept
        : entered_(Py_EnterRecursiveCall(where) == 0)
    {
    }
    ~RecursionGuard()
    {
        if (entered_) {
            Py_LeaveRecursiveCall();
        }
    }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;

    // False when the limit was reached, with RecursionError set.
    explicit operator bool() const noexcept { return entered_; }

private:
    bool entered_;
};

}  // namespace kavri

#endif
