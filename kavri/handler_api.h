/*
 * The contract between kavri and the document handler library
 * (zebdochandler.so, zebdochandler.dll on Windows).
 *
 * kavri reaches these entry points through ctypes with no declared argument
 * or result types, so each argument below is exactly what ctypes' default
 * conversion produces from the Python call site:
 *
 *   context  - the calling thread's host context (ctypes.c_void_p).
 *   locale   - a NUL-terminated byte string, or NULL for None.
 *   handler  - for enable: where the library writes the new handler;
 *              for configure: the handler enable wrote, or NULL for None.
 *   name     - a setting name, a C int.
 *   value    - a setting value, a C int.
 *   errmess  - where the library may store a pointer to a NUL-terminated
 *              message on failure. The message stays owned by the library:
 *              kavri copies its bytes into the exception text at once and
 *              never frees it, so it must stay valid until the call that
 *              produced it has returned to Python.
 *
 * Both return 0 on success and any other int on failure. Both run with the
 * interpreter lock released and may be called from any thread.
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
