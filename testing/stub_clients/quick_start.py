# README.md's quick start, verbatim below this comment (check_stub_clients.py
# checks both): mypy --strict passes it as it stands, basedpyright's default
# reports its private names, and docs/integrating.md says so.
import kavri

kavri.unlock()                                            # loads and enables, once
kavri._zeb_doc_handler_configure(kavri.g_handler, 3, 1)   # setting 3 = 1
