#include <cmath>
#include <limits>

#include "data.hpp"
#include "harness.hpp"
#include "kernels.hpp"

using tarvix::Matrix;
using tarvix::ModelKind;
using tarvix::Order;
using tarvix::Vector;

namespace {

using fixture::kInf;
using fixture::kNaN;
const Order kOrders[] = {Order::RowMajor, Order::ColMajor};

Vector<double> effects64(ModelKind kind, const Matrix<double>& x, const Vector<double>& b,
                         const tarvix::Flags& flags) {
    return tarvix::marginal_effects_f64(kind, x, b, flags);
}

Vector<double> effects32(ModelKind kind, const Matrix<double>& x, const Vector<double>& b,
                         const tarvix::Flags& flags) {
    return tarvix::to_f64(tarvix::marginal_effects_f32(kind, tarvix::to_f32(x), tarvix::to_f32(b), flags));
}

}  // namespace

// Both rows have a linear index of 0, so the result is the density at 0
// times each coefficient.
TEST(worked_example_in_both_precisions_and_memory_orders) {
    for (Order order : kOrders) {
        const auto x = fixture::matrix({{2, -1}, {-2, 1}}, order);
        const auto b = fixture::vector({1.0, 2.0});
        const tarvix::Flags none{0, 0};
        auto logit = effects64(ModelKind::Logit, x, b, none);
        CHECK_EQ_BITS(logit[0], 0.25);
        CHECK_EQ_BITS(logit[1], 0.5);
        auto logit32 = effects32(ModelKind::Logit, x, b, none);
        CHECK_EQ_BITS(logit32[0], 0.25);
        CHECK_EQ_BITS(logit32[1], 0.5);
        auto probit = effects64(ModelKind::Probit, x, b, none);
        CHECK_EQ_BITS(probit[0], 0.3989422804014327);
        CHECK_EQ_BITS(probit[1], 0.7978845608028654);
        auto probit32 = effects32(ModelKind::Probit, x, b, none);
        CHECK_EQ_BITS(probit32[0], double(0.3989423f));
        CHECK_EQ_BITS(probit32[1], double(0.7978846f));
    }
}

// Effects of generated models against the closed-form recomputation; 40
// regressors take the BLAS dot product, 7 the plain loop.
TEST(effects_match_closed_form_recomputation) {
    struct Case { ModelKind kind; std::size_t dummies, continuous; Order order; };
    const Case cases[] = {
        {ModelKind::Logit, 3, 3, Order::RowMajor},   {ModelKind::Probit, 3, 3, Order::ColMajor},
        {ModelKind::Logit, 19, 20, Order::ColMajor}, {ModelKind::Probit, 19, 20, Order::RowMajor},
    };
    for (const Case& c : cases) {
        const auto m = fixture::model(500, c.dummies, c.continuous, 7, c.order);
        const auto expected = fixture::analytic(c.kind, m);
        const auto got = effects64(c.kind, m.exog, m.params, m.flags);
        const auto got32 = effects32(c.kind, m.exog, m.params, m.flags);
        for (std::size_t j = 0; j < m.exog.cols(); ++j) {
            CHECK_CLOSE(got[j], expected.effects[j], 1e-12);
            CHECK_CLOSE(got32[j], expected.effects[j], 2e-5);
        }
    }
}

