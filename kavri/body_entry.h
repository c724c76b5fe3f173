// The module's entry in sys.modules while its body runs, so that an import
// of kavri from within the host package's import (which the body starts)
// gets this module rather than a second one.
#ifndef KAVRI_BODY_ENTRY_H
#define KAVRI_BODY_ENTRY_H

#include "python_api.h"

namespace kavri {

// Enters `module` under `name`, unless sys.modules has an entry of that
// name already (another module, or None). 1 when entered, 0 when not, -1
// with an exception set.
int enter_for_body(PyObject *module, PyObject *name);

// Undoes enter_for_body once the body has run, whatever its outcome; after
// a failed body, its exception stays the one raised. -1 with an exception
// set if the clean-up itself failed (then chained to the body's exception).
int leave_after_body(PyObject *module, PyObject *name, bool body_failed);

}  // namespace kavri

#endif
