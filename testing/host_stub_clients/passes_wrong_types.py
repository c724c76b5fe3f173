"""A client of the example host package's kavri with a mistake on each
marked line: mypy --strict must report exactly the marked errors, each with
the marked error code, and nothing else (without the stub beside the module,
importing kavri would be attr-defined or import-not-found instead)."""

from lorvane._native import kavri

kavri._zeb_doc_handler_configure(kavri.g_handler, "3", 1)  # expect: arg-type
kavri._zeb_doc_handler_enable("de_DE")  # expect: arg-type
kavri.unlock(True)  # expect: call-arg
kavri.g_handler = 5  # expect: assignment
