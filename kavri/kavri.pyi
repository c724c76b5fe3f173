# Type stub of the kavri extension module. kavri's own wheel installs it as
# the stub-only package kavri-stubs (kavri-stubs/__init__.pyi); a host's
# wheel that builds kavri into its package carries it beside the module
# (CMakeLists.txt).

import ctypes as ctypes
import os as os
import platform as platform
import types

# The host package, which the stub does not assume to carry type information.
lorvane: types.ModuleType

# The loaded handler library; None until unlock() has loaded it.
g_zebdochandler: ctypes.CDLL | None
# The enabled handler; None until unlock() has enabled it. Its value is None
# when the library wrote a null handler.
g_handler: ctypes.c_void_p | None

def unlock() -> None: ...
def _get_ctx() -> ctypes.c_void_p: ...

# locale is passed to the library as ctypes converts it: None becomes a null
# pointer, bytes a pointer to their NUL-terminated copy.
def _zeb_doc_handler_enable(locale: bytes | None) -> ctypes.c_void_p: ...

# name and value must fit a 32-bit signed C int.
def _zeb_doc_handler_configure(handler: ctypes.c_void_p | None, name: int, value: int) -> None: ...
