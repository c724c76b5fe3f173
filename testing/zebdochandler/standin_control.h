/*
 * Control interface of the stand-in handler library (zebdochandler).
 *
 * Tests drive the stand-in through these functions, usually via ctypes
 * (testing/standin.py): they set what each entry point returns, make calls
 * wait (a delay, or a hold that a test opens), and read back a record of
 * every call. All functions are thread-safe.
 *
 * Entry numbers: 0 = zeb_doc_handler_enable_no_throw,
 *                1 = zeb_doc_handler_configure_no_throw.
 *
 * Built with ZEB_STANDIN_RECORDING off, the library keeps only the results
 * (zebtest_reset, zebtest_set_result, zebtest_set_handler); it records no
 * calls and ignores delays and holds.
 */
#ifndef ZEBTEST_STANDIN_CONTROL_H
#define ZEBTEST_STANDIN_CONTROL_H

#if defined(_WIN32)
#  if defined(ZEB_DOC_HANDLER_BUILDING)
#    define ZEBTEST_API __declspec(dllexport)
#  else
#    define ZEBTEST_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define ZEBTEST_API __attribute__((visibility("default")))
#else
#  define ZEBTEST_API
#endif

#define ZEBTEST_ENABLE 0
#define ZEBTEST_CONFIGURE 1

/* Status a held call returns when nobody releases it within 30 s. */
#define ZEBTEST_HOLD_TIMED_OUT (-9999)

#define ZEBTEST_LOCALE_MAX 256

/* One recorded call of an entry point. */
struct zebtest_call {
    int entry;            /* ZEBTEST_ENABLE or ZEBTEST_CONFIGURE */
    void *context;        /* the context argument */
    void *handler;        /* configure: the handler argument;
                             enable: the address written (null if none) */
    int name;             /* configure only, else 0 */
    int value;            /* configure only, else 0 */
    int locale_is_null;   /* enable: 1 if locale was NULL */
    char locale[ZEBTEST_LOCALE_MAX]; /* enable: locale, truncated, NUL-ended */
    unsigned long long thread; /* calling thread: pthread_self() on POSIX,
                                  GetCurrentThreadId() on Windows */
    void *handler_on_entry; /* what *handler held when called, where the
                               call writes it (a successful enable), else 0 */
    void *errmess_on_entry; /* what *errmess held when called, where the
                               call writes it (a message is set), else 0 */
};

#ifdef __cplusplus
extern "C" {
#endif

/* Default behaviour: both entry points return 0 and leave *errmess alone,
 * enable writes (void *)0x5eb0; no records, delays or holds. Opens any hold,
 * so calls blocked in one return. */
ZEBTEST_API void zebtest_reset(void);

/* Status and message of an entry point. message NULL: *errmess is left
 * untouched; otherwise the text is copied and a pointer to the copy is
 * stored in *errmess on every call. Copies stay valid until the library is
 * unloaded. */
ZEBTEST_API void zebtest_set_result(int entry, int status, const char *message);

/* What a successful enable writes into *handler (NULL allowed). */
ZEBTEST_API void zebtest_set_handler(void *handler);

/* Sleep this long inside every call of the entry point (0: no delay). */
ZEBTEST_API void zebtest_set_delay_ms(int entry, int ms);

/* on != 0: calls of the entry point block until zebtest_release() (or
 * zebtest_hold(entry, 0)); a call blocked for 30 s gives up and returns
 * ZEBTEST_HOLD_TIMED_OUT. */
ZEBTEST_API void zebtest_hold(int entry, int on);

/* Number of calls blocked in a hold right now. */
ZEBTEST_API int zebtest_waiting(void);

/* Opens every hold: blocked calls go on, later calls do not block until the
 * next zebtest_hold(). */
ZEBTEST_API void zebtest_release(void);

/* sizeof(struct zebtest_call), so a binding can check its own layout. */
ZEBTEST_API int zebtest_call_struct_size(void);

/* Number of calls recorded since the last reset. */
ZEBTEST_API int zebtest_call_count(void);

/* Copies record `index` (0 = oldest) to *out; returns 0, or -1 if there is
 * no such record. */
ZEBTEST_API int zebtest_get_call(int index, struct zebtest_call *out);

#ifdef __cplusplus
}
#endif

#endif /* ZEBTEST_STANDIN_CONTROL_H */
