"""A session with the installed example host package (examples/host-package):
imports lorvane and its kavri, unlocks, passes a setting on, and has the
stand-in handler library refuse one. Prints nothing unless a check fails.

    python -I host_package_session.py TESTING_DIR

TESTING_DIR holds standin.py, which steers the installed library file.
"""

from __future__ import annotations

import platform
import sys
import sysconfig
from pathlib import Path

LIB_NAME = "zebdochandler.dll" if platform.system() == "Windows" else "zebdochandler.so"
REFUSED = "zeb_doc_handler_configure() failed: e=2 b'bad setting'"


def load_standin(testing: Path):
    # Last on the path, so that nothing there stands in for the installed host.
    sys.path.append(str(testing))
    import standin

    return standin


def session(standin) -> list[str]:
    failures = []

    def check(ok: bool, what: str) -> None:
        if not ok:
            failures.append(what)

    site = Path(sysconfig.get_path("platlib")).resolve()
    native = site / "lorvane" / "_native"

    import lorvane
    from lorvane._native import kavri

    check(Path(lorvane.__file__).resolve().parent == site / "lorvane",
          f"lorvane is {lorvane.__file__}, not the installed one in {site}")
    check(Path(kavri.__file__).resolve().parent == native,
          f"kavri is {kavri.__file__}, not the one in {native}")
    check((kavri.__name__, kavri.__package__) == ("lorvane._native.kavri", "lorvane._native"),
          f"kavri is named {kavri.__name__!r} in package {kavri.__package__!r}")
    check("kavri" not in sys.modules, "kavri was also entered in sys.modules as a top-level module")
    check(kavri.lorvane is lorvane, "kavri imported another lorvane")

    # The loader hands out one copy per file: this is the copy kavri loads.
    library = standin.StandIn(native / LIB_NAME)
    library.reset()
    context = lorvane.quindle.internal_context_get().this

    kavri.unlock()
    handler = kavri.g_handler
    check(handler is not None and handler.value == standin.DEFAULT_HANDLER,
          f"after unlock(), g_handler is {handler!r}")
    check([(c.entry, c.context) for c in library.calls()] == [(standin.ENABLE, context)],
          f"{library.path} did not record one enable call in this thread's context")

    kavri._zeb_doc_handler_configure(handler, 3, 1)
    configured = [(c.handler, c.name, c.value) for c in library.calls(standin.CONFIGURE)]
    check(configured == [(standin.DEFAULT_HANDLER, 3, 1)],
          f"configure reached the library as {configured}")

    library.set_result(standin.CONFIGURE, 2, b"bad setting")
    try:
        kavri._zeb_doc_handler_configure(handler, 3, 1)
    except Exception as exc:  # the module raises Exception itself
        check(type(exc) is Exception and exc.args == (REFUSED,),
              f"a refused setting raised {exc!r}, not Exception({REFUSED!r})")
    else:
        check(False, "a refused setting raised nothing")
    return failures


def main() -> int:
    failures = session(load_standin(Path(sys.argv[1])))
    for failure in failures:
        print(f"error: host package: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    raise SystemExit(main())
