"""The result table: z, p-values, marks, the rows left out for intercept-like
names, the frame's form, and pandas imported only after the numeric work.

Hand-made models pin exact numbers: a Probit whose single regressor is a
column of ones has the effect Phi(b) - 1/2 and the Jacobian phi(b), so its
covariance entry alone sets z, and with it p and the mark."""
import os
import sys
import types

import numpy as np
import pandas as pd
import pytest
import statsmodels.api as sm
from scipy.special import expit, ndtr
from scipy.stats import norm

import tarvix
from conftest import make_model, run_python

COLUMNS = ["dy/dx", "Std. Err", "z", "Pr(>|z|)", "Significance"]


def ones_probit(b, variance, rows=4):
    """Probit on one 0/1 regressor that is 1 everywhere, and its exact effect
    and standard error."""
    model = make_model("Probit", np.ones((rows, 1)), np.array([b]), np.array([[variance]]), ["x"])
    effect = ndtr(b) - 0.5
    std_error = norm.pdf(b) * np.sqrt(variance)
    return model, effect, std_error


def variance_for(p, b=0.5):
    """The coefficient variance that gives the ones-column Probit the p-value p."""
    z = norm.isf(p / 2)
    return ((ndtr(b) - 0.5) / (z * norm.pdf(b))) ** 2


def only_row(frame):
    assert list(frame.columns) == COLUMNS
    assert len(frame) == 1
    return frame.iloc[0]


@pytest.mark.parametrize(
    "p, mark",
    [
        (0.001 * (1 - 1e-4), "***"),
        (0.001 * (1 + 1e-4), "**"),
        (0.01 * (1 - 1e-4), "**"),
        (0.01 * (1 + 1e-4), "*"),
        (0.05 * (1 - 1e-4), "*"),
        (0.05 * (1 + 1e-4), "."),
        (0.1 * (1 - 1e-4), "."),
        (0.1 * (1 + 1e-4), ""),
        (0.5, ""),
    ],
)
def test_marks_change_strictly_at_each_bound(p, mark):
    model, effect, std_error = ones_probit(0.5, variance_for(p))
    row = only_row(tarvix.ame(model))
    assert row["dy/dx"] == pytest.approx(effect, rel=1e-14)
    # The Jacobian comes from central differences: close, not exact.
    assert row["Std. Err"] == pytest.approx(std_error, rel=1e-7)
    assert row["z"] == row["dy/dx"] / row["Std. Err"]
    assert row["Pr(>|z|)"] == pytest.approx(p, rel=1e-6)
    assert row["Significance"] == mark


def test_negative_z_keeps_its_sign_and_p_is_that_of_its_size():
    model, effect, std_error = ones_probit(-0.5, variance_for(0.02, b=-0.5))
    row = only_row(tarvix.ame(model))
    assert row["dy/dx"] == pytest.approx(effect, rel=1e-14) and effect < 0
    assert row["z"] == pytest.approx(-norm.isf(0.01), rel=1e-6)
    assert row["Pr(>|z|)"] == pytest.approx(0.02, rel=1e-6)
    assert row["Significance"] == "*"


@pytest.mark.parametrize(
    "model, effect",
    [
        # no covariance at all: the standard error is exactly zero
        (ones_probit(0.5, 0.0)[0], ndtr(0.5) - 0.5),
        # a coefficient of 0 gives an effect of exactly 0 over a positive
        # standard error; Phi(0) = 1/2 makes p exactly 1
        (make_model("Logit", np.array([[1.0], [2.0], [-3.0]]), np.array([0.0]), np.array([[1.0]]), ["x"]),
         0.0),
    ],
    ids=["zero-std-error", "zero-effect"],
)
def test_rows_without_evidence_get_z_zero_p_one_and_no_mark(model, effect):
    for precise in (True, False):
        row = only_row(tarvix.ame(model, precise))
        assert row["dy/dx"] == pytest.approx(effect, rel=1e-5, abs=0)
        assert row["z"] == 0.0
        assert row["Pr(>|z|)"] == 1.0
        assert row["Significance"] == ""


def test_std_error_of_zero_hides_even_a_large_effect():
    model, _, _ = ones_probit(2.0, 0.0)
    row = only_row(tarvix.ame(model))
    assert row["Std. Err"] == 0.0 and row["dy/dx"] > 0.47
    assert (row["z"], row["Pr(>|z|)"], row["Significance"]) == (0.0, 1.0, "")


