"""Property test of ame against hostile model objects.

Whatever the model does (attributes of any type, arrays of any rank, dtype
and layout, values that disagree in shape, NaN and infinities, names of every
kind, properties that raise, finalisers and properties that call ame again),
the call ends in a DataFrame or in one of the documented exceptions, the
interpreter survives, nothing goes to standard output, no thread is started,
the caller's arrays keep every bit, and the next call works.

CI runs a bounded number of examples; a longer run:

    TARVIX_FUZZ_EXAMPLES=20000 python -m pytest tests/test_fuzz.py
"""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import tarvix
from conftest import make_model

EXAMPLES = int(os.environ.get("TARVIX_FUZZ_EXAMPLES", "200"))
COLUMNS = ["dy/dx", "Std. Err", "z", "Pr(>|z|)", "Significance"]


def _failure_type():
    try:
        tarvix.ame(make_model("Logit", np.ones((1, 3)), np.ones(2), np.eye(2), list("abc")))
    except BaseException as e:  # noqa: B036 - the type derives from BaseException
        return type(e)
    raise AssertionError("a mismatched model did not fail")


InternalFailure = _failure_type()
DOCUMENTED = (TypeError, RuntimeError, MemoryError, InternalFailure)


def good_model():
    exog = np.array([[0.5, 1.0, 1.0], [-1.2, 0.0, 1.0], [0.3, 1.0, 1.0], [2.0, 0.0, 1.0]])
    return make_model("Probit", exog, np.array([0.4, -0.7, 0.1]), np.eye(3) * 0.05, ["x", "d", "const"])


REFERENCE = tarvix.ame(good_model())


# --- hostile pieces --------------------------------------------------------


class StrRaises(Exception):
    def __str__(self):
        raise ValueError("no text for you")


class StrIsSurrogate(Exception):
    def __str__(self):
        return "bad \udcff text"


