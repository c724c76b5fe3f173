/*
 * The contract between kavri and the document handler library
 * (zebdochandler.so, zebdochandler.dll on Windows), which kavri loads from
 * its own directory on first activation and never unloads. These two entry
 * points are all it calls; docs/handler-library.md says more.
 *
 * kavri reaches them through ctypes with no declared argument or result
 * types, so each argument below is exactly what ctypes' default conversion
 * produces from the Python call site:
 *
 *   context  - the calling thread's host context (ctypes.c_void_p), fetched
 *              from the host just before the call.
 *   locale   - valid during the call only: NULL for None or 0 (unlock()
 *              passes None), a NUL-terminated byte string for bytes; from a
 *              host that passes them, a wchar_t string for a str, a pointer
 *              or array as its address.
 *   handler  - for enable: where the library writes the new handler; NULL
 *              on entry, and left NULL means a null handler;
 *              for configure: the handler enable wrote, or NULL for None.
 *   name     - a setting name, a C int.
 *   value    - a setting value, a C int.
 *   errmess  - NULL on entry; on failure the library may store a pointer to
 *              a NUL-terminated message there. The message stays owned by
 *              the library: kavri copies its bytes into the exception text
 *              once the call has returned and never frees it, so it must
 *              outlive the call (not on the entry point's stack).
 *
 * Both return 0 on success and any other int on failure; kavri reads errmess
 * only on failure. Both run with the interpreter lock released, may be called
 * from any thread and at once from several, and must not call into Python.
 *
 * Build the library with ZEB_DOC_HANDLER_BUILDING defined, so that the entry
 * points are exported (dllexport on Windows, default visibility elsewhere).
 */
#ifndef KAVRI_HANDLER_API_H
#define KAVRI_HANDLER_API_H

#if defined(_WIN32)
#  if defined(ZEB_DOC_HANDLER_BUILDING)
#    define ZEB_DOC_HANDLER_API __declspec(dllexport)
#  else
#    define ZEB_DOC_HANDLER_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define ZEB_DOC_HANDLER_API __attribute__((visibility("default")))
#else
#  define ZEB_DOC_HANDLER_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Enables the handler in `context`; on success writes it to *handler. */
ZEB_DOC_HANDLER_API int zeb_doc_handler_enable_no_throw(
    void *context, const char *locale, void **handler, char **errmess);

/* Passes the setting `name` = `value` to `handler` in `context`. */
ZEB_DOC_HANDLER_API int zeb_doc_handler_configure_no_throw(
    void *context, void *handler, int name, int value, char **errmess);

#ifdef __cplusplus
}
#endif

#endif /* KAVRI_HANDLER_API_H */
