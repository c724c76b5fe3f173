// Where the loader found this module's binary, so that `__file__` holds the
// right path while the module body is still running.
#ifndef KAVRI_MODULE_FILE_H
#define KAVRI_MODULE_FILE_H

#include "python_api.h"

namespace kavri {

// A new str with the path of the module file, or null with an exception set.
PyObject *module_file_path();

}  // namespace kavri

#endif
