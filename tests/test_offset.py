"""Models fitted with an offset are refused: their coefficients belong to
x'b + offset, so the effects would be those of another model.  The offset is
found in the inner model's instance dictionary, without reading attributes."""
import numpy as np
import pandas as pd
import pytest
import statsmodels.api as sm

import tarvix
from conftest import make_model

REFUSED = "Models fitted with an offset are not supported"

EXOG = np.array([[0.5, 1.0], [-1.2, 0.0], [0.3, 1.0], [2.0, 0.0], [0.1, 1.0]])
PARAMS = np.array([0.4, -0.7])
COV = np.array([[0.04, 0.01], [0.01, 0.09]])
NAMES = ["x", "d"]


def model(kind="Logit", cov=COV):
    return make_model(kind, EXOG, PARAMS, cov, NAMES)


def assert_refused(m, text=REFUSED):
    for precise in (None, False):
        with pytest.raises(RuntimeError) as info:
            tarvix.ame(m, precise)
        assert type(info.value) is RuntimeError
        assert info.value.args == (text,)


@pytest.fixture(scope="module")
def spector():
    data = sm.datasets.spector.load_pandas()
    return data.endog, sm.add_constant(data.exog, prepend=False)


FAMILIES = {"Logit": sm.Logit, "Probit": sm.Probit}


@pytest.mark.parametrize(
    "family, offset",
    [
        ("Logit", lambda x: 0.3 * x["TUCE"].to_numpy() / 20),
        ("Probit", lambda x: 0.3 * x["TUCE"].to_numpy() / 20),
        ("Logit", lambda x: 0.3 * x["TUCE"] / 20),
        ("Logit", lambda x: np.zeros(len(x))),
    ],
    ids=["Logit ndarray", "Probit ndarray", "Logit Series", "Logit zero"],
)
def test_statsmodels_fit_with_an_offset_is_refused(spector, family, offset):
    endog, exog = spector
    res = FAMILIES[family](endog, exog, offset=offset(exog)).fit(disp=0)
    assert "offset" in vars(res.model)
    assert_refused(res)


@pytest.mark.parametrize("family", list(FAMILIES))
def test_statsmodels_fit_without_an_offset_still_matches(spector, family):
    endog, exog = spector
    res = FAMILIES[family](endog, exog, offset=None).fit(disp=0)
    assert "offset" not in vars(res.model)
    want = res.get_margeff(at="overall", method="dydx", dummy=True)
    got = tarvix.ame(res)
    np.testing.assert_allclose(got["dy/dx"].to_numpy(), want.margeff, rtol=1e-6)
    np.testing.assert_allclose(got["Std. Err"].to_numpy(), want.margeff_se, rtol=1e-6)


class Recorded(str):
    """A str key spelling `text` whose own comparison and hash record calls."""

    calls = []

    def __eq__(self, other):
        Recorded.calls.append("__eq__")
        return str.__eq__(self, other)

    def __hash__(self):
        Recorded.calls.append("__hash__")
        return str.__hash__(self)


class Key:
    def __eq__(self, other):
        Recorded.calls.append("Key.__eq__")
        return other == "offset"

    def __hash__(self):
        Recorded.calls.append("Key.__hash__")
        return hash("offset")


@pytest.mark.parametrize(
    "entries, refused",
    [
        ({"offset": None}, False),
        ({"offset": np.zeros(5)}, True),
        ({"offset": 0.0}, True),
        ({"Offset": np.ones(5), "offset_": np.ones(5), "offs": np.ones(5)}, False),
        ({Key(): np.ones(5)}, False),
        ({Recorded("offset"): np.ones(5)}, True),
        ({Recorded("offset"): None, "offset": np.ones(5)}, True),
    ],
    ids=["None", "zeros", "scalar zero", "other names", "non-str key", "str subclass key",
         "None beside an offset"],
)
def test_presence_of_a_str_key_in_the_instance_dict_decides(entries, refused):
    m = model()
    vars(m.model).update(entries)
    Recorded.calls.clear()
    if refused:
        assert_refused(m)
    else:
        pd.testing.assert_frame_equal(tarvix.ame(m), tarvix.ame(model()))
    assert Recorded.calls == []


def test_offset_is_never_read_as_an_attribute():
    reads = []

    class Logit:
        @property
        def offset(self):
            reads.append("offset")
            raise AssertionError("offset was read")

        def __getattribute__(self, name):
            reads.append(name)
            return object.__getattribute__(self, name)

        def __getattr__(self, name):
            reads.append("__getattr__ " + name)
            raise AttributeError(name)

    m = model()
    inner = Logit()
    inner.exog, inner.exog_names = EXOG, NAMES
    m.model = inner
    reads.clear()
    pd.testing.assert_frame_equal(tarvix.ame(m), tarvix.ame(model()))
    assert reads == ["__class__", "exog_names", "exog"]


def slotted(kind, base=object, slots=("exog", "exog_names")):
    cls = type(kind, (base,), {"__slots__": slots})
    inner = cls()
    inner.exog, inner.exog_names = EXOG, NAMES
    return inner


def builtin_without_dict():
    cls = type("Probit", (int,), {"__slots__": (), "exog": EXOG, "exog_names": NAMES})
    return cls(3)


def tuple_with_dict(offset):
    # A variable-size instance keeps its dictionary behind its items.
    inner = type("Logit", (tuple,), {"exog": EXOG, "exog_names": NAMES})((1, 2, 3))
    if offset is not None:
        inner.offset = offset
    return inner


@pytest.mark.parametrize(
    "build, refused",
    [
        (lambda: slotted("Logit"), False),
        (lambda: slotted("Logit", slots=("exog", "exog_names", "offset")), False),
        (builtin_without_dict, False),
        (lambda: tuple_with_dict(None), False),
        (lambda: tuple_with_dict(np.zeros(5)), True),
    ],
    ids=["slots", "slots with an unset offset slot", "int subclass without a dict", "tuple subclass",
         "tuple subclass with an offset"],
)
def test_inner_models_with_no_or_unusual_instance_dicts(build, refused):
    m = model()
    m.model = build()
    if refused:
        assert_refused(m)
    else:
        assert list(tarvix.ame(m).index) == NAMES


def test_the_five_reads_and_their_errors_come_first(spector):
    endog, exog = spector
    res = sm.Logit(endog, exog, offset=np.full(len(exog), 0.1)).fit(disp=0)

    def failing_cov_params():
        raise ZeroDivisionError("division by zero")

    res.cov_params = failing_cov_params
    assert_refused(res, "Python error: ZeroDivisionError: division by zero")

    m = model(cov=np.diag(COV).copy())
    m.model.offset = np.zeros(5)
    assert_refused(m, "Python error: AttributeError: 'numpy.ndarray' object has no attribute 'to_numpy'")
