"""The page of benchmark figures and the check that reads it
(benchmarks/figures.py): what benchmarks/run.sh writes, the `instructions`
job must be able to read back, and a drift past the tolerance must fail."""

import sys

import pytest
from support import REPO

sys.path.insert(0, str(REPO / "benchmarks"))

import bench  # noqa: E402
import figures  # noqa: E402
import instructions  # noqa: E402

LABELS = [row.label for row in bench.call_rows()]


def test_the_committed_page_holds_every_row_the_seeds_and_the_tolerance():
    page = figures.PAGE.read_text()
    assert sorted(figures.counts(page)) == sorted(LABELS)
    assert figures.stated_tolerance(page) == figures.TOLERANCE
    assert instructions.SEEDS.search(page) is not None


def test_what_the_writer_writes_the_check_reads(tmp_path):
    rows = "\n".join(f"| {label} | {1000 + i} | 5 | {2000 + i} | 0.50× | yes |"
                     for i, label in enumerate(LABELS))
    report = ("Instructions per call (callgrind), Python 3.12.1, the median over "
              f"PYTHONHASHSEED=1,2,3,4,5, and kavri's spread over them:\n\n"
              "| Row | kavri | spread | plain Python | kavri / plain | met |\n"
              f"|---|---:|---:|---:|---:|:---:|\n{rows}\n\nEvery row met.\n")
    (tmp_path / "instructions").write_text(report)
    figures.write(tmp_path / "page.md", report, "c++ 12")
    page = (tmp_path / "page.md").read_text()
    assert figures.counts(page) == {label: (1000 + i, 2000 + i) for i, label in enumerate(LABELS)}
    assert figures.stated_tolerance(page) == figures.TOLERANCE
    assert instructions.SEEDS.search(page)["seeds"] == "1,2,3,4,5"


PAGE = {"unlock() when active": (400, 420), "configure, succeeding": (10000, 10500)}


@pytest.mark.parametrize("now, problems", [
    pytest.param(PAGE, [], id="the same"),
    pytest.param({**PAGE, "configure, succeeding": (10150, 10450)}, [], id="within"),
    pytest.param({**PAGE, "configure, succeeding": (10300, 10500)},
                 ["configure, succeeding, kavri: 10300 instructions, the page has 10000 (+3.0%, past ±2%)"],
                 id="kavri past"),
    pytest.param({**PAGE, "unlock() when active": (400, 400)},
                 ["unlock() when active, plain Python: 400 instructions, the page has 420 (-4.8%, past ±2%)"],
                 id="plain past, downwards"),
    pytest.param({"unlock() when active": (400, 420), "a new row": (1, 1)},
                 ["configure, succeeding: on the page, not counted now",
                  "a new row: counted now, not on the page"], id="rows differ"),
])
def test_drift(now, problems):
    assert figures.drift(PAGE, now, figures.TOLERANCE) == problems
