"""`ame` end to end on fitted statsmodels Logit and Probit results, checked
against statsmodels' own average marginal effects (dummies as discrete
changes) and their delta-method standard errors."""
import numpy as np
import pandas as pd
import pytest
import statsmodels.api as sm
from scipy.stats import norm

import tarvix
from conftest import make_model

FAMILIES = {"Logit": sm.Logit, "Probit": sm.Probit}


def spector():
    data = sm.datasets.spector.load_pandas()
    return data.endog, sm.add_constant(data.exog, prepend=False)


def generated():
    """3 dummies and 3 continuous regressors in a DataFrame, constant first;
    coefficients of size 0.2 to 1.5, Probit coefficients above 0.5 among them."""
    rng = np.random.default_rng(20240611)
    n = 4000
    frame = pd.DataFrame({
        "const": np.ones(n),
        "d1": (rng.random(n) < 0.3).astype(float),
        "d2": (rng.random(n) < 0.5).astype(float),
        "d3": (rng.random(n) < 0.7).astype(float),
        "x1": rng.normal(size=n),
        "x2": rng.normal(1.0, 2.0, size=n),
        "x3": rng.uniform(-1.0, 3.0, size=n),
    })
    beta = np.array([-0.4, 0.8, -1.5, 0.2, 1.2, -0.3, 0.6])
    y = (rng.random(n) < 1 / (1 + np.exp(-(frame.to_numpy() @ beta)))).astype(float)
    return pd.Series(y, name="y"), frame


def constant_in_the_middle():
    endog, exog = spector()
    return endog, exog[["GPA", "const", "TUCE", "PSI"]]


DATASETS = {"spector": spector, "generated": generated, "const-middle": constant_in_the_middle}


@pytest.fixture(scope="module", params=[(d, f) for d in DATASETS for f in FAMILIES],
                ids=lambda p: f"{p[0]}-{p[1]}")
def fitted(request):
    dataset, family = request.param
    endog, exog = DATASETS[dataset]()
    res = FAMILIES[family](endog, exog).fit(disp=0, method="newton", tol=1e-12, maxiter=100)
    reference = res.get_margeff(at="overall", method="dydx", dummy=True).summary_frame()
    return res, reference


def test_effects_and_std_errors_agree_with_statsmodels(fitted):
    res, reference = fitted
    frame = tarvix.ame(res)
    assert list(frame.index) == list(reference.index)
    np.testing.assert_allclose(frame["dy/dx"], reference["dy/dx"], rtol=1e-6, atol=0)
    np.testing.assert_allclose(frame["Std. Err"], reference["Std. Err."], rtol=1e-6, atol=0)
    np.testing.assert_allclose(frame["z"], reference["z"], rtol=3e-6, atol=0)


def test_z_p_and_marks_follow_from_the_effects(fitted):
    res, _ = fitted
    for precise in (True, False):
        frame = tarvix.ame(res, precise)
        z = frame["dy/dx"] / frame["Std. Err"]
        p = 2 * norm.sf(np.abs(z))
        np.testing.assert_array_equal(frame["z"], z)
        # p is taken as twice 1 - Phi(|z|): exact to the rounding of 1.0
        np.testing.assert_allclose(frame["Pr(>|z|)"], p, rtol=1e-12, atol=1e-15)
        marks = np.select([p < 0.001, p < 0.01, p < 0.05, p < 0.1], ["***", "**", "*", "."], "")
        assert list(frame["Significance"]) == list(marks)


def test_single_precision_stays_close_to_double(fitted):
    res, _ = fitted
    double = tarvix.ame(res)
    single = tarvix.ame(res, False)
    assert list(single.index) == list(double.index)
    np.testing.assert_allclose(single["dy/dx"], double["dy/dx"], rtol=1e-5, atol=0)
    np.testing.assert_allclose(single["Std. Err"], double["Std. Err"], rtol=1e-3, atol=0)


def test_constant_position_does_not_change_the_numbers():
    endog, last = spector()
    first = last[["const", "GPA", "TUCE", "PSI"]]
    middle = last[["GPA", "const", "TUCE", "PSI"]]
    for family in FAMILIES.values():
        frames = [tarvix.ame(family(endog, x).fit(disp=0, method="newton", tol=1e-12)) for x in
                  (last, first, middle)]
        for frame in frames[1:]:
            # Another column order sums the linear index in another order;
            # the Probit step of 1e-8 turns that rounding into ~1e-8 in the
            # standard errors.
            pd.testing.assert_frame_equal(frame, frames[0], rtol=1e-6)


def near_separated_logit():
    """A fit whose largest linear index is far past where exp() overflows in
    float (about 88.7): y is almost a threshold of x."""
    rng = np.random.default_rng(0)
    n = 500
    x = rng.normal(size=n)
    d = (rng.random(n) < 0.5).astype(float)
    y = (x + 0.3 * d + 0.05 * rng.normal(size=n) > 0).astype(float)
    return sm.Logit(y, sm.add_constant(np.c_[x, d])).fit(disp=0)


def test_near_separated_logit_stays_finite_in_both_precisions():
    res = near_separated_logit()
    assert np.abs(res.model.exog @ res.params).max() > 100
    reference = res.get_margeff(at="overall", method="dydx", dummy=True).summary_frame()
    double = tarvix.ame(res)
    single = tarvix.ame(res, False)
    np.testing.assert_allclose(double["dy/dx"], reference["dy/dx"], rtol=1e-6, atol=0)
    np.testing.assert_allclose(double["Std. Err"], reference["Std. Err."], rtol=1e-6, atol=0)
    np.testing.assert_allclose(single["dy/dx"], double["dy/dx"], rtol=1e-5, atol=0)
    np.testing.assert_allclose(single["Std. Err"], double["Std. Err"], rtol=1e-3, atol=0)


@pytest.mark.parametrize("indices", [[800.0, -800.0, 0.5], [100.0, -100.0, -2.0],
                                     [500.0, -500.0, 0.0, 3.0], [60.0, -710.0, 1.0]])
@pytest.mark.parametrize("precise", [True, False])
def test_logit_effect_far_out_is_the_mean_density(indices, precise):
    # One regressor that is the linear index itself (coefficient 1) and a
    # 0/1 column of zeros; the continuous effect is the mean logistic
    # density, 1 / (4 cosh^2(v / 2)), finite wherever the index is.
    v = np.array(indices)
    exog = np.c_[v, np.zeros_like(v)]
    model = make_model("Logit", exog, np.array([1.0, 0.25]), np.diag([0.01, 0.04]), ["x", "d"])
    with np.errstate(over="ignore"):
        density = 1.0 / (4.0 * np.cosh(v / 2.0) ** 2)
    frame = tarvix.ame(model, precise)
    assert np.isfinite(frame["dy/dx"]).all()
    np.testing.assert_allclose(frame.loc["x", "dy/dx"], density.mean(), rtol=1e-12 if precise else 1e-6)
    assert frame.loc["x", "Std. Err"] > 0
