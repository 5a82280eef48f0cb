// Average marginal effects with delta-method standard errors: the effects,
// the Jacobian of the effects in the coefficients, and the standard errors
// as the square roots of the diagonal of J V J^T.
#pragma once

#include "dense.hpp"

namespace tarvix {

struct EffectsAndErrors {
    Vector<double> effects;
    Vector<double> std_errors;
};

// Double precision.  The Jacobian is the central difference of the kernel in
// each coefficient with a step of 1e-6 (Logit) or 1e-8 (Probit).
EffectsAndErrors delta_method_f64(ModelKind kind, const Matrix<double>& exog,
                                  const Vector<double>& params, const Matrix<double>& cov,
                                  const Flags& binary);

// Single precision for the kernel and the Jacobian entries; J V J^T and the
// standard errors in double with the double covariance.
EffectsAndErrors delta_method_f32(ModelKind kind, const Matrix<double>& exog,
                                  const Vector<double>& params, const Matrix<double>& cov,
                                  const Flags& binary);

// The direct evaluations: 2p + 1 full kernel passes.  They define the numbers
// that the fast paths above must reproduce, and serve the tests as such.
EffectsAndErrors delta_method_reference_f64(ModelKind kind, const Matrix<double>& exog,
                                            const Vector<double>& params,
                                            const Matrix<double>& cov, const Flags& binary);
EffectsAndErrors delta_method_reference_f32(ModelKind kind, const Matrix<double>& exog,
                                            const Vector<double>& params,
                                            const Matrix<double>& cov, const Flags& binary);

// The step of the central differences in the coefficients: the fast path
// must reproduce the rounding of exactly this step.
inline double central_step(ModelKind kind) { return kind == ModelKind::Logit ? 1e-6 : 1e-8; }

// sqrt(v) for v > 0, else +0.0 (NaN included): a variance that rounding or a
// covariance that is not positive semi-definite drove to zero or below has
// no standard error to report.
double sqrt_or_zero(double v);

// Standard errors from a k x p Jacobian (row-major) and the p x p covariance:
// sqrt_or_zero of the diagonal of (J V) J^T.  A covariance of another shape
// is an internal failure naming both operands of the product that fails.
Vector<double> delta_std_errors(const Matrix<double>& jacobian, const Matrix<double>& cov);

}  // namespace tarvix
