// The one-pass delta method against the direct evaluation of 2p + 1 kernel
// passes: the same numbers within 1e-7 in double (1e-5 and 1e-3 in float),
// and NaN, infinity and zero exactly where the direct evaluation has them.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "data.hpp"
#include "delta_method.hpp"
#include "harness.hpp"

using tarvix::ModelKind;
using tarvix::Order;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Case {
    const char* name;
    ModelKind kind;
    std::function<fixture::Model()> make;
    // Where linear indices are in the tens or hundreds, the direct
    // evaluation rounds each moved index to a grid of 7e-15 to 1e-13 (1e-6
    // to 6e-5 in float), up to several millionths of a step of 1e-8 (a
    // hundredth of the float step): its own noise, which the one pass does
    // not share.
    double noise = 0.0;
};

fixture::Model shifted(std::size_t n, ModelKind, double intercept, Order order = Order::RowMajor) {
    return fixture::model(n, 2, 2, 21, order, 1.0, intercept);
}

std::vector<Case> cases() {
    std::vector<Case> all;
    for (ModelKind kind : {ModelKind::Logit, ModelKind::Probit}) {
        for (Order order : {Order::RowMajor, Order::ColMajor}) {
            all.push_back({"mixed regressors", kind, [=] { return fixture::model(400, 3, 3, 13, order); }});
            // 40 regressors: several rows blocks and the BLAS dot product in
            // the direct evaluation.
            all.push_back({"many regressors", kind, [=] { return fixture::model(5000, 19, 20, 17, order); }});
        }
        // Densities that underflow to 0 (Logit: the square overflows) and
        // overflow to NaN (Logit), and 0/1 effects that saturate.
        all.push_back({"index near 400", kind, [=] { return shifted(60, kind, 400.0); }, 1e-5});
        all.push_back({"index near 40", kind, [=] { return shifted(60, kind, 40.0, Order::ColMajor); }, 1e-6});
        all.push_back({"index near 800", kind, [=] { return shifted(60, kind, 800.0); }, 1e-5});
        // The same far below 0, where exp(-xb) overflows instead.
        all.push_back({"index near -400", kind, [=] { return shifted(60, kind, -400.0); }, 1e-5});
        all.push_back({"index near -800", kind, [=] { return shifted(60, kind, -800.0, Order::ColMajor); }, 1e-5});
        // A near-separated fit: most indices of order one, a few out where
        // exp(xb) overflows in float (|xb| ~ 90 to 400) or in double.  The
        // far rows inflate the column's root mean square, which sets the
        // direct float evaluation's step: its standard errors move by 0.2 %,
        // the one pass's stay within 1e-7 of double.
        all.push_back({"a few indices far out", kind, [=] {
                           auto m = fixture::model(300, 2, 2, 37);
                           for (std::size_t i = 0; i < 12; ++i) m.exog(i * 25, 4) *= 100.0 + 60.0 * double(i);
                           return m;
                       }, 1e-7});
        // An infinite regressor value: that row's index is infinite.
        all.push_back({"infinite observation", kind, [=] {
                           auto m = fixture::model(80, 2, 2, 23);
                           m.exog(5, 4) = kInf;
                           return m;
                       }});
        // A 0/1 regressor with coefficient 0 and a column of zeros with a
        // coefficient so large that a step of 1e-8 cannot move it.
        all.push_back({"zero and unmovable coefficients", kind, [=] {
                           auto m = fixture::model(100, 2, 3, 29);
                           m.params[1] = 0.0;
                           for (std::size_t i = 0; i < 100; ++i) m.exog(i, 5) = 0.0;
                           m.params[5] = 1e9;
                           return m;
                       }});
        // Not finite coefficients.
        all.push_back({"infinite coefficient", kind, [=] {
                           auto m = fixture::model(30, 1, 2, 31);
                           m.params[2] = -kInf;
                           return m;
                       }});
    }
    return all;
}

}  // namespace

namespace {

using Entry = tarvix::EffectsAndErrors (*)(ModelKind, const tarvix::Matrix<double>&,
                                           const tarvix::Vector<double>&,
                                           const tarvix::Matrix<double>&, const tarvix::Flags&);

// Every case through the one pass and the direct evaluation; a failure names
// its case and column.
template <class StdErrorTolerance>
void compare_with_direct(Entry direct, Entry one_pass, double effect_tolerance,
                         StdErrorTolerance std_error_tolerance) {
    for (const Case& c : cases()) {
        const auto m = c.make();
        const auto ref = direct(c.kind, m.exog, m.params, m.cov, m.flags);
        const auto got = one_pass(c.kind, m.exog, m.params, m.cov, m.flags);
        for (std::size_t j = 0; j < m.exog.cols(); ++j) {
            const int before = harness::current_failures();
            CHECK_CLOSE(got.effects[j], ref.effects[j], effect_tolerance);
            CHECK_CLOSE(got.std_errors[j], ref.std_errors[j], std_error_tolerance(c));
            if (harness::current_failures() != before)
                std::fprintf(stderr, "  case: %s, %s, column %zu\n", c.name, c.kind == ModelKind::Logit ? "Logit" : "Probit", j);
        }
    }
}

}  // namespace

TEST(single_pass_matches_direct_evaluation_in_double) {
    compare_with_direct(&tarvix::delta_method_reference_f64, &tarvix::delta_method_f64, 1e-7,
                        [](const Case& c) { return std::max(1e-7, c.noise); });
}

TEST(single_pass_matches_direct_evaluation_in_float) {
    compare_with_direct(&tarvix::delta_method_reference_f32, &tarvix::delta_method_f32, 1e-5,
                        [](const Case& c) { return c.noise ? 1e-2 : 1e-3; });
}