def test_far_tail_gives_p_exactly_zero():
    model, _, _ = ones_probit(0.5, variance_for(1e-300))
    row = only_row(tarvix.ame(model))
    assert row["z"] > 30
    assert row["Pr(>|z|)"] == 0.0
    assert row["Significance"] == "***"


def logit_reference(exog, params, cov):
    """Average marginal effects of a Logit and their delta-method standard
    errors, with the Jacobian by central differences of step 1e-6."""
    binary = [np.isin(exog[:, j], (0.0, 1.0)).all() for j in range(exog.shape[1])]

    def effects(b):
        out = []
        for j in range(exog.shape[1]):
            if binary[j]:
                hi, lo = exog.copy(), exog.copy()
                hi[:, j], lo[:, j] = 1.0, 0.0
                out.append(np.mean(expit(hi @ b) - expit(lo @ b)))
            else:
                lam = expit(exog @ b)
                out.append(np.mean(b[j] * lam * (1 - lam)))
        return np.array(out)

    h = 1e-6
    jac = np.column_stack([
        (effects(params + h * e) - effects(params - h * e)) / (2 * h) for e in np.eye(len(params))
    ])
    return effects(params), np.sqrt(np.diag(jac @ cov @ jac.T))


def test_first_and_second_intercept_names_have_no_row_a_third_is_shown():
    rng = np.random.default_rng(3)
    n = 60
    exog = np.column_stack([
        rng.normal(size=n),                   # x1
        np.ones(n),                           # const
        (rng.random(n) < 0.4).astype(float),  # d
        np.full(n, 0.5),                      # Intercept: an intercept-like name on any column
        rng.normal(size=n),                   # x2
        rng.normal(size=n),                   # CONST
    ])
    names = ["x1", "const", "d", "Intercept", "x2", "CONST"]
    params = np.array([0.7, -0.3, 0.9, 0.4, -1.1, 0.25])
    a = rng.normal(size=(6, 6)) * 0.1
    cov = a @ a.T + np.diag(np.full(6, 0.02))
    frame = tarvix.ame(make_model("Logit", exog, params, cov, names))

    assert list(frame.columns) == COLUMNS
    assert list(frame.index) == ["x1", "d", "x2", "CONST"]
    # Both hidden regressors stayed in the computation: every shown row is
    # the full model's number at its own position.
    effects, std_errors = logit_reference(exog, params, cov)
    shown = [0, 2, 4, 5]
    np.testing.assert_allclose(frame["dy/dx"], effects[shown], rtol=1e-12)
    np.testing.assert_allclose(frame["Std. Err"], std_errors[shown], rtol=1e-6)


@pytest.mark.parametrize("names", [["const"], ["INTERCEPT"]])
def test_intercept_only_model_gives_an_empty_frame_with_the_five_columns(names):
    model = make_model("Logit", np.ones((5, 1)), np.array([0.3]), np.array([[0.01]]), names)
    for precise in (None, False):
        frame = tarvix.ame(model, precise)
        assert isinstance(frame, pd.DataFrame)
        assert list(frame.columns) == COLUMNS
        assert len(frame) == 0 and len(frame.index) == 0


def test_frame_form_is_the_same_in_both_precisions(small_logit):
    for precise in (True, False):
        frame = tarvix.ame(small_logit, precise)
        assert type(frame) is pd.DataFrame
        assert list(frame.columns) == COLUMNS
        assert list(frame.index) == ["x", "d"]
        assert all(frame[c].dtype == np.float64 for c in COLUMNS[:4])
        assert all(type(m) is str for m in frame["Significance"])
        assert all(type(name) is str for name in frame.index)


def test_surplus_names_and_effects():
    exog = np.array([[0.5, 1.0], [-1.0, 0.0], [2.0, 1.0]])
    params = np.array([0.4, -0.2])
    cov = np.diag([0.05, 0.02])
    full = tarvix.ame(make_model("Logit", exog, params, cov, ["a", "b"]))
    # One name more than the effects is fine when the surplus name is the
    # hidden one.
    hidden_surplus = tarvix.ame(make_model("Logit", exog, params, cov, ["a", "b", "const"]))
    pd.testing.assert_frame_equal(hidden_surplus, full, check_exact=True)
    # Fewer names than effects: the effects without a name are not shown.
    short = tarvix.ame(make_model("Logit", exog, params, cov, ["a"]))
    pd.testing.assert_frame_equal(short, full.iloc[:1], check_exact=True)