class NoQualname(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            raise AttributeError(name)
        return super().__getattribute__(name)


class Nameless(Exception, metaclass=NoQualname):
    pass


class FailureSubclass(InternalFailure):
    pass


EXCEPTIONS = st.sampled_from(
    [
        lambda: ValueError("bad value"),
        lambda: ValueError(),
        lambda: KeyError("k"),
        lambda: AttributeError("no such thing"),
        lambda: TypeError("wrong type"),
        lambda: ZeroDivisionError("ÿ ☃ 𝔘"),
        lambda: RecursionError("deep"),
        lambda: MemoryError(),
        lambda: KeyboardInterrupt(),
        lambda: SystemExit(3),
        lambda: StopIteration(),
        lambda: GeneratorExit(),
        lambda: StrRaises("x"),
        lambda: StrIsSurrogate(),
        lambda: Nameless("x"),
        lambda: InternalFailure("raised by Python code"),
        lambda: InternalFailure(),
        lambda: FailureSubclass("a subclass"),
        lambda: UnicodeDecodeError("utf-8", b"\xff", 0, 1, "bad byte"),
    ]
)


class Sub(np.ndarray):
    pass


class Tracker:
    """The arrays a model is made of, and their bytes before the call."""

    def __init__(self):
        self.arrays = []

    def add(self, array):
        self.arrays.append(array)
        return array

    def snapshot(self):
        return [(a.dtype, a.shape, a.strides, a.tobytes()) for a in self.arrays]


DTYPES = ["<f8", ">f8", "<f4", "<f2", "<c16", "<i8", "<u1", "?", "O", "<M8[s]"]
SPECIAL = [0.0, -0.0, 1.0, np.nan, np.inf, -np.inf, 1e308, -1e-320, 5e-324, 1e15]
LAYOUTS = ["plain", "reversed", "strided", "transposed", "fortran", "record", "unaligned", "subclass",
           "broadcast", "readonly"]


def elements(dtype):
    if dtype in ("<f8", ">f8"):
        return st.one_of(st.floats(-4, 4), st.sampled_from(SPECIAL), st.floats(width=64))
    if dtype == "O":
        return st.sampled_from([0.5, None, "x", np.nan])
    return None


@st.composite
def laid_out(draw, tracker, shape, dtype="<f8"):
    """An array of exactly this shape and dtype, in any memory layout: the
    numbers ame sees are the same whatever the layout."""
    fill = hnp.arrays(np.dtype(dtype), shape, elements=elements(dtype))
    layout = draw(st.sampled_from(LAYOUTS))
    rank = len(shape)
    if layout == "reversed":
        return tracker.add(draw(fill))[(slice(None, None, -1),) * rank]
    if layout == "strided" and rank:
        wide = tracker.add(draw(hnp.arrays(np.dtype(dtype), shape[:-1] + (2 * shape[-1],),
                                           elements=elements(dtype))))
        return wide[..., ::2]
    if layout == "transposed":
        return tracker.add(draw(hnp.arrays(np.dtype(dtype), shape[::-1], elements=elements(dtype)))).T
    if layout == "fortran":
        return tracker.add(np.asfortranarray(draw(fill)))
    if layout == "record" and dtype == "<f8":
        # A float64 field of a packed record: 12 bytes from one to the next.
        records = tracker.add(np.zeros(shape, dtype=[("v", "<f8"), ("pad", "<i4")]))
        records["v"] = draw(fill)
        return records["v"]
    if layout == "unaligned" and dtype == "<f8":
        raw = tracker.add(np.zeros(int(np.prod(shape)) * 8 + 1, np.uint8))
        moved = raw[1:].view("<f8").reshape(shape)
        moved[...] = draw(fill)
        return moved
    if layout == "subclass":
        return tracker.add(draw(fill)).view(Sub)
    if layout == "broadcast" and rank:
        # Every row the same, read through a zero stride.
        row = tracker.add(draw(hnp.arrays(np.dtype(dtype), (1,) + shape[1:], elements=elements(dtype))))
        return np.broadcast_to(row, shape)
    array = tracker.add(draw(fill))
    if layout == "readonly":
        array.flags.writeable = False
    return array


@st.composite
def any_arrays(draw, tracker):
    """An array of any rank, dtype and layout."""
    rank = draw(st.integers(0, 3))
    shape = tuple(draw(st.lists(st.integers(0, 5), min_size=rank, max_size=rank)))
    return draw(laid_out(tracker, shape, draw(st.sampled_from(DTYPES))))


@st.composite
def huge_views(draw, rank):
    """A zero-stride view that claims more elements than can ever be held:
    the copy must refuse it, not try it.  At least one column, so that the
    claimed rows are never walked without a copy."""
    rows = draw(st.sampled_from([2**41, 2**45, 2**58, 2**59, 2**60 - 1]))
    if rank == 1:
        return np.broadcast_to(np.zeros(1), (rows,))
    cols = draw(st.integers(1, 2))
    return np.broadcast_to(np.zeros((1, cols)), (rows // cols, cols))


class ToNumpy:
    def __init__(self, to_numpy):
        self.to_numpy = to_numpy


class Haunted(np.ndarray):
    """An array whose finaliser calls ame: made fresh by to_numpy(), it dies
    when the call releases what it read, in the middle of the clean-up."""

    def __del__(self):
        try:
            tarvix.ame(self.nested)
        except BaseException:  # noqa: B036 - a finaliser must not raise
            pass


def haunted(rank, nested):
    array = np.zeros((2,) * rank).view(Haunted)
    array.nested = nested
    return array


@st.composite
def hostile_values(draw, tracker, shape, depth):
    """What a model may hand over in place of an array of this shape."""
    rank = len(shape)
    kind = draw(st.sampled_from(["array", "array", "pandas", "to_numpy", "huge", "other", "haunted"]))
    if kind == "array":
        return draw(any_arrays(tracker))
    if kind == "pandas":
        array = draw(laid_out(tracker, shape, draw(st.sampled_from(["<f8", "<f4", "<i8", "O"]))))
        if rank == 1:
            return pd.Series(array, copy=False)
        return pd.DataFrame(array, copy=False)
    if kind == "huge":
        return draw(huge_views(rank))
    if kind == "haunted" and depth > 0:
        nested = draw(models(tracker, depth - 1))
        return ToNumpy(lambda: haunted(rank, nested))
    if kind == "to_numpy":
        how = draw(st.sampled_from(["array", "array", "raise", "list", "none", "not-callable", "reenter"]))
        if how == "array":
            result = draw(st.one_of(laid_out(tracker, shape), any_arrays(tracker)))
            return ToNumpy(lambda: result)
        if how == "raise":
            make = draw(EXCEPTIONS)

            def to_numpy():
                raise make()

            return ToNumpy(to_numpy)
        if how == "list":
            return ToNumpy(lambda: [0.5] * 3)
        if how == "none":
            return ToNumpy(lambda: None)
        if how == "not-callable":
            return ToNumpy(3)
        if depth > 0:
            nested = draw(models(tracker, depth - 1))
            return ToNumpy(lambda: tarvix.ame(nested))
    return draw(st.sampled_from([None, 1.5, "exog", [1.0, 2.0], [[1.0]], {"a": 1}, b"\x00" * 8]))


INTERCEPTS = ["const", "Const", "CONST", "intercept", "Intercept", "INTERCEPT", "const ", "İntercept", "ｃonst"]
# Any text, NUL and combining marks included; lone surrogates come separately
# because they make the name unreadable.
TEXT = st.text(st.one_of(st.characters(), st.sampled_from("\x00éß☃𝔘\u0301")), max_size=6)
SURROGATE_TEXT = st.builds(lambda a, c, b: a + c + b, TEXT,
                           st.characters(min_codepoint=0xD800, max_codepoint=0xDFFF), TEXT)


class LyingNames:
    """A sequence whose length and items disagree, or whose reads raise."""

    def __init__(self, items, length, error):
        self.items, self.length, self.error = items, length, error

    def __len__(self):
        if self.error is not None and self.length is None:
            raise self.error()
        return self.length

    def __getitem__(self, i):
        if self.error is not None and i == len(self.items) // 2:
            raise self.error()
        return self.items[i]


class Text(str):
    pass


class Hostility:
    """How hostile one example is: from a well-formed model (level 0) to one
    where half of the pieces misbehave."""

    def __init__(self, draw):
        self.draw = draw
        self.level = draw(st.sampled_from([0, 0, 5, 20, 50]))

    def __call__(self):
        return self.draw(st.integers(0, 99)) < self.level


@st.composite
def name_lists(draw, k, hostile):
    def item():
        if not hostile():
            return draw(st.one_of(TEXT, st.sampled_from(INTERCEPTS)))
        return draw(st.one_of(SURROGATE_TEXT, st.builds(Text, TEXT), st.sampled_from([None, 1, b"x", 2.5])))

    count = draw(st.sampled_from([max(k - 1, 0), k + 1, 0])) if hostile() else k
    items = [item() for _ in range(count)]
    if not hostile():
        return items
    form = draw(st.sampled_from(["tuple", "array", "index", "str", "lying", "none", "iter"]))
    if form == "tuple":
        return tuple(items)
    if form in ("array", "index"):
        strs = [x for x in items if isinstance(x, str)]
        return np.array(strs) if form == "array" else pd.Index(strs, dtype=object)
    if form == "str":
        return "".join(x for x in items if isinstance(x, str))
    if form == "lying":
        length = draw(st.sampled_from([None, 0, count + 3, 10**9, 2**62, -1]))
        error = draw(st.one_of(st.none(), EXCEPTIONS))
        return LyingNames(items, length, error)
    if form == "none":
        return None
    return iter(items)


def attribute(value, raises, reenter):
    """A class attribute: the value itself, or a property that raises or
    calls ame first."""
    if raises is not None:

        def getter(self):
            raise raises()

        return property(getter)
    if reenter is not None:
        nested, escape = reenter

        def getter(self):
            if escape:
                tarvix.ame(nested)
            else:
                try:
                    tarvix.ame(nested)
                except BaseException:  # noqa: B036
                    pass
            return value

        return property(getter)
    return value


@st.composite
def models(draw, tracker, depth=1):
    hostile = Hostility(draw)
    k = draw(st.integers(0, 4))
    n = draw(st.integers(0, 6))

    def read_by_property(value):
        """A property that raises, or calls ame first, in place of a plain
        attribute."""
        if not hostile():
            return value
        if depth > 0 and draw(st.booleans()):
            return attribute(value, None, (draw(models(tracker, depth - 1)), draw(st.booleans())))
        return attribute(value, draw(EXCEPTIONS), None)

    def array(shape):
        if hostile():
            return draw(hostile_values(tracker, shape, depth))
        return draw(laid_out(tracker, shape))

    # Shapes that disagree: one column, coefficient or covariance column too
    # many or too few.
    exog = array((n, k + (draw(st.sampled_from([-1, 1]) if k else st.just(1)) if hostile() else 0)))
    params = array((k + (1 if hostile() else 0),))
    cov = array((k, k + (1 if hostile() else 0)))
    names = draw(name_lists(k, hostile))

    family = draw(st.sampled_from(["Logit", "Probit"]))
    if hostile():
        family = draw(st.sampled_from(["logit", "PROBIT", "OLS", "Logit ", "Ｌogit", "Tobit"]))
    inner_ns = {"exog": read_by_property(exog), "exog_names": read_by_property(names)}
    if hostile():
        # An object that lies about its class.
        claimed = draw(st.sampled_from([3, type("Logit", (), {}), None]))
        inner_ns["__class__"] = property(lambda self: claimed)
    inner = type(family, (), inner_ns)()

    def cov_params():
        return cov

    if hostile():
        how = draw(st.sampled_from(["value", "raise", "reenter"]))
        if how == "value":
            cov_params = cov
        elif how == "raise":
            make = draw(EXCEPTIONS)

            def cov_params():
                raise make()

        elif depth > 0:
            nested = draw(models(tracker, depth - 1))

            def cov_params():
                try:
                    tarvix.ame(nested)
                except BaseException:  # noqa: B036
                    pass
                return cov

    outer_ns = {"params": read_by_property(params), "model": read_by_property(inner)}
    if hostile() and draw(st.booleans()):
        del outer_ns["model"]  # the family then comes from the object itself
    outer = type(draw(st.sampled_from(["Results", "Logit", "Probit"])), (), outer_ns)()
    outer.cov_params = cov_params
    return outer


@st.composite
def precise_values(draw):
    if draw(st.integers(0, 19)) == 0:
        return draw(st.sampled_from([0, 1, "yes", np.bool_(True), 1.0]))
    return draw(st.sampled_from([None, True, False]))




def thread_count():
    return len(os.listdir("/proc/self/task"))


@settings(
    max_examples=EXAMPLES,
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow, HealthCheck.data_too_large],
)
@given(data=st.data(), precise=precise_values())
def test_hostile_models_end_in_a_frame_or_a_documented_error(data, precise, capfd):
    tracker = Tracker()
    model = data.draw(models(tracker, depth=data.draw(st.integers(0, 2))), label="model")
    before = tracker.snapshot()
    threads = thread_count()

    try:
        result = tarvix.ame(model, precise)
    except DOCUMENTED as e:
        event(type(e).__name__)
        result = None
    # Anything else (SystemError, an error of the model leaking through
    # unconverted) fails the test with its own traceback.
    if result is not None:
        event(f"DataFrame of {len(result)} rows")
        assert type(result) is pd.DataFrame
        assert list(result.columns) == COLUMNS

    assert tracker.snapshot() == before, "the call changed the caller's arrays"
    assert thread_count() == threads
    assert capfd.readouterr().out == ""
    pd.testing.assert_frame_equal(tarvix.ame(good_model()), REFERENCE)
    assert sys.exc_info() == (None, None, None)


def test_rows_without_columns_are_not_walked():
    # A zero-stride view may claim any number of rows.  With no column there
    # is nothing to average, so the call must end at once whatever the
    # claim, in both precisions; run apart so that a walk over 2**59 rows
    # fails the test instead of stalling the suite.
    code = textwrap.dedent(
        """
        import numpy as np
        import tarvix

        class Logit:
            exog = np.broadcast_to(np.zeros((1, 0)), (2**59, 0))
            exog_names = []

        class Results:
            model = Logit()
            params = np.zeros(0)

            def cov_params(self):
                return np.zeros((0, 0))

        for precise in (True, False):
            print(tarvix.ame(Results(), precise).shape)
        """
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["(0,", "5)", "(0,", "5)"]
