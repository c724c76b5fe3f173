"""A client that uses every name of kavri's stub, and the header finder,
as their types allow: mypy --strict must pass it. Each assert_type fails if
the name is untyped (Any), so this also fails if the stub is not found."""

import ctypes
from typing import assert_type

import kavri
import kavri_handler_api

kavri.unlock()
assert_type(kavri.g_handler, ctypes.c_void_p | None)
assert_type(kavri.g_zebdochandler, ctypes.CDLL | None)
assert_type(kavri._get_ctx(), ctypes.c_void_p)
assert_type(kavri._zeb_doc_handler_enable(b"de_DE"), ctypes.c_void_p)
assert_type(kavri._zeb_doc_handler_enable(None), ctypes.c_void_p)
kavri._zeb_doc_handler_configure(kavri.g_handler, 3, 1)
kavri._zeb_doc_handler_configure(None, -1, 2**31 - 1)
assert_type(kavri.ctypes.c_void_p(), ctypes.c_void_p)
assert_type(kavri_handler_api.get_include(), str)
