"""kavri against the same module written in plain Python with ctypes.

`bash benchmarks/run.sh` builds what this needs and runs it. Both modules
run in this one process, each beside its own copy of the handler library
(built without call recording), on the benchmark's cheap host package in
benchmarks/host. Each row times the two in interleaved rounds (A B A B ...)
and reports the medians; the import rows run fresh interpreters.

Exits with 1 when a target is missed.
"""

from __future__ import annotations

import argparse
import ctypes
import dataclasses
import gc
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import timeit
from pathlib import Path
from typing import Callable

HERE = Path(__file__).resolve().parent
HOST = HERE / "host"
TESTING = HERE.parent / "testing"
LIB_NAME = "zebdochandler.dll" if platform.system() == "Windows" else "zebdochandler.so"
DEPENDENCIES = "lorvane, ctypes, os, platform"

# Calls per timed loop pass, so that the loop itself weighs little.
UNROLL = 10
# Length of one timed measurement.
MEASUREMENT_SECONDS = 0.005

# Targets: kavri / plain Python for every call row, and unlock() when active
# / a no-op builtin call. The import is reported against the loader's floor
# (an empty stable-ABI extension), with no target: most of it is the
# loader's, and none of it lies on a call path.
CALL_TARGET = 1.0
UNLOCK_NOOP_TARGET = 1.3


def lay_out(root: Path, module_file: Path, library: Path) -> tuple[Path, Path]:
    """root/native: kavri's module file; root/plain: kavri_plain.py; each
    with a copy of the library of its own, so their states stay apart."""
    native, plain = root / "native", root / "plain"
    for directory in (native, plain):
        directory.mkdir()
        shutil.copyfile(library, directory / LIB_NAME)
    shutil.copyfile(module_file, native / module_file.name)
    shutil.copyfile(TESTING / "kavri_plain.py", plain / "kavri_plain.py")
    return native, plain


def make_timer(stmt: str, names: dict) -> timeit.Timer:
    # The names become locals of timeit's loop function.
    setup = "\n".join(f"{name} = _names[{name!r}]" for name in names) or "pass"
    return timeit.Timer("\n".join([stmt] * UNROLL), setup, globals={"_names": names})


def calibrate(timer: timeit.Timer) -> int:
    number = 1
    while timer.timeit(number) < MEASUREMENT_SECONDS:
        number *= 2
    return number


def interleaved(timers: dict[str, timeit.Timer], rounds: int) -> dict[str, list[float]]:
    """Nanoseconds per call of each timer in every round, measured in turn,
    in the opposite order every other round: whatever the one measured first
    in a round gains or loses then falls to each alike."""
    number = calibrate(next(iter(timers.values())))
    samples: dict[str, list[float]] = {key: [] for key in timers}
    for index in range(rounds):
        order = list(timers.items())
        for key, timer in order if index % 2 == 0 else reversed(order):
            samples[key].append(timer.timeit(number) * 1e9 / (number * UNROLL))
    return samples


def median_ratio(samples: dict[str, list[float]], key: str, reference: str) -> float:
    """Median of the ratios within each round: the two were measured moments
    apart, so a machine that slows down and speeds up again cancels out."""
    return statistics.median(a / b for a, b in zip(samples[key], samples[reference]))


def guarded(stmt: str) -> str:
    return f"try:\n    {stmt}\nexcept Exception:\n    pass"


def outcome(call) -> str:
    try:
        result = call()
    except Exception as failure:
        return f"{type(failure).__name__}: {failure}"
    return repr(result.value) if isinstance(result, ctypes.c_void_p) else repr(result)


@dataclasses.dataclass(frozen=True)
class Row:
    label: str
    call: str  # the statement timed
    bind: Callable  # module -> the names the statement uses
    result: tuple | None = None  # what the library returns meanwhile
    crowded: bool = False  # run on a crowded namespace (crowd below)


# Entries added to a namespace by crowd().
CROWD = 100_000
# What the functions look up in their own namespace.
LOOKED_UP = ["g_zebdochandler", "_get_ctx", "lorvane", "_zeb_doc_handler_enable", "__file__",
             "platform"]


def crowd(module) -> None:
    """Adds CROWD entries to the module's namespace and stores each name its
    functions look up under an equal string that is not the interned one,
    as code that writes to the module's __dict__ with a name it built does.
    Lookups of a name must cost the same there."""
    namespace = vars(module)
    if "crowd_0" in namespace:
        return
    for i in range(CROWD):
        namespace[f"crowd_{i}"] = i
    for name in LOOKED_UP:
        value = namespace.pop(name)
        namespace[name[:1] + name[1:]] = value  # a new, equal string


