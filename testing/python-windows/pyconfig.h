/*
 * CPython's configuration header as an extension module sees it on 64-bit
 * Windows, for compiling the module there from another machine
 * (scripts/test-windows-build.sh). With CPython's platform-neutral headers it
 * gives the declarations that an MSVC build of CPython for Windows x64 shows
 * a module. It holds only what the public headers test; Py_LIMITED_API comes
 * from the command line, as in the real build.
 */
#ifndef Py_CONFIG_H
#define Py_CONFIG_H

#if !defined(_WIN64)
#  error "this pyconfig.h describes 64-bit Windows only"
#endif

/* CPython's names for the platform; MS_WIN32 means any Windows. */
#define MS_WIN32
#define MS_WIN64
#define MS_WINDOWS
/* Windows' own threads, not pthreads. */
#define NT_THREADS
#define WITH_THREAD

/* Declare no Windows API newer than Windows 8: CPython 3.12 runs on 8.1 and
   later, and its own configuration targets the Windows 8 API level. */
#ifndef _WIN32_WINNT
#  define _WIN32_WINNT 0x0602
#endif
#ifndef WINVER
#  define WINVER _WIN32_WINNT
#endif

/* The interpreter is a DLL (python3.dll for the stable ABI): the headers then
   declare the C API dllimport and PyMODINIT_FUNC dllexport. */
#define Py_ENABLE_SHARED 1
#define HAVE_DECLSPEC_DLL

/* LLP64: long stays 32 bits; wchar_t is 16 bits (UTF-16). Py_ssize_t becomes
   intptr_t, the 64-bit type MSVC calls __int64. pid_t is left to its default,
   int. */
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_WCHAR_T 2

/* The cross compiler must agree, or every size above misleads the headers. */
#if defined(__SIZEOF_LONG__) && (__SIZEOF_LONG__ != SIZEOF_LONG || \
    __SIZEOF_POINTER__ != SIZEOF_VOID_P || __SIZEOF_WCHAR_T__ != SIZEOF_WCHAR_T || \
    __SIZEOF_SIZE_T__ != SIZEOF_SIZE_T || __SIZEOF_INT__ != SIZEOF_INT)
#  error "the compiler's type sizes are not those of Windows x64"
#endif

/* C library headers that the Python headers include only when told;
   <wchar.h> also brings in the wchar_t functions of the C API. */
#define HAVE_STDDEF_H 1
#define HAVE_WCHAR_H 1

#endif /* Py_CONFIG_H */
