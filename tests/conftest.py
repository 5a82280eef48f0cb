"""Shared fixtures: small hand-made model objects for the paths that a
fitted statsmodels result cannot reach, and a runner for code that must run
in a fresh interpreter (module initialisation, standard-error output)."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest


def make_model(kind="Logit", exog=None, params=None, cov=None, names=None):
    """A results-like object whose inner model's class is named `kind`."""
    inner_cls = type(kind, (), {})
    inner = inner_cls()
    inner.exog = exog
    inner.exog_names = names

    class Results:
        pass

    res = Results()
    res.model = inner
    res.params = params
    res.cov_params = lambda: cov
    return res


@pytest.fixture
def small_logit():
    """A well-formed 2-regressor Logit model object with a constant last."""
    rng = np.random.default_rng(7)
    x = rng.normal(size=40)
    d = (rng.random(40) < 0.5).astype(float)
    exog = np.column_stack([x, d, np.ones(40)])
    params = np.array([0.8, -0.5, 0.2])
    cov = np.diag([0.04, 0.09, 0.01])
    return make_model("Logit", exog, params, cov, ["x", "d", "const"])


def run_python(code, env=None, check=True):
    """Runs `code` in a fresh interpreter; returns the completed process."""
    full_env = dict(os.environ)
    full_env.pop("TARVIX_BACKTRACE", None)
    if env:
        full_env.update(env)
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=full_env,
        timeout=300,
    )
    if check and proc.returncode != 0:
        raise AssertionError(f"subprocess failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc
