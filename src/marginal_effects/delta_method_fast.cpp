#include "delta_method.hpp"

namespace tarvix {

// For now the direct evaluations; a single-pass evaluation replaces them.

EffectsAndErrors delta_method_f64(ModelKind kind, const Matrix<double>& exog,
                                  const Vector<double>& params, const Matrix<double>& cov,
                                  const Flags& binary) {
    return delta_method_reference_f64(kind, exog, params, cov, binary);
}

EffectsAndErrors delta_method_f32(ModelKind kind, const Matrix<double>& exog,
                                  const Vector<double>& params, const Matrix<double>& cov,
                                  const Flags& binary) {
    return delta_method_reference_f32(kind, exog, params, cov, binary);
}

}  // namespace tarvix
