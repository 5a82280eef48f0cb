"""Leak checks: every kind of path through ame, repeated a few hundred times,
gives back every reference it took to the objects it read, keeps no
interpreter object and no native memory, and leaves the module usable.

Three detectors, each for a different kind of leak:
  - sys.getrefcount of the objects the call read: a reference taken and
    never released (or released twice, which would show as a drop);
  - sys.getallocatedblocks: interpreter objects the call made (floats, strs,
    lists, dicts, bound methods, error values) and never released;
  - the process's resident size: native arrays (the owned copies, the
    Jacobian, the float copies) that an error path forgets.  The regressor
    matrix is sized so that one forgotten copy per call is far above the
    slack.  Under the sanitizer build the allocator quarantines freed memory,
    so resident size says nothing there and that detector is skipped.
"""
import gc
import os
import sys
import weakref

import numpy as np
import pandas
import pytest
import statsmodels.api as sm

import tarvix
from conftest import make_model

ROUNDS = 300
WARM_UP = 300
WINDOWS = 4
ROWS = 1000  # 1000 x 8 doubles: one forgotten copy per call is 19 MB over ROUNDS
RSS_SLACK = 6 * 2**20
# A few blocks come and go with the interpreter's own caches; a leak of even
# one object per call is ROUNDS blocks.
BLOCK_SLACK = ROUNDS // 2
SANITIZED = bool(os.environ.get("TARVIX_SANITIZED"))


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def hand_made(kind="Logit", cols=8, params_len=None, cov_size=None, names=None):
    rng = np.random.default_rng(11)
    exog = rng.normal(size=(ROWS, cols))
    exog[:, 1] = rng.random(ROWS) < 0.4  # a 0/1 column takes the binary branch
    exog[:, -1] = 1.0
    params = rng.normal(scale=0.3, size=params_len or cols)
    k = cov_size or (params_len or cols)
    cov = np.eye(k) * 0.01
    if names is None:
        names = [f"x{j}" for j in range(cols - 1)] + ["const"]
    return make_model(kind, exog, params, cov, names)


def fitted(kind):
    rng = np.random.default_rng(5)
    n = 300
    x = rng.normal(size=n)
    d = (rng.random(n) < 0.5).astype(float)
    y = (0.7 * x - 0.4 * d + rng.logistic(size=n) > 0).astype(float)
    exog = sm.add_constant(pandas.DataFrame({"x": x, "d": d, "données": rng.normal(size=n)}))
    family = sm.Logit if kind == "Logit" else sm.Probit
    return family(y, exog).fit(disp=0)


def read_objects(model):
    """The objects a call reads (the inner model's instance dictionary, where
    it looks for an offset, included) that stay the same object from read to
    read: a statsmodels result wraps `params` and `cov_params()` anew each
    time."""
    inner = model.model
    objects = [model, inner, vars(inner), inner.exog, inner.exog_names, *inner.exog_names]
    if isinstance(model.params, np.ndarray):
        objects.append(model.params)
        try:
            objects.append(model.cov_params())
        except ValueError:
            pass
    return objects


def raising_cov(model):
    def cov_params():
        raise ValueError("singular information matrix")

    model.cov_params = cov_params
    return model


def with_offset(model):
    # Refused after every array has been copied: the copies must go too.
    model.model.offset = np.zeros(ROWS)
    return model


def params_as_list(model):
    model.params = list(model.params)
    return model


def failing_frame(monkeypatch):
    def refuse(*args, **kwargs):
        raise ValueError("frame refused")

    monkeypatch.setattr(pandas, "DataFrame", refuse)


def no_pandas(monkeypatch):
    monkeypatch.setitem(sys.modules, "pandas", None)


InternalFailure = None


def failure_type():
    global InternalFailure
    if InternalFailure is None:
        try:
            tarvix.ame(make_model("Logit", np.ones((1, 3)), np.ones(2), np.eye(2), list("abc")))
        except BaseException as e:  # noqa: B036 - the type derives from BaseException
            InternalFailure = type(e)
    return InternalFailure


