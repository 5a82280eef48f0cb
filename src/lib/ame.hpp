// The ame entry: argument binding, choice of precision, the stages of one
// call, and the hand-over of its result or error to the interpreter.
#pragma once

#include "py.hpp"

namespace tarvix {

// Fast-call convention with keywords.
PyObject* ame(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;

}  // namespace tarvix
