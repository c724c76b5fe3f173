#include "library_file.h"

#include "owned_ref.h"

#if defined(__ELF__)
#  include <cerrno>
#  include <cstdint>
#  include <cstring>
#  include <limits>

#  include <fcntl.h>
#  include <sys/stat.h>
#  include <unistd.h>
#endif

namespace kavri {

#if defined(__ELF__)

namespace {

// The ELF header and program header fields used here, for this build's word
// size; a file of the other class or byte order is the loader's to refuse.
#  if UINTPTR_MAX > 0xFFFFFFFFu
constexpr unsigned char native_class = 2;  // ELFCLASS64
constexpr std::size_t header_size = 64, phoff_at = 32, phentsize_at = 54, phnum_at = 56;
constexpr std::size_t p_offset_at = 8, p_filesz_at = 32, word = 8;
#  else
constexpr unsigned char native_class = 1;  // ELFCLASS32
constexpr std::size_t header_size = 52, phoff_at = 28, phentsize_at = 42, phnum_at = 44;
constexpr std::size_t p_offset_at = 4, p_filesz_at = 16, word = 4;
#  endif
constexpr std::uint32_t pt_load = 1, pt_dynamic = 2;

// Opened as Python opens files, close-on-exec, so that a program another
// thread starts meanwhile does not inherit it; and without blocking, which
// only a FIFO or a device would do.
class File {
public:
    explicit File(const char *name) : fd_(open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {}
    ~File()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    File(const File &) = delete;
    File &operator=(const File &) = delete;

    // The size of a regular file; false for anything else, which is the
    // loader's to judge.
    bool regular_size(std::uint64_t &out) const
    {
        struct stat status;
        if (fd_ < 0 || fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) {
            return false;
        }
        out = static_cast<std::uint64_t>(status.st_size);
        return true;
    }

    // A short read (a file that changes meanwhile) is only a reason to
    // leave the judgement to the loader.
    bool read_at(std::uint64_t offset, unsigned char *out, std::size_t count) const
    {
        return offset <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) &&
               pread(fd_, out, count, static_cast<off_t>(offset)) ==
                   static_cast<ssize_t>(count);
    }

private:
    int fd_;
};

std::uint64_t unsigned_at(const unsigned char *bytes, std::size_t width)
{
    // Native byte order: the header says so, or the file is skipped.
    if (width == 8) {
        std::uint64_t value;
        std::memcpy(&value, bytes, sizeof value);
        return value;
    }
    if (width == 4) {
        std::uint32_t value;
        std::memcpy(&value, bytes, sizeof value);
        return value;
    }
    std::uint16_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

unsigned char native_byte_order()
{
    const std::uint16_t probe = 1;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    return first == 1 ? 1 : 2;  // ELFDATA2LSB, ELFDATA2MSB
}

// True when a segment the loader maps from the file ends past its end.
bool cut_short(const File &file)
{
    std::uint64_t size = 0;
    unsigned char header[64];
    if (!file.regular_size(size) || !file.read_at(0, header, header_size) ||
        std::memcmp(header, "\x7f" "ELF", 4) != 0 || header[4] != native_class ||
        header[5] != native_byte_order()) {
        return false;
    }
    const std::uint64_t phoff = unsigned_at(header + phoff_at, word);
    const std::uint64_t phentsize = unsigned_at(header + phentsize_at, 2);
    const std::uint64_t phnum = unsigned_at(header + phnum_at, 2);
    if (phentsize < p_filesz_at + word || phentsize > 256) {
        return false;
    }
    unsigned char entry[256];
    for (std::uint64_t i = 0; i < phnum; ++i) {
        if (!file.read_at(phoff + i * phentsize, entry, static_cast<std::size_t>(phentsize))) {
            return false;  // program headers past the end: the loader says so
        }
        const std::uint64_t type = unsigned_at(entry, 4);
        if (type != pt_load && type != pt_dynamic) {
            continue;
        }
        const std::uint64_t offset = unsigned_at(entry + p_offset_at, word);
        const std::uint64_t filesz = unsigned_at(entry + p_filesz_at, word);
        // A segment with nothing in the file (zero-filled memory only) is
        // mapped without it, wherever its offset points.
        if (filesz != 0 && (offset > size || filesz > size - offset)) {
            return true;
        }
    }
    return false;
}

}  // namespace

int check_library_file(PyObject *path)
{
    // As the loader encodes it: a path with a NUL in it is refused with
    // ValueError, rather than cut short at the NUL to name another file.
    PyObject *raw = nullptr;
    if (!PyUnicode_FSConverter(path, &raw)) {
        return -1;
    }
    OwnedRef encoded = OwnedRef::steal(raw);
    const char *name = PyBytes_AsString(encoded.get());
    if (name == nullptr) {
        return -1;
    }
    // Plain file reads: other threads go on meanwhile, also on a slow disk.
    bool truncated = false;
    Py_BEGIN_ALLOW_THREADS
    {
        // Closed before the interpreter lock is taken back.
        const File file(name);
        truncated = cut_short(file);
    }
    Py_END_ALLOW_THREADS
    if (!truncated) {
        return 0;
    }
    OwnedRef message = OwnedRef::steal(
        PyUnicode_FromFormat("%S: file too short for the segments its headers describe", path));
    if (!message) {
        return -1;
    }
    OwnedRef error = OwnedRef::steal(
        PyObject_CallFunction(PyExc_OSError, "iO", ENOEXEC, message.get()));
    if (error) {
        PyErr_SetObject(PyExc_OSError, error.get());
    }
    return -1;
}

#else

int check_library_file(PyObject *)
{
    return 0;
}

#endif

}  // namespace kavri
