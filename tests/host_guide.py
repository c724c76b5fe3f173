"""The hidden set-up of docs/integrating.md, the host guide: a handler
library that refuses to enable, an interpreter without the host package,
and copies of an ELF handler library that the system loader refuses as a
host meets them (built for another architecture, a 32-bit build, one that
needs a library the system does not have), so that the texts the page
shows are the library's, the interpreter's and the loader's own."""

from __future__ import annotations

import importlib
import os
import struct
import sys
from pathlib import Path

EI_CLASS, EI_DATA = 4, 5
ELFCLASS32, ELFCLASS64 = 1, 2
E_MACHINE = 18  # the offset of e_machine, a 16-bit field, in both classes
EM_X86_64, EM_AARCH64 = 62, 183
SHT_DYNAMIC = 6
DT_NULL, DT_NEEDED = 0, 1


def _order(data: bytes) -> str:
    return "<" if data[EI_DATA] == 1 else ">"


def machine(data: bytes) -> int:
    return struct.unpack_from(_order(data) + "H", data, E_MACHINE)[0]


def for_another_machine(data: bytes) -> bytes:
    """The library with another architecture in its header: aarch64's,
    or x86_64's for a library of aarch64."""
    other = EM_X86_64 if machine(data) == EM_AARCH64 else EM_AARCH64
    copy = bytearray(data)
    struct.pack_into(_order(data) + "H", copy, E_MACHINE, other)
    return bytes(copy)


def as_32_bit(data: bytes) -> bytes:
    """The library with the class of a 32-bit build in its header."""
    copy = bytearray(data)
    copy[EI_CLASS] = ELFCLASS32
    return bytes(copy)


def needed(data: bytes) -> list[tuple[int, str]]:
    """(file offset, name) of each library a 64-bit ELF library needs
    (DT_NEEDED), read through its section headers."""
    if data[EI_CLASS] != ELFCLASS64:
        raise ValueError("only 64-bit ELF files are read")
    order = _order(data)
    shoff, = struct.unpack_from(order + "Q", data, 0x28)
    shentsize, shnum = struct.unpack_from(order + "HH", data, 0x3A)

    def section(index: int) -> tuple[int, int, int, int]:
        # sh_type, sh_offset, sh_size, sh_link
        base = shoff + index * shentsize
        sh_type, = struct.unpack_from(order + "I", data, base + 4)
        sh_offset, sh_size = struct.unpack_from(order + "QQ", data, base + 0x18)
        sh_link, = struct.unpack_from(order + "I", data, base + 0x28)
        return sh_type, sh_offset, sh_size, sh_link

    dynamic = next(s for s in map(section, range(shnum)) if s[0] == SHT_DYNAMIC)
    strings = section(dynamic[3])[1]
    found = []
    for at in range(dynamic[1], dynamic[1] + dynamic[2], 16):
        tag, value = struct.unpack_from(order + "qQ", data, at)
        if tag == DT_NULL:
            break
        if tag == DT_NEEDED:
            start = strings + value
            found.append((start, data[start:data.index(b"\0", start)].decode()))
    return found


def needing(data: bytes, name: str) -> bytes:
    """The library with the longest name among those it needs replaced by
    `name`, as if it had been linked against a library of that name."""
    at, longest = max(needed(data), key=lambda entry: len(entry[1]))
    if len(name) > len(longest):
        raise ValueError(f"{name!r} is longer than {longest!r}, the longest name to replace")
    copy = bytearray(data)
    copy[at:at + len(longest)] = name.encode().ljust(len(longest), b"\0")
    return bytes(copy)


def refusing_library(directory: Path, library: Path, message: bytes) -> Path:
    """`directory`, made, with a copy of the stand-in `library` whose enable
    returns 3 and `message`."""
    from standin import ENABLE, StandIn

    directory.mkdir()
    copy = directory / library.name
    copy.write_bytes(library.read_bytes())
    StandIn(copy).set_result(ENABLE, 3, message)
    return directory


def hide_host() -> tuple[list[str], dict]:
    """Takes lorvane, and kavri, out of the interpreter's reach; hand what
    it returns to restore_host()."""
    hidden = [entry for entry in sys.path if os.path.isdir(os.path.join(entry, "lorvane"))]
    modules = {name: module for name, module in sys.modules.items()
               if name == "lorvane" or name.startswith("lorvane.")}
    for entry in hidden:
        sys.path.remove(entry)
    for name in modules:
        del sys.modules[name]
    sys.modules.pop("kavri", None)
    importlib.invalidate_caches()
    return hidden, modules


def restore_host(hidden: tuple[list[str], dict]) -> None:
    entries, modules = hidden
    sys.path[:0] = entries
    sys.modules.update(modules)
    importlib.invalidate_caches()


def library_in(module, directory: Path, data: bytes | None = None) -> None:
    """Points `module`'s library path into `directory`, a new one, and
    writes `data` there as the library: the loader would hand back a library
    it loaded from the same path before."""
    directory.mkdir()
    module.__file__ = str(directory / "kavri.so")
    if data is not None:
        (directory / "zebdochandler.so").write_bytes(data)
