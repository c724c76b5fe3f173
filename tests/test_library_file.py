"""The handler library file: what unlock() does with a file the loader cannot
load, would crash on or would block on, which files it opens and how, and
that a file the loader takes is loaded."""

from __future__ import annotations

import errno
import os
import socket
import struct
import sys

import pytest
from standin import DEFAULT_HANDLER
from support import LIB_NAME


def not_a_library(path, real):
    path.write_text("this is a text file, not a shared library\n")


PT_LOAD, PT_DYNAMIC, PT_NOTE = 1, 2, 4

# A program header's fields in the order of each ELF class, and the
# ELF header's size and where its program header fields lie.
SEGMENT_FIELDS = {
    64: (("type", "flags", "offset", "vaddr", "paddr", "filesz", "memsz", "align"), "IIQQQQQQ"),
    32: (("type", "offset", "vaddr", "paddr", "filesz", "memsz", "flags", "align"), "IIIIIIII"),
}
ELF_HEADER = {64: (64, "Q", 32, 54), 32: (52, "I", 28, 42)}  # size, word, e_phoff, e_phentsize


def elf_layout(data):
    """(struct byte order, class in bits) of an ELF file, read from the file
    itself; None for any other file."""
    if data[:4] != b"\x7fELF" or data[4] not in (1, 2) or data[5] not in (1, 2):
        return None
    return "<" if data[5] == 1 else ">", 32 * data[4]


def elf_header_size(data):
    return ELF_HEADER[elf_layout(data)[1]][0]


def segment_format(data):
    order, bits = elf_layout(data)
    names, kinds = SEGMENT_FIELDS[bits]
    return names, order + kinds


def program_headers(data):
    """(position, type) of every program header of an ELF file."""
    order, bits = elf_layout(data)
    _, word, phoff_at, phentsize_at = ELF_HEADER[bits]
    phoff, = struct.unpack_from(order + word, data, phoff_at)
    phentsize, phnum = struct.unpack_from(order + "HH", data, phentsize_at)
    for i in range(phnum):
        position = phoff + i * phentsize
        yield position, struct.unpack_from(order + "I", data, position)[0]


def segment(data, position):
    """The fields of the program header at `position`, by name."""
    names, fmt = segment_format(data)
    return dict(zip(names, struct.unpack_from(fmt, data, position)))


def set_segment(data: bytearray, position, **fields):
    names, fmt = segment_format(data)
    values = {**segment(data, position), **fields}
    struct.pack_into(fmt, data, position, *(values[name] for name in names))


def loaded_size(data):
    """Bytes of an ELF file that its loadable segments cover (debug sections
    past them are never read by the loader); the whole file elsewhere."""
    if elf_layout(data) is None:
        return len(data)
    end = 0
    for header, kind in program_headers(data):
        if kind == PT_LOAD:
            fields = segment(data, header)
            end = max(end, fields["offset"] + fields["filesz"])
    return end


def cut(fraction=None, length=None, short_by=None):
    def make(path, real):
        data = real.read_bytes()
        if length is not None:
            keep = length
        elif short_by is not None:
            keep = loaded_size(data) - short_by
        else:
            keep = int(loaded_size(data) * fraction)
        path.write_bytes(data[:keep])
    make.__name__ = (f"cut_to_{length}_bytes" if length is not None else
                     f"cut_{short_by}_byte_short" if short_by is not None else
                     f"cut_to_{fraction}_of_its_loaded_part")
    return make


def a_directory(path, real):
    path.mkdir()


UNLOADABLE = r"""
import os, shutil, kavri
from standin import StandIn, ENABLE
path = os.environ["KAVRI_TEST_LIB"]
for attempt in range(2):
    try:
        kavri.unlock()
    except OSError as exc:
        print("OSError", exc.errno, getattr(exc, "winerror", None), kavri.g_zebdochandler, kavri.g_handler)
if os.path.isdir(path):
    os.rmdir(path)
else:
    os.remove(path)
shutil.copyfile({real!r}, path)
kavri.unlock()
print("retried", hex(kavri.g_handler.value), [c.entry for c in StandIn(path).calls()] == [ENABLE])
"""


def a_fifo(path, real):
    os.mkfifo(path)


def a_socket(path, real):
    # Bound by its name in its own directory: a socket's path is short.
    cwd = os.getcwd()
    os.chdir(path.parent)
    try:
        with socket.socket(socket.AF_UNIX) as bound:
            bound.bind(path.name)
    finally:
        os.chdir(cwd)


def a_device(path, real):
    os.symlink(os.devnull, path)


POSIX_ONLY = pytest.mark.skipif(sys.platform == "win32", reason="no such file on Windows")

# Who refuses a library file that cannot be loaded, by platform; unlock()
# raises OSError in every case, and the next unlock() loads again.
# - Outside Windows kavri refuses a FIFO, a socket or a device before the
#   loader opens it, with OSError(ENOEXEC): opening a FIFO blocks until a
#   writer comes, for good. A directory is the loader's to refuse.
# - Linux: kavri checks an ELF file before dlopen() and refuses one whose
#   loadable segment ends past the end of the file with OSError(ENOEXEC):
#   glibc's loader maps such a segment and dies of SIGBUS reading it (cut to
#   1/4 or 1/2 of its loaded part; one byte short, it loads the file and
#   reads zeros past its end). dlopen() refuses the rest itself, and ctypes
#   raises its message as OSError without errno.
# - Windows: kavri checks nothing. LoadLibrary refuses every such file
#   (ERROR_BAD_EXE_FORMAT for one that is no complete image): ctypes'
#   OSError with winerror.
# - macOS: kavri checks nothing more. dyld refuses every other such file (a
#   Mach-O file cut short is "truncated"): ctypes' OSError without errno.
def refused_by(fault: str) -> str:
    if sys.platform == "win32":
        return "LoadLibrary"
    if fault == "not_regular" or (fault == "cut" and sys.platform.startswith("linux")):
        return "kavri"
    return "dlopen"


def outcome(line: str) -> tuple[str, ...]:
    """(exception, who raised it, g_zebdochandler, g_handler) from a line of
    the child's."""
    kind, errno_text, winerror_text, *state = line.split(" ")
    if winerror_text != "None":
        by = "LoadLibrary"
    elif errno_text == str(errno.ENOEXEC):
        by = "kavri"
    else:
        by = "dlopen" if errno_text == "None" else f"errno {errno_text}"
    return (kind, by, *state)


# (the fault, what it is: no library for the loader, a loadable segment
# that ends past the end of the file, a file that would hang the loader)
FAULTS = [(not_a_library, "loader"), (cut(length=0), "loader"), (cut(length=100), "loader"),
          (cut(0.25), "cut"), (cut(0.5), "cut"), (cut(short_by=1), "cut"),
          (a_directory, "loader"), (a_fifo, "not_regular"), (a_socket, "not_regular"),
          (a_device, "not_regular")]


# In a child, so that a crash in the loader fails only this test, and a
# loader that blocks only its time limit.
@pytest.mark.parametrize("make_fault, fault", [
    pytest.param(make, fault, id=make.__name__,
                 marks=[POSIX_ONLY] if make in (a_fifo, a_socket, a_device) else [])
    for make, fault in FAULTS])
def test_unloadable_library_file_is_an_oserror_and_the_next_unlock_retries(
        run_child, moddir, artifacts, make_fault, fault):
    path = moddir / LIB_NAME
    path.unlink()
    make_fault(path, artifacts.lib())
    child = run_child(UNLOADABLE.format(real=str(artifacts.lib())), timeout=60)
    assert child.rc == 0, child
    *attempts, retried = child.stdout.splitlines()
    expected = ("OSError", refused_by(fault), "None", "None")
    assert [outcome(line) for line in attempts] == [expected] * 2, child
    assert retried == f"retried {hex(DEFAULT_HANDLER)} True", child


