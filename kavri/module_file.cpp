/*
 * Asks the platform's loader which loaded binary contains the address of module_file_path itself,
 * so no file name has to be known, and returns that binary's path as a new str.
 */
#include "module_file.h"

#ifdef _WIN32
// Only the module-handle calls are needed, and no min/max macros.
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  ifndef NOMINMAX
#    define NOMINMAX
#  endif
#  include <windows.h>
#else
#  include <dlfcn.h>
#endif

namespace kavri {

#ifdef _WIN32

PyObject *module_file_path()
{
    HMODULE handle = nullptr;
    const DWORD flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                        GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    // The flags make the second argument an address inside the module, not a name, and leave the
    // reference count alone, so no return below has a handle to free.
    if (!GetModuleHandleExW(flags, reinterpret_cast<LPCWSTR>(&module_file_path), &handle)) {
        return PyErr_SetFromWindowsErr(0);
    }
    // Long-path aware: the longest path Windows can hand back.
    const DWORD capacity = 32768;
    wchar_t *buffer = static_cast<wchar_t *>(PyMem_Malloc(capacity * sizeof(wchar_t)));
    if (buffer == nullptr) {
        return PyErr_NoMemory();
    }
    const DWORD length = GetModuleFileNameW(handle, buffer, capacity);
    PyObject *path = nullptr;
    // A truncated path reports a length equal to the capacity: 32767 characters are accepted,
    // 32768 is a failure.
    if (length == 0 || length >= capacity) {
        PyErr_SetFromWindowsErr(0);
    }
    else {
        path = PyUnicode_FromWideChar(buffer, static_cast<Py_ssize_t>(length));
    }
    PyMem_Free(buffer);
    return path;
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

#endif

}  // namespace kavri
