#include <cmath>
#include <limits>

#include "data.hpp"
#include "delta_method.hpp"
#include "harness.hpp"

using tarvix::EffectsAndErrors;
using tarvix::Matrix;
using tarvix::ModelKind;
using tarvix::Order;
using tarvix::Vector;

namespace {

using fixture::kInf;
using fixture::kNaN;

using Entry = EffectsAndErrors (*)(ModelKind, const Matrix<double>&, const Vector<double>&,
                                   const Matrix<double>&, const tarvix::Flags&);
struct Path { const char* name; Entry run; };
const Path kPaths[] = {
    {"f64", &tarvix::delta_method_f64},
    {"f32", &tarvix::delta_method_f32},
    {"reference f64", &tarvix::delta_method_reference_f64},
    {"reference f32", &tarvix::delta_method_reference_f32},
};

}  // namespace

TEST(sqrt_or_zero_maps_every_nonpositive_variance_to_zero) {
    struct Case { double v, se; };
    const Case cases[] = {{4.0, 2.0}, {kInf, kInf}, {0.0, 0.0}, {-0.0, 0.0}, {-1.0, 0.0}, {kNaN, 0.0}};
    for (const Case& c : cases) CHECK_EQ_BITS(tarvix::sqrt_or_zero(c.v), c.se);
}

// Standard errors against the closed-form Jacobian: the central differences
// of a step of 1e-6 or 1e-8 agree with the derivative far below 1e-6.
TEST(double_path_matches_closed_form_jacobian) {
    for (ModelKind kind : {ModelKind::Logit, ModelKind::Probit}) {
        for (Order order : {Order::RowMajor, Order::ColMajor}) {
            const auto m = fixture::model(300, 3, 3, 3, order);
            const auto expected = fixture::analytic(kind, m);
            for (Entry run : {&tarvix::delta_method_f64, &tarvix::delta_method_reference_f64}) {
                const auto got = run(kind, m.exog, m.params, m.cov, m.flags);
                for (std::size_t j = 0; j < m.exog.cols(); ++j) {
                    CHECK_CLOSE(got.effects[j], expected.effects[j], 1e-12);
                    CHECK_CLOSE(got.std_errors[j], expected.std_errors[j], 1e-6);
                }
            }
        }
    }
}

// The single-precision path: Probit coefficients above 0.5, which a float
// step of 1e-8 cannot move, and a regressor in the thousands still get their
// standard errors.
TEST(float_path_agrees_with_double_path) {
    struct Case { std::size_t n; double spread; Order order; };
    const Case cases[] = {{100000, 1.0, Order::RowMajor}, {20000, 5000.0, Order::ColMajor}};
    for (const Case& c : cases) {
        const auto m = fixture::model(c.n, 3, 3, 5, c.order, c.spread);
        for (ModelKind kind : {ModelKind::Logit, ModelKind::Probit}) {
            const auto exact = tarvix::delta_method_f64(kind, m.exog, m.params, m.cov, m.flags);
            for (Entry run : {&tarvix::delta_method_f32, &tarvix::delta_method_reference_f32}) {
                const auto got = run(kind, m.exog, m.params, m.cov, m.flags);
                for (std::size_t j = 0; j < m.exog.cols(); ++j) {
                    CHECK_CLOSE(got.effects[j], exact.effects[j], 1e-5);
                    CHECK_CLOSE(got.std_errors[j], exact.std_errors[j], 1e-3);
                }
            }
        }
    }
}

TEST(no_coefficients_gives_zero_errors_without_reading_cov) {
    const Matrix<double> cov(3, 2);  // no product is formed, so its shape is never checked
    for (const Path& path : kPaths) {
        const auto none = path.run(ModelKind::Logit, Matrix<double>(4, 0), Vector<double>(0), cov, {});
        CHECK(none.effects.size() == 0 && none.std_errors.size() == 0);
        // No rows: effects are 0 / 0 and the errors still zeros.
        const auto empty = path.run(ModelKind::Probit, Matrix<double>(0, 2), Vector<double>(0), cov, {});
        CHECK(empty.effects.size() == 2 && std::isnan(empty.effects[0]) && std::isnan(empty.effects[1]));
        CHECK(empty.std_errors.size() == 2);
        CHECK_EQ_BITS(empty.std_errors[0], 0.0);
        CHECK_EQ_BITS(empty.std_errors[1], 0.0);
    }
}

// No rows but coefficients: every Jacobian entry is NaN, so the variances
// are NaN and the errors 0.
TEST(no_rows_gives_nan_effects_and_zero_errors) {
    const auto cov = fixture::matrix({{1, 0}, {0, 1}});
    for (const Path& path : kPaths) {
        const auto r = path.run(ModelKind::Logit, Matrix<double>(0, 2), fixture::vector({0.1, 0.2}), cov, {});
        CHECK(std::isnan(r.effects[0]) && std::isnan(r.effects[1]));
        CHECK_EQ_BITS(r.std_errors[0], 0.0);
        CHECK_EQ_BITS(r.std_errors[1], 0.0);
    }
}

// A NaN observation makes every effect NaN and leaves no standard error.
TEST(nan_observation_gives_nan_effects_and_zero_errors) {
    auto m = fixture::model(50, 1, 1, 9);
    m.exog(17, 2) = kNaN;
    for (const Path& path : kPaths) {
        const auto r = path.run(ModelKind::Probit, m.exog, m.params, m.cov, m.flags);
        for (std::size_t j = 0; j < 3; ++j) {
            CHECK(std::isnan(r.effects[j]));
            CHECK_EQ_BITS(r.std_errors[j], 0.0);
        }
    }
}

TEST(covariance_of_the_wrong_shape_fails_at_the_product) {
    const auto x = fixture::matrix({{1, 0.5}, {1, -0.5}, {1, 2}});
    const auto b = fixture::vector({0.2, 0.4});
    const tarvix::Flags flags{1, 0};
    struct Case { std::size_t rows, cols; const char* text; };
    const Case cases[] = {
        {3, 3, "inputs 2 \u00d7 2 and 3 \u00d7 3 are not compatible for matrix multiplication"},
        {2, 3, "inputs 2 \u00d7 3 and 2 \u00d7 2 are not compatible for matrix multiplication"},
        {1, 2, "inputs 2 \u00d7 2 and 1 \u00d7 2 are not compatible for matrix multiplication"},
    };
    for (const Path& path : kPaths)
        for (const Case& c : cases)
            CHECK_FAILS(path.run(ModelKind::Logit, x, b, Matrix<double>(c.rows, c.cols), flags), c.text);
    // The kernel's own check comes first.
    for (const Path& path : kPaths)
        CHECK_FAILS(path.run(ModelKind::Logit, x, fixture::vector({0.2}), Matrix<double>(3, 3), flags),
                    "assertion failed: self.len() == rhs.len()");
}