def test_name_beyond_the_effects_is_an_internal_failure_before_pandas(capfd):
    exog = np.array([[0.5, 1.0], [-1.0, 0.0]])
    model = make_model("Logit", exog, np.array([0.4, -0.2]), np.eye(2), ["a", "b", "c"])
    with pytest.raises(BaseException) as info:
        tarvix.ame(model)
    assert type(info.value).__name__ == "InternalFailure"
    assert info.value.args == ("index out of bounds: the len is 2 but the index is 2",)
    assert "index out of bounds: the len is 2 but the index is 2" in capfd.readouterr().err


def test_dataframe_gets_only_data_and_index_and_its_errors_pass_unchanged(monkeypatch, small_logit):
    calls = []

    class Refused(Exception):
        pass

    refusal = Refused("no frame today")

    def data_frame(*args, **kwargs):
        calls.append((args, kwargs))
        if len(calls) == 2:
            raise refusal
        return "a frame"

    monkeypatch.setitem(sys.modules, "pandas", types.SimpleNamespace(DataFrame=data_frame))
    assert tarvix.ame(small_logit) == "a frame"
    args, kwargs = calls[0]
    assert args == () and list(kwargs) == ["data", "index"]
    assert list(kwargs["data"]) == COLUMNS
    assert all(type(column) is list and len(column) == 2 for column in kwargs["data"].values())
    assert all(type(v) is float for c in COLUMNS[:4] for v in kwargs["data"][c])
    assert kwargs["index"] == ["x", "d"]

    with pytest.raises(Refused) as info:
        tarvix.ame(small_logit)
    assert info.value is refusal

    # pandas is looked up anew at every call
    monkeypatch.setitem(sys.modules, "pandas", types.SimpleNamespace())
    with pytest.raises(AttributeError, match="DataFrame"):
        tarvix.ame(small_logit)


@pytest.fixture(scope="module")
def spector_fits():
    data = sm.datasets.spector.load_pandas()
    exog = sm.add_constant(data.exog, prepend=False)
    return [sm.Logit(data.endog, exog).fit(disp=0), sm.Probit(data.endog, exog).fit(disp=0)]


def test_none_and_true_select_the_same_double_path(spector_fits):
    for res in spector_fits:
        default = tarvix.ame(res)
        pd.testing.assert_frame_equal(tarvix.ame(res, None), default, check_exact=True)
        pd.testing.assert_frame_equal(tarvix.ame(res, True), default, check_exact=True)
        pd.testing.assert_frame_equal(tarvix.ame(model=res, precise=True), default, check_exact=True)


def test_missing_pandas_is_reported_after_the_numeric_work():
    tests = os.path.dirname(__file__)
    module_dir = os.path.dirname(tarvix.__file__)
    proc = run_python(
        f"""
        import sys
        sys.modules["pandas"] = None  # import pandas now fails
        sys.path[:0] = [{tests!r}, {module_dir!r}]
        import numpy as np
        from conftest import make_model
        import tarvix

        reads = []
        class Tracked:
            def __init__(self, cov):
                self.cov = cov
            def __call__(self):
                reads.append("cov_params")
                return self.cov

        def outcome(model):
            try:
                tarvix.ame(model)
            except BaseException as e:
                return type(e).__name__, str(e)
            return "returned",

        exog = np.array([[0.5, 1.0], [-1.0, 0.0], [2.0, 1.0]])
        good = make_model("Logit", exog, np.array([0.4, -0.2]), None, ["a", "b"])
        good.cov_params = Tracked(np.eye(2))
        try:
            import pandas
        except ImportError as e:
            expected = type(e).__name__, str(e)
        print(outcome(good))
        print(expected)
        print(reads)
        # Failures of the numbers and of the rows win over the missing pandas.
        print(outcome(make_model("Logit", exog, np.ones(3), np.eye(3), ["a", "b", "c"]))[0])
        print(outcome(make_model("Logit", exog, np.ones(2), np.eye(2), ["a", "b", "c"]))[0])
        """,
    )
    got, expected, reads, *failures = proc.stdout.splitlines()
    # The interpreter's own import error, unchanged, once the model was read.
    assert got == expected and "pandas" in got
    assert reads == "['cov_params']"
    assert failures == ["InternalFailure", "InternalFailure"]
