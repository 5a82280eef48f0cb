// The interpreter side of internal failures: the exception type
// InternalFailure and the boundary that turns a C++ failure into it.
#pragma once

#include "py.hpp"

#include <exception>
#include <new>

#include "failure.hpp"

namespace tarvix {

// InternalFailure (derived from BaseException, like SystemExit, so that an
// `except Exception` in the caller's code does not swallow it), created at
// first need and kept for the life of the process.  Borrowed.
PyObject* internal_failure_type();

// Sets InternalFailure(text) as the current exception.
void set_internal_failure(const std::string& text) noexcept;

// Sets the exception for a C++ exception that reached a boundary.
void set_exception_from_native(std::exception_ptr error) noexcept;

// The one place where failures of a call reach the interpreter.  `body`
// returns a new reference, or null with the interpreter's exception set.
// The call scope opens first and closes last, after the exception is set.
template <class Body>
PyObject* boundary(Body&& body) noexcept {
    py::CallScope scope;
    try {
        return body();
    } catch (...) {
        set_exception_from_native(std::current_exception());
        return nullptr;
    }
}

}  // namespace tarvix
