"""Internal failures: the InternalFailure exception, the report on the
process's standard-error descriptor, resumed failures, and that a failed
call leaves nothing behind."""
import re
import sys

import numpy as np
import pytest

import tarvix
from conftest import make_model, run_python

# A module-level helper for subprocesses: builds the same model objects.
PRELUDE = """
import io, sys
import numpy as np
sys.path.insert(0, {tests!r})
from conftest import make_model
import tarvix

def mismatched():
    # three regressor columns, two coefficients: the kernels refuse it
    return make_model("Logit", np.ones((1, 3)), np.ones(2), np.eye(2), ["a", "b", "c"])

def catch(model, precise=None):
    try:
        tarvix.ame(model, precise)
    except BaseException as e:
        return e
"""


def prelude():
    import os

    return PRELUDE.format(tests=os.path.dirname(__file__))


def failing_call(model, precise=None):
    with pytest.raises(BaseException) as info:
        tarvix.ame(model, precise)
    assert type(info.value).__name__ == "InternalFailure"
    return info.value


@pytest.mark.parametrize(
    "exog, params, cov, names, text",
    [
        (np.ones((1, 3)), np.ones(2), np.eye(2), ["a", "b", "c"],
         "assertion failed: self.len() == rhs.len()"),
        (np.ones((4, 2)), np.ones(2), np.eye(3), ["a", "b"], r"2 × 2.*3 × 3"),
        (np.ones((4, 2)), np.ones(2), np.ones((2, 3)), ["a", "b"], r"2 × 3.*2 × 2|2 × 2.*2 × 3"),
    ],
)
def test_shape_mismatches_raise_internal_failure(exog, params, cov, names, text):
    for precise in (True, False):
        e = failing_call(make_model("Probit", exog, params, cov, names), precise)
        assert isinstance(e, BaseException) and not isinstance(e, Exception)
        assert len(e.args) == 1 and isinstance(e.args[0], str)
        if text.startswith("assertion"):
            assert e.args[0] == text
        else:
            assert re.search(text, e.args[0]), e.args[0]
        assert str(e) == e.args[0]
        assert e.__cause__ is None


def test_failure_type_is_one_hidden_type():
    e1 = failing_call(make_model("Logit", np.ones((1, 3)), np.ones(2), np.eye(2), list("abc")))
    e2 = failing_call(make_model("Logit", np.ones((4, 2)), np.ones(2), np.eye(3), list("ab")))
    assert type(e1) is type(e2)
    assert issubclass(type(e1), BaseException) and not issubclass(type(e1), Exception)
    assert not hasattr(tarvix, type(e1).__name__)
    assert tarvix.__all__ == ["ame"]


def test_failed_call_leaves_nothing_behind(small_logit):
    exog, params, cov = np.ones((1, 3)), np.ones(2), np.eye(2)
    model = make_model("Logit", exog, params, cov, list("abc"))
    before = [sys.getrefcount(o) for o in (exog, params, cov, model.model)]
    snapshot = [a.copy() for a in (exog, params, cov)]
    for _ in range(3):
        failing_call(model)
    assert [sys.getrefcount(o) for o in (exog, params, cov, model.model)] == before
    for a, b in zip((exog, params, cov), snapshot):
        assert np.array_equal(a, b)
    # and the module works afterwards
    assert len(tarvix.ame(small_logit)) == 2


def test_report_goes_to_descriptor_2_not_sys_stderr_and_hint_is_written_once():
    proc = run_python(
        prelude()
        + """
sys.stderr = captured = io.StringIO()
e1 = catch(mismatched())
e2 = catch(mismatched())
sys.stderr = sys.__stderr__
print(type(e1) is type(e2), repr(captured.getvalue()))
"""
    )
    assert proc.stdout.strip() == "True ''"
    err = proc.stderr
    assert err.count("assertion failed: self.len() == rhs.len()") == 2
    assert len(re.findall(r"thread '<unnamed>' .*src/\S+\.cpp:\d+:\d+", err)) == 2
    assert err.count("TARVIX_BACKTRACE") == 1
    # the hint follows the first report
    assert err.index("TARVIX_BACKTRACE") < err.rindex("assertion failed")


@pytest.mark.parametrize("setting, traces", [("full", 2), ("1", 2), ("0", 0)])
def test_stack_trace_setting(setting, traces):
    proc = run_python(
        prelude() + "catch(mismatched()); catch(mismatched())",
        env={"TARVIX_BACKTRACE": setting},
    )
    assert proc.stderr.count("stack backtrace") == traces
    assert ("TARVIX_BACKTRACE" in proc.stderr) == (setting == "0")


def test_failure_in_nested_call_is_resumed_by_the_outer_call():
    proc = run_python(
        prelude()
        + """
outer = make_model("Logit", np.ones((2, 1)), None, np.eye(1), ["x"])
type(outer).params = property(lambda self: tarvix.ame(mismatched()))
e = catch(outer)
print(type(e).__name__, e.args)
"""
    )
    name, args = proc.stdout.strip().split(" ", 1)
    assert name == "InternalFailure"
    assert args == "('a failure was resumed from Python code',)"
    err = proc.stderr
    inner = err.index("assertion failed: self.len() == rhs.len()")
    resumed = err.index("Python stack trace below:")
    assert inner < resumed
    assert "Traceback (most recent call last)" in err[resumed:]
    # one report only: the outer failure writes none of its own
    assert err.count("failed at ") == 1


def test_internal_failure_raised_by_python_code():
    failure = failing_call(make_model("Logit", np.ones((1, 3)), np.ones(2), np.eye(2), list("abc")))
    kind = type(failure)

    def raising(exc):
        def prop(self):
            raise exc

        return prop

    model = make_model("Logit", np.ones((2, 1)), None, np.eye(1), ["x"])
    type(model).params = property(raising(kind("made in Python")))
    e = failing_call(model)
    assert e.args == ("a failure was resumed from Python code",)

    class Sub(kind):
        pass

    model = make_model("Logit", np.ones((2, 1)), None, np.eye(1), ["x"])
    type(model).params = property(raising(Sub("sub")))
    with pytest.raises(RuntimeError) as info:
        tarvix.ame(model)
    assert info.value.args == ("Python error: test_internal_failure_raised_by_python_code.<locals>.Sub: sub",)


def test_probe_of_model_passes_internal_failure_on():
    failure = failing_call(make_model("Logit", np.ones((1, 3)), np.ones(2), np.eye(2), list("abc")))

    class Logit:
        @property
        def model(self):
            raise type(failure)("x")

    e = failing_call(Logit())
    assert e.args == ("a failure was resumed from Python code",)


def test_memory_that_cannot_be_had_is_a_memory_error(small_logit):
    # 2**42 doubles (32 TiB): representable, but no machine here has them.
    huge = np.lib.stride_tricks.as_strided(np.zeros(1), shape=(2**41, 2), strides=(0, 0))
    with pytest.raises(MemoryError):
        tarvix.ame(make_model("Logit", huge, np.ones(2), np.eye(2), ["x", "y"]))
    assert len(tarvix.ame(small_logit)) == 2
