"""A client of the example host package's wheel that uses every name of the
kavri it carries, as their types allow: mypy --strict must pass it. Each
assert_type fails if the name is untyped (Any), so this also fails if the
stub beside the module, or the host's py.typed, is not found."""

import ctypes
from typing import assert_type

import lorvane
from lorvane._native import kavri

kavri.unlock()
assert_type(kavri.g_handler, ctypes.c_void_p | None)
assert_type(kavri.g_zebdochandler, ctypes.CDLL | None)
assert_type(kavri._get_ctx(), ctypes.c_void_p)
assert_type(kavri._zeb_doc_handler_enable(b"de_DE"), ctypes.c_void_p)
kavri._zeb_doc_handler_configure(kavri.g_handler, 3, 1)
kavri._zeb_doc_handler_configure(None, -1, 2**31 - 1)
assert_type(lorvane.quindle.internal_context_get().this, int)
