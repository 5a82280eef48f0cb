// Generated models for the numeric tests, and an independent evaluation of
// the effects and of their Jacobian from the closed-form derivatives.
#pragma once

#include <cmath>
#include <limits>
#include <random>

#include "harness.hpp"

namespace fixture {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Constant first, then `dummies` 0/1 regressors, then `continuous` ones
// (normal, times `spread`), N rows; coefficients of magnitude 0.2 to 1.5 of
// both signs; a positive definite covariance of the size a fit gives.
struct Model {
    tarvix::Matrix<double> exog;
    tarvix::Vector<double> params;
    tarvix::Matrix<double> cov;
    tarvix::Flags flags;
};

inline tarvix::Flags binary_flags(const tarvix::Matrix<double>& x) {
    tarvix::Flags flags(x.cols(), 1);
    for (std::size_t j = 0; j < x.cols(); ++j)
        for (std::size_t i = 0; i < x.rows(); ++i)
            if (!(x(i, j) == 0.0 || x(i, j) == 1.0)) flags[j] = 0;
    return flags;
}

inline Model model(std::size_t n, std::size_t dummies, std::size_t continuous, unsigned seed,
                   tarvix::Order order = tarvix::Order::RowMajor, double spread = 1.0,
                   double intercept = -0.3) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> unit;
    const std::size_t k = 1 + dummies + continuous;
    Model m{tarvix::Matrix<double>(n, k, order), tarvix::Vector<double>(k),
            tarvix::Matrix<double>(k, k), {}};
    for (std::size_t i = 0; i < n; ++i) {
        m.exog(i, 0) = 1.0;
        for (std::size_t j = 1; j <= dummies; ++j) m.exog(i, j) = unit(rng) < 0.3 + 0.1 * j ? 1.0 : 0.0;
        for (std::size_t j = 1 + dummies; j < k; ++j) m.exog(i, j) = spread * normal(rng);
    }
    m.params[0] = intercept;
    for (std::size_t j = 1; j < k; ++j) {
        const double size = 0.2 + 1.3 * unit(rng);
        const double sign = j % 2 ? 1.0 : -1.0;
        // Keep the linear index of order one whatever the spread.
        m.params[j] = sign * size / (j > dummies ? spread * std::sqrt(double(continuous)) : double(dummies));
    }
    tarvix::Matrix<double> a(k, k);
    for (std::size_t i = 0; i < k; ++i)
        for (std::size_t j = 0; j < k; ++j) a(i, j) = normal(rng) * 0.05;
    for (std::size_t i = 0; i < k; ++i)
        for (std::size_t j = 0; j < k; ++j) {
            double s = i == j ? 1e-3 : 0.0;
            for (std::size_t t = 0; t < k; ++t) s += a(i, t) * a(j, t);
            m.cov(i, j) = s;
        }
    m.flags = binary_flags(m.exog);
    return m;
}

// Closed-form link pieces: F, its density f and the density's derivative.
struct Link {
    tarvix::ModelKind kind;
    double F(double v) const {
        return kind == tarvix::ModelKind::Logit ? 1.0 / (1.0 + std::exp(-v))
                                                : 0.5 * std::erfc(-v / std::sqrt(2.0));
    }
    double f(double v) const {
        if (kind == tarvix::ModelKind::Logit) {
            const double s = F(v);
            return s * (1.0 - s);
        }
        return std::exp(-0.5 * v * v) / std::sqrt(2.0 * M_PI);
    }
    double df(double v) const {
        if (kind == tarvix::ModelKind::Logit) return f(v) * (1.0 - 2.0 * F(v));
        return -v * f(v);
    }
};

struct Analytic {
    std::vector<double> effects;
    std::vector<double> jacobian;  // k x k, row-major
    std::vector<double> std_errors;
};

// The effects and d effect_c / d beta_j differentiated by hand: a
// continuous regressor's effect is beta_c f(xb), a flagged one's
// F(xb at x_c = 1) - F(xb at x_c = 0).
inline Analytic analytic(tarvix::ModelKind kind, const Model& m) {
    const Link link{kind};
    const std::size_t n = m.exog.rows(), k = m.exog.cols();
    Analytic out{std::vector<double>(k), std::vector<double>(k * k), std::vector<double>(k)};
    for (std::size_t i = 0; i < n; ++i) {
        double xb = 0.0;
        for (std::size_t j = 0; j < k; ++j) xb += m.exog(i, j) * m.params[j];
        for (std::size_t c = 0; c < k; ++c) {
            const double xc = m.exog(i, c);
            if (m.flags[c]) {
                const double without = xb - xc * m.params[c];
                const double hi = without + m.params[c], lo = without;
                out.effects[c] += link.F(hi) - link.F(lo);
                for (std::size_t j = 0; j < k; ++j) {
                    const double x = j == c ? 0.0 : m.exog(i, j);
                    out.jacobian[c * k + j] += link.f(hi) * (x + (j == c)) - link.f(lo) * x;
                }
            } else {
                out.effects[c] += m.params[c] * link.f(xb);
                for (std::size_t j = 0; j < k; ++j)
                    out.jacobian[c * k + j] +=
                        (j == c ? link.f(xb) : 0.0) + m.params[c] * link.df(xb) * m.exog(i, j);
            }
        }
    }
    for (double& e : out.effects) e /= double(n);
    for (double& e : out.jacobian) e /= double(n);
    for (std::size_t r = 0; r < k; ++r) {
        double v = 0.0;
        for (std::size_t a = 0; a < k; ++a)
            for (std::size_t b = 0; b < k; ++b)
                v += out.jacobian[r * k + a] * m.cov(a, b) * out.jacobian[r * k + b];
        out.std_errors[r] = std::sqrt(v);
    }
    return out;
}

}  // namespace fixture
