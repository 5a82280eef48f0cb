"""How far `ame(res, False)` (single precision) lies from `ame(res)`.

Run from the repository root with tarvix and statsmodels importable:

    python benchmarks/float_accuracy.py

Every model is a genuine statsmodels fit; the figures are the largest
relative differences of the single-precision effects and standard errors
from the double-precision ones.  Three groups:

  * random models: up to 200 fits on generated data (N from 30 to 20,000, one to
    four 0/1 and one to four continuous regressors, coefficients of 0.05 to
    1.5 in size, a constant of -1 to 1; fits that did not converge are left
    out), the usual case;
  * a 0/1 regressor whose effect is tiny next to its standard error: the
    Spector data (32 rows) with an extra random 0/1 column, fitted, then
    evaluated with that column's coefficient set to a given value (the
    others and the covariance as fitted), so that F(hi) - F(lo) is a
    difference of two nearly equal floats;
  * Probit with every linear index far in the lower tail: 20,000 rows, one
    continuous and one 0/1 regressor, and a constant that moves the indices
    to about -c, where the float normal distribution function carries an
    absolute error near 1.5e-7, as large as the probabilities themselves.

Nothing is asserted; the output is a Markdown table.
"""
import warnings

import numpy as np
import statsmodels.api as sm
from scipy.stats import norm

import tarvix

FAMILIES = {"Logit": sm.Logit, "Probit": sm.Probit}


def rel_diff(single, double):
    a = single.to_numpy(float)
    b = double.to_numpy(float)
    with np.errstate(divide="ignore", invalid="ignore"):
        d = np.abs(a - b) / np.abs(b)
    d[(a == b)] = 0.0
    return float(np.nanmax(d)) if d.size else 0.0


def compare(res):
    double = tarvix.ame(res)
    single = tarvix.ame(res, False)
    return rel_diff(single["dy/dx"], double["dy/dx"]), rel_diff(single["Std. Err"], double["Std. Err"])


def random_models(count=200, seed=1):
    rng = np.random.default_rng(seed)
    out = []
    for i in range(count):
        family = "Logit" if i % 2 == 0 else "Probit"
        n = int(rng.choice([30, 100, 1000, 20000]))
        kd, kc = int(rng.integers(1, 5)), int(rng.integers(1, 5))
        x = np.c_[np.ones(n), (rng.random((n, kd)) < rng.uniform(0.2, 0.8, kd)).astype(float),
                  rng.normal(size=(n, kc))]
        beta = np.r_[rng.uniform(-1, 1), rng.choice([-1, 1], kd + kc) * rng.uniform(0.05, 1.5, kd + kc)]
        p = 1 / (1 + np.exp(-(x @ beta))) if family == "Logit" else norm.cdf(x @ beta)
        y = (rng.random(n) < p).astype(float)
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                res = FAMILIES[family](y, x).fit(disp=0, method="newton", maxiter=100)
        except Exception:  # perfect separation at small N
            continue
        # A fit that did not converge (separation, at small N) has indices
        # far in the tails; the third group shows what those do.
        if not res.mle_retvals["converged"] or not np.all(np.isfinite(res.bse)):
            continue
        out.append((family, n, *compare(res)))
    return out


def tiny_binary_effects(values=(1e-1, 1e-2, 1e-3, 1e-4)):
    data = sm.datasets.spector.load_pandas()
    rng = np.random.default_rng(3)
    exog = sm.add_constant(data.exog, prepend=False)
    exog.insert(3, "D", (rng.random(len(exog)) < 0.5).astype(float))
    rows = []
    for family, cls in FAMILIES.items():
        fitted = cls(data.endog, exog).fit(disp=0).params
        for value in values:
            # A results object at these coefficients, with the covariance
            # that the model gives there: no iteration moves them.
            params = fitted.copy()
            params["D"] = value
            res = cls(data.endog, exog).fit(start_params=params.to_numpy(), disp=0, maxiter=0,
                                            warn_convergence=False)
            double = tarvix.ame(res)
            single = tarvix.ame(res, False)
            rows.append((family, value, abs(double.loc["D", "dy/dx"] / double.loc["D", "Std. Err"]),
                         rel_diff(single.loc[["D"], "dy/dx"], double.loc[["D"], "dy/dx"]),
                         rel_diff(single.loc[["D"], "Std. Err"], double.loc[["D"], "Std. Err"])))
    return rows


def probit_tails(shifts=(2, 3, 4, 5, 6, 8)):
    rng = np.random.default_rng(5)
    n = 20000
    rows = []
    for c in shifts:
        x = np.c_[np.ones(n), (rng.random(n) < 0.5).astype(float), rng.normal(size=n)]
        beta = np.array([-c, 0.3, 0.2])
        res = sm.Probit(np.zeros(n), x).fit(start_params=beta, disp=0, maxiter=0, warn_convergence=False)
        # No outcome is 1 this far out; the fit is used at the given
        # coefficients, with a covariance of the usual size.
        res.cov_params = lambda: np.diag([0.01, 0.01, 0.01])
        rows.append((c, *compare(res)))
    return rows


def main():
    randoms = random_models()
    d = np.array([r[2] for r in randoms])
    s = np.array([r[3] for r in randoms])
    print(f"Random models: {len(randoms)} fits")
    print()
    print("| | median | 99th percentile | largest | within 1e-5 (dy/dx) / 1e-3 (Std. Err) |")
    print("|---|---|---|---|---|")
    print(f"| dy/dx | {np.median(d):.1e} | {np.quantile(d, 0.99):.1e} | {d.max():.1e} | {np.mean(d <= 1e-5):.0%} |")
    print(f"| Std. Err | {np.median(s):.1e} | {np.quantile(s, 0.99):.1e} | {s.max():.1e} | {np.mean(s <= 1e-3):.0%} |")
    print()
    print("A 0/1 effect tiny next to its standard error (Spector data, 32 rows):")
    print()
    print("| model | coefficient | abs z | dy/dx | Std. Err |")
    print("|---|---|---|---|---|")
    for family, value, z, dd, ds in tiny_binary_effects():
        print(f"| {family} | {value:g} | {z:.1e} | {dd:.1e} | {ds:.1e} |")
    print()
    print("Probit, linear indices near -c (20,000 rows):")
    print()
    print("| c | dy/dx | Std. Err |")
    print("|---|---|---|")
    for c, dd, ds in probit_tails():
        print(f"| {c} | {dd:.1e} | {ds:.1e} |")


if __name__ == "__main__":
    main()
