"""Which regressors count as 0/1: a column whose every value is 0.0 or 1.0
gets the discrete change, any other the derivative.  Checked through the
effects against a NumPy re-computation, in both memory orders and with odd
and even numbers of columns, the deciding value placed late in the column."""
import numpy as np
import pytest
from scipy.special import expit

import tarvix
from conftest import make_model

ROWS = 1500


def logit_effects(exog, params, binary):
    xb = exog @ params
    density = expit(xb) * (1 - expit(xb))
    effects = []
    for j in range(exog.shape[1]):
        if binary[j]:
            hi = xb + params[j] * (exog[:, j] == 0)
            lo = xb - params[j] * (exog[:, j] != 0)
            effects.append(np.mean(expit(hi) - expit(lo)))
        else:
            effects.append(params[j] * np.mean(density))
    return np.array(effects)


def zero_one(rng):
    return (rng.random(ROWS) < 0.5).astype(float)


# Each case: how the tested column is made from a 0/1 column, and whether it
# still counts as 0/1.
CASES = {
    "zeros and ones": (lambda c: c, True),
    "negative zero": (lambda c: np.where(c == 0, -0.0, c), True),
    "all ones": (lambda c: np.ones_like(c), True),
    "all zeros": (lambda c: np.zeros_like(c), True),
    "a 0.5 late": (lambda c: np.where(np.arange(ROWS) == ROWS - 3, 0.5, c), False),
    "a 2.0 after the first rows": (lambda c: np.where(np.arange(ROWS) == 700, 2.0, c), False),
    "near one": (lambda c: np.where(np.arange(ROWS) == 9, 1.0 + 2**-52, c), False),
}


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("columns", [3, 4])
def test_flags_decide_discrete_change_or_derivative(case, order, columns):
    make, binary = CASES[case]
    rng = np.random.default_rng(columns)
    tested = make(zero_one(rng))
    others = [rng.normal(size=ROWS) if j % 2 else zero_one(rng) for j in range(columns - 1)]
    exog = np.asarray(np.column_stack(others + [tested]), order=order)
    params = np.linspace(-0.6, 0.7, columns)
    flags = [bool(j % 2 == 0) for j in range(columns - 1)] + [binary]
    model = make_model("Logit", exog, params, np.eye(columns) * 1e-3, [f"x{j}" for j in range(columns)])
    got = tarvix.ame(model)["dy/dx"].to_numpy()
    np.testing.assert_allclose(got, logit_effects(exog, params, flags), rtol=1e-12, atol=1e-15)
