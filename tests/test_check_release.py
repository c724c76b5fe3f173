"""scripts/check_release.py, on made-up inputs: each check accepts the
intended release and refuses each way of straying from it that would ship a
wrong or untested distribution."""

import importlib.util

import pytest
from support import REPO

spec = importlib.util.spec_from_file_location("check_release", REPO / "scripts" / "check_release.py")
check_release = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_release)

MINORS = [12, 13, 14, 15]
RUNNERS = {
    ("linux", "x86_64", "*-musllinux_*"): "manylinux_x86_64",
    ("linux", "aarch64", "*-musllinux_*"): "manylinux_aarch64",
    ("linux", "x86_64", "*-manylinux_*"): "musllinux_x86_64",
    ("linux", "aarch64", "*-manylinux_*"): "musllinux_aarch64",
    ("windows", "AMD64", ""): "win_amd64",
    ("macos", "x86_64", ""): "macosx_x86_64",
    ("macos", "arm64", ""): "macosx_arm64",
}


def entry(platform, arch, skip, identifiers=None):
    variables = {"CIBW_PLATFORM": platform, "CIBW_ARCHS": arch, "CIBW_SKIP": skip}
    if identifiers is None:
        tag = RUNNERS[platform, arch, skip]
        identifiers = [f"cp3{m}-{tag}" for m in MINORS] + [f"cp315t-{tag}"]
    return variables, identifiers


GOOD = [entry(*runner) for runner in RUNNERS]
LINUX, LINUX_IDS = GOOD[0]


def replaced(index, new):
    return GOOD[:index] + [new] + GOOD[index + 1:]


def linux(identifiers):
    return replaced(0, (LINUX, identifiers))


@pytest.mark.parametrize("selected, minors, newest, problems", [
    pytest.param(GOOD, MINORS, 15, [], id="the intended selection"),
    pytest.param(linux(LINUX_IDS + ["cp314t-manylinux_x86_64"]), MINORS, 15,
                 [f"{LINUX}: selects the free-threaded builds "
                  "['cp315t-manylinux_x86_64', 'cp314t-manylinux_x86_64'], "
                  "not ['cp315t-manylinux_x86_64'] alone, which builds and tests the abi3t wheel"],
                 id="free-threaded 3.14, which has no stable ABI"),
    pytest.param(linux(LINUX_IDS + ["cp316t-manylinux_x86_64"]), MINORS, 15,
                 [f"{LINUX}: selects the free-threaded builds "
                  "['cp315t-manylinux_x86_64', 'cp316t-manylinux_x86_64'], "
                  "not ['cp315t-manylinux_x86_64'] alone, which builds and tests the abi3t wheel"],
                 id="a second abi3t build"),
    pytest.param(linux(LINUX_IDS[:-1]), MINORS, 15,
                 [f"{LINUX}: selects the free-threaded builds [], "
                  "not ['cp315t-manylinux_x86_64'] alone, which builds and tests the abi3t wheel"],
                 id="no abi3t wheel"),
    pytest.param(linux(["cp312-manylinux_x86_64", "cp315t-manylinux_x86_64"]), MINORS, 15,
                 [f"{LINUX}: tests on 3.12, the classifiers name 3.12, 3.13, 3.14, 3.15"],
                 id="built and tested on 3.12 alone"),
    pytest.param(GOOD, [12, 13, 14], 15,
                 ["the classifiers name Python 3.12, 3.13, 3.14, not 3.12 through 3.15 "
                  "(the newest release cibuildwheel knows)"]
                 + [f"{v}: tests on 3.12, 3.13, 3.14, 3.15, the classifiers name 3.12, 3.13, 3.14"
                    for v, _ in GOOD],
                 id="classifiers short of the newest release"),
    pytest.param(GOOD, MINORS, 16,
                 ["the classifiers name Python 3.12, 3.13, 3.14, 3.15, not 3.12 through 3.16 "
                  "(the newest release cibuildwheel knows)"],
                 id="a newer release left out"),
    pytest.param(replaced(0, entry("linux", "x86_64 aarch64", "*-musllinux_*",
                                   LINUX_IDS + GOOD[1][1])), MINORS, 15,
                 ["{'CIBW_PLATFORM': 'linux', 'CIBW_ARCHS': 'x86_64 aarch64', "
                  "'CIBW_SKIP': '*-musllinux_*'}: builds for "
                  "['manylinux_aarch64', 'manylinux_x86_64'], not one platform",
                  "more than one matrix entry builds ['manylinux_aarch64']"],
                 id="one runner building two architectures"),
    pytest.param(GOOD[:4] + GOOD[5:], MINORS, 15,
                 ["the matrix misses ['win_amd64'] and adds []"], id="no Windows runner"),
    pytest.param(GOOD[:2] + GOOD[4:], MINORS, 15,
                 ["the matrix misses ['musllinux_aarch64', 'musllinux_x86_64'] and adds []"],
                 id="no musllinux runners"),
    pytest.param(linux(LINUX_IDS + ["pp311-manylinux_x86_64"]), MINORS, 15,
                 [f"{LINUX}: selects {LINUX_IDS + ['pp311-manylinux_x86_64']}, not CPython builds alone",
                  "the matrix misses ['manylinux_x86_64'] and adds []"],
                 id="a PyPy build"),
])
def test_selection(selected, minors, newest, problems):
    assert check_release.selection_problems(selected, minors, 12, newest) == problems


