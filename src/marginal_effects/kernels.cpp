/*
 * Computes average marginal effects of a logit or probit model in double and in single precision.
 * Both kernels run the shape check first. They then pass each row to add_row_effects, which forms
 * the row's linear index with row_dot and takes either the density times the coefficient or, for a
 * flagged column, a difference of two link_cdf values. The double kernel adds rows straight into
 * the result; the float kernel adds them into 256-row blocks that a PairwiseSum combines. Both
 * divide by the row count at the end.
 */
#include "kernels.hpp"

#include "pairwise_sum.hpp"

#include <mkl_cblas.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace tarvix {
namespace {

// Below this length BLAS call overhead outweighs its vector loop.
constexpr std::size_t kBlasDotMin = 32;
// BLAS takes lengths and strides as MKL_INT, so any value above the 32-bit maximum stays on the
// plain loop rather than being cast down.
constexpr std::size_t kIntMax = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

// Per-type constants and functions, so one template body serves both kernels; the float side calls
// float overloads so every step rounds to float.
template <class T>
struct Precision;

template <>
struct Precision<double> {
    static constexpr double half = -0.5;
    static constexpr double sqrt_2pi = 2.5066282746310002;
    static double exp(double x) { return std::exp(x); }
    static double cdf(double x) { return normal_cdf(x); }
    static double dot(std::size_t n, const double* x, std::size_t incx, const double* y) {
        return cblas_ddot(static_cast<MKL_INT>(n), x, static_cast<MKL_INT>(incx), y, 1);
    }
};

template <>
struct Precision<float> {
    static constexpr float half = -0.5f;
    static constexpr float sqrt_2pi = 2.5066283f;
    static float exp(float x) { return std::exp(x); }
    static float cdf(float x) { return normal_cdf_f32(x); }
    static float dot(std::size_t n, const float* x, std::size_t incx, const float* y) {
        return cblas_sdot(static_cast<MKL_INT>(n), x, static_cast<MKL_INT>(incx), y, 1);
    }
};

template <class T>
T row_dot(const T* row, std::size_t stride, const T* params, std::size_t k) {
    if (k >= kBlasDotMin && k <= kIntMax && stride <= kIntMax) {
        // The BLAS sum and the loop add in different orders, so results for k below and above 32
        // can differ in the last bits. Each path still gives the same bits for the same arguments.
        return Precision<T>::dot(k, row, stride, params);
    }
    T sum = 0;
    for (std::size_t j = 0; j < k; ++j) sum = sum + row[j * stride] * params[j];
    return sum;
}

template <class T>
T link_cdf(ModelKind kind, T v) {
    if (kind == ModelKind::Logit) return T(1) / (Precision<T>::exp(-v) + T(1));
    return Precision<T>::cdf(v);
}

// Adds row i's effects to acc[0..k).
template <class T>
void add_row_effects(ModelKind kind, const Matrix<T>& exog, std::size_t i, const T* params,
                     const Flags& flags, T* acc) {
    using P = Precision<T>;
    const std::size_t k = exog.cols();
    const T* row = exog.data() + i * exog.row_stride();
    const std::size_t stride = exog.col_stride();
    const T xb = row_dot(row, stride, params, k);
    // The normal density exp(-xb^2 / 2) / sqrt(2 pi), computed for both kinds and left unused for
    // Logit; at xb = 0 it is 1 / 2.5066 = 0.3989.
    const T p = P::exp((xb * P::half) * xb) / P::sqrt_2pi;
    // The logistic density is even, so it is formed from exp(-|xb|), which
    // lies in [0, 1]: exp(xb) / (exp(xb) + 1)^2 turns into inf / inf, a NaN,
    // once exp(xb) overflows, at an index a near-separated fit easily
    // reaches.  An infinite index gives the limit 0; a NaN stays NaN.
    const T w = P::exp(-std::fabs(xb));
    // At xb = 0, w = 1 and l = 1 / 4; at xb = 1000, w underflows to 0 and l is 0.
    const T l = w / ((w + T(1)) * (w + T(1)));
    const T dens = kind == ModelKind::Logit ? l : p;
    for (std::size_t j = 0; j < k; ++j) {
        T effect;
        if (flags[j]) {
            const T x = row[j * stride];
            T hi, lo;
            // A row with x = 0 has no beta_j in xb, so hi adds it. Any other value takes the x = 1
            // branch, whose xb already holds beta_j, so lo removes it.
            if (x == T(0)) {
                hi = params[j] + xb;
                lo = xb;
            } else {
                hi = xb;
                lo = xb - params[j];
            }
            effect = link_cdf(kind, hi) - link_cdf(kind, lo);
        } else {
            effect = params[j] * dens;
        }
        // Only adds, so the caller must start acc at zero; the float kernel clears its block for
        // this.
        acc[j] = acc[j] + effect;
    }
}

}  // namespace

