"""Average marginal effects of a Logit and a Probit model with tarvix, beside
the same numbers from statsmodels.

Fits both models on the Spector and Mazzeo data that ship with statsmodels
(no download) and prints, for each, the table that `tarvix.ame` returns and
the largest relative difference of its effects and standard errors from
statsmodels' `get_margeff(at="overall", method="dydx", dummy=True)`.
"""
import numpy as np
import pandas as pd
import statsmodels.api as sm

import tarvix


def largest_difference(table, reference):
    """Largest relative difference in dy/dx and in the standard errors."""
    reference = reference.loc[table.index]
    return {
        "dy/dx": float(np.max(np.abs(table["dy/dx"] / reference["dy/dx"] - 1))),
        "Std. Err": float(np.max(np.abs(table["Std. Err"] / reference["Std. Err."] - 1))),
    }


def main():
    data = sm.datasets.spector.load_pandas()
    exog = sm.add_constant(data.exog, prepend=False)
    worst = 0.0
    with pd.option_context("display.float_format", "{:.6f}".format):
        for family in (sm.Logit, sm.Probit):
            res = family(data.endog, exog).fit(disp=0)
            table = tarvix.ame(res)
            reference = res.get_margeff(at="overall", method="dydx", dummy=True).summary_frame()
            diff = largest_difference(table, reference)
            worst = max(worst, *diff.values())
            print(f"{family.__name__}: average marginal effects (tarvix.ame)")
            print(table)
            print("largest relative difference from statsmodels: "
                  + ", ".join(f"{k} {v:.1e}" for k, v in diff.items()))
            print()
    print(f"{'OK' if worst < 1e-6 else 'MISMATCH'}: every difference is "
          f"{'below' if worst < 1e-6 else 'not below'} 1e-6")
    return 0 if worst < 1e-6 else 1


if __name__ == "__main__":
    raise SystemExit(main())
