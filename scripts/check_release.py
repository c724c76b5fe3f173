"""Release checks that need no GitHub: what the wheel workflow builds, what
the sdist holds, and what a set of distributions claims.

    python check_release.py requirements
        prints the release tools the workflow pins (its env's NAME_VERSION),
        one requirement a line, so that these checks use the same
    python check_release.py selection CIBUILDWHEEL
        every matrix entry of the workflow builds one platform, and tests the
        abi3 wheel on exactly the CPython versions that pyproject.toml's
        classifiers name, 3.12 through the newest release that cibuildwheel
        knows, and builds and tests the abi3t wheel on free-threaded 3.15
    python check_release.py classifiers
        every classifier is a known, current one (PyPI refuses the upload
        otherwise)
    python check_release.py sdist SDIST
        the sdist holds exactly the files git tracks, less sdist.exclude, and
        states and carries the licence
    python check_release.py identical WHEEL WHEEL --epoch SOURCE_DATE_EPOCH
        the two wheels are the same byte for byte, and their files bear the
        time SOURCE_DATE_EPOCH names; if not, what differs
    python check_release.py readme DIRECTORY
        the long description of each distribution in DIRECTORY is the
        README: while [project.urls] names no Source, as it is; once it
        does, with every relative link made absolute, into that address at
        the release's tag, and to a file that git tracks
    python check_release.py dists DIRECTORY [--tag TAG]
        one sdist and wheels of the project's version, each wheel as
        check_wheel.py wants it, each distribution stating and carrying the
        licence; with a tag, the tag names that version and
        CHANGELOG.md has a section for it

The workflow, the classifiers and the sdist come from the checkout this
script is in. Each check prints its problems and exits 1 if there are any.
"""

from __future__ import annotations

import argparse
import datetime
import email
import os
import re
import subprocess
import sys
import tarfile
import tomllib
import zipfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
WORKFLOW = REPO / ".github" / "workflows" / "wheels.yml"
PYPROJECT = REPO / "pyproject.toml"
CHANGELOG = REPO / "CHANGELOG.md"
# The licence as PEP 639 puts it into the metadata: one SPDX expression, and
# the file, which each distribution carries (the sdist at its top, a wheel in
# .dist-info/licenses/).
LICENCE = REPO / "LICENSE"
LICENCE_EXPRESSION = "MIT"
LICENCE_FILES = ["LICENSE"]

# What the project ships wheels for: Linux x86_64 and aarch64 (glibc's
# manylinux and musl's musllinux), Windows AMD64, macOS x86_64 and arm64.
PLATFORMS = frozenset({
    "manylinux_x86_64", "manylinux_aarch64", "musllinux_x86_64", "musllinux_aarch64",
    "win_amd64", "macosx_x86_64", "macosx_arm64",
})
# The free-threaded CPython that builds the abi3t wheel, and the only one
# selected: cibuildwheel would build the wheel again, under the same name, for
# a later one rather than test it there.
ABI3T_MINOR = 15
PYTHON_CLASSIFIER = re.compile(r"^Programming Language :: Python :: 3\.(\d+)$")
IDENTIFIER = re.compile(r"^cp3(?P<minor>\d+)(?P<threading>t?)-(?P<platform>.+)$")
MATRIX_EXPRESSION = re.compile(r"\$\{\{\s*matrix\.(\w+)\s*\}\}")


def pyproject() -> dict:
    return tomllib.loads(PYPROJECT.read_text())


def workflow() -> dict:
    from ruamel.yaml import YAML

    return YAML(typ="safe").load(WORKFLOW.read_text())


def classifier_minors(classifiers: list[str]) -> list[int]:
    return sorted(int(m[1]) for c in classifiers if (m := PYTHON_CLASSIFIER.match(c)))


def python_versions(minors: list[int]) -> str:
    return ", ".join(f"3.{m}" for m in minors) or "none"


def minimum_minor(requires_python: str) -> int:
    match = re.fullmatch(r">=\s*3\.(\d+)", requires_python.strip())
    if match is None:
        raise SystemExit(f"error: requires-python {requires_python!r} is not of the form >=3.N")
    return int(match[1])


