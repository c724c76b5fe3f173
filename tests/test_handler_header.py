"""The handler library's header as the installed wheel ships it: the command
that prints its directory, and a handler library built against it the ways
docs/handler-library.md shows (in C with CMake and with a command line, in
C++ with CMake, and in C in a host's build beside kavri's source tree);
kavri then loads and uses each."""

import os
import platform
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest
from support import CONFIGURE_PREFIX, LIB_NAME, REPO, TESTING

AUTHOR = TESTING / "handler_author"
# The same library in C++, with its own CMake project.
AUTHOR_CPP = AUTHOR / "cpp"
# The host's CMake project that builds the library beside kavri's tree.
HOST = AUTHOR / "host"
HOST_LANGUAGES = "project(lorvane LANGUAGES C CXX)"
DOCS = REPO / "docs" / "handler-library.md"
# What the author's enable in AUTHOR writes.
AUTHOR_HANDLER = 0x5EB1
# The documented compiler command line, run as it stands (plus -Werror).
COMMAND_LINE = ('cc -shared -fPIC -fvisibility=hidden -Wall -Wextra -DZEB_DOC_HANDLER_BUILDING '
                '-I"$(python -m kavri_handler_api)" zebdochandler.c -o zebdochandler.so')


def run(cmd, cwd, **kwargs):
    # The build tools are not under test: no sanitizer runtime for them.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env.update(kwargs.pop("env", {}))
    return subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, text=True, **kwargs)


def test_the_command_prints_the_directory_of_the_installed_header(tmp_path):
    proc = run([sys.executable, "-m", "kavri_handler_api"], tmp_path)
    assert (proc.returncode, proc.stderr) == (0, "")
    directory = Path(proc.stdout.rstrip("\n"))
    assert proc.stdout == f"{directory}\n"
    assert Path(sysconfig.get_path("platlib")).resolve() in directory.parents
    assert (directory / "handler_api.h").read_bytes() == (REPO / "kavri" / "handler_api.h").read_bytes()

    import kavri_handler_api
    assert kavri_handler_api.get_include() == str(directory)


@pytest.mark.parametrize("args, status, error", [
    pytest.param([], 1, "handler_api.h is missing: this kavri installation is incomplete",
                 id="header missing"),
    pytest.param(["--cflags"], 2, "unrecognized arguments: --cflags",
                 id="an argument it does not take"),
])
def test_the_command_fails_loudly(tmp_path, args, status, error):
    import kavri_handler_api
    # A copy of the package without its include directory.
    package = tmp_path / "kavri_handler_api"
    package.mkdir()
    for name in ("__init__.py", "__main__.py"):
        shutil.copyfile(Path(kavri_handler_api.__file__).parent / name, package / name)
    proc = run([sys.executable, "-m", "kavri_handler_api", *args], tmp_path,
               env={"PYTHONPATH": str(tmp_path)})
    assert (proc.returncode, proc.stdout) == (status, "")
    assert error in proc.stderr


# Warnings are errors here, as in every build of the test run.
WARNINGS = "/W4 /WX" if sys.platform == "win32" else "-Wall -Wextra -Werror"


def configure(source: Path, out: Path, request, define: str) -> subprocess.CompletedProcess:
    cmake = request.getfixturevalue("cmake")
    cmd = [cmake, "-S", str(source), "-B", str(out), "-DCMAKE_BUILD_TYPE=Release", define,
           f"-DCMAKE_C_FLAGS={WARNINGS}", f"-DCMAKE_CXX_FLAGS={WARNINGS}"]
    if sys.platform == "darwin":
        cmd.append(f"-DCMAKE_OSX_ARCHITECTURES={platform.machine()}")
    return run(cmd, source)


def configure_and_build(source: Path, out: Path, request, define: str, *build_args) -> Path:
    proc = configure(source, out, request, define)
    assert proc.returncode == 0, f"configuring {source}\n{proc.stdout}\n{proc.stderr}"
    cmd = [request.getfixturevalue("cmake"), "--build", str(out), "--config", "Release", *build_args]
    proc = run(cmd, source)
    assert proc.returncode == 0, f"{' '.join(cmd)}\n{proc.stdout}\n{proc.stderr}"
    [built] = out.rglob(LIB_NAME)
    return built


def build_with_cmake(source: Path, out: Path, request) -> Path:
    return configure_and_build(source, out, request, f"-DPython3_EXECUTABLE={sys.executable}")


def build_cpp_with_cmake(source: Path, out: Path, request) -> Path:
    return build_with_cmake(source / "cpp", out, request)


