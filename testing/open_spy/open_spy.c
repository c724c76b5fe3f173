/*
 * Preloaded into a test's child interpreter (LD_PRELOAD), records every
 * open() of a path that contains $OPEN_SPY_MATCH: one line "<flags> <path>"
 * appended to the file $OPEN_SPY_LOG. Tests read it to see what a call
 * opened and with which flags.
 *
 * With $OPEN_SPY_HANDSHAKE set to a path P, such an open() also creates
 * P.opened and then waits, for 10 s at most, until another thread creates
 * P.release; it writes "released" or "timed out" to P.outcome. A test so
 * sees whether other threads run while the caller is inside open().
 *
 * Linux (glibc) only.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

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

static void write_file(const char *path, const char *suffix, const char *text)
{
    char name[4096];
    snprintf(name, sizeof name, "%s%s", path, suffix);
    FILE *out = fopen(name, "w");
    if (out != NULL) {
        fputs(text, out);
        fclose(out);
    }
}

static void handshake(const char *path)
{
    const char *match = getenv("OPEN_SPY_MATCH");
    const char *prefix = getenv("OPEN_SPY_HANDSHAKE");
    if (match == NULL || prefix == NULL || path == NULL || strstr(path, match) == NULL) {
        return;
    }
    char release[4096];
    snprintf(release, sizeof release, "%s.release", prefix);
    write_file(prefix, ".opened", "");
    const struct timespec pause = {0, 10 * 1000 * 1000};
    for (int waited = 0; waited < 1000; ++waited) {
        if (access(release, F_OK) == 0) {
            write_file(prefix, ".outcome", "released");
            return;
        }
        nanosleep(&pause, NULL);
    }
    write_file(prefix, ".outcome", "timed out");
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
        handshake(path);                                                      \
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
        handshake(path);                                                      \
        int (*next)(const char *, int);                                       \
        *(void **)&next = next_function(#name);                               \
        return next(path, flags);                                             \
    }

SPY2(__open_2)
SPY2(__open64_2)