// Flagged columns take the discrete change F(xb at 1) - F(xb at 0); -0.0
// counts as 0 and any other nonzero value as 1.
TEST(flagged_regressors_take_the_discrete_change) {
    for (ModelKind kind : {ModelKind::Logit, ModelKind::Probit}) {
        const fixture::Link link{kind};
        // params [0.5, -1]: row 0 has xb 0.5, row 1 has xb -0.5.
        const double e0 = (link.F(0.5) - link.F(0.0) + link.F(-0.5) - link.F(-1.0)) / 2;
        const double e1 = link.F(-0.5) - link.F(0.5);
        const auto b = fixture::vector({0.5, -1.0});
        struct Variant { double zero; double one_in_flagged; };
        for (Variant v : {Variant{0.0, 1.0}, Variant{-0.0, 1.0}}) {
            const auto x = fixture::matrix({{1, v.zero}, {1, v.one_in_flagged}});
            auto got = effects64(kind, x, b, {1, 1});
            CHECK_CLOSE(got[0], e0, 1e-15);
            CHECK_CLOSE(got[1], e1, 1e-15);
            auto got32 = effects32(kind, x, b, {1, 1});
            CHECK_CLOSE(got32[0], e0, 1e-6);
            CHECK_CLOSE(got32[1], e1, 1e-6);
        }
        // A flagged value of 2 is taken as "at 1": hi = xb, lo = xb - beta.
        const auto two = fixture::matrix({{1, 2}});
        CHECK_CLOSE(effects64(kind, two, b, {0, 1})[1], link.F(-1.5) - link.F(-0.5), 1e-15);
        // A zero coefficient on a flagged regressor: hi equals lo.
        const auto zero_b = fixture::vector({0.5, 0.0});
        const auto x = fixture::matrix({{1, 0}, {1, 1}, {3, 1}});
        CHECK_EQ_BITS(effects64(kind, x, zero_b, {0, 1})[1], 0.0);
        CHECK_EQ_BITS(effects32(kind, x, zero_b, {0, 1})[1], 0.0);
    }
}

TEST(empty_and_nonfinite_inputs) {
    for (ModelKind kind : {ModelKind::Logit, ModelKind::Probit}) {
        // No rows: 0 / 0 for every column; params and flags are not read.
        const Matrix<double> none(0, 2);
        for (const auto& r : {effects64(kind, none, Vector<double>(5), {}),
                              effects32(kind, none, Vector<double>(5), {})}) {
            CHECK(r.size() == 2 && std::isnan(r[0]) && std::isnan(r[1]));
        }
        // No columns: an empty result.
        const Matrix<double> no_cols(3, 0);
        CHECK(effects64(kind, no_cols, Vector<double>(0), {}).size() == 0);
        CHECK(effects32(kind, no_cols, Vector<double>(0), {}).size() == 0);
        // One NaN anywhere in a row makes every average NaN.
        const auto x = fixture::matrix({{1, 0}, {kNaN, 1}, {1, 1}});
        const auto b = fixture::vector({0.3, 0.7});
        for (const auto& r : {effects64(kind, x, b, {0, 1}), effects32(kind, x, b, {0, 1})}) {
            CHECK(std::isnan(r[0]) && std::isnan(r[1]));
        }
    }
}

// Logit far out: exp(xb) overflows past ~709.8 (~88.7 in float) and its
// square past half that, yet the density is finite everywhere; the effect of
// a continuous regressor is its coefficient times the mean density, here
// taken from 1 / (4 cosh^2(xb / 2)), and a flagged one saturates at F = 1.
TEST(logit_density_far_out_in_both_precisions) {
    const auto density = [](double v) {
        const double c = std::cosh(v / 2);
        return 1.0 / (4.0 * c * c);  // inf past |v| ~ 1420, density 0
    };
    struct Case { std::vector<double> indices; double rel64, rel32; };
    const Case cases[] = {
        {{800, -800}, 0, 0},                   // underflows to exactly 0
        {{100, -100}, 1e-14, 0.2},             // float: subnormal, a few bits
        {{500, -500, 0, 100, -100}, 1e-15, 1e-6},
        {{60, -60, 3}, 1e-14, 1e-6},
    };
    for (const Case& c : cases) {
        // Two columns: the index itself, and a 0/1 column of zeros whose
        // coefficient moves no index.
        Matrix<double> x(c.indices.size(), 2);
        double mean = 0;
        for (std::size_t i = 0; i < c.indices.size(); ++i) {
            x(i, 0) = c.indices[i];
            mean += density(c.indices[i]);
        }
        mean /= double(c.indices.size());
        const auto b = fixture::vector({1.0, 0.5});
        const auto r64 = effects64(ModelKind::Logit, x, b, {0, 1});
        const auto r32 = effects32(ModelKind::Logit, x, b, {0, 1});
        CHECK_CLOSE(r64[0], mean, c.rel64);
        CHECK_CLOSE(r32[0], mean, c.rel32);
        CHECK(std::isfinite(r64[1]) && std::isfinite(r32[1]));
    }
    // An infinite index gives the density's limit, a NaN one stays NaN.
    const auto b = fixture::vector({1.0});
    CHECK_EQ_BITS(effects64(ModelKind::Logit, fixture::matrix({{kInf}, {-kInf}}), b, {0})[0], 0.0);
    CHECK_EQ_BITS(effects32(ModelKind::Logit, fixture::matrix({{kInf}, {-kInf}}), b, {0})[0], 0.0);
    CHECK(std::isnan(effects64(ModelKind::Logit, fixture::matrix({{kNaN}}), b, {0})[0]));
    CHECK(std::isnan(effects32(ModelKind::Logit, fixture::matrix({{kNaN}}), b, {0})[0]));
}

