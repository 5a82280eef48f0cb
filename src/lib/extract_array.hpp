// Conversion of model values (NumPy arrays, or anything with to_numpy()) into
// owned dense arrays of doubles, and the text of an interpreter error.
#pragma once

#include <string>

#include "model_data.hpp"
#include "py.hpp"

namespace tarvix {

Intake<Vector<double>> extract_array1(py::Borrowed value);
Intake<Matrix<double>> extract_array2(py::Borrowed value);

// "Python error: <type qualname>: <str(exception)>"; consumes the error.
std::string python_error_text(py::Error error);

// The intake error of a failed read, call or conversion.
template <class T>
IntakeError intake_error(py::Result<T>&& failed) {
    return IntakeError{python_error_text(std::get<py::Error>(std::move(failed)))};
}

}  // namespace tarvix
