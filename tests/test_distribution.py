"""The installed distribution: it holds the module under test and reports
the version that pyproject.toml sets, the project's only version."""

import importlib.metadata
import importlib.util
import tomllib
from pathlib import Path

from support import REPO


def test_module_under_test_is_the_distributions_and_reports_pyprojects_version():
    origin = Path(importlib.util.find_spec("kavri").origin).resolve()
    files = {Path(f.locate()).resolve() for f in importlib.metadata.files("kavri") or []}
    assert origin in files, f"{origin} is not a file of the installed kavri distribution"
    project = tomllib.loads((REPO / "pyproject.toml").read_text())["project"]
    assert importlib.metadata.version("kavri") == project["version"]


def test_the_example_host_builds_with_kavris_scikit_build_core():
    # A host copies the example: it must not build with a backend older than
    # the one kavri's own build was checked with.
    def backend(pyproject):
        requires = tomllib.loads(pyproject.read_text())["build-system"]["requires"]
        return [r for r in requires if r.startswith("scikit-build-core")]

    assert backend(REPO / "examples" / "host-package" / "pyproject.toml") == \
        backend(REPO / "pyproject.toml") != []
