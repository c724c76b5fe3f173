"""The examples and exact texts of the README and docs/, run as tests with
Sybil: every Python block, and every session shown with >>>, runs against
the installed module laid out beside the stand-in handler library, one
fresh module object a page.

Hidden set-up stands in the page as an invisible code block (an HTML
comment the page does not show); it may use these names:
  kavri        the page's module object, imported from its directory
  fresh_kavri  fresh_kavri() imports another module object from there
  standin      control of that directory's stand-in library
  ENABLE, CONFIGURE  the stand-in's entry numbers
  host         the stand-in host's lorvane.quindle

Sybil is in the test extra but not needed to run the suite: where it is not
installed, each page is one test, skipped with the reason.
"""

from __future__ import annotations

import importlib
import importlib.util
import shutil
import sys
import tempfile
from doctest import ELLIPSIS
from pathlib import Path

import pytest

try:
    from sybil import Sybil
    from sybil.parsers.markdown import PythonCodeBlockParser, SkipParser
except ImportError:
    Sybil = None

REPO = Path(__file__).resolve().parent
sys.path[:0] = [str(REPO / "tests"), str(REPO / "testing"), str(REPO / "testing" / "host")]

from standin_build import standin_directory  # noqa: E402
from support import LIB_NAME  # noqa: E402


def setup(namespace: dict) -> None:
    from lorvane import quindle
    from standin import CONFIGURE, ENABLE, StandIn

    spec = importlib.util.find_spec("kavri")
    directory = Path(tempfile.mkdtemp(prefix="kavri-docs-"))
    shutil.copyfile(spec.origin, directory / Path(spec.origin).name)
    shutil.copyfile(standin_directory() / LIB_NAME, directory / LIB_NAME)
    sys.path.insert(0, str(directory))

    def fresh_kavri():
        sys.modules.pop("kavri", None)
        importlib.invalidate_caches()
        return importlib.import_module("kavri")

    standin = StandIn(directory / LIB_NAME)
    standin.reset()
    quindle.reset()
    namespace.update(kavri=fresh_kavri(), fresh_kavri=fresh_kavri, standin=standin,
                     ENABLE=ENABLE, CONFIGURE=CONFIGURE, host=quindle, sys=sys,
                     _docs_directory=directory)


def teardown(namespace: dict) -> None:
    directory = namespace["_docs_directory"]
    namespace["standin"].reset()
    sys.modules.pop("kavri", None)
    sys.path.remove(str(directory))
    # The library stays mapped in this process: its directory is removed
    # with the process's other temporary files only where the system allows.
    shutil.rmtree(directory, ignore_errors=True)


PAGES = ["README.md", "docs/*.md"]
NO_SYBIL = "sybil is not installed: the examples and exact texts of this page are not run"


class UncheckedPage(pytest.File):
    def collect(self):
        yield UncheckedPageItem.from_parent(self, name="examples")


class UncheckedPageItem(pytest.Item):
    def runtest(self):
        pytest.skip(NO_SYBIL)

    def reportinfo(self):
        return self.path, None, f"{self.path.name}: examples"


if Sybil is not None:
    pytest_collect_file = Sybil(
        parsers=[SkipParser(), PythonCodeBlockParser(doctest_optionflags=ELLIPSIS)],
        patterns=PAGES,
        setup=setup,
        teardown=teardown,
    ).pytest()
else:
    def pytest_collect_file(file_path, parent):
        if file_path.suffix == ".md" and file_path.parent in (REPO, REPO / "docs") and any(
                file_path.relative_to(REPO).match(pattern) for pattern in PAGES):
            return UncheckedPage.from_parent(parent, path=file_path)
        return None


def pytest_collection_modifyitems(items):
    # A page's examples share its namespace, so one worker runs them all
    # (pytest-xdist's --dist loadgroup, which scripts/test.sh's runs pass).
    for item in items:
        if item.path.suffix == ".md":
            item.add_marker(pytest.mark.xdist_group(item.path.name))
