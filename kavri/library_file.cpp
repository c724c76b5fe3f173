#include "library_file.h"

#include "owned_ref.h"

#if defined(__ELF__)
#  include <cerrno>
#  include <climits>
#  include <cstdint>
#  include <cstdio>
#  include <cstring>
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

class File {
public:
    explicit File(const char *name) : file_(std::fopen(name, "rb")) {}
    ~File()
    {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }
    File(const File &) = delete;
    File &operator=(const File &) = delete;

    bool is_open() const { return file_ != nullptr; }

    bool size(std::uint64_t &out)
    {
        if (std::fseek(file_, 0, SEEK_END) != 0) {
            return false;
        }
        const long end = std::ftell(file_);
        out = static_cast<std::uint64_t>(end);
        return end >= 0;
    }

    bool read(std::uint64_t offset, unsigned char *out, std::size_t count)
    {
        return offset <= static_cast<std::uint64_t>(LONG_MAX) &&
               std::fseek(file_, static_cast<long>(offset), SEEK_SET) == 0 &&
               std::fread(out, 1, count, file_) == count;
    }

private:
    std::FILE *file_;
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

// True when a segment the loader maps ends past the end of the file.
bool cut_short(File &file)
{
    std::uint64_t size = 0;
    unsigned char header[64];
    if (!file.size(size) || !file.read(0, header, header_size) ||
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
        if (!file.read(phoff + i * phentsize, entry, static_cast<std::size_t>(phentsize))) {
            return false;  // program headers past the end: the loader says so
        }
        const std::uint64_t type = unsigned_at(entry, 4);
        if (type != pt_load && type != pt_dynamic) {
            continue;
        }
        const std::uint64_t offset = unsigned_at(entry + p_offset_at, word);
        const std::uint64_t filesz = unsigned_at(entry + p_filesz_at, word);
        if (offset > size || filesz > size - offset) {
            return true;
        }
    }
    return false;
}

}  // namespace

int check_library_file(PyObject *path)
{
    OwnedRef encoded = OwnedRef::steal(PyUnicode_EncodeFSDefault(path));
    if (!encoded) {
        return -1;
    }
    const char *name = PyBytes_AsString(encoded.get());
    if (name == nullptr) {
        return -1;
    }
    // Plain file reads: other threads go on meanwhile, also on a slow disk.
    bool truncated = false;
    Py_BEGIN_ALLOW_THREADS
    File file(name);
    truncated = file.is_open() && cut_short(file);
    Py_END_ALLOW_THREADS
    if (!truncated) {
        return 0;
    }
    OwnedRef message = OwnedRef::steal(
        PyUnicode_FromFormat("%U: file too short for the segments its headers describe", path));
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