def host_project(source: Path, languages: str = HOST_LANGUAGES) -> Path:
    """The host's project in source/host, with kavri's tree (this one) filled
    in for the recipe's path/to/kavri, and the author's C source beside it."""
    host = source / "host"
    text = (HOST / "CMakeLists.txt").read_text()
    assert text.count("path/to/kavri") == 1 and text.count(HOST_LANGUAGES) == 1
    text = text.replace("path/to/kavri", REPO.as_posix()).replace(HOST_LANGUAGES, languages)
    (host / "CMakeLists.txt").write_text(text)
    shutil.copyfile(source / "zebdochandler.c", host / "zebdochandler.c")
    return host


def build_in_kavris_build(source: Path, out: Path, request) -> Path:
    # kavri's project finds the interpreter under test, as scikit-build-core
    # would tell it. The library alone is built: the module is not under test.
    return configure_and_build(host_project(source), out, request,
                               f"-DPython_EXECUTABLE={sys.executable}", "--target", "zebdochandler")


def build_with_command_line(source: Path, out: Path, request) -> Path:
    if sys.platform == "win32" or shutil.which("cc") is None:
        pytest.skip("the command line is for a Unix cc")
    # `python` is the interpreter under test, as in the author's environment.
    path = os.pathsep.join([str(Path(sys.executable).parent), os.environ.get("PATH", "")])
    extra = " -Werror"
    if sys.platform == "darwin":
        # The interpreter's architecture, which under Rosetta is not the machine's.
        extra += f" -arch {platform.machine()}"
    proc = run(["sh", "-c", COMMAND_LINE + extra], source, env={"PATH": path})
    assert proc.returncode == 0, f"{COMMAND_LINE}\n{proc.stdout}\n{proc.stderr}"
    return source / "zebdochandler.so"


@pytest.mark.parametrize("build", [build_with_cmake, build_with_command_line, build_cpp_with_cmake,
                                   build_in_kavris_build],
                         ids=["cmake", "command line", "C++ with cmake", "in kavri's build"])
def test_a_library_built_as_the_docs_show_works_with_kavri(
        build, request, tmp_path, moddir, import_kavri):
    source = tmp_path / "author"
    shutil.copytree(AUTHOR, source)
    built = build(source, tmp_path / "build", request)

    shutil.copyfile(built, moddir / LIB_NAME)  # in place of the stand-in
    kavri = import_kavri()
    kavri.unlock()
    assert kavri.g_handler.value == AUTHOR_HANDLER
    assert kavri._zeb_doc_handler_configure(kavri.g_handler, 1, 0) is None
    with pytest.raises(Exception) as info:
        kavri._zeb_doc_handler_configure(kavri.g_handler, 2, 0)
    assert info.value.args == (CONFIGURE_PREFIX + "4 b'only setting 1'",)


@pytest.mark.skipif(not sys.platform.startswith("linux") or shutil.which("nm") is None,
                    reason="the dynamic symbol table is read with Linux's nm")
def test_the_cpp_library_exports_the_two_entry_points_alone(request, tmp_path):
    # The hidden preset keeps the library's own functions, which have
    # external linkage, out; the header's marks keep the entry points in,
    # with C linkage (unmangled).
    source = tmp_path / "author"
    shutil.copytree(AUTHOR, source)
    built = build_cpp_with_cmake(source, tmp_path / "build", request)
    proc = run(["nm", "-D", "--defined-only", str(built)], tmp_path)
    assert proc.returncode == 0, proc.stderr
    exported = sorted(line.split()[-1] for line in proc.stdout.splitlines())
    assert exported == ["zeb_doc_handler_configure_no_throw", "zeb_doc_handler_enable_no_throw"]


def test_without_c_in_the_hosts_project_cmake_cannot_link_the_library(tmp_path, request):
    # What the page warns of; kavri's own project() enables C++ alone.
    source = tmp_path / "author"
    shutil.copytree(AUTHOR, source)
    host = host_project(source, languages="project(lorvane LANGUAGES CXX)")
    proc = configure(host, tmp_path / "build", request, f"-DPython_EXECUTABLE={sys.executable}")
    assert proc.returncode != 0
    assert "CMake can not determine linker language for target: zebdochandler" in proc.stderr


def test_the_docs_show_the_builds_that_are_tested():
    docs = DOCS.read_text()

    def from_the_first_command(path):
        text = path.read_text()
        return text[text.index("cmake_minimum_required"):]

    shown = {
        "the CMake project": from_the_first_command(AUTHOR / "CMakeLists.txt"),
        "the C++ CMake project": from_the_first_command(AUTHOR_CPP / "CMakeLists.txt"),
        "the C++ source": (AUTHOR_CPP / "zebdochandler.cpp").read_text(),
        "the command line": COMMAND_LINE,
        "the host's CMake project": from_the_first_command(HOST / "CMakeLists.txt"),
    }
    missing = [what for what, text in shown.items() if text not in docs]
    assert not missing, f"{DOCS.name} does not show, verbatim, {missing}"
