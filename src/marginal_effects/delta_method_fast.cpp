// The delta method in one pass over the observations.
//
// The direct evaluation runs the kernel 2p + 1 times, N k p work.  At steps
// of 1e-6 or 1e-8 the central difference of a row's term equals, to
// rounding, the term's derivative times the distance the two rounded points
// lie apart, so the Jacobian is a sum over rows of closed-form derivatives:
//
//   continuous c:  dE_c/db_j = [c = j] mean f(xb) + b_c mean(f'(xb) x_j)
//   0/1 c:         dE_c/db_j = mean((f(hi) - f(lo)) x_j) + [c = j] mean f(other)
//
// where "other" is the linear index with regressor c switched (hi when
// x_c = 0, lo otherwise).  The rows enter only through the weights
// W = [f'(xb), f(hi) - f(lo) per 0/1 column], so J is W^T X / N plus a few
// diagonal terms: one matrix-vector product for xb and one matrix product
// per block of rows, both in BLAS, and the links evaluated over whole
// blocks.  Memory beyond the inputs is a few blocks of rows.
#include <mkl_cblas.h>
#include <mkl_vml.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include "delta_method.hpp"
#include "kernels.hpp"
#include "pairwise_sum.hpp"

namespace tarvix {
namespace {

constexpr MKL_INT64 kVmlMode = VML_HA | VML_ERRMODE_IGNORE;
constexpr std::size_t kIntMax = static_cast<std::size_t>(std::numeric_limits<MKL_INT>::max());

void vexp(std::size_t n, const double* a, double* r) { vmdExp(static_cast<MKL_INT>(n), a, r, kVmlMode); }
void vexp(std::size_t n, const float* a, float* r) { vmsExp(static_cast<MKL_INT>(n), a, r, kVmlMode); }

// Phi over an array, with the arithmetic of the scalar functions.
void cdf(std::size_t n, const double* __restrict v, double* __restrict out, double* __restrict scratch) {
    for (std::size_t i = 0; i < n; ++i) scratch[i] = -v[i] / 1.4142135623730951;
    vmdErfc(static_cast<MKL_INT>(n), scratch, out, kVmlMode);
    for (std::size_t i = 0; i < n; ++i) out[i] = 0.5 * out[i];
}

void cdf(std::size_t n, const float* __restrict v, float* __restrict out, float* __restrict scratch) {
    for (std::size_t i = 0; i < n; ++i) {
        const float a = std::fabs(v[i] / 1.4142135f);
        scratch[i] = (-a) * a;
    }
    vexp(n, scratch, scratch);
    for (std::size_t i = 0; i < n; ++i) {
        const float z = v[i] / 1.4142135f;
        const float a = std::fabs(z);
        const float t = 1.0f / (a * 0.3275911f + 1.0f);
        const float q =
            ((((t * 1.0614054f + (-1.4531521f)) * t + 1.4214138f) * t + (-0.28449672f)) * t +
             0.2548296f) *
            t;
        const float y = 1.0f - scratch[i] * q;
        const float erf = z < 0.0f ? -y : y;
        out[i] = (erf + 1.0f) * 0.5f;
    }
}

template <class T>
constexpr T sqrt_2pi() {
    if constexpr (std::is_same_v<T, double>) return 2.5066282746310002;
    else return 2.5066283f;
}

// Eight interleaved partial sums, added pairwise at the end: vectorisable,
// and more accurate than one running sum.
template <class T>
T block_sum(const T* a, std::size_t n) {
    T acc[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (std::size_t l = 0; l < 8; ++l) acc[l] = acc[l] + a[i + l];
    for (std::size_t l = 0; i < n; ++i, ++l) acc[l] = acc[l] + a[i];
    return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

// A block of rows of a matrix: element (i, j) at data[i * rs + j * cs],
// with either rs or cs equal to 1.
template <class T>
struct RowBlock {
    const T* data;
    std::size_t rows, cols, rs, cs;
    bool row_major() const { return cs == 1 && (rs != 1 || cols == 1); }
    std::size_t ld() const { return row_major() ? rs : cs; }
};

void gemv(const RowBlock<double>& x, const double* b, double* out) {
    const auto layout = x.row_major() ? CblasRowMajor : CblasColMajor;
    cblas_dgemv(layout, CblasNoTrans, static_cast<MKL_INT>(x.rows), static_cast<MKL_INT>(x.cols),
                1.0, x.data, static_cast<MKL_INT>(x.ld()), b, 1, 0.0, out, 1);
}
void gemv(const RowBlock<float>& x, const float* b, float* out) {
    const auto layout = x.row_major() ? CblasRowMajor : CblasColMajor;
    cblas_sgemv(layout, CblasNoTrans, static_cast<MKL_INT>(x.rows), static_cast<MKL_INT>(x.cols),
                1.0f, x.data, static_cast<MKL_INT>(x.ld()), b, 1, 0.0f, out, 1);
}

// C (m x k, column-major) = beta C + W^T X, W rows x m column-major with
// leading dimension ldw.
void gemm_wtx(const double* w, std::size_t ldw, std::size_t m, const RowBlock<double>& x,
              double beta, double* c) {
    cblas_dgemm(CblasColMajor, CblasTrans, x.row_major() ? CblasTrans : CblasNoTrans,
                static_cast<MKL_INT>(m), static_cast<MKL_INT>(x.cols), static_cast<MKL_INT>(x.rows),
                1.0, w, static_cast<MKL_INT>(ldw), x.data, static_cast<MKL_INT>(x.ld()), beta, c,
                static_cast<MKL_INT>(m));
}
void gemm_wtx(const float* w, std::size_t ldw, std::size_t m, const RowBlock<float>& x,
              float beta, float* c) {
    cblas_sgemm(CblasColMajor, CblasTrans, x.row_major() ? CblasTrans : CblasNoTrans,
                static_cast<MKL_INT>(m), static_cast<MKL_INT>(x.cols), static_cast<MKL_INT>(x.rows),
                1.0f, w, static_cast<MKL_INT>(ldw), x.data, static_cast<MKL_INT>(x.ld()), beta, c,
                static_cast<MKL_INT>(m));
}

// Rows per block: the block of the regressor matrix stays in the core's own
// cache between the product for xb and the product with the weights.
template <class T>
std::size_t block_rows(std::size_t k) {
    if constexpr (std::is_same_v<T, float>) return 512;  // float sums stay short
    const std::size_t rows = (std::size_t(1) << 15) / std::max<std::size_t>(k, 1);
    return std::clamp<std::size_t>((rows + 63) / 64 * 64, 256, 4096);
}

// The density as a difference of F sees it: where F has rounded to exactly
// 1, F at the two moved points is 1 as well and their difference is 0, not
// the density times the step.
// F never exceeds 1, so "below 1" is "not 1"; a NaN F keeps its (NaN)
// density.
template <class T>
T visible(T cdf_value, T density) {
    return !(cdf_value >= T(1)) ? density : T(0);
}

// The loops below are written so that GCC (with trapping math, as here)
// keeps every choice a select and vectorises the loop, where it would
// otherwise branch on a random 0/1 pattern and mispredict: all arithmetic is
// done before any choice, each choice picks between such a value and a
// constant through an ordered comparison, and no select is stored back in
// place.  An operation under a condition, an equality test, a product with
// a chosen 0 or 1, or an in-place select turns a loop back into branches.

template <class T>
void negate_magnitude(std::size_t n, const T* __restrict v, T* __restrict out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = -std::fabs(v[i]);
}

template <class T>
void half_square(std::size_t n, const T* __restrict v, T* __restrict out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = (v[i] * T(-0.5)) * v[i];
}

// Where exp(-v) overflows the kernel's F(v) = 1 / (exp(-v) + 1) is exactly
// 0: below minus the logarithm of the largest finite value.
template <class T>
constexpr T logit_flat_below() {
    if constexpr (std::is_same_v<T, double>) return -709.782712893384;
    else return -88.7228391f;
}

// The Logit pass forms everything from w = exp(-|v|), which lies in [0, 1],
// so no step can overflow, and forms F at xb and at the switched index with
// the same arithmetic, so that a 0/1 coefficient of 0 gives a change of
// exactly 0.

// F(v) (1 / (w + 1) above 0, w / (w + 1) below) and the density
// w / (w + 1)^2 as a difference of F sees it: 0 where F is flat, at 1 or at
// 0.  One division per row.
template <class T>
void logit_cdf(std::size_t n, const T* __restrict v, const T* __restrict w,
               T* __restrict cdf_value, T* __restrict dens) {
    for (std::size_t i = 0; i < n; ++i) {
        const T r = T(1) / (w[i] + T(1));
        const T numerator = v[i] < T(0) ? w[i] : T(1);
        const T product = numerator * r;
        const T d = (w[i] * r) * r;
        const bool flat = v[i] < logit_flat_below<T>();
        const T c = flat ? T(0) : product;
        const T seen = visible(c, d);
        cdf_value[i] = c;
        dens[i] = flat ? T(0) : seen;
    }
}

// The density w / (w + 1)^2 (even in xb) and its slope f (1 - e) / (1 + e)
// with e = exp(xb): f (1 - w) / (1 + w) below 0, its negative above.
template <class T>
void logit_at_index(std::size_t n, const T* __restrict xb, const T* __restrict w,
                    T* __restrict dens, T* __restrict slope) {
    for (std::size_t i = 0; i < n; ++i) {
        const T r = T(1) / (w[i] + T(1));
        const T d = (w[i] * r) * r;
        const T side = xb[i] > T(0) ? T(-1) : T(1);
        dens[i] = d;
        slope[i] = (d * ((T(1) - w[i]) * r)) * side;
    }
}

// dens holds exp(-xb^2 / 2) on entry.
template <class T>
void probit_at_index(std::size_t n, const T* __restrict xb, T* __restrict dens,
                     T* __restrict slope) {
    for (std::size_t i = 0; i < n; ++i) {
        const T d = dens[i] / sqrt_2pi<T>();
        dens[i] = d;
        slope[i] = -xb[i] * d;
    }
}

template <class T>
void visible_density(std::size_t n, const T* __restrict cdf_value, const T* __restrict dens,
                     T* __restrict out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = visible(cdf_value[i], dens[i]);
}

// From exp(-v^2 / 2), scaled in place first: in one loop GCC would sink the
// product into the branch of the select.
template <class T>
void probit_density(std::size_t n, const T* __restrict cdf_value, T* __restrict gauss,
                    T* __restrict dens) {
    constexpr T scale = T(1) / sqrt_2pi<T>();
    for (std::size_t i = 0; i < n; ++i) gauss[i] = gauss[i] * scale;
    visible_density(n, cdf_value, gauss, dens);
}

// The linear index with the regressor switched: to 1 where it is 0, to 0
// elsewhere.
template <class T>
void switched_index(std::size_t n, const T* __restrict xc, const T* __restrict xb, T beta,
                    T* __restrict out) {
    // xb + beta and xb + (-beta) are the kernel's beta + xb and xb - beta.
    for (std::size_t i = 0; i < n; ++i) {
        const T sign = xc[i] == T(0) ? T(1) : T(-1);
        out[i] = xb[i] + sign * beta;
    }
}

// A row's effect F(hi) - F(lo) and its weight f(hi) - f(lo), where one of
// the two points is xb and the other the switched index.
template <class T>
void differences(std::size_t n, const T* __restrict xc, const T* __restrict cdf_xb,
                 const T* __restrict dens_xb, const T* __restrict cdf_other,
                 const T* __restrict dens_other, T* __restrict change, T* __restrict weight) {
    for (std::size_t i = 0; i < n; ++i) {
        const T sign = xc[i] == T(0) ? T(1) : T(-1);
        change[i] = sign * (cdf_other[i] - cdf_xb[i]);
        weight[i] = sign * (dens_other[i] - dens_xb[i]);
    }
}

template <class T>
struct Scratch {
    explicit Scratch(std::size_t cap)
        : xb(Vector<T>::uninitialized(cap)),
          dens(Vector<T>::uninitialized(cap)),
          cdf_xb(Vector<T>::uninitialized(cap)), dens_xb(Vector<T>::uninitialized(cap)),
          column(Vector<T>::uninitialized(cap)), other(Vector<T>::uninitialized(cap)),
          cdf_other(Vector<T>::uninitialized(cap)), dens_other(Vector<T>::uninitialized(cap)),
          work(Vector<T>::uninitialized(cap)) {}
    Vector<T> xb, dens, cdf_xb, dens_xb, column, other, cdf_other, dens_other, work;
};

template <class T>
EffectsAndErrors single_pass(ModelKind kind, const Matrix<double>& exog,
                             const Vector<double>& params, const Matrix<double>& cov,
                             const Flags& flags, double step) {
    constexpr bool is_double = std::is_same_v<T, double>;
    const std::size_t n = exog.rows(), k = exog.cols();
    const bool logit = kind == ModelKind::Logit;

    std::vector<std::size_t> binary;
    for (std::size_t j = 0; j < k; ++j)
        if (flags[j]) binary.push_back(j);
    const std::size_t kb = binary.size(), m = 1 + kb;

    auto b = Vector<T>::uninitialized(k);
    for (std::size_t j = 0; j < k; ++j) b[j] = static_cast<T>(params[j]);

    const std::size_t cap = std::min(block_rows<T>(k), n);
    // BLAS reads the caller's doubles in place unless a leading dimension
    // would not fit its integers; the float path converts block by block.
    const std::size_t direct_ld = exog.order() == Order::RowMajor ? k : n;
    const bool copy = !is_double || direct_ld > kIntMax;
    Matrix<T> copied;
    if (copy) copied = Matrix<T>::uninitialized(cap, k, exog.order());

    Scratch<T> s(cap);
    auto w = Matrix<T>::uninitialized(cap, m, Order::ColMajor);
    Vector<double> c(m * k);
    Vector<T> c_block(is_double ? 0 : m * k);
    Vector<double> own(kb);
    PairwiseSum<T> sums(m);
    auto block_sums = Vector<T>::uninitialized(m);

    for (std::size_t i0 = 0; i0 < n; i0 += cap) {
        const std::size_t rows = std::min(cap, n - i0);
        RowBlock<T> x{};
        if (copy) {
            const double* src = exog.data();
            T* dst = copied.data();
            if (exog.order() == Order::RowMajor) {
                const double* from = src + i0 * k;
                for (std::size_t e = 0; e < rows * k; ++e) dst[e] = static_cast<T>(from[e]);
                x = {dst, rows, k, k, 1};
            } else {
                for (std::size_t j = 0; j < k; ++j)
                    for (std::size_t i = 0; i < rows; ++i)
                        dst[j * cap + i] = static_cast<T>(src[j * n + i0 + i]);
                x = {dst, rows, k, 1, cap};
            }
        } else {
            if constexpr (is_double)
                x = {exog.data() + i0 * exog.row_stride(), rows, k, exog.row_stride(), exog.col_stride()};
        }

        T* xb = s.xb.data();
        gemv(x, b.data(), xb);
        bool finite = true;
        for (std::size_t i = 0; i < rows; ++i) finite &= std::isfinite(xb[i]);

        T* dens = s.dens.data();
        T* slope = w.data();  // column 0 of W: f'(xb)
        T* work = s.work.data();
        if (logit) {
            negate_magnitude(rows, xb, work);
            vexp(rows, work, work);
            logit_at_index(rows, xb, work, dens, slope);
            if (kb) logit_cdf(rows, xb, work, s.cdf_xb.data(), s.dens_xb.data());
        } else {
            half_square(rows, xb, work);
            vexp(rows, work, dens);
            probit_at_index(rows, xb, dens, slope);
            if (kb) {
                cdf(rows, xb, s.cdf_xb.data(), work);
                visible_density(rows, s.cdf_xb.data(), dens, s.dens_xb.data());
            }
        }
        block_sums[0] = block_sum(dens, rows);

        for (std::size_t t = 0; t < kb; ++t) {
            const std::size_t col = binary[t];
            T* xc = s.column.data();
            T* other = s.other.data();
            T* cdf_other = s.cdf_other.data();
            T* dens_other = s.dens_other.data();
            const T* from = x.data + col * x.cs;
            for (std::size_t i = 0; i < rows; ++i) xc[i] = from[i * x.rs];
            switched_index(rows, xc, xb, b[col], other);
            if (logit) {
                negate_magnitude(rows, other, work);
                vexp(rows, work, work);
                logit_cdf(rows, other, work, cdf_other, dens_other);
            } else {
                cdf(rows, other, cdf_other, work);
                half_square(rows, other, work);
                vexp(rows, work, work);
                probit_density(rows, cdf_other, work, dens_other);
            }
            T* weight = w.data() + (1 + t) * cap;
            differences(rows, xc, s.cdf_xb.data(), s.dens_xb.data(), cdf_other, dens_other, work, weight);
            block_sums[1 + t] = block_sum(work, rows);
            own[t] += static_cast<double>(block_sum(dens_other, rows));
        }
        sums.add_block(block_sums.data());

        if (finite) {
            if constexpr (is_double) {
                gemm_wtx(w.data(), cap, m, x, 1.0, c.data());
            } else {
                gemm_wtx(w.data(), cap, m, x, 0.0f, c_block.data());
                for (std::size_t e = 0; e < m * k; ++e) c[e] += static_cast<double>(c_block[e]);
            }
        } else {
            // A row whose linear index is infinite or NaN adds the same
            // value at both points of a difference: nothing to J where that
            // value is finite, and NaN where it is not, which the NaN effect
            // below carries.  Its regressors may be infinite, so it is kept
            // out of the product rather than weighted by zero.
            for (std::size_t i = 0; i < rows; ++i) {
                if (!std::isfinite(xb[i])) continue;
                for (std::size_t j = 0; j < k; ++j) {
                    const double xij = x.data[i * x.rs + j * x.cs];
                    for (std::size_t r = 0; r < m; ++r)
                        c[r + j * m] += static_cast<double>(w(i, r)) * xij;
                }
            }
        }
    }

    auto totals = Vector<T>::uninitialized(m);
    sums.total(totals.data());
    const T count = static_cast<T>(n);
    const double dcount = static_cast<double>(n);
    Vector<double> effects(k);
    std::vector<std::size_t> slot(k, 0);  // 0: continuous, 1 + t: binary t
    for (std::size_t t = 0; t < kb; ++t) slot[binary[t]] = 1 + t;
    for (std::size_t j = 0; j < k; ++j) {
        const T sum = slot[j] ? totals[slot[j]] : b[j] * totals[0];
        effects[j] = static_cast<double>(sum / count);
    }

    // The difference quotient divides by 2h, but the two points lie as far
    // apart as rounding b_j + h and then b_j + h - 2h leaves them.
    Vector<double> ratio(k);
    for (std::size_t j = 0; j < k; ++j) {
        if (step > 0.0) {
            const double up = params[j] + step;
            const double down = up - (step + step);
            ratio[j] = (up - down) / (step + step);
        } else {
            ratio[j] = 1.0;
        }
    }

    Matrix<double> jacobian(k, k);
    const double dens_sum = static_cast<double>(totals[0]);
    for (std::size_t r = 0; r < k; ++r) {
        const std::size_t at = slot[r];
        const double coefficient = static_cast<double>(b[r]);
        const bool lost = std::isnan(effects[r]);
        for (std::size_t j = 0; j < k; ++j) {
            double d;
            if (at == 0) {
                d = coefficient * c[j * m] + (r == j ? dens_sum : 0.0);
            } else {
                d = c[at + j * m] + (r == j ? own[at - 1] : 0.0);
            }
            jacobian(r, j) = lost ? std::numeric_limits<double>::quiet_NaN() : d / dcount * ratio[j];
        }
    }
    return {std::move(effects), delta_std_errors(jacobian, cov)};
}

template <class T>
bool all_finite(const Vector<T>& v) {
    for (std::size_t i = 0; i < v.size(); ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

}  // namespace

EffectsAndErrors delta_method_f64(ModelKind kind, const Matrix<double>& exog,
                                  const Vector<double>& params, const Matrix<double>& cov,
                                  const Flags& binary) {
    check_kernel_shapes(exog.rows(), exog.cols(), params.size(), binary.size());
    // Without rows or coefficients the direct evaluation costs nothing; a
    // coefficient that is not finite moves no point of any difference, and
    // only the direct evaluation says what that leaves.
    if (exog.rows() == 0 || params.size() == 0 || !all_finite(params))
        return delta_method_reference_f64(kind, exog, params, cov, binary);
    return single_pass<double>(kind, exog, params, cov, binary, central_step(kind));
}

EffectsAndErrors delta_method_f32(ModelKind kind, const Matrix<double>& exog,
                                  const Vector<double>& params, const Matrix<double>& cov,
                                  const Flags& binary) {
    check_kernel_shapes(exog.rows(), exog.cols(), params.size(), binary.size());
    if (exog.rows() == 0 || params.size() == 0 || !all_finite(to_f32(params)))
        return delta_method_reference_f32(kind, exog, params, cov, binary);
    // The float differences approximate the derivative itself; there is no
    // fixed step whose rounding to reproduce.
    return single_pass<float>(kind, exog, params, cov, binary, 0.0);
}

}  // namespace tarvix