# --- the workflow's cibuildwheel selection


def pinned_tools(flow: dict) -> list[str]:
    """The workflow's env.NAME_VERSION pins as requirements: CIBUILDWHEEL_VERSION
    is cibuildwheel's, CHECK_WHEEL_CONTENTS_VERSION check-wheel-contents'."""
    pins = []
    for key, version in flow.get("env", {}).items():
        if not key.endswith("_VERSION"):
            continue
        if not re.fullmatch(r"\d+(\.\d+)+", str(version)):
            raise SystemExit(f"error: {WORKFLOW.name}: env.{key} {version!r} is no exact version")
        pins.append(f"{key.removesuffix('_VERSION').lower().replace('_', '-')}=={version}")
    if not any(pin.startswith("cibuildwheel==") for pin in pins):
        raise SystemExit(f"error: {WORKFLOW.name}: env.CIBUILDWHEEL_VERSION is missing")
    return pins


def matrix_environments(flow: dict) -> list[dict[str, str]]:
    """The CIBW_* variables of the wheels job's cibuildwheel step, once for
    each matrix entry, with ${{ matrix.NAME }} filled in."""
    job = flow["jobs"]["wheels"]
    entries = job["strategy"]["matrix"]["include"]
    steps = [s for s in job["steps"] if "-m cibuildwheel " in str(s.get("run", ""))]
    if len(steps) != 1:
        raise SystemExit(f"error: {WORKFLOW.name}: expected one step that runs cibuildwheel, "
                         f"found {len(steps)}")
    variables = {k: str(v) for k, v in steps[0].get("env", {}).items() if k.startswith("CIBW_")}
    environments = []
    for entry in entries:
        def fill(match: re.Match[str], entry: dict = entry) -> str:
            if match[1] not in entry:
                raise SystemExit(f"error: {WORKFLOW.name}: matrix entry {entry} has no {match[1]!r}")
            return str(entry[match[1]])

        filled = {k: MATRIX_EXPRESSION.sub(fill, v) for k, v in variables.items()}
        leftover = [v for v in filled.values() if "${{" in v]
        if leftover:
            raise SystemExit(f"error: {WORKFLOW.name}: cannot evaluate {leftover} offline")
        environments.append(filled)
    return environments


def print_identifiers(cibuildwheel: str, variables: dict[str, str]) -> list[str]:
    env = {k: v for k, v in os.environ.items() if not k.startswith("CIBW_")}
    env.update(variables)
    proc = subprocess.run([cibuildwheel, "--print-build-identifiers"], cwd=REPO, env=env,
                          capture_output=True, text=True)
    if proc.returncode != 0:
        raise SystemExit(f"error: cibuildwheel --print-build-identifiers with {variables} failed:\n"
                         f"{proc.stdout}{proc.stderr}")
    return proc.stdout.split()


def newest_release(identifiers: list[str]) -> int:
    """The newest CPython minor version among identifiers, free-threaded or not."""
    return max(int(m["minor"]) for i in identifiers if (m := IDENTIFIER.match(i)))


