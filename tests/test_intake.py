"""Model intake: the family check, the reads of the model in their order, the
texts of every read or conversion that fails, and the copy of arrays of any
memory layout, checked through the numbers that reach the result."""
import collections
import ctypes
import os
import sys
import types

import numpy as np
import pandas as pd
import pytest
import statsmodels.api as sm

import tarvix
from conftest import make_model, run_python

EXOG = np.array([[0.5, 1.0], [-1.2, 0.0], [0.3, 1.0], [2.0, 0.0], [0.1, 1.0]])
PARAMS = np.array([0.4, -0.7])
COV = np.array([[0.04, 0.01], [0.01, 0.09]])
NAMES = ["x", "d"]


def model(kind="Logit", **values):
    v = dict(exog=EXOG, params=PARAMS, cov=COV, names=NAMES)
    v.update(values)
    return make_model(kind, v["exog"], v["params"], v["cov"], v["names"])


def raising(exc):
    def fn(*_):
        raise exc

    return fn


class ToNumpy:
    """A value that is not an array but offers to_numpy()."""

    def __init__(self, to_numpy):
        self.to_numpy = to_numpy


def returning(value):
    return ToNumpy(lambda: value)


class StrFails(Exception):
    def __str__(self):
        raise ValueError("no text")


class Outer:
    class Oops(Exception):
        pass


