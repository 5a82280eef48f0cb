"""The module object, its initialiser and the once-per-process rule."""
import tarvix

from conftest import run_python


def test_module_object_facts():
    assert tarvix.__doc__ == ""
    assert tarvix.__all__ == ["ame"] and type(tarvix.__all__) is list
    own = {k for k in vars(tarvix) if not k.startswith("__")}
    assert own == {"ame"}
    ame = tarvix.ame
    assert type(ame).__name__ == "builtin_function_or_method"
    assert ame.__module__ == "tarvix"
    assert ame.__self__ is tarvix
    assert ame.__name__ == "ame"
    assert ame.__text_signature__ == "(model, precise=...)"
    assert ame.__doc__ is None


def test_second_initialisation_is_refused_and_first_module_keeps_working():
    proc = run_python(
        """
        import sys
        import tarvix
        first = tarvix
        del sys.modules["tarvix"]
        try:
            import tarvix
        except ImportError as e:
            print("refused:", e)
        else:
            print("imported twice")
        try:
            import tarvix
        except ImportError:
            print("refused again")
        try:
            first.ame()
        except TypeError as e:
            print("first works:", e)
        print(first.__all__)
        """
    )
    lines = proc.stdout.splitlines()
    assert lines[0].startswith("refused:") and "only once per interpreter process" in lines[0]
    assert lines[1] == "refused again"
    assert lines[2] == "first works: ame() missing 1 required positional argument: 'model'"
    assert lines[3] == "['ame']"


def test_import_and_calls_start_no_thread():
    proc = run_python(
        """
        import os
        import numpy as np
        import pandas
        import statsmodels.api as sm

        def threads():
            return len(os.listdir("/proc/self/task"))

        data = sm.datasets.spector.load_pandas()
        exog = sm.add_constant(data.exog, prepend=False)
        res = sm.Probit(data.endog, exog).fit(disp=0)
        pandas.DataFrame({"a": [1.0]})
        before = threads()
        import tarvix
        after_import = threads()
        tarvix.ame(res)
        tarvix.ame(res, False)
        print(before, after_import, threads())
        """
    )
    before, after_import, after_calls = map(int, proc.stdout.split())
    assert after_import == before
    assert after_calls == before


def test_installed_distribution_carries_the_licences():
    # oneMKL is linked into the module, so its licence and notices must
    # travel with it, beside the project's own.
    from importlib import metadata

    dist = metadata.distribution("tarvix")
    assert dist.metadata["License-Expression"] == "BSD-3-Clause"
    files = {f.as_posix().split(".dist-info/", 1)[-1] for f in dist.files or ()}
    assert {"licenses/LICENSE", "licenses/oneMKL/LICENSE.txt",
            "licenses/oneMKL/third-party-programs.txt"} <= files
    notice = next(f for f in dist.files if f.name == "LICENSE.txt" and "oneMKL" in f.as_posix())
    assert "Intel" in notice.read_text()