def selection_problems(selected: list[tuple[dict[str, str], list[str]]], minors: list[int],
                       minimum: int, newest: int) -> list[str]:
    """selected: each matrix entry's variables and the identifiers cibuildwheel
    selects for it. minors: the classifiers' 3.N versions; minimum: the N of
    requires-python; newest: the newest CPython release cibuildwheel knows."""
    found = []
    wanted = list(range(minimum, newest + 1))
    if minors != wanted:
        found.append(f"the classifiers name Python {python_versions(minors)}, not 3.{minimum} "
                     f"through 3.{newest} (the newest release cibuildwheel knows)")
    platforms: list[str] = []
    for variables, identifiers in selected:
        parsed = [IDENTIFIER.match(i) for i in identifiers]
        if not identifiers or None in parsed:
            found.append(f"{variables}: selects {identifiers}, not CPython builds alone")
            continue
        entry_platforms = sorted({m["platform"] for m in parsed})
        free_threaded = [i for i, m in zip(identifiers, parsed) if m["threading"]]
        abi3t = [f"cp3{ABI3T_MINOR}t-{p}" for p in entry_platforms]
        if sorted(free_threaded) != abi3t:
            found.append(f"{variables}: selects the free-threaded builds {free_threaded}, "
                         f"not {abi3t} alone, which builds and tests the abi3t wheel")
        if len(entry_platforms) != 1:
            found.append(f"{variables}: builds for {entry_platforms}, not one platform")
        platforms += entry_platforms
        versions = sorted({int(m["minor"]) for m in parsed if not m["threading"]})
        if versions != minors:
            found.append(f"{variables}: tests on {python_versions(versions)}, "
                         f"the classifiers name {python_versions(minors)}")
    duplicated = sorted({p for p in platforms if platforms.count(p) > 1})
    if duplicated:
        found.append(f"more than one matrix entry builds {duplicated}")
    if set(platforms) != PLATFORMS:
        missing = sorted(PLATFORMS - set(platforms))
        extra = sorted(set(platforms) - PLATFORMS)
        found.append(f"the matrix misses {missing} and adds {extra}")
    return found


def check_selection(cibuildwheel: str) -> list[str]:
    project = pyproject()["project"]
    selected = [(v, print_identifiers(cibuildwheel, v)) for v in matrix_environments(workflow())]
    # Everything it knows as released, free-threaded and older ones included.
    known = print_identifiers(cibuildwheel, {"CIBW_PLATFORM": "linux", "CIBW_ARCHS": "x86_64",
                                             "CIBW_BUILD": "cp3*", "CIBW_SKIP": ""})
    found = selection_problems(selected, classifier_minors(project["classifiers"]),
                               minimum_minor(project["requires-python"]), newest_release(known))
    if not found:
        for variables, identifiers in selected:
            print(f"cibuildwheel selection, {' '.join(variables.values())}: {' '.join(identifiers)}")
    return found


def check_classifiers() -> list[str]:
    import trove_classifiers

    found = []
    for classifier in pyproject()["project"]["classifiers"]:
        if classifier in trove_classifiers.deprecated_classifiers:
            found.append(f"classifier {classifier!r} is deprecated")
        elif classifier not in trove_classifiers.classifiers:
            found.append(f"classifier {classifier!r} is not a known one")
    return found


# --- the licence


def licence_problems(metadata: str, carried: dict[str, bytes], licence: bytes) -> list[str]:
    """metadata: a PKG-INFO or METADATA file's text; carried: the licence
    files the distribution holds, by the path License-File names them with;
    licence: what LICENSE holds."""
    message = email.message_from_string(metadata)
    found = []
    version = tuple(int(n) for n in str(message.get("Metadata-Version", "0")).split("."))
    if version < (2, 4):
        found.append(f"Metadata-Version {message.get('Metadata-Version')} is older than 2.4, "
                     "which License-Expression and License-File need")
    expressions = message.get_all("License-Expression", [])
    if expressions != [LICENCE_EXPRESSION]:
        found.append(f"License-Expression {expressions}, not [{LICENCE_EXPRESSION!r}]")
    named = message.get_all("License-File", [])
    if named != LICENCE_FILES:
        found.append(f"License-File {named}, not {LICENCE_FILES}")
    # PEP 639 allows neither beside an expression, and PyPI refuses them.
    legacy = message.get_all("License", []) + [
        c for c in message.get_all("Classifier", []) if c.startswith("License ::")]
    if legacy:
        found.append(f"the older licence fields beside License-Expression: {legacy}")
    missing = sorted(set(LICENCE_FILES) - set(carried))
    if missing:
        found.append(f"carries no {missing}")
    found += [f"its {path} is not the project's LICENSE" for path in sorted(carried)
              if path in LICENCE_FILES and carried[path] != licence]
    extra = sorted(set(carried) - set(LICENCE_FILES))
    if extra:
        found.append(f"carries licence files no License-File names: {extra}")
    return found


