// Intercept names and binary-regressor flags.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "dense.hpp"

namespace tarvix {

// "intercept" or "const", ignoring the case of the ASCII letters only.
bool is_intercept_name(std::string_view name) noexcept;

// The positions whose rows the table leaves out: the first and the second
// intercept-like names.  Both regressors stay in every computation: the
// constant shifts each linear index and its covariances enter the standard
// errors of every other effect, so taking it out would change every number.
std::vector<std::size_t> left_out_rows(const std::vector<std::string>& names);

// One flag per column: every value equals 0.0 or 1.0 (-0.0 counts as 0.0;
// NaN and infinities do not count; an empty column does).
Flags binary_flags(const Matrix<double>& exog);

}  // namespace tarvix
