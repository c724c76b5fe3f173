/*
 * Compiled as C, on its own and as a consumer would (without
 * ZEB_DOC_HANDLER_BUILDING): the handler API and the stand-in's control API
 * must both be valid C, and the entry points must have these exact types.
 */
#include "handler_api.h"
#include "standin_control.h"

typedef int (*zebtest_enable_fn)(void *, const char *, void **, char **);
typedef int (*zebtest_configure_fn)(void *, void *, int, int, char **);

void zebtest_c_check(zebtest_enable_fn *enable, zebtest_configure_fn *configure,
                     struct zebtest_call *call);

void zebtest_c_check(zebtest_enable_fn *enable, zebtest_configure_fn *configure,
                     struct zebtest_call *call)
{
    *enable = &zeb_doc_handler_enable_no_throw;
    *configure = &zeb_doc_handler_configure_no_throw;
    call->entry = ZEBTEST_CONFIGURE;
    call->locale[ZEBTEST_LOCALE_MAX - 1] = '\0';
    zebtest_reset();
}
