"""Builds the numeric core's C++ tests and runs them.

The core is plain C++ with no interpreter in it; its tests are a separate
executable, built here in a scratch directory so that the one pytest command
covers them too.
"""
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]


def cmake_command():
    found = shutil.which("cmake")
    if found:
        return [found]
    try:
        import cmake  # noqa: F401  (the PyPI wheel)
    except ImportError:
        pytest.skip("cmake is not available")
    return [sys.executable, "-m", "cmake"]


def test_core_cpp(tmp_path):
    cmake = cmake_command()
    build = tmp_path / "build"
    configure = cmake + ["-S", str(ROOT), "-B", str(build), "-DTARVIX_CORE_TESTS=ON",
                         f"-DPython_EXECUTABLE={sys.executable}"]
    if shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    configured = subprocess.run(configure, capture_output=True, text=True)
    assert configured.returncode == 0, configured.stdout + configured.stderr
    built = subprocess.run(cmake + ["--build", str(build), "--target", "core_tests"],
                           capture_output=True, text=True)
    assert built.returncode == 0, built.stdout + built.stderr
    run = subprocess.run([str(build / "core_tests")], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr[-20000:]
    assert run.stdout.strip().endswith(", 0 failed")
