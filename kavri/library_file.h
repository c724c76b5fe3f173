// A look at the handler library file before the system loader gets it.
#ifndef KAVRI_LIBRARY_FILE_H
#define KAVRI_LIBRARY_FILE_H

#include "python_api.h"

namespace kavri {

// The ELF loader (glibc's among them) maps a library's segments as its
// headers describe them and reads them: a file cut short, such as a copy
// that did not finish, kills the process with SIGBUS inside dlopen(), where
// no exception can be raised. Such a file is refused here with OSError.
// Returns 0 when the file may go to the loader, which also reports every
// other fault itself (a missing file, no ELF file, a header cut short), and
// -1 with an exception set otherwise: OSError for a file cut short,
// ValueError for a path with a NUL in it. Checks nothing where libraries are
// not ELF files (Windows, macOS), whose loaders check the file size
// themselves.
int check_library_file(PyObject *path);

}  // namespace kavri

#endif