class NoQualname(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            raise AttributeError(name)
        return super().__getattribute__(name)


def same_numbers(got, want, precise=True):
    # The copy itself is exact, but the core may sum a column-major matrix in
    # another order (BLAS kernels chosen by layout and alignment), which moves
    # the last bits of a double, and more of a float.  A wrong copy moves far
    # more than that.
    rtol = 1e-5 if precise is False else 1e-12
    pd.testing.assert_frame_equal(got, want, check_exact=False, rtol=rtol, atol=0)


def failing_call(m):
    with pytest.raises(BaseException) as info:
        tarvix.ame(m)
    assert type(info.value).__name__ == "InternalFailure"
    return info.value


# --- the family ---------------------------------------------------------------


@pytest.mark.parametrize(
    "name, accepted",
    [
        ("Logit", True), ("LOGIT", True), ("lOgIt", True), ("Probit", True), ("PROBIT", True),
        ("OLS", False), ("Logit2", False), (" Logit", False), ("Logit ", False), ("", False),
        ("Logistic", False),
        # the full lower-case mapping turns none of these into "logit"
        ("LOG\u0130T", False), ("\uff2c\uff2f\uff27\uff29\uff34", False), ("log\u0131t", False),
    ],
)
def test_family_is_the_short_class_name_of_the_inner_model(name, accepted):
    m = model(name)
    if accepted:
        assert list(tarvix.ame(m).index) == NAMES
    else:
        with pytest.raises(RuntimeError) as info:
            tarvix.ame(m)
        assert info.value.args == ("Expected Logit or Probit model",)


def test_family_reads_name_not_qualname_and_the_inner_model_wins():
    qualified = type("Other", (), {})
    qualified.__qualname__ = "Logit"
    nested = type("Probit", (), {})
    nested.__qualname__ = "Outer.Probit"
    for cls, accepted in ((qualified, False), (nested, True)):
        m = model()
        m.model.__class__ = cls
        if accepted:
            assert len(tarvix.ame(m)) == 2
        else:
            with pytest.raises(RuntimeError, match="^Expected Logit or Probit model$"):
                tarvix.ame(m)
    # the object passed is named Logit, its inner model is not
    m = model("OLS")
    type(m).__name__ = "Logit"
    with pytest.raises(RuntimeError, match="^Expected Logit or Probit model$"):
        tarvix.ame(m)


# --- hostile model objects ---------------------------------------------------


def no_model_attribute():
    return type("Logit", (), {})()


def model_attribute_always_raises():
    return type("Probit", (), {"model": property(raising(ValueError("no inner")))})()


def inner_class_is(value_or_exc):
    m = model()
    get = raising(value_or_exc) if isinstance(value_or_exc, BaseException) else (lambda self: value_or_exc)
    m.model = type("Logit", (), {"__class__": property(get), "exog": EXOG, "exog_names": NAMES})()
    return m


def without(owner, name):
    def build():
        m = model()
        obj = m.model if owner == "inner" else m
        if name in vars(obj):
            delattr(obj, name)
        else:
            delattr(type(obj), name)
        return m

    return build


class BrokenSequence:
    def __len__(self):
        return 2

    def __getitem__(self, i):
        if i == 0:
            return "x"
        return 1 / 0


def cov_params_is(value):
    m = model()
    m.cov_params = value
    return m


class T:
    """Bits of text the table below repeats."""

    attr = "Python error: AttributeError: "
    ndarray_no_to_numpy = attr + "'numpy.ndarray' object has no attribute 'to_numpy'"
    down2 = "downcast to PyArray2 after .to_numpy() failed: '{}' object cannot be converted to 'PyArray<T, D>'"
    down1 = "downcast to PyArray1 after .to_numpy() failed: '{}' object cannot be converted to 'PyArray<T, D>'"


HOSTILE = [
    # the inner model and the family
    ("no attribute model", no_model_attribute,
     "Python error: AttributeError: 'Logit' object has no attribute 'model'"),
    ("model raises on every read", model_attribute_always_raises, "Python error: ValueError: no inner"),
    ("__class__ raises", lambda: inner_class_is(KeyError("k")), "Python error: KeyError: 'k'"),
    ("__name__ missing", lambda: inner_class_is(types.SimpleNamespace()),
     "Python error: AttributeError: 'types.SimpleNamespace' object has no attribute '__name__'"),
    ("__name__ not a str", lambda: inner_class_is(types.SimpleNamespace(__name__=3)),
     "Python error: TypeError: 'int' object cannot be converted to 'PyString'"),
    ("__name__ with a lone surrogate", lambda: inner_class_is(types.SimpleNamespace(__name__="Lo\ud800")),
     "Python error: UnicodeEncodeError: 'utf-8' codec can't encode character '\\ud800' in position 2: "
     "surrogates not allowed"),
    # exog_names
    ("exog_names missing", without("inner", "exog_names"),
     "Python error: AttributeError: 'Logit' object has no attribute 'exog_names'"),
    ("exog_names a str", lambda: model(names="xd"), "Python error: TypeError: Can't extract `str` to `Vec`"),
    ("exog_names a str subclass", lambda: model(names=type("S", (str,), {})("xd")),
     "Python error: TypeError: Can't extract `str` to `Vec`"),
    ("exog_names a dict", lambda: model(names={"x": 0, "d": 1}),
     "Python error: TypeError: 'dict' object cannot be converted to 'Sequence'"),
    ("exog_names a dict subclass", lambda: model(names=collections.OrderedDict(x=0, d=1)),
     "Python error: TypeError: 'OrderedDict' object cannot be converted to 'Sequence'"),
    ("exog_names a set", lambda: model(names={"x"}),
     "Python error: TypeError: 'set' object cannot be converted to 'Sequence'"),
    ("exog_names None", lambda: model(names=None),
     "Python error: TypeError: 'NoneType' object cannot be converted to 'Sequence'"),
    ("exog_names of a type without a readable name", lambda: model(names=NoQualname("Hidden", (), {})()),
     "Python error: TypeError: '<failed to extract type name>' object cannot be converted to 'Sequence'"),
    ("exog_names item not a str", lambda: model(names=["x", 1]),
     "Python error: TypeError: 'int' object cannot be converted to 'PyString'"),
    ("exog_names item bytes", lambda: model(names=("x", b"d")),
     "Python error: TypeError: 'bytes' object cannot be converted to 'PyString'"),
    ("exog_names item with a lone surrogate", lambda: model(names=["x", "\udcff"]),
     "Python error: UnicodeEncodeError: 'utf-8' codec can't encode character '\\udcff' in position 0: "
     "surrogates not allowed"),
    ("exog_names iteration raises", lambda: model(names=BrokenSequence()),
     "Python error: ZeroDivisionError: division by zero"),
    # exog: arrays that fail the test go to to_numpy like anything else
    ("exog missing", without("inner", "exog"),
     "Python error: AttributeError: 'Logit' object has no attribute 'exog'"),
    ("exog a list", lambda: model(exog=EXOG.tolist()), T.attr + "'list' object has no attribute 'to_numpy'"),
    ("exog 1-D", lambda: model(exog=EXOG[:, 0].copy()), T.ndarray_no_to_numpy),
    ("exog float32", lambda: model(exog=EXOG.astype(np.float32)), T.ndarray_no_to_numpy),
    ("exog int64", lambda: model(exog=EXOG.astype(np.int64)), T.ndarray_no_to_numpy),
    ("exog big-endian", lambda: model(exog=EXOG.astype(">f8")), T.ndarray_no_to_numpy),
    ("to_numpy raises", lambda: model(exog=ToNumpy(raising(ValueError("bad exog")))),
     "Python error: ValueError: bad exog"),
    ("to_numpy raises without a message", lambda: model(exog=ToNumpy(raising(ValueError()))),
     "Python error: ValueError: "),
    ("to_numpy raises, str() fails", lambda: model(exog=ToNumpy(raising(StrFails()))),
     "Python error: StrFails: <exception str() failed>"),
    ("nested exception class", lambda: model(exog=ToNumpy(raising(Outer.Oops("x")))),
     "Python error: Outer.Oops: x"),
    ("lone surrogate in the message", lambda: model(exog=ToNumpy(raising(ValueError("a\ud800b")))),
     "Python error: ValueError: a\ufffd\ufffd\ufffdb"),
    ("surrogate pair in the message", lambda: model(exog=ToNumpy(raising(ValueError("\u00e9\ud83d\ude00!")))),
     "Python error: ValueError: \u00e9" + "\ufffd" * 6 + "!"),
    ("to_numpy not callable", lambda: model(exog=ToNumpy(5)),
     "Python error: TypeError: 'int' object is not callable"),
    ("to_numpy gives int64", lambda: model(exog=returning(EXOG.astype(np.int64))), T.down2.format("ndarray")),
    ("to_numpy gives 1-D", lambda: model(exog=returning(EXOG[:, 0].copy())), T.down2.format("ndarray")),
    ("to_numpy gives another to_numpy", lambda: model(exog=returning(returning(EXOG))),
     T.down2.format("ToNumpy")),
    # params
    ("params missing", without("outer", "params"),
     "Python error: AttributeError: 'Results' object has no attribute 'params'"),
    ("params 2-D", lambda: model(params=PARAMS[None, :].copy()), T.ndarray_no_to_numpy),
    ("params a list", lambda: model(params=[0.4, -0.7]), T.attr + "'list' object has no attribute 'to_numpy'"),
    ("params to_numpy gives a list", lambda: model(params=returning([0.4, -0.7])), T.down1.format("list")),
    ("params to_numpy gives a Series", lambda: model(params=returning(pd.Series(PARAMS))),
     T.down1.format("Series")),
    # cov_params()
    ("cov_params missing", without("outer", "cov_params"),
     "Python error: AttributeError: 'Results' object has no attribute 'cov_params'"),
    ("cov_params not callable", lambda: cov_params_is(None),
     "Python error: TypeError: 'NoneType' object is not callable"),
    ("cov_params raises", lambda: cov_params_is(raising(ZeroDivisionError("division by zero"))),
     "Python error: ZeroDivisionError: division by zero"),
    ("cov_params gives 1-D", lambda: model(cov=np.diag(COV).copy()), T.ndarray_no_to_numpy),
    ("cov_params gives a DataFrame of ints", lambda: model(cov=pd.DataFrame([[1, 0], [0, 1]])),
     T.down2.format("ndarray")),
]


@pytest.mark.parametrize("build, text", [row[1:] for row in HOSTILE], ids=[row[0] for row in HOSTILE])
def test_hostile_models_raise_runtime_error_with_exact_text(build, text):
    m = build()
    with pytest.raises(RuntimeError) as info:
        tarvix.ame(m)
    assert type(info.value) is RuntimeError
    assert info.value.args == (text,)
    assert info.value.__cause__ is None


# --- the order of the reads ----------------------------------------------------


def logged_model(log, fail_exog=False):
    class Named:
        @property
        def __name__(self):
            log.append("__name__")
            return "Logit"

    class Names(list):
        def __len__(self):
            log.append("len(exog_names)")
            return super().__len__()

        def __iter__(self):
            log.append("iter(exog_names)")
            return super().__iter__()

    def value(name, array):
        def to_numpy():
            log.append(name + ".to_numpy()")
            if fail_exog and name == "exog":
                raise ValueError("stop")
            return array

        return ToNumpy(to_numpy)

    def logged(name, get):
        def prop(self):
            log.append(name)
            return get()

        return property(prop)

    inner = type("Inner", (), {
        "__class__": logged("__class__", Named),
        "exog_names": logged("exog_names", lambda: Names(NAMES)),
        "exog": logged("exog", lambda: value("exog", EXOG)),
    })()

    def cov_params():
        log.append("cov_params()")
        return value("cov", COV)

    outer = type("Outer", (), {
        "model": logged("model", lambda: inner),
        "params": logged("params", lambda: value("params", PARAMS)),
        "cov_params": logged("cov_params", lambda: cov_params),
    })()
    return outer


def test_reads_run_once_each_in_order_and_stop_at_the_first_failure():
    log = []
    frame = tarvix.ame(logged_model(log))
    assert log == [
        "model", "__class__", "__name__", "model",
        "exog_names", "len(exog_names)", "iter(exog_names)",
        "exog", "exog.to_numpy()",
        "params", "params.to_numpy()",
        "cov_params", "cov_params()", "cov.to_numpy()",
    ]
    same_numbers(frame, tarvix.ame(model()))

    log = []
    with pytest.raises(RuntimeError, match="^Python error: ValueError: stop$"):
        tarvix.ame(logged_model(log, fail_exog=True))
    assert log[-1] == "exog.to_numpy()" and "params" not in log


def test_errors_that_the_names_conversion_discards():
    class Names(list):
        # isinstance(value, str) reads __class__, which raises here
        @property
        def __class__(self):
            raise ValueError("no class")

        def __len__(self):
            raise ValueError("no length")

    frame = tarvix.ame(model(names=Names(NAMES)))
    assert list(frame.index) == NAMES


# --- internal failures of the intake ------------------------------------------


FORMAT_FAILED = "formatting an error text failed: the type's __qualname__ cannot be read as text"


@pytest.mark.parametrize(
    "build",
    [
        lambda: model(exog=ToNumpy(raising(NoQualname("Hidden", (Exception,), {})("x")))),
        lambda: model(params=returning(NoQualname("Hidden", (), {})())),
    ],
    ids=["exception type", "to_numpy result type"],
)
def test_type_name_that_cannot_be_read_is_an_internal_failure(build):
    assert failing_call(build()).args == (FORMAT_FAILED,)


def test_reported_length_too_large_to_reserve_fails_before_any_item_is_read():
    reads = []

    class Claims(list):
        def __init__(self, items, length):
            super().__init__(items)
            self.length = length

        def __len__(self):
            return self.length

        def __iter__(self):
            reads.append("iter")
            return super().__iter__()

    assert failing_call(model(names=Claims(NAMES, 2**62))).args == ("capacity overflow",)
    assert reads == []
    # A large but representable claim only sizes a reservation: the names
    # that arrive are what counts.
    assert list(tarvix.ame(model(names=Claims(NAMES, 2**50))).index) == NAMES


def test_array_claiming_2_to_60_elements_is_a_capacity_overflow():
    # NumPy itself refuses to describe that many doubles, so the shape of a
    # zero-stride view is forged in place (and put back) to reach the check.
    view = np.lib.stride_tricks.as_strided(np.zeros(1), shape=(4, 4), strides=(0, 0))
    dims = ctypes.cast(ctypes.c_void_p.from_address(id(view) + 32).value, ctypes.POINTER(ctypes.c_int64))
    assert (dims[0], dims[1]) == (4, 4)
    dims[0], dims[1] = 2**30, 2**30
    try:
        assert failing_call(model(exog=view)).args == ("capacity overflow",)
    finally:
        dims[0], dims[1] = 4, 4
    assert view.shape == (4, 4)


def test_numpy_table_loading_failures_and_retry():
    proc = run_python(
        f"""
        import sys, types
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from conftest import make_model
        import numpy as np
        import tarvix

        def outcome(m):
            try:
                return len(tarvix.ame(m))
            except BaseException as e:
                return type(e).__name__, e.args

        # a value that is no array at all still needs the table first
        lists = make_model("Logit", [[1.0], [0.0]], [0.5], [[1.0]], ["x"])
        good = make_model("Logit", np.array([[1.0], [0.0]]), np.array([0.5]), np.eye(1), ["x"])
        sys.modules["numpy.core.multiarray"] = None
        print(outcome(lists))
        print(outcome(good))
        fake = sys.modules["numpy.core.multiarray"] = types.ModuleType("numpy.core.multiarray")
        print(outcome(good))
        fake._ARRAY_API = 5
        print(outcome(good))
        del sys.modules["numpy.core.multiarray"]
        print(outcome(good))
        print(outcome(lists))
        """
    )
    assert proc.stdout.splitlines() == [
        "('InternalFailure', ('Failed to import NumPy module',))",
        "('InternalFailure', ('Failed to import NumPy module',))",
        "('InternalFailure', ('Failed to get NumPy API capsule',))",
        "('InternalFailure', ('Failed to get NumPy API capsule',))",
        "1",
        "('RuntimeError', (\"Python error: AttributeError: 'list' object has no attribute 'to_numpy'\",))",
    ]
    assert "ImportError" not in proc.stderr


def test_numpy_is_loaded_only_by_a_conversion_and_without_a_warning():
    proc = run_python(
        f"""
        import sys, warnings
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        import tarvix
        try:
            tarvix.ame(object())
        except RuntimeError as e:
            print(e.args[0], "numpy" in sys.modules)
        from conftest import make_model
        import numpy as np
        m = make_model("Probit", np.array([[1.0], [0.0]]), np.array([0.5]), np.eye(1), ["x"])
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            tarvix.ame(m)
        print([str(w.message) for w in caught], "numpy.core.multiarray" in sys.modules)
        """
    )
    assert proc.stdout.splitlines() == ["Expected Logit or Probit model False", "[] True"]
    assert "Warning" not in proc.stderr


# --- memory layouts ----------------------------------------------------------


@pytest.fixture(scope="module")
def spector_fit():
    data = sm.datasets.spector.load_pandas()
    res = sm.Logit(data.endog, sm.add_constant(data.exog, prepend=False)).fit(disp=0)
    exog = np.ascontiguousarray(res.model.exog, dtype=np.float64)
    params = res.params.to_numpy().copy()
    cov = np.ascontiguousarray(res.cov_params().to_numpy())
    return res, exog, params, cov, list(res.model.exog_names)


def reversed_view(a):
    """A view with every axis running backwards, equal to `a`."""
    flip = (slice(None, None, -1),) * a.ndim
    return np.ascontiguousarray(a[flip])[flip]


def every_second_column(a):
    """Every second element along the last axis of a larger array."""
    base = np.full(a.shape[:-1] + (2 * a.shape[-1],), np.nan)
    base[..., ::2] = a
    return base[..., ::2]


def packed_record_field(a):
    """The float64 field of a packed record array: stride 12 per element,
    misaligned by 4 bytes."""
    rec = np.zeros(a.shape, dtype=np.dtype([("pad", "f4"), ("v", "f8")], align=False))
    rec["v"] = a
    field = rec["v"]
    assert field.strides[-1] == 12 and field.ctypes.data % 8 == 4
    return field


class Sub(np.ndarray):
    @property
    def to_numpy(self):
        raise AssertionError("an array subclass passes without to_numpy")


LAYOUTS = {
    "fortran": np.asfortranarray,
    "reversed": reversed_view,
    "every second column": every_second_column,
    "packed record field": packed_record_field,
    "ndarray subclass": lambda a: a.view(Sub),
    "pandas": lambda a: pd.DataFrame(a) if a.ndim == 2 else pd.Series(a),
    "read-only": lambda a: np.frombuffer(a.tobytes(), dtype=np.float64).reshape(a.shape),
}


@pytest.mark.parametrize("layout", list(LAYOUTS))
@pytest.mark.parametrize("which", ["exog", "params", "cov"])
def test_odd_layouts_give_the_numbers_of_a_contiguous_copy(spector_fit, layout, which):
    _, exog, params, cov, names = spector_fit
    values = dict(exog=exog, params=params, cov=cov)
    reference = {p: tarvix.ame(make_model("Logit", exog, params, cov, names), p) for p in (True, False)}
    odd = LAYOUTS[layout](values[which])
    source = odd.to_numpy() if isinstance(odd, (pd.Series, pd.DataFrame)) else np.asarray(odd)
    assert np.array_equal(source, values[which])
    before = source.tobytes()
    values[which] = odd
    for precise in (True, False):
        got = tarvix.ame(make_model("Logit", values["exog"], values["params"], values["cov"], names), precise)
        same_numbers(got, reference[precise], precise)
    assert source.tobytes() == before


def test_zero_strides_are_gathered(spector_fit):
    _, exog, params, cov, names = spector_fit
    k = len(params)
    row = exog[7]
    cases = [
        ("exog", np.broadcast_to(row, exog.shape), np.tile(row, (exog.shape[0], 1))),
        ("params", np.broadcast_to(params[1:2], (k,)), np.full(k, params[1])),
        ("cov", np.broadcast_to(np.diag(cov)[:, None], (k, k)), np.repeat(np.diag(cov)[:, None], k, axis=1)),
    ]
    for which, odd, dense in cases:
        assert np.array_equal(odd, dense) and 0 in odd.strides
        plain = dict(exog=exog, params=params, cov=cov)
        broadcast = dict(plain)
        plain[which], broadcast[which] = dense, odd
        want = tarvix.ame(make_model("Logit", names=names, **plain))
        got = tarvix.ame(make_model("Logit", names=names, **broadcast))
        same_numbers(got, want)


def test_statsmodels_fit_from_pandas_and_from_arrays(spector_fit):
    res, exog, params, cov, names = spector_fit
    # params a Series and cov_params() a DataFrame, both through to_numpy()
    assert isinstance(res.params, pd.Series) and isinstance(res.cov_params(), pd.DataFrame)
    want = tarvix.ame(make_model("Logit", exog, params, cov, names))
    same_numbers(tarvix.ame(res), want)
    res_np = sm.Logit(res.model.endog, exog).fit(disp=0)
    got = tarvix.ame(res_np)
    assert list(got.index) == ["x1", "x2", "x3"]
    np.testing.assert_allclose(got["dy/dx"].to_numpy(), want["dy/dx"].to_numpy(), rtol=1e-6)


def test_callers_objects_are_unchanged_and_released(spector_fit):
    res, *_ = spector_fit
    inner = res.model
    arrays = [inner.exog, res.params.to_numpy(), inner.endog]
    snapshot = [a.tobytes() for a in arrays]
    flags = [a.flags.writeable for a in arrays]
    counts = [sys.getrefcount(o) for o in (inner, inner.exog, inner.exog_names, res.params)]
    for precise in (None, False):
        tarvix.ame(res, precise)
    assert [a.tobytes() for a in arrays] == snapshot
    assert [a.flags.writeable for a in arrays] == flags
    assert [sys.getrefcount(o) for o in (inner, inner.exog, inner.exog_names, res.params)] == counts


@pytest.mark.parametrize(
    "exog, params, cov, names, rows",
    [
        (np.zeros((5, 0)), np.zeros(0), np.zeros((0, 0)), [], 0),
        (np.zeros((0, 0)), np.zeros(0), np.zeros((0, 0)), [], 0),
        (np.zeros((0, 2)), PARAMS, COV, NAMES, 2),
    ],
)
def test_empty_sources_give_empty_arrays(exog, params, cov, names, rows):
    frame = tarvix.ame(make_model("Probit", exog, params, cov, names))
    assert len(frame) == rows


def test_reentrant_call_from_a_property(spector_fit):
    _, exog, params, cov, names = spector_fit
    inner_results = []
    m = make_model("Logit", exog, None, cov, names)

    def params_then_nested(self):
        inner_results.append(tarvix.ame(make_model("Logit", exog, params, cov, names)))
        try:
            tarvix.ame(model("OLS"))
        except RuntimeError:
            pass
        return params

    type(m).params = property(params_then_nested)
    got = tarvix.ame(m)
    same_numbers(got, inner_results[0])
