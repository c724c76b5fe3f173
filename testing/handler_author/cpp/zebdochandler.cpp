// The smallest handler library in C++ an author could write, built only
// from the header an installed kavri ships: enable writes a fixed handler,
// configure refuses every setting but 1 with a message of its own, as
// ../zebdochandler.c does. The entry points are called from C (ctypes), so
// no exception may leave them.
#include "handler_api.h"

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

namespace zebdoc {

// The library's own functions: a real library shares them across its
// files, so they have external linkage, and only the hidden visibility
// preset keeps them out of its exported symbols.
void *const handler = reinterpret_cast<void *>(std::uintptr_t{0x5EB1});

void check_setting(void *configured, int name)
{
    if (configured != handler || name != 1)
        throw std::invalid_argument("only setting 1");
}

// kavri copies the message once the call has returned, on the same thread.
char *kept(const char *text)
{
    static thread_local std::string message;
    message = text;
    return message.data();
}

}  // namespace zebdoc

int zeb_doc_handler_enable_no_throw(void *, const char *, void **handler, char **)
{
    *handler = zebdoc::handler;
    return 0;
}

int zeb_doc_handler_configure_no_throw(void *, void *handler, int name, int, char **errmess)
{
    try {
        zebdoc::check_setting(handler, name);
        return 0;
    } catch (const std::exception &error) {
        *errmess = zebdoc::kept(error.what());
        return 4;
    } catch (...) {
        *errmess = zebdoc::kept("unknown failure");
        return 5;
    }
}
