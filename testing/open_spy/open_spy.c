/*
 * Preloaded into a test's child interpreter (LD_PRELOAD), records every
 * open() of a path that contains $OPEN_SPY_MATCH: one line "<flags> <path>"
 * appended to the file $OPEN_SPY_LOG. Tests read it to see what a call
 * opened and with which flags. Linux (glibc) only.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef int (*open_function)(const char *, int, ...);

static void record(const char *path, int flags)
{
    const char *match = getenv("OPEN_SPY_MATCH");
    const char *log = getenv("OPEN_SPY_LOG");
    if (match == NULL || log == NULL || path == NULL || strstr(path, match) == NULL) {
        return;
    }
    FILE *out = fopen(log, "a");
    if (out != NULL) {
        fprintf(out, "%d %s\n", flags, path);
        fclose(out);
    }
}

static void *next_function(const char *name)
{
    return dlsym(RTLD_NEXT, name);
}

/* The mode argument is there only when the flags create a file. */
#define SPY(name)                                                             \
    int name(const char *path, int flags, ...)                                \
    {                                                                         \
        int mode = 0;                                                         \
        if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {     \
            va_list args;                                                     \
            va_start(args, flags);                                            \
            mode = va_arg(args, int);                                         \
            va_end(args);                                                     \
        }                                                                     \
        record(path, flags);                                                  \
        open_function next;                                                   \
        *(void **)&next = next_function(#name);                               \
        return next(path, flags, mode);                                       \
    }

SPY(open)
SPY(open64)

/* What the fortified headers call when the flags are not known at compile
   time. */
#define SPY2(name)                                                            \
    int name(const char *path, int flags)                                     \
    {                                                                         \
        record(path, flags);                                                  \
        int (*next)(const char *, int);                                       \
        *(void **)&next = next_function(#name);                               \
        return next(path, flags);                                             \
    }

SPY2(__open_2)
SPY2(__open64_2)