def call_rows() -> list[Row]:
    from standin import CONFIGURE, ENABLE

    def unlock(module):
        return {"f": module.unlock}

    def get_ctx(module):
        return {"f": module._get_ctx}

    def configure(module):
        return {"f": module._zeb_doc_handler_configure, "h": module.g_handler}

    def enable(module):
        return {"f": module._zeb_doc_handler_enable}

    return [
        Row("unlock() when active", "f()", unlock),
        Row("_get_ctx()", "f()", get_ctx),
        Row("configure, succeeding", "f(h, 1, 2)", configure),
        Row("configure, failing with a message", "f(h, 1, 2)", configure,
            (CONFIGURE, 2, b"bad setting")),
        Row("enable, succeeding", "f(None)", enable),
        Row("enable, failing", "f(None)", enable, (ENABLE, 3, b"bad locale")),
        # Last: crowding a namespace cannot be undone.
        Row(f"unlock() when active, {CROWD:,} more names", "f()", unlock, crowded=True),
        Row(f"_get_ctx(), {CROWD:,} more names", "f()", get_ctx, crowded=True),
        Row(f"configure, {CROWD:,} more names", "f(h, 1, 2)", configure, crowded=True),
    ]


def prepare(row: Row, modules, libraries) -> dict[str, dict]:
    """Sets the row up in every module; returns the names its statement
    uses, per module, once both modules give the same outcome."""
    set_result(libraries, row.result)
    if row.crowded:
        for module in modules.values():
            crowd(module)
    names = {key: row.bind(module) for key, module in modules.items()}
    # Both modules must do the same before their timings mean anything.
    outcomes = {key: outcome(lambda: eval(row.call, {}, names[key])) for key in modules}
    if len(set(outcomes.values())) != 1:
        raise SystemExit(f"{row.label}: the modules differ: {outcomes}")
    return names


def statement(row: Row) -> str:
    return row.call if row.result is None else guarded(row.call)


def set_result(libraries, result) -> None:
    for library in libraries.values():
        library.reset()
        if result is not None:
            library.set_result(*result)


def measure_calls(modules, libraries, noop, rounds: int) -> list[tuple[str, dict]]:
    results = []
    for row in call_rows():
        names = prepare(row, modules, libraries)
        timers = {key: make_timer(statement(row), names[key]) for key in modules}
        if row.label == "unlock() when active":
            timers["noop"] = make_timer("f()", {"f": noop})
        results.append((row.label, interleaved(timers, rounds)))
    set_result(libraries, None)
    return results


def measure_floors(plain_module, noop, rounds: int) -> dict[str, float]:
    import lorvane

    errmess = ctypes.c_char_p()
    context = plain_module._get_ctx()
    timers = {
        "host context fetch": make_timer("f()", {"f": lorvane.quindle.internal_context_get}),
        "ctypes call, prebuilt arguments": make_timer(
            "f(c, h, 1, 2, r)",
            {
                "f": plain_module.g_zebdochandler.zeb_doc_handler_configure_no_throw,
                "c": context,
                "h": plain_module.g_handler,
                "r": ctypes.byref(errmess),
            },
        ),
        "no-op builtin call, gc.isenabled()": make_timer("f()", {"f": noop}),
    }
    return {key: statistics.median(values) for key, values in interleaved(timers, rounds).items()}


def child_code(paths: list[Path], preload: str | None, timed: str) -> str:
    lines = ["import sys, time", f"sys.path[:0] = {[str(p) for p in paths]!r}"]
    if preload:
        lines.append(f"import {preload}")
    lines += ["t = time.perf_counter_ns()", f"import {timed}", "t = time.perf_counter_ns() - t"]
    lines.append("print(t)")
    return "\n".join(lines)


def measure_imports(native: Path, plain: Path, floor: Path, runs: int) -> dict[str, list[float]]:
    """Microseconds of each kind of import, one fresh interpreter per run.

    "after": the interpreter imports the dependencies first, then the module
    is timed alone: the cost beyond the dependencies, measured in one process;
    also for the empty extension module, the loader's floor.
    "whole" and "dependencies": the module's import with its dependencies,
    and the dependencies alone, in separate interpreters, to subtract.
    """
    native_paths, plain_paths = [HOST, native], [HOST, plain]
    kinds = {
        ("kavri", "after"): child_code(native_paths, DEPENDENCIES, "kavri"),
        ("plain", "after"): child_code(plain_paths, DEPENDENCIES, "kavri_plain"),
        ("floor", "after"): child_code([HOST, floor.parent], DEPENDENCIES, "empty_extension"),
        ("kavri", "whole"): child_code(native_paths, None, "kavri"),
        ("plain", "whole"): child_code(plain_paths, None, "kavri_plain"),
        ("dependencies", "whole"): child_code(native_paths, None, DEPENDENCIES),
    }
    where = run_child(child_code(native_paths, None, "kavri") + "\nprint(kavri.__file__)")
    if Path(where.splitlines()[-1]).parent != native:
        raise SystemExit(f"the import runs found kavri at {where!r}, not in {native}")
    for code in kinds.values():
        run_child(code)  # warms the file caches and writes kavri_plain's .pyc
    samples: dict = {kind: [] for kind in kinds}
    for _ in range(runs):
        for kind, code in kinds.items():
            samples[kind].append(int(run_child(code).splitlines()[0]) / 1000)
    return samples