def sdist_licence_problems(sdist: Path) -> list[str]:
    with tarfile.open(sdist) as archive:
        files = {m.name.split("/", 1)[1]: m for m in archive.getmembers()
                 if m.isfile() and "/" in m.name}
        if "PKG-INFO" not in files:
            return ["no PKG-INFO"]
        metadata = archive.extractfile(files["PKG-INFO"]).read().decode()
        carried = {p: archive.extractfile(files[p]).read() for p in LICENCE_FILES if p in files}
    return licence_problems(metadata, carried, LICENCE.read_bytes())


def wheel_licence_problems(wheel: Path) -> list[str]:
    with zipfile.ZipFile(wheel) as archive:
        names = [n for n in archive.namelist() if not n.endswith("/")]
        metadata = [n for n in names if re.fullmatch(r"[^/]+\.dist-info/METADATA", n)]
        if len(metadata) != 1:
            return [f"expected one .dist-info/METADATA, found {metadata}"]
        licenses = metadata[0].removesuffix("METADATA") + "licenses/"
        carried = {n.removeprefix(licenses): archive.read(n) for n in names if n.startswith(licenses)}
        text = archive.read(metadata[0]).decode()
    return licence_problems(text, carried, LICENCE.read_bytes())


# --- the sdist


def literal_patterns(patterns: list[str]) -> list[str]:
    for pattern in patterns:
        if any(c in pattern for c in "*?[!\\"):
            raise SystemExit(f"error: sdist.exclude pattern {pattern!r}: only plain paths are checked here")
    return [p.strip("/") for p in patterns]


def sdist_problems(members: list[str], tracked: list[str], excluded: list[str]) -> list[str]:
    """members: the sdist's files below its top directory; tracked: git's
    files; excluded: the plain paths of sdist.exclude."""
    def is_excluded(path: str) -> bool:
        return any(path == e or path.startswith(e + "/") for e in excluded)

    wanted = {p for p in tracked if not is_excluded(p)} | {"PKG-INFO"}
    found = []
    missing = sorted(wanted - set(members))
    if missing:
        found.append(f"the sdist lacks {missing}")
    extra = sorted(set(members) - wanted)
    if extra:
        found.append(f"the sdist holds files that git does not track or that are excluded: {extra}")
    return found


def sdist_members(sdist: Path) -> list[str]:
    with tarfile.open(sdist) as archive:
        names = [m.name for m in archive.getmembers() if m.isfile()]
    tops = {n.split("/", 1)[0] for n in names}
    if len(tops) != 1:
        raise SystemExit(f"error: {sdist.name}: expected one top directory, found {sorted(tops)}")
    return [n.split("/", 1)[1] for n in names]


def git_tracked() -> list[str]:
    if not (REPO / ".git").exists():
        raise SystemExit(f"error: the sdist check compares with `git ls-files`; {REPO} is no git checkout")
    proc = subprocess.run(["git", "-C", str(REPO), "ls-files", "-z"], capture_output=True, text=True)
    if proc.returncode != 0:
        raise SystemExit(f"error: git ls-files failed: {proc.stderr}")
    return [p for p in proc.stdout.split("\0") if p]


def check_sdist(sdist: Path) -> list[str]:
    excluded = literal_patterns(pyproject()["tool"]["scikit-build"]["sdist"]["exclude"])
    found = sdist_problems(sdist_members(sdist), git_tracked(), excluded)
    found += sdist_licence_problems(sdist)
    if not found:
        print(f"sdist: {sdist.name} holds exactly git's files, less {excluded}, "
              f"and the licence ({LICENCE_EXPRESSION}, {', '.join(LICENCE_FILES)})")
    return found


# --- reproducibility