// 1.4142135623730951 is sqrt 2; at x = 0 the result is 0.5 * erfc(0) = 0.5.
double normal_cdf(double x) { return 0.5 * std::erfc(-x / 1.4142135623730951); }

float normal_cdf_f32(float v) {
    const float z = v / 1.4142135f;
    // The approximation is evaluated at |z| and the sign is restored below, since erf is odd.
    const float a = std::fabs(z);
    const float t = 1.0f / (a * 0.3275911f + 1.0f);
    const float q =
        ((((t * 1.0614054f + (-1.4531521f)) * t + 1.4214138f) * t + (-0.28449672f)) * t +
         0.2548296f) *
        t;
    const float y = 1.0f - std::exp((-a) * a) * q;
    const float erf = z < 0.0f ? -y : y;
    return (erf + 1.0f) * 0.5f;
}

void check_kernel_shapes(std::size_t rows, std::size_t cols, std::size_t params,
                         std::size_t flags) {
    // With no rows both checks are skipped, so empty data passes even with mismatched lengths.
    if (rows == 0) return;
    if (params != cols) fail("assertion failed: self.len() == rhs.len()");
    // check_index(flags, flags) always fails: for 3 columns and 2 flags the text is "index out of
    // bounds: the len is 2 but the index is 2". Extra flags are accepted and ignored. The reported
    // location is this function, not its caller.
    if (flags < cols) check_index(flags, flags);
}

Vector<double> marginal_effects_f64(ModelKind kind, const Matrix<double>& exog,
                                    const Vector<double>& params, const Flags& flags) {
    const std::size_t n = exog.rows(), k = exog.cols();
    check_kernel_shapes(n, k, params.size(), flags.size());
    Vector<double> effects(k);
    // Without columns there is nothing to average, and a broadcast view can
    // claim any number of rows: walking them would only cost time.
    if (k == 0) return effects;
    for (std::size_t i = 0; i < n; ++i) add_row_effects(kind, exog, i, params.data(), flags, effects.data());
    const double d = static_cast<double>(n);
    // With n = 0 this divides zero by zero.
    for (std::size_t j = 0; j < k; ++j) effects[j] = effects[j] / d;
    return effects;
}

Vector<float> marginal_effects_f32(ModelKind kind, const Matrix<float>& exog,
                                   const Vector<float>& params, const Flags& flags) {
    constexpr std::size_t kBlockRows = 256;
    const std::size_t n = exog.rows(), k = exog.cols();
    check_kernel_shapes(n, k, params.size(), flags.size());
    Vector<float> effects(k);
    if (k == 0) return effects;
    PairwiseSum<float> sums(k);
    Vector<float> block(k);
    // For n = 600 the blocks are rows 0-256, 256-512 and 512-600, the last one short.
    for (std::size_t start = 0; start < n; start += kBlockRows) {
        const std::size_t end = std::min(n, start + kBlockRows);
        for (std::size_t j = 0; j < k; ++j) block[j] = 0.0f;
        for (std::size_t i = start; i < end; ++i) add_row_effects(kind, exog, i, params.data(), flags, block.data());
        sums.add_block(block.data());
    }
    sums.total(effects.data());
    const float d = static_cast<float>(n);
    for (std::size_t j = 0; j < k; ++j) effects[j] = effects[j] / d;
    return effects;
}

Matrix<float> to_f32(const Matrix<double>& m) {
    // Uninitialized is enough because the loop writes every element. With the same shape and
    // order, a flat copy keeps each (i, j) in place.
    auto out = Matrix<float>::uninitialized(m.rows(), m.cols(), m.order());
    const double* src = m.data();
    float* dst = out.data();
    for (std::size_t i = 0, n = m.size(); i < n; ++i) dst[i] = static_cast<float>(src[i]);
    return out;
}

Vector<float> to_f32(const Vector<double>& v) {
    auto out = Vector<float>::uninitialized(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<float>(v[i]);
    return out;
}

Vector<double> to_f64(const Vector<float>& v) {
    // Every float is exactly representable as a double, so this conversion loses nothing.
    auto out = Vector<double>::uninitialized(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<double>(v[i]);
    return out;
}

}  // namespace tarvix
