"""Argument binding of ame and the check of `precise`."""
import numpy as np
import pytest

import tarvix


class Recorder:
    """A model stand-in that records every attribute read of it."""

    def __init__(self):
        object.__setattr__(self, "reads", [])

    def __getattribute__(self, name):
        if name != "reads":
            object.__getattribute__(self, "reads").append(name)
        return object.__getattribute__(self, name)


M = object()
MISSING = "ame() missing 1 required positional argument: 'model'"
TOO_MANY = "ame() takes from 1 to 2 positional arguments but 3 were given"


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, MISSING),
        ((), {"precise": True}, MISSING),
        ((M, True, 0), {}, TOO_MANY),
        ((M, True, 0), {"verbose": 1}, TOO_MANY),
        ((M, True, 0, 1), {}, "ame() takes from 1 to 2 positional arguments but 4 were given"),
        ((M,), {"verbose": 1}, "ame() got an unexpected keyword argument 'verbose'"),
        ((M,), {"Precise": True}, "ame() got an unexpected keyword argument 'Precise'"),
        ((M,), {"\udcff": 1}, "ame() got an unexpected keyword argument '\ufffd'"),
        ((M,), {"modèle": 1}, "ame() got an unexpected keyword argument 'modèle'"),
        ((M,), {"model": M}, "ame() got multiple values for argument 'model'"),
        ((M, False), {"precise": True}, "ame() got multiple values for argument 'precise'"),
        # The first problem met decides.
        ((M,), {"verbose": 1, "model": M}, "ame() got an unexpected keyword argument 'verbose'"),
        ((), {"verbose": 1}, "ame() got an unexpected keyword argument 'verbose'"),
    ],
)
def test_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        tarvix.ame(*args, **kwargs)
    assert info.value.args == (message,)


@pytest.mark.parametrize(
    "value", [1, 0, 1.0, "yes", np.bool_(True), np.float64(1.0), [True]]
)
def test_precise_must_be_none_or_bool(value):
    model = Recorder()
    with pytest.raises(TypeError) as info:
        tarvix.ame(model, precise=value)
    name = type(value).__qualname__
    assert info.value.args == (
        f"argument 'precise': '{name}' object cannot be converted to 'PyBool'",
    )
    assert info.value.__cause__ is None
    assert info.value.__suppress_context__ is True
    assert model.reads == []


def test_precise_type_name_that_cannot_be_read():
    class Meta(type):
        def __getattribute__(cls, name):
            if name == "__qualname__":
                raise AttributeError(name)
            return super().__getattribute__(name)

    value = Meta("Odd", (), {})()
    with pytest.raises(TypeError) as info:
        tarvix.ame(object(), value)
    assert info.value.args == (
        "argument 'precise': '<failed to extract type name>' object cannot be converted to 'PyBool'",
    )


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {"model": None}),
        ((), {"model": None, "precise": False}),
        ((None, True), {}),
        ((None,), {"precise": None}),
    ],
)
def test_binding_accepts_positions_and_keywords(args, kwargs):
    # A model of no known family gets past binding and is refused by intake.
    with pytest.raises(RuntimeError) as info:
        tarvix.ame(*args, **kwargs)
    assert info.value.args == ("Expected Logit or Probit model",)
    assert info.value.__cause__ is None
