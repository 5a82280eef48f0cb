// The result table: z, p-values and marks, and the pandas DataFrame.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "dense.hpp"
#include "py.hpp"

namespace tarvix {

// A new DataFrame reference, or the interpreter error of the step that
// failed (an error of pandas is passed on unchanged).  Rows listed in
// `left_out` (ascending) are not shown.
py::Result<py::Owned> build_result_table(const Vector<double>& effects,
                                         const Vector<double>& std_errors,
                                         const std::vector<std::string>& names,
                                         const std::vector<std::size_t>& left_out);

}  // namespace tarvix