TRACKED = ["README.md", "pyproject.toml", ".gitignore", ".ci/run", "tests/test_import.py",
           "testing/standin.py"]
EXCLUDED = [".gitignore", ".ci"]
SDIST = ["PKG-INFO", "README.md", "pyproject.toml", "tests/test_import.py", "testing/standin.py"]


@pytest.mark.parametrize("members, problems", [
    pytest.param(SDIST, [], id="git's files less the excluded ones"),
    pytest.param([m for m in SDIST if not m.startswith("tests/")],
                 ["the sdist lacks ['tests/test_import.py']"], id="no tests"),
    pytest.param(SDIST + [".gitignore"],
                 ["the sdist holds files that git does not track or that are excluded: ['.gitignore']"],
                 id="a stray .gitignore"),
    pytest.param(SDIST + ["build/standins/zebdochandler.so"],
                 ["the sdist holds files that git does not track or that are excluded: "
                  "['build/standins/zebdochandler.so']"],
                 id="build output"),
    pytest.param(SDIST[1:], ["the sdist lacks ['PKG-INFO']"], id="no PKG-INFO"),
])
def test_sdist(members, problems):
    assert check_release.sdist_problems(members, TRACKED, EXCLUDED) == problems


WHEEL = "kavri-0.1.0-cp312-abi3-win_amd64.whl"
DISTS = ["kavri-0.1.0.tar.gz", WHEEL]
RELEASED = "# Changelog\n\n## [Unreleased]\n\n## [0.1.0] - 2027-01-04\n\n### Added\n"
UNRELEASED = "# Changelog\n\n## [Unreleased]\n\n### Added\n"


@pytest.mark.parametrize("names, wheel_problems, tag, changelog, problems", [
    pytest.param(DISTS, {}, None, UNRELEASED, [], id="a build before the release"),
    pytest.param(DISTS, {}, "v0.1.0", RELEASED, [], id="the release"),
    pytest.param(DISTS, {}, "v0.1.1", RELEASED,
                 ["tag 'v0.1.1' does not name version 0.1.0 (v0.1.0)"], id="the tag names another version"),
    pytest.param(DISTS, {}, "v0.1.0", UNRELEASED,
                 ["CHANGELOG.md has no section '## [0.1.0]'"], id="no changelog section"),
    pytest.param(DISTS + ["kavri-0.0.9-cp312-abi3-macosx_11_0_arm64.whl"], {}, None, UNRELEASED,
                 ["kavri-0.0.9-cp312-abi3-macosx_11_0_arm64.whl: not of version 0.1.0"],
                 id="a wheel of another version"),
    pytest.param(DISTS + ["kavri-0.0.9.tar.gz"], {}, None, UNRELEASED,
                 ["expected the one sdist kavri-0.1.0.tar.gz, "
                  "found ['kavri-0.1.0.tar.gz', 'kavri-0.0.9.tar.gz']"],
                 id="two sdists"),
    pytest.param(DISTS, {WHEEL: ["missing: ['kavri-stubs/__init__.pyi']"]}, None, UNRELEASED,
                 [f"{WHEEL}: missing: ['kavri-stubs/__init__.pyi']"], id="a wheel check_wheel refuses"),
])
def test_dists(names, wheel_problems, tag, changelog, problems):
    assert check_release.dist_problems(names, "0.1.0", wheel_problems, tag, changelog) == problems


def test_dists_reports_each_distributions_own_problems():
    problems_of = {"kavri-0.1.0.tar.gz": ["carries no ['LICENSE']"],
                   WHEEL: ["License-Expression [], not ['MIT']"]}
    assert check_release.dist_problems(DISTS, "0.1.0", problems_of, None, UNRELEASED) == [
        "kavri-0.1.0.tar.gz: carries no ['LICENSE']",
        f"{WHEEL}: License-Expression [], not ['MIT']",
    ]


LICENCE = (REPO / "LICENSE").read_bytes()
HEAD = "Metadata-Version: 2.4\nName: kavri\nVersion: 0.1.0\n"
LICENSED = HEAD + "License-Expression: MIT\nLicense-File: LICENSE\n"
BODY = "Classifier: Typing :: Typed\n\n# kavri\n\nLicense-Expression: in the README\n"