# (id, model builder, precise, patch of the environment, expected exception)
PATHS = [
    ("statsmodels-logit-double", lambda: fitted("Logit"), None, None, None),
    ("statsmodels-probit-single", lambda: fitted("Probit"), False, None, None),
    ("statsmodels-logit-single", lambda: fitted("Logit"), False, None, None),
    ("hand-made-double", lambda: hand_made("Probit"), True, None, None),
    ("hand-made-single", lambda: hand_made("Logit"), False, None, None),
    ("intake-params-not-array", lambda: params_as_list(hand_made()), None, None, RuntimeError),
    ("intake-cov-raises", lambda: raising_cov(hand_made()), False, None, RuntimeError),
    ("intake-names-not-str", lambda: hand_made(names=[b"x"] * 8), None, None, RuntimeError),
    ("intake-wrong-family", lambda: hand_made("OLS"), None, None, RuntimeError),
    ("intake-offset", lambda: with_offset(hand_made()), None, None, RuntimeError),
    ("intake-offset-single", lambda: with_offset(hand_made("Probit")), False, None, RuntimeError),
    ("failure-kernel-shapes", lambda: hand_made(cols=3, params_len=2), None, None, "internal"),
    ("failure-kernel-shapes-single", lambda: hand_made(cols=3, params_len=2), False, None, "internal"),
    ("failure-cov-shape", lambda: hand_made(cov_size=9), None, None, "internal"),
    ("failure-cov-shape-single", lambda: hand_made(cov_size=9), False, None, "internal"),
    ("table-dataframe-raises", lambda: hand_made(), None, failing_frame, ValueError),
    ("table-no-pandas", lambda: hand_made(), False, no_pandas, ImportError),
]


def call(model, precise, expected):
    if expected is None:
        return tarvix.ame(model, precise)
    try:
        tarvix.ame(model, precise)
    except BaseException as e:  # noqa: B036
        assert isinstance(e, expected), repr(e)
        return None
    raise AssertionError("the call did not fail")


@pytest.mark.parametrize(
    "build, precise, patch, expected", [p[1:] for p in PATHS], ids=[p[0] for p in PATHS]
)
def test_repeated_calls_leak_nothing(build, precise, patch, expected, monkeypatch, capfd):
    if expected == "internal":
        expected = failure_type()
    model = build()
    objects = read_objects(model)
    arrays = [o for o in objects if isinstance(o, np.ndarray)]
    snapshot = [a.tobytes() for a in arrays]
    if patch:
        patch(monkeypatch)

    for _ in range(WARM_UP):
        call(model, precise, expected)
    gc.collect()
    refcounts = [sys.getrefcount(o) for o in objects]
    # Caches of the interpreter, NumPy and pandas fill over the first
    # thousand calls or so and then stop; a leak grows in every window.
    growth = []
    for _ in range(WINDOWS):
        blocks, resident = sys.getallocatedblocks(), rss()
        for _ in range(ROUNDS):
            call(model, precise, expected)
        gc.collect()
        growth.append((sys.getallocatedblocks() - blocks, rss() - resident))
        assert [sys.getrefcount(o) for o in objects] == refcounts
        if growth[-1][0] < BLOCK_SLACK and (SANITIZED or growth[-1][1] < RSS_SLACK):
            break
    else:
        pytest.fail(f"(interpreter blocks, resident bytes) kept per window of {ROUNDS} calls: {growth}")
    assert [a.tobytes() for a in arrays] == snapshot

    if expected is None:
        # The frame handed back is owned by the caller alone.
        frame = call(model, precise, expected)
        ref = weakref.ref(frame)
        del frame
        assert ref() is None

    monkeypatch.undo()
    # Usable afterwards, and nothing of any path went to standard output.
    assert list(tarvix.ame(hand_made()).index) == [f"x{j}" for j in range(7)]
    assert capfd.readouterr().out == ""