def run_child(code: str) -> str:
    # -I: no environment variables, user site or current directory.
    return subprocess.run(
        [sys.executable, "-I", "-c", code], check=True, capture_output=True, text=True
    ).stdout


def verdict(ratio: float, target: float) -> str:
    return "yes" if ratio <= target else "**no**"


def quartiles(values: list[float]) -> str:
    low, _, high = statistics.quantiles(values, n=4)
    return f"{low:.0f}–{high:.0f}"


def report(calls, floors, imports) -> bool:
    met = True
    print("| Row | kavri | plain Python | kavri / plain | target | met |")
    print("|---|---:|---:|---:|---:|:---:|")
    for label, samples in calls:
        ratio = median_ratio(samples, "kavri", "plain")
        met &= ratio <= CALL_TARGET
        print(f"| {label} | {statistics.median(samples['kavri']):.0f} ns "
              f"| {statistics.median(samples['plain']):.0f} ns "
              f"| {ratio:.2f}× | ≤ {CALL_TARGET:.1f}× | {verdict(ratio, CALL_TARGET)} |")
    unlock = calls[0][1]
    noop_ratio = median_ratio(unlock, "kavri", "noop")
    met &= noop_ratio <= UNLOCK_NOOP_TARGET
    print(f"| unlock() when active / no-op builtin call | {noop_ratio:.2f}× | "
          f"{median_ratio(unlock, 'plain', 'noop'):.2f}× | | ≤ {UNLOCK_NOOP_TARGET:.1f}× "
          f"| {verdict(noop_ratio, UNLOCK_NOOP_TARGET)} |")
    print()
    print("| Floor | time |")
    print("|---|---:|")
    for label, nanoseconds in floors.items():
        print(f"| {label} | {nanoseconds:.0f} ns |")
    print()
    after = {key: statistics.median(imports[(key, "after")]) for key in ("kavri", "plain", "floor")}
    print("| Import, beyond its dependencies | kavri | plain Python | empty stable-ABI extension "
          "| kavri − empty |")
    print("|---|---:|---:|---:|---:|")
    print(f"| median | {after['kavri']:.0f} µs | {after['plain']:.0f} µs | {after['floor']:.0f} µs "
          f"| {after['kavri'] - after['floor']:.0f} µs |")
    print()
    dependencies = imports[("dependencies", "whole")]
    whole = {key: statistics.median(imports[(key, "whole")]) - statistics.median(dependencies)
             for key in ("kavri", "plain")}
    print(f"Quartiles of {DEPENDENCIES} alone: {quartiles(dependencies)} µs, so subtracting "
          f"it across interpreters leaves mostly noise: kavri {whole['kavri']:.0f} µs, "
          f"plain Python {whole['plain']:.0f} µs (median whole import minus median "
          f"dependencies).")
    print(f"Quartiles of the import row: kavri {quartiles(imports[('kavri', 'after')])} µs, "
          f"plain Python {quartiles(imports[('plain', 'after')])} µs, empty extension "
          f"{quartiles(imports[('floor', 'after')])} µs.")
    return met


def load_modules(native: Path, plain: Path) -> tuple[dict, dict]:
    """Both modules imported from their directories of lay_out(), active,
    with control of their copies of the library."""
    sys.path[:0] = [str(HOST), str(native), str(plain), str(TESTING)]
    import kavri
    import kavri_plain
    from standin import StandIn

    if Path(kavri.__file__).parent != native:
        raise SystemExit(f"imported kavri from {kavri.__file__}, not from {native}")
    modules = {"kavri": kavri, "plain": kavri_plain}
    libraries = {"kavri": StandIn(native / LIB_NAME), "plain": StandIn(plain / LIB_NAME)}
    for key, module in modules.items():
        libraries[key].reset()
        module.unlock()
    return modules, libraries


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--module", type=Path, required=True, help="the built kavri module file")
    parser.add_argument("--standin", type=Path, required=True,
                        help="the handler library stand-in, built without recording")
    parser.add_argument("--empty-extension", type=Path, required=True,
                        help="empty_extension.c built as a stable-ABI module")
    parser.add_argument("--rounds", type=int, default=41, help="rounds per call row")
    parser.add_argument("--import-runs", type=int, default=200,
                        help="fresh interpreters per kind of import")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="kavri-bench-") as temporary:
        native, plain = lay_out(Path(temporary), args.module.resolve(), args.standin.resolve())
        modules, libraries = load_modules(native, plain)
        kavri_plain = modules["plain"]

        # A builtin that takes no arguments and does nothing: the least any
        # call of a function without arguments can cost.
        noop = gc.isenabled
        gc.collect()
        calls = measure_calls(modules, libraries, noop, args.rounds)
        floors = measure_floors(kavri_plain, noop, args.rounds)
        imports = measure_imports(native, plain, args.empty_extension.resolve(), args.import_runs)

    print(f"Call rows: medians of {args.rounds} interleaved rounds, and the median of the "
          f"ratios within each round; import rows: medians of {args.import_runs} fresh "
          f"interpreters each.")
    print()
    met = report(calls, floors, imports)
    print()
    print("Every call target met." if met else "A call target was missed.")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