@pytest.mark.parametrize("metadata, carried, problems", [
    pytest.param(LICENSED + BODY, {"LICENSE": LICENCE}, [], id="the MIT licence and its file"),
    pytest.param(HEAD + BODY, {},
                 ["License-Expression [], not ['MIT']", "License-File [], not ['LICENSE']",
                  "carries no ['LICENSE']"],
                 id="no licence at all"),
    pytest.param(LICENSED.replace("MIT", "Apache-2.0") + BODY, {"LICENSE": LICENCE},
                 ["License-Expression ['Apache-2.0'], not ['MIT']"], id="another licence"),
    pytest.param(LICENSED.replace("2.4", "2.2") + BODY, {"LICENSE": LICENCE},
                 ["Metadata-Version 2.2 is older than 2.4, which License-Expression and "
                  "License-File need"],
                 id="metadata too old for the fields"),
    pytest.param(LICENSED + "License: MIT\nClassifier: License :: OSI Approved :: MIT License\n" + BODY,
                 {"LICENSE": LICENCE},
                 ["the older licence fields beside License-Expression: "
                  "['MIT', 'License :: OSI Approved :: MIT License']"],
                 id="the older fields as well"),
    pytest.param(LICENSED + BODY, {"LICENSE": b"All rights reserved.\n"},
                 ["its LICENSE is not the project's LICENSE"], id="another file under the name"),
    pytest.param(LICENSED + BODY, {}, ["carries no ['LICENSE']"], id="the file named, not carried"),
    pytest.param(LICENSED + BODY, {"LICENSE": LICENCE, "COPYING": b"GPL"},
                 ["carries licence files no License-File names: ['COPYING']"],
                 id="a file the metadata does not name"),
])
def test_licence(metadata, carried, problems):
    assert check_release.licence_problems(metadata, carried, LICENCE) == problems


# --- the README on PyPI's page

README = (REPO / "README.md").read_text(encoding="utf-8")
README_TRACKED = {"README.md", "LICENSE", "docs/integrating.md", "examples/host-package/README.md"}
# A made-up address: the repository has none yet.
SOURCE = "https://example.invalid/kavri"
ABSOLUTE = "[a](https://example.invalid/kavri/blob/v0.1.0/LICENSE)"
REPLACEMENT = "](https://example.invalid/kavri/blob/v$HFPR_VERSION/\\1)"


def the_commented_substitution(source: str) -> tuple[str, str]:
    """pyproject.toml's commented substitution, with SOURCE filled in."""
    import tomllib

    text = (REPO / "pyproject.toml").read_text()
    lines = [line.removeprefix("#   ") for line in text.splitlines()
             if line.startswith("#   pattern = ") or line.startswith("#   replacement = ")]
    table = tomllib.loads("\n".join(lines))
    return table["pattern"], table["replacement"].replace("SOURCE", source)


def test_the_commented_substitution_leaves_no_relative_link_in_the_readme():
    import re

    pattern, replacement = the_commented_substitution(SOURCE)
    # As hatch-fancy-pypi-readme applies it.
    text = re.sub(pattern, replacement, README).replace("$HFPR_VERSION", "0.1.0")
    # What the links lead to, where it exists (an unpacked sdist has no git).
    paths = {target.split("#", 1)[0].rstrip("/") for target in
             check_release.RELATIVE_LINK.findall(README)}
    tracked = {path for path in paths if (REPO / path).exists()}
    assert check_release.readme_problems({"sdist": text}, README, SOURCE, [replacement],
                                         "0.1.0", tracked) == []
    assert f"]({SOURCE}/blob/v0.1.0/LICENSE)" in text
    assert f"]({SOURCE}/blob/v0.1.0/docs/integrating.md#carrying-kavri-inside-the-host-package)" in text


@pytest.mark.parametrize("text, source, replacements, problems", [
    pytest.param("see [x](LICENSE)", None, [], [], id="no address: the README as it is"),
    pytest.param("changed", None, [], ["sdist: its description is not README.md as it is"],
                 id="no address, another text"),
    pytest.param("see [x](LICENSE)", None, [REPLACEMENT],
                 [f"a README substitution ({REPLACEMENT!r}) while [project.urls] names no Source"],
                 id="a substitution without an address"),
    pytest.param(ABSOLUTE, SOURCE, [REPLACEMENT], [], id="address set, links absolute"),
    pytest.param(ABSOLUTE + " [b](docs/integrating.md)", SOURCE, [REPLACEMENT],
                 ["sdist: relative links left in its description: ['docs/integrating.md']"],
                 id="a link left relative"),
    pytest.param("[a](https://example.invalid/kavri/blob/v0.1.0/docs/gone.md)", SOURCE,
                 [REPLACEMENT],
                 ["sdist: https://example.invalid/kavri/blob/v0.1.0/docs/gone.md is no file or "
                  "directory of the repository at v0.1.0"], id="a link to no file"),
    pytest.param("[a](https://example.invalid/kavri/blob/main/LICENSE)", SOURCE, [REPLACEMENT],
                 ["sdist: https://example.invalid/kavri/blob/main/LICENSE is no file or "
                  "directory of the repository at v0.1.0"], id="not at the release's tag"),
    pytest.param(ABSOLUTE, SOURCE, ["](https://elsewhere.invalid/blob/v$HFPR_VERSION/\\1)"],
                 [f"no README substitution leads into Source ({SOURCE})"],
                 id="the substitution's address is not Source's"),
])
def test_readme(text, source, replacements, problems):
    readme = "see [x](LICENSE)"
    assert check_release.readme_problems({"sdist": text}, readme, source, replacements,
                                         "0.1.0", README_TRACKED) == problems
