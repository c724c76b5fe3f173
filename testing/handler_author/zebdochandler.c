/*
 * The smallest handler library an author could write, built only from the
 * header an installed kavri ships: enable writes a fixed handler, configure
 * refuses every setting but 1 with a message of its own.
 */
#include "handler_api.h"

#define AUTHOR_HANDLER ((void *)0x5EB1)

int zeb_doc_handler_enable_no_throw(void *context, const char *locale, void **handler, char **errmess)
{
    (void)context;
    (void)locale;
    (void)errmess;
    *handler = AUTHOR_HANDLER;
    return 0;
}

int zeb_doc_handler_configure_no_throw(void *context, void *handler, int name, int value, char **errmess)
{
    static char refused[] = "only setting 1";
    (void)context;
    (void)value;
    if (handler != AUTHOR_HANDLER || name != 1) {
        *errmess = refused;
        return 4;
    }
    return 0;
}
