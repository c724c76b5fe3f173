"""A short session with kavri on the stand-in host and handler library."""

import ctypes
import os

import kavri
from standin import CONFIGURE, StandIn

print(f"imported kavri from {kavri.__file__}")
print(f"  before unlock(): g_zebdochandler={kavri.g_zebdochandler!r} g_handler={kavri.g_handler!r}")

kavri.unlock()
print("unlock() loaded the handler library beside the module and enabled the handler:")
print(f"  g_zebdochandler={kavri.g_zebdochandler!r}")
print(f"  g_handler={kavri.g_handler!r}")

kavri._zeb_doc_handler_configure(kavri.g_handler, 1, 42)
print("_zeb_doc_handler_configure(g_handler, 1, 42) passed setting 1 = 42 on")

# Make the stand-in library refuse the next setting, as a real one might.
library = StandIn(os.path.join(os.path.dirname(kavri.__file__), "zebdochandler.so"))
library.set_result(CONFIGURE, 2, b"bad setting")
try:
    kavri._zeb_doc_handler_configure(kavri.g_handler, 7, -1)
except Exception as failure:
    print(f"a refused setting raises {type(failure).__name__}: {failure}")

recorded = library.calls(CONFIGURE)
contexts = {call.context for call in recorded}
print(f"the library recorded {len(recorded)} configure calls, each in this thread's "
      f"host context {ctypes.c_void_p(recorded[0].context).value:#x}: {len(contexts) == 1}")