def wheel_differences(first: Path, second: Path) -> list[str]:
    if first.read_bytes() == second.read_bytes():
        return []
    found = [f"{first} and {second} differ"]
    with zipfile.ZipFile(first) as a, zipfile.ZipFile(second) as b:
        names_a, names_b = a.namelist(), b.namelist()
        if names_a != names_b:
            found.append(f"members: {names_a} against {names_b}")
        for name in (n for n in names_a if n in set(names_b)):
            info_a, info_b = a.getinfo(name), b.getinfo(name)
            for field in ("date_time", "external_attr", "compress_type", "extra", "comment"):
                if getattr(info_a, field) != getattr(info_b, field):
                    found.append(f"{name}: {field} {getattr(info_a, field)} "
                                 f"against {getattr(info_b, field)}")
            if a.read(name) != b.read(name):
                found.append(f"{name}: the contents differ")
    return found


def time_problems(wheel: Path, epoch: int) -> list[str]:
    """Files of the wheel whose time is not epoch (a zip time counts in
    steps of 2 seconds)."""
    when = datetime.datetime.fromtimestamp(epoch - epoch % 2, datetime.UTC)
    expected = when.timetuple()[:6]
    with zipfile.ZipFile(wheel) as archive:
        wrong = [(i.filename, i.date_time) for i in archive.infolist() if i.date_time != expected]
    if wrong:
        return [f"{wheel.name}: files not dated {expected} (SOURCE_DATE_EPOCH={epoch}): {wrong}"]
    return []


# --- the README on PyPI's page

README = REPO / "README.md"
# An inline link's target that is neither an address (scheme:...) nor an
# anchor of the same page, as pyproject.toml's substitution takes it.
RELATIVE_LINK = re.compile(r"\]\((?![a-zA-Z][a-zA-Z0-9+.-]*:|#)([^)\s]+)\)")
LINK = re.compile(r"\]\((?P<target>[^)\s]+)\)")


def readme_problems(descriptions: dict[str, str], readme: str, source: str | None,
                    replacements: list[str], version: str, tracked: set[str]) -> list[str]:
    """descriptions: each distribution's long description, by file name;
    source: [project.urls]'s Source; replacements: those of the
    fancy-pypi-readme substitutions; tracked: git's files."""
    if source is None:
        found = [f"a README substitution ({r!r}) while [project.urls] names no Source"
                 for r in replacements]
        return found + [f"{name}: its description is not README.md as it is"
                        for name, text in descriptions.items() if text != readme]
    base = f"{source.rstrip('/')}/"
    found = [f"no README substitution leads into Source ({source})"] if not any(
        r.startswith(f"]({base}blob/v$HFPR_VERSION/") for r in replacements) else []
    for name, text in descriptions.items():
        left = RELATIVE_LINK.findall(text)
        if left:
            found.append(f"{name}: relative links left in its description: {left}")
        for target in (m["target"] for m in LINK.finditer(text)):
            if not target.startswith(base):
                continue
            kind, _, rest = target[len(base):].partition("/")
            tag, _, path = rest.partition("/")
            path = path.split("#", 1)[0].rstrip("/")
            if kind not in ("blob", "tree") or tag != f"v{version}" or not (
                    path in tracked or any(t.startswith(path + "/") for t in tracked)):
                found.append(f"{name}: {target} is no file or directory of the repository "
                             f"at v{version}")
    return found


def descriptions(directory: Path) -> dict[str, str]:
    found = {}
    for path in sorted(directory.iterdir()):
        if path.name.endswith(".tar.gz"):
            with tarfile.open(path) as archive:
                [member] = [m for m in archive.getmembers() if m.name.endswith("/PKG-INFO")
                            and m.name.count("/") == 1]
                text = archive.extractfile(member).read().decode()
        elif path.suffix == ".whl":
            with zipfile.ZipFile(path) as archive:
                [name] = [n for n in archive.namelist()
                          if re.fullmatch(r"[^/]+\.dist-info/METADATA", n)]
                text = archive.read(name).decode()
        else:
            continue
        found[path.name] = email.message_from_string(text).get_payload()
    return found


