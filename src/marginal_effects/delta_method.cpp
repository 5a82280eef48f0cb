#include "delta_method.hpp"

#include <mkl_cblas.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <string>

#include "kernels.hpp"

namespace tarvix {
namespace {

constexpr std::size_t kBlasProductMin = 8;

[[noreturn]] void fail_product(std::size_t ar, std::size_t ac, std::size_t br, std::size_t bc,
                               std::source_location where = std::source_location::current()) {
    fail("inputs " + std::to_string(ar) + " \u00d7 " + std::to_string(ac) + " and " +
             std::to_string(br) + " \u00d7 " + std::to_string(bc) +
             " are not compatible for matrix multiplication",
         where);
}

bool blas_sized(std::size_t m, std::size_t n, std::size_t q, std::size_t ld_max) {
    constexpr auto limit = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    return (m >= kBlasProductMin || n >= kBlasProductMin || q >= kBlasProductMin) && m <= limit &&
           n <= limit && q <= limit && ld_max <= limit;
}

// C (m x n, row-major) = A (m x q, row-major) * B (q x n, either order).
void multiply(const double* a, std::size_t m, std::size_t q, const Matrix<double>& b, double* c) {
    const std::size_t n = b.cols();
    const bool b_rows = b.order() == Order::RowMajor;
    const std::size_t ldb = b_rows ? b.cols() : b.rows();
    if (m == 0 || n == 0) return;
    if (q == 0) {
        for (std::size_t i = 0; i < m * n; ++i) c[i] = 0.0;
        return;
    }
    if (blas_sized(m, n, q, std::max({ldb, q, n}))) {
        cblas_dgemm(CblasRowMajor, CblasNoTrans, b_rows ? CblasNoTrans : CblasTrans,
                    static_cast<MKL_INT>(m), static_cast<MKL_INT>(n), static_cast<MKL_INT>(q), 1.0,
                    a, static_cast<MKL_INT>(q), b.data(), static_cast<MKL_INT>(ldb), 0.0, c,
                    static_cast<MKL_INT>(n));
        return;
    }
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            double sum = 0.0;
            for (std::size_t t = 0; t < q; ++t) sum = sum + a[i * q + t] * b(t, j);
            c[i * n + j] = sum;
        }
    }
}

}  // namespace

double sqrt_or_zero(double v) { return v > 0.0 ? std::sqrt(v) : 0.0; }

Vector<double> delta_std_errors(const Matrix<double>& jacobian, const Matrix<double>& cov) {
    const std::size_t k = jacobian.rows(), p = jacobian.cols();
    if (cov.rows() != p) fail_product(k, p, cov.rows(), cov.cols());
    const std::size_t s = cov.cols();
    auto t = Matrix<double>::uninitialized(k, s);
    multiply(jacobian.data(), k, p, cov, t.data());
    // The second factor is J^T, i.e. p x k: its rows must match T's columns.
    if (s != p) fail_product(k, s, p, k);
    Vector<double> errors(k);
    if (k == 0) return errors;
    // Only the diagonal of (J V) J^T is used; a full product would be the
    // same numbers up to the order of summation, at k times the work.
    for (std::size_t r = 0; r < k; ++r) {
        const double* tr = t.data() + r * s;
        double v = 0.0;
        for (std::size_t m = 0; m < p; ++m) v = v + tr[m] * jacobian(r, m);
        errors[r] = sqrt_or_zero(v);
    }
    return errors;
}

EffectsAndErrors delta_method_reference_f64(ModelKind kind, const Matrix<double>& exog,
                                            const Vector<double>& params,
                                            const Matrix<double>& cov, const Flags& binary) {
    Vector<double> effects = marginal_effects_f64(kind, exog, params, binary);
    const std::size_t k = effects.size(), p = params.size();
    if (p == 0) return {std::move(effects), Vector<double>(k)};
    Matrix<double> jacobian(k, p);
    auto b = Vector<double>::uninitialized(p);
    for (std::size_t j = 0; j < p; ++j) b[j] = params[j];
    const double h = central_step(kind);
    const double h2 = h + h;
    for (std::size_t j = 0; j < p; ++j) {
        b[j] = b[j] + h;
        const Vector<double> plus = marginal_effects_f64(kind, exog, b, binary);
        b[j] = b[j] - h2;
        const Vector<double> minus = marginal_effects_f64(kind, exog, b, binary);
        // Brought back by addition, not reset, as the stepping defines it.
        b[j] = b[j] + h;
        for (std::size_t r = 0; r < k; ++r) jacobian(r, j) = (plus[r] - minus[r]) / h2;
    }
    return {std::move(effects), delta_std_errors(jacobian, cov)};
}

namespace {

// Size of column j, for a step that moves a typical linear index by the same
// amount whatever the regressor's units: the root mean square of the column,
// or 1 where that is zero or not finite.
double column_scale(const Matrix<double>& exog, std::size_t j) {
    const std::size_t n = exog.rows();
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = exog(i, j);
        sum += x * x;
    }
    const double rms = n ? std::sqrt(sum / static_cast<double>(n)) : 0.0;
    return rms > 0.0 && std::isfinite(rms) ? rms : 1.0;
}

struct FloatStep {
    float up, down;
    double distance;  // up - down, exact in double
};

// The two points of a float central difference around a coefficient.  A step
// of about the cube root of the float epsilon in the linear index balances
// the truncation error of the difference against the rounding of the float
// effects; each point is rounded once from the exact coefficient, and the
// difference is divided by the distance the rounded points actually lie
// apart.  When the coefficient is so large that both points round to the
// same float, the step grows to the same fraction of the coefficient.
FloatStep float_central_points(float coefficient, double scale) {
    const double c = coefficient;
    const double root_eps = std::cbrt(static_cast<double>(FLT_EPSILON));
    double h = root_eps / scale;
    FloatStep step{static_cast<float>(c + h), static_cast<float>(c - h), 0.0};
    if (step.up == step.down) {
        h = std::fabs(c) * root_eps;
        step = {static_cast<float>(c + h), static_cast<float>(c - h), 0.0};
    }
    step.distance = static_cast<double>(step.up) - static_cast<double>(step.down);
    return step;
}

}  // namespace

EffectsAndErrors delta_method_reference_f32(ModelKind kind, const Matrix<double>& exog,
                                            const Vector<double>& params,
                                            const Matrix<double>& cov, const Flags& binary) {
    const Matrix<float> exog32 = to_f32(exog);
    const Vector<float> params32 = to_f32(params);
    const Vector<float> effects32 = marginal_effects_f32(kind, exog32, params32, binary);
    const std::size_t k = effects32.size(), p = params32.size();
    if (p == 0) return {to_f64(effects32), Vector<double>(k)};
    Matrix<double> jacobian(k, p);
    auto b = Vector<float>::uninitialized(p);
    for (std::size_t j = 0; j < p; ++j) b[j] = params32[j];
    for (std::size_t j = 0; j < p; ++j) {
        const FloatStep step = float_central_points(params32[j], j < exog.cols() ? column_scale(exog, j) : 1.0);
        b[j] = step.up;
        const Vector<float> plus = marginal_effects_f32(kind, exog32, b, binary);
        b[j] = step.down;
        const Vector<float> minus = marginal_effects_f32(kind, exog32, b, binary);
        b[j] = params32[j];
        for (std::size_t r = 0; r < k; ++r) {
            const float d = plus[r] - minus[r];
            jacobian(r, j) = static_cast<double>(d) / step.distance;
        }
    }
    return {to_f64(effects32), delta_std_errors(jacobian, cov)};
}

}  // namespace tarvix
