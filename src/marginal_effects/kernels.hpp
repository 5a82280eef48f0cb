// Average-marginal-effect kernels: the mean over the observations of the
// change in the predicted probability per unit of each regressor, in double
// or in single precision, and the element conversions between the two.
//
// A kernel is a pure function of its arguments: the delta method calls it
// again on moved coefficients and differences the results, which only makes
// sense if identical arguments give bit-identical results.
#pragma once

#include "dense.hpp"

namespace tarvix {

// Standard normal distribution function, 0.5 * erfc(-x / sqrt 2); erfc keeps
// full relative accuracy deep in the lower tail where 1 - erfc(...) would not.
// Used by the double kernel and by the result table.
double normal_cdf(double x);

// Single-precision normal distribution function from the erf approximation
// 7.1.26 of Abramowitz and Stegun, every step rounded to float.
float normal_cdf_f32(float x);

// effects[j] = mean over rows of beta_j * f(x_i . beta), or of
// F(x_i . beta with x_ij = 1) - F(x_i . beta with x_ij = 0) when flags[j] is
// set.  With at least one row, params must have one entry per column and
// flags at least one per column; with none the result is NaN (0 / 0).
Vector<double> marginal_effects_f64(ModelKind kind, const Matrix<double>& exog,
                                    const Vector<double>& params, const Flags& flags);

// The same in single precision.  Row sums are taken in blocks of a few
// hundred rows and the block sums added pairwise, so the rounding error does
// not grow with the number of rows (a plain float running sum stops growing
// once it is 2^24 times a term).
Vector<float> marginal_effects_f32(ModelKind kind, const Matrix<float>& exog,
                                   const Vector<float>& params, const Flags& flags);

// Rounded to nearest float; the matrix keeps its memory order.
Matrix<float> to_f32(const Matrix<double>& m);
Vector<float> to_f32(const Vector<double>& v);
// Exact.
Vector<double> to_f64(const Vector<float>& v);

// The shape checks every kernel runs before it reads a row: params must have
// one entry per column, and there must be a flag for every column.
void check_kernel_shapes(std::size_t rows, std::size_t cols, std::size_t params,
                         std::size_t flags);

}  // namespace tarvix