def check_readme(directory: Path) -> list[str]:
    settings = pyproject()
    project = settings["project"]
    hook = settings["tool"]["hatch"]["metadata"]["hooks"]["fancy-pypi-readme"]
    source = project.get("urls", {}).get("Source")
    readme = README.read_text(encoding="utf-8")
    found = readme_problems(descriptions(directory), readme, source,
                            [s["replacement"] for s in hook.get("substitutions", [])],
                            project["version"], set(git_tracked()))
    if not found:
        if source is None:
            print(f"README: as it is, with its {len(RELATIVE_LINK.findall(readme))} relative "
                  "links, which lead nowhere on PyPI's page until [project.urls] names Source "
                  "(the repository has no address yet)")
        else:
            print(f"README: every link absolute, into {source} at v{project['version']}")
    return found


# --- a set of distributions


def changelog_sections(text: str) -> list[str]:
    """The versions of the "## [VERSION]" headings, Unreleased included."""
    return re.findall(r"^## \[([^\]]+)\]", text, flags=re.MULTILINE)


def dist_problems(names: list[str], version: str, problems_of: dict[str, list[str]],
                  tag: str | None, changelog: str) -> list[str]:
    """problems_of: what the checks of each distribution's contents found,
    by file name."""
    found = []
    sdists = [n for n in names if n.endswith(".tar.gz")]
    wheels = [n for n in names if n.endswith(".whl")]
    other = sorted(set(names) - set(sdists) - set(wheels))
    if other:
        found.append(f"not a distribution: {other}")
    if sdists != [f"kavri-{version}.tar.gz"]:
        found.append(f"expected the one sdist kavri-{version}.tar.gz, found {sdists}")
    for sdist in sdists:
        found += [f"{sdist}: {p}" for p in problems_of.get(sdist, [])]
    if not wheels:
        found.append("no wheel")
    for wheel in wheels:
        if not wheel.startswith(f"kavri-{version}-"):
            found.append(f"{wheel}: not of version {version}")
        found += [f"{wheel}: {p}" for p in problems_of.get(wheel, [])]
    if tag is not None:
        if tag != f"v{version}":
            found.append(f"tag {tag!r} does not name version {version} (v{version})")
        if version not in changelog_sections(changelog):
            found.append(f"CHANGELOG.md has no section '## [{version}]'")
    return found


def check_dists(directory: Path, tag: str | None) -> list[str]:
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    import check_wheel

    names = sorted(p.name for p in directory.iterdir())
    problems_of = {n: check_wheel.problems(directory / n) + wheel_licence_problems(directory / n)
                   for n in names if n.endswith(".whl")}
    problems_of |= {n: sdist_licence_problems(directory / n) for n in names if n.endswith(".tar.gz")}
    version = pyproject()["project"]["version"]
    changelog = CHANGELOG.read_text() if tag is not None else ""
    found = dist_problems(names, version, problems_of, tag, changelog)
    if not found:
        print(f"distributions: {len(names)} of version {version}, each with the licence"
              + (f", tag {tag}" if tag else ""))
    return found


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("requirements")
    commands.add_parser("selection").add_argument("cibuildwheel")
    commands.add_parser("classifiers")
    commands.add_parser("sdist").add_argument("sdist", type=Path)
    identical = commands.add_parser("identical")
    identical.add_argument("wheels", type=Path, nargs=2)
    identical.add_argument("--epoch", type=int, required=True)
    commands.add_parser("readme").add_argument("directory", type=Path)
    dists = commands.add_parser("dists")
    dists.add_argument("directory", type=Path)
    dists.add_argument("--tag")
    args = parser.parse_args()

    if args.command == "requirements":
        print("\n".join(pinned_tools(workflow())))
        return 0
    if args.command == "selection":
        found = check_selection(args.cibuildwheel)
    elif args.command == "classifiers":
        found = check_classifiers()
    elif args.command == "sdist":
        found = check_sdist(args.sdist)
    elif args.command == "identical":
        found = wheel_differences(*args.wheels) + time_problems(args.wheels[1], args.epoch)
        if not found:
            print(f"reproducible: {args.wheels[1].name} built twice, the same byte for byte, "
                  f"dated SOURCE_DATE_EPOCH")
    elif args.command == "readme":
        found = check_readme(args.directory)
    else:
        found = check_dists(args.directory, args.tag)
    for problem in found:
        print(f"error: {problem}", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    raise SystemExit(main())
