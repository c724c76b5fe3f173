// Counts one level of the interpreter's recursion limit for a function of
// the module that calls back into Python code. A loop through such code
// (a `_get_ctx` rebound to a function that calls configure, say) then ends
// in RecursionError before it runs out of C stack, also on a thread with a
// small stack.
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
