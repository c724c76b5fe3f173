// What differs by platform: where the module's own file is, the look at the
// handler library file before the loader gets it, and telling a forked child
// from its parent.
#include "kavri.h"

#if defined(_WIN32)
// Only the module-handle calls are needed, and no min/max macros.
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  ifndef NOMINMAX
#    define NOMINMAX
#  endif
#  include <windows.h>
#else
#  include <cerrno>

#  include <dlfcn.h>
#  include <fcntl.h>
#  include <sys/stat.h>
#  include <unistd.h>
#endif

#if defined(__linux__)
#  include <cstdint>
#  include <cstring>
#  include <limits>

#  include <elf.h>
#  include <endian.h>
#  include <link.h>
#endif

namespace kavri {

#if defined(_WIN32)

PyObject *module_file_path()
{
    HMODULE handle = nullptr;
    const DWORD flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                        GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    if (!GetModuleHandleExW(flags, reinterpret_cast<LPCWSTR>(&module_file_path), &handle)) {
        return PyErr_SetFromWindowsErr(0);
    }
    // Long-path aware: the longest path Windows hands back.
    const DWORD capacity = 32768;
    wchar_t *buffer = static_cast<wchar_t *>(PyMem_Malloc(capacity * sizeof(wchar_t)));
    if (buffer == nullptr) {
        return PyErr_NoMemory();
    }
    const DWORD length = GetModuleFileNameW(handle, buffer, capacity);
    PyObject *path = length == 0 || length >= capacity
                         ? PyErr_SetFromWindowsErr(0)
                         : PyUnicode_FromWideChar(buffer, static_cast<Py_ssize_t>(length));
    PyMem_Free(buffer);
    return path;
}

// Windows has no fork().
long current_process()
{
    return 0;
}

// The Windows loader refuses a file cut short itself.
int check_library_file(PyObject *)
{
    return 0;
}

#else

PyObject *module_file_path()
{
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&module_file_path), &info) == 0 ||
        info.dli_fname == nullptr) {
        PyErr_SetString(PyExc_ImportError, "cannot tell where the kavri module file is");
        return nullptr;
    }
    return PyUnicode_DecodeFSDefault(info.dli_fname);
}

long current_process()
{
    return static_cast<long>(getpid());
}

namespace {

#  if defined(__linux__)

// A short read (a file that changes meanwhile) only leaves the judgement to
// the loader.
bool read_at(int fd, off_t offset, void *out, std::size_t count)
{
    return pread(fd, out, count, offset) == static_cast<ssize_t>(count);
}

// True when a loadable segment names bytes past the end of the file. The
// loader reads every other part of the file (the dynamic section among them)
// through those segments' mappings.
bool cut_short(int fd, std::uint64_t size)
{
    ElfW(Ehdr) header;
    constexpr unsigned char own_class = sizeof(ElfW(Addr)) == 8 ? ELFCLASS64 : ELFCLASS32;
    constexpr unsigned char own_order = __BYTE_ORDER == __LITTLE_ENDIAN ? ELFDATA2LSB : ELFDATA2MSB;
    if (!read_at(fd, 0, &header, sizeof header) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != own_class || header.e_ident[EI_DATA] != own_order ||
        header.e_phentsize != sizeof(ElfW(Phdr))) {
        return false;
    }
    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        ElfW(Phdr) segment;
        const std::uint64_t at = header.e_phoff + std::uint64_t{i} * sizeof segment;
        if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
            !read_at(fd, static_cast<off_t>(at), &segment, sizeof segment)) {
            return false;
        }
        if (segment.p_type != PT_LOAD) {
            continue;
        }
        if (segment.p_filesz != 0 &&
            (segment.p_offset > size || segment.p_filesz > size - segment.p_offset)) {
            return true;
        }
        // A segment of zero-filled memory only is mapped without the file,
        // wherever its offset points, unless it starts within a page: the
        // loader then maps that page of the file and zeroes its tail, which
        // faults if the page lies past the end.
        if (segment.p_filesz == 0 && segment.p_memsz != 0 && segment.p_offset % page != 0 &&
            segment.p_offset - segment.p_offset % page >= size) {
            return true;
        }
    }
    return false;
}

#  endif

enum class FileVerdict { loadable, not_regular, cut_short };

// A FIFO, socket or device: opening a FIFO blocks until a writer comes,
// opening a device may act on it. A directory the loader refuses at once.
bool hangs_loader(mode_t mode)
{
    return !S_ISREG(mode) && !S_ISDIR(mode);
}

// What the loader would meet at `name`. Only a regular file is opened,
// non-blocking in case it is swapped for a FIFO meanwhile, and
// close-on-exec, as Python opens files, so that a program another thread
// starts meanwhile does not inherit it.
FileVerdict examine(const char *name)
{
    struct stat status;
    if (stat(name, &status) != 0 || S_ISDIR(status.st_mode)) {
        return FileVerdict::loadable;  // the loader says what is wrong
    }
    if (hangs_loader(status.st_mode)) {
        return FileVerdict::not_regular;
    }
    const int fd = open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return FileVerdict::loadable;
    }
    FileVerdict verdict = FileVerdict::loadable;
    if (fstat(fd, &status) != 0 || hangs_loader(status.st_mode)) {
        verdict = FileVerdict::not_regular;
    }
#  if defined(__linux__)
    else if (S_ISREG(status.st_mode) && cut_short(fd, static_cast<std::uint64_t>(status.st_size))) {
        verdict = FileVerdict::cut_short;
    }
#  endif
    close(fd);
    return verdict;
}

}  // namespace

// The loader blocks for good opening a FIFO, and a device or socket is no
// library: outside Windows these are refused here with OSError (ENOEXEC); a
// directory, like every other file the loader cannot use, is the loader's
// to report. The loader also maps an ELF library's segments as its
// headers describe them, and touching a mapped page past the end of a file
// cut short (a copy that did not finish) kills the process with SIGBUS
// inside dlopen(). So on Linux a file shorter than the bytes its loadable
// segments name is refused too, even where only the last page is cut into
// and the loader would read zeros for the lost bytes rather than crash: such
// a library would load corrupted. Every other fault (no such file, not an
// ELF file, another class or byte order, headers cut short) is the loader's
// to report. A path with a NUL in it is a ValueError, as the loader makes
// it. The Windows loader and dyld refuse a file cut short themselves.
int check_library_file(PyObject *path)
{
    PyObject *raw = nullptr;
    if (!PyUnicode_FSConverter(path, &raw)) {
        return -1;
    }
    OwnedRef encoded = OwnedRef::steal(raw);
    const char *name = PyBytes_AsString(encoded.get());
    if (name == nullptr) {
        return -1;
    }
    FileVerdict verdict;
    // Plain file system calls, during which other threads go on, also on a
    // slow disk.
    Py_BEGIN_ALLOW_THREADS
    verdict = examine(name);
    Py_END_ALLOW_THREADS
    if (verdict == FileVerdict::loadable) {
        return 0;
    }
    OwnedRef text = OwnedRef::steal(PyUnicode_FromFormat(
        verdict == FileVerdict::not_regular
            ? "%S: not a regular file"
            : "%S: file too short for the segments its headers describe",
        path));
    if (!text) {
        return -1;
    }
    OwnedRef error =
        OwnedRef::steal(PyObject_CallFunction(PyExc_OSError, "iO", ENOEXEC, text.get()));
    if (error) {
        PyErr_SetObject(PyExc_OSError, error.get());
    }
    return -1;
}

#endif

}  // namespace kavri