TEST(shape_failures_before_any_sum) {
    const auto x = fixture::matrix({{1, 2, 3}});
    const auto two = fixture::vector({1.0, 2.0});
    const auto three = fixture::vector({1.0, 2.0, 3.0});
    const char* len_text = "assertion failed: self.len() == rhs.len()";
    const char* flag_text = "index out of bounds: the len is 2 but the index is 2";
    for (ModelKind kind : {ModelKind::Logit, ModelKind::Probit}) {
        CHECK_FAILS(effects64(kind, x, two, {0, 0, 0}), len_text);
        CHECK_FAILS(effects32(kind, x, two, {0, 0, 0}), len_text);
        CHECK_FAILS(effects64(kind, x, three, {0, 0}), flag_text);
        CHECK_FAILS(effects32(kind, x, three, {0, 0}), flag_text);
        // More flags than columns is fine: only the first k are read.
        CHECK(effects64(kind, x, three, {0, 0, 0, 1}).size() == 3);
    }
}

TEST(normal_distribution_functions) {
    struct Case { double x, phi; float phi32; };
    const Case cases[] = {
        {0.0, 0.5, 0.5f},
        {kInf, 1.0, 1.0f},
        {-kInf, 0.0, 0.0f},
        {-10.0, 7.619853024160527e-24, 0.0f},  // the float tail is exactly 0
    };
    for (const Case& c : cases) {
        CHECK_CLOSE(tarvix::normal_cdf(c.x), c.phi, 1e-13);
        CHECK_EQ_BITS(tarvix::normal_cdf_f32(float(c.x)), c.phi32);
    }
    CHECK(std::isnan(tarvix::normal_cdf(kNaN)));
    CHECK(std::isnan(tarvix::normal_cdf_f32(float(kNaN))));
    // The approximation's error in erf is at most 1.5e-7.
    for (double x : {-3.0, -1.0, -0.25, 0.5, 1.0, 2.5}) {
        CHECK(std::fabs(tarvix::normal_cdf_f32(float(x)) - 0.5 * std::erfc(-x / std::sqrt(2.0))) < 1.5e-7);
    }
}

// A float running sum over 2^25 rows would stop growing at 2^24 terms.
TEST(float_sums_stay_accurate_over_many_rows) {
    const std::size_t n = std::size_t(1) << 25;
    for (ModelKind kind : {ModelKind::Logit, ModelKind::Probit}) {
        const auto m = fixture::model(n, 1, 1, 11, Order::ColMajor);
        const auto expected = effects64(kind, m.exog, m.params, m.flags);
        const auto got = effects32(kind, m.exog, m.params, m.flags);
        for (std::size_t j = 0; j < 3; ++j) CHECK(std::fabs(got[j] - expected[j]) < 1e-5);
    }
}