# Not opened at all: an open() of a FIFO waits for a writer, one of a device
# may act on it, and a socket is no file to read.
@POSIX_ONLY
@pytest.mark.parametrize("make_fault", [a_fifo, a_device, a_socket],
                         ids=lambda make: make.__name__)
def test_a_file_that_is_not_regular_is_refused_unopened(run_child, moddir, artifacts, open_spy,
                                                        make_fault):
    path = moddir / LIB_NAME
    path.unlink()
    make_fault(path, artifacts.lib())
    child = run_child(f"""
        import kavri
        try:
            kavri.unlock()
        except OSError as exc:
            print(exc.errno, exc.strerror == {str(path)!r} + ": not a regular file")
    """, timeout=60, env_extra=open_spy.env)
    assert (child.rc, child.stdout) == (0, f"{errno.ENOEXEC} True\n"), child
    assert open_spy.opened() == []


def with_an_empty_segment_past_the_end(data: bytes, within_a_page: int = 0,
                                       page_at: int | None = None) -> bytes:
    """The library with one more loadable segment, of zero-filled memory only
    (nothing to read from the file), whose file offset lies past the end of
    the file, as some linkers write a segment that holds only .bss; it starts
    `within_a_page` bytes into the page at file offset `page_at` (a multiple
    of the page size; two 64 KiB pages past the end unless given). It takes
    the place of the note header after the last loadable segment."""
    data = bytearray(data)
    headers, kinds = zip(*program_headers(data))
    last_load = max(i for i, kind in enumerate(kinds) if kind == PT_LOAD)
    note = next((i for i, kind in enumerate(kinds) if kind == PT_NOTE and i > last_load), None)
    if note is None:
        pytest.skip("the stand-in has no note header after its last loadable segment")
    page = 0x10000  # a multiple of every page size the loader may use
    memory_end = max(segment(data, header)["vaddr"] + segment(data, header)["memsz"]
                     for header, kind in zip(headers, kinds) if kind == PT_LOAD)
    if page_at is None:
        page_at = (len(data) // page + 2) * page
    offset = page_at + within_a_page
    vaddr = (memory_end // page + 2) * page + offset % page
    set_segment(data, headers[note], type=PT_LOAD, flags=6, offset=offset, vaddr=vaddr,  # RW
                paddr=vaddr, filesz=0, memsz=64, align=page)
    return bytes(data)


def with_the_dynamic_offset_past_the_end(data: bytes) -> bytes:
    """The library with its dynamic section's file offset past the end of the
    file: the loader reads that section by address, through the loadable
    segment that holds it, and never at its offset."""
    data = bytearray(data)
    [dynamic] = [header for header, kind in program_headers(data) if kind == PT_DYNAMIC]
    set_segment(data, dynamic, offset=(len(data) // 0x10000 + 2) * 0x10000)
    return bytes(data)


def cut_at_the_end_of_its_loaded_part(data: bytes) -> bytes:
    """The library without what follows its last loadable segment (section
    headers, symbols for debuggers), which the loader never reads."""
    return data[:loaded_size(data)]


ELF = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="rewrites an ELF file")


# Files the loader takes and that work, which the check must let through.
@ELF
@pytest.mark.parametrize("patch", [with_an_empty_segment_past_the_end,
                                   with_the_dynamic_offset_past_the_end,
                                   cut_at_the_end_of_its_loaded_part])
def test_a_library_the_loader_takes_is_loaded(run_child, moddir, artifacts, patch):
    patched = patch(artifacts.lib().read_bytes())
    (moddir / LIB_NAME).write_bytes(patched)
    (moddir / "control.so").write_bytes(patched)
    child = run_child("""
        import ctypes, os, kavri
        ctypes.CDLL(os.path.join(os.path.dirname(os.environ["KAVRI_TEST_LIB"]), "control.so"))
        print("the loader takes it")
        kavri.unlock()
        print(hex(kavri.g_handler.value))
    """)
    assert (child.rc, child.stdout.splitlines()) == (0, ["the loader takes it", hex(DEFAULT_HANDLER)]), child


CUT_SWEEP = r"""
import errno, os, kavri
data = open(os.environ["KAVRI_TEST_LIB"], "rb").read()
root = os.path.dirname(os.environ["KAVRI_TEST_LIB"])
for length in map(int, os.environ["KAVRI_CUT_LENGTHS"].split()):
    directory = os.path.join(root, f"cut{{length}}")
    os.mkdir(directory)
    path = os.path.join(directory, {library!r})
    with open(path, "wb") as file:
        file.write(data[:length])
    kavri.__file__ = os.path.join(directory, "kavri.so")
    kavri.g_zebdochandler = kavri.g_handler = None
    print(length, end=" ", flush=True)
    try:
        kavri.unlock()
    except OSError as exc:
        ours = exc.strerror == f"{{path}}: file too short for the segments its headers describe"
        print("refused" if exc.errno == errno.ENOEXEC and ours else f"loader {{exc.errno}}")
    else:
        print("enabled" if kavri.g_handler.value == {handler} else "wrong handler")
"""


def cut_outcome(data, length):
    """What unlock() does with `data` cut to `length` bytes: the program
    headers are read in order as far as they go; a loadable segment that
    ends past the cut is refused, headers cut short are the loader's to
    refuse, and a file with its loadable segments whole loads."""
    if length < elf_header_size(data):
        return "loader None"
    _, fmt = segment_format(data)
    for header, kind in program_headers(data):
        if header + struct.calcsize(fmt) > length:
            return "loader None"
        fields = segment(data, header)
        if kind == PT_LOAD and fields["filesz"] and fields["offset"] + fields["filesz"] > length:
            return "refused"
    return "enabled"


def two_pages_past_the_end(data: bytes) -> bytes:
    return with_an_empty_segment_past_the_end(data, 0x10)


def in_the_page_at_the_end(data: bytes) -> bytes:
    """The file padded to a whole number of pages, the segment starting in
    the page that begins exactly where the file ends."""
    padded = data + bytes(-len(data) % os.sysconf("SC_PAGE_SIZE"))
    return with_an_empty_segment_past_the_end(padded, 0x10, page_at=len(padded))


# A segment of zero-filled memory only that starts within a page makes the
# loader map that page of the file and zero its tail: past the end of the
# file, that kills the process with SIGBUS, so it is refused.
@ELF
@pytest.mark.parametrize("patch", [two_pages_past_the_end, in_the_page_at_the_end],
                         ids=lambda patch: patch.__name__)
def test_an_empty_segment_starting_within_a_page_past_the_end_is_refused(run_child, moddir,
                                                                          artifacts, patch):
    path = moddir / LIB_NAME
    path.write_bytes(patch(artifacts.lib().read_bytes()))
    child = run_child(f"""
        import kavri
        try:
            kavri.unlock()
        except OSError as exc:
            print(exc.errno, exc.strerror == {str(path)!r} + ": file too short for the "
                  "segments its headers describe", kavri.g_zebdochandler)
    """)
    assert (child.rc, child.stdout) == (0, f"{errno.ENOEXEC} True None\n"), child


# Every cut of the library either loads and enables or is an OSError, and
# none kills the process: cut within its loadable segments, even only into
# the last page, it is refused (the loader would crash, or map zeros for
# the lost bytes and run a library other than the one shipped); cut within
# its headers, the loader refuses it; cut past them, it loads.
@ELF
def test_a_library_cut_anywhere_loads_or_is_refused(run_child, artifacts):
    data = artifacts.lib().read_bytes()
    page = os.sysconf("SC_PAGE_SIZE")
    lengths = {length for boundary in range(0, len(data) + page, page)
               for length in (boundary - 1, boundary, boundary + 1)}
    # Under the sanitizers every library loaded stays mapped with its shadow
    # memory, which a sweep as fine as the plain run's drives into the
    # machine's memory limit: a coarser one there.
    stride = 499 if os.environ.get("ASAN_OPTIONS") else 61
    lengths |= set(range(0, len(data), stride)) | {loaded_size(data) - 1, loaded_size(data)}
    lengths = sorted(length for length in lengths if 0 <= length <= len(data))
    child = run_child(CUT_SWEEP.format(library=LIB_NAME, handler=DEFAULT_HANDLER),
                      env_extra={"KAVRI_CUT_LENGTHS": " ".join(map(str, lengths))})
    outcomes = dict(line.split(" ", 1) for line in child.stdout.splitlines())
    assert child.rc == 0 and len(outcomes) == len(lengths), child
    wrong = []
    for length in lengths:
        expected = cut_outcome(data, length)
        if outcomes[str(length)] != expected:
            wrong.append(f"cut to {length} bytes: {outcomes[str(length)]}, expected {expected}")
    assert wrong == []


NUL_IN_THE_PATH = r"""
import os, kavri
directory = os.path.dirname(os.environ["KAVRI_TEST_LIB"])
sound = kavri.__file__
kavri.__file__ = os.path.join(directory, "zebdochandler-decoy\0", "kavri.so")
try:
    kavri.unlock()
except ValueError as exc:
    print("ValueError", exc, kavri.g_zebdochandler, kavri.g_handler)
kavri.__file__ = sound
kavri.unlock()
print(hex(kavri.g_handler.value))
"""


# The text before the NUL names another file, which must not be looked at:
# a FIFO there would block the open for good, a file cut short there would
# give the wrong error. The loader refuses such a path with ValueError.
@pytest.mark.parametrize("make_decoy", [a_fifo, cut(0.5)],
                         ids=lambda make: make.__name__)
def test_a_nul_in_the_module_path_is_a_value_error_and_opens_nothing(run_child, moddir, artifacts,
                                                                     open_spy, make_decoy):
    make_decoy(moddir / "zebdochandler-decoy", artifacts.lib())
    child = run_child(NUL_IN_THE_PATH, timeout=30, env_extra=open_spy.env)
    assert (child.rc, child.stdout) == (
        0, f"ValueError embedded null byte None None\n{hex(DEFAULT_HANDLER)}\n"), child
    # Then the library beside the module, and nothing else.
    assert [os.path.basename(path) for _, path in open_spy.opened()] == [LIB_NAME]


def test_the_library_file_is_opened_close_on_exec(run_child, moddir, open_spy):
    child = run_child("import kavri; kavri.unlock(); print(kavri.g_handler is not None)",
                      env_extra=open_spy.env)
    assert (child.rc, child.stdout) == (0, "True\n"), child
    opened = open_spy.opened()
    assert opened and all(os.path.samefile(path, moddir / LIB_NAME) for _, path in opened), opened
    assert all(flags & os.O_CLOEXEC for flags, _ in opened), opened


# The check reads the file with the interpreter lock released, so a slow
# disk holds up no other thread: here the open() waits until another Python
# thread lets it go on.
def test_other_threads_run_while_the_library_file_is_checked(run_child, open_spy, tmp_path):
    handshake = tmp_path / "handshake"
    child = run_child(f"""
        import os, threading, time, kavri
        prefix = {str(handshake)!r}
        def let_it_go_on():
            while not os.path.exists(prefix + ".opened"):
                time.sleep(0.01)
            open(prefix + ".release", "w").close()
        threading.Thread(target=let_it_go_on, daemon=True).start()
        kavri.unlock()
        print(open(prefix + ".outcome").read(), kavri.g_handler is not None)
    """, env_extra={**open_spy.env, "OPEN_SPY_HANDSHAKE": str(handshake)})
    assert (child.rc, child.stdout) == (0, "released True\n"), child
