/*
 * Walks from an argument along its `_as_parameter_` links to the object ctypes would finally
 * convert, in a loop with a bounded number of steps rather than by recursion.
 */
#include "conversion.h"

#include <utility>

namespace kavri {

namespace {

bool converted_as_is(const ModuleState &state, PyObject *object)
{
    return object == Py_None || PyLong_Check(object) || PyBytes_Check(object) ||
           PyUnicode_Check(object) ||
           PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject *>(state.c_data));
}

}  // namespace

OwnedRef conversion_target(const ModuleState &state, PyObject *argument)
{
    OwnedRef current = OwnedRef::borrow(argument);
    for (int depth = 0; !converted_as_is(state, current.get()); ++depth) {
        OwnedRef next = OwnedRef::steal(PyObject_GetAttr(current.get(), state.names.as_parameter));
        if (!next) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
                return OwnedRef();
            }
            // ctypes, too, takes a missing attribute as "no _as_parameter_"
            // and then refuses the object itself.
            PyErr_Clear();
            break;
        }
        // Tested only once a further link is found, so a chain of exactly the limit still passes:
        // at a limit of 1000, depths 0 to 999 follow 1000 links and the next one raises.
        if (depth >= Py_GetRecursionLimit()) {
            PyErr_SetString(PyExc_RecursionError,
                            "maximum recursion depth exceeded while following _as_parameter_");
            return OwnedRef();
        }
        current = std::move(next);
    }
    return current;
}

}  // namespace kavri
