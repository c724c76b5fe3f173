# kavri as a user would write it in Python with ctypes: the benchmark's
# reference. Same namespace, same lookups by name at each call, same texts.
# bench.py copies it beside its own copy of the handler library; the tests
# compare kavri with it where kavri must behave as a Python module would.
import lorvane
import ctypes
import os
import platform

g_zebdochandler = None
g_handler = None


def unlock():
    global g_zebdochandler
    global g_handler
    if g_zebdochandler:
        return
    module_dir = os.path.abspath(str(__file__) + "/..")
    if platform.system() == "Windows":
        g_zebdochandler = ctypes.CDLL(module_dir + "/zebdochandler.dll")
    else:
        g_zebdochandler = ctypes.cdll.LoadLibrary(module_dir + "/zebdochandler.so")
    g_handler = _zeb_doc_handler_enable(locale=None)


def _zeb_doc_handler_configure(handler, name, value):
    """
    Call zeb_doc_handler_configure(). Raises Python exception on error.
    """
    fn = g_zebdochandler.zeb_doc_handler_configure_no_throw
    errmess = ctypes.c_char_p()
    e = fn(_get_ctx(), handler, name, value, ctypes.byref(errmess))
    if e:
        raise Exception(f"zeb_doc_handler_configure() failed: e={e!r} {errmess.value}")


def _zeb_doc_handler_enable(locale):
    """
    Call zeb_doc_handler_enable(). Raises Python exception on error.
    """
    fn = g_zebdochandler.zeb_doc_handler_enable_no_throw
    result = ctypes.c_void_p()
    errmess = ctypes.c_char_p()
    e = fn(_get_ctx(), locale, ctypes.byref(result), ctypes.byref(errmess))
    if e:
        raise Exception(
            f"_zeb_doc_handler_enable_no_throw() failed: e={e!r} errmess.value={errmess.value!r}"
        )
    return ctypes.c_void_p(result.value)


def _get_ctx():
    """
    Returns C++ bindings' context for current thread as a `ctypes.c_void_p`.
    """
    ctx = lorvane.quindle.internal_context_get()
    ctx_int = int(ctx.this)
    return ctypes.c_void_p(ctx_int)
