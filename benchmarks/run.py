"""Speed and memory of `tarvix.ame` beside statsmodels and one copy of the data.

Run from the repository root, with tarvix importable (installed, or its build
directory on PYTHONPATH):

    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE python benchmarks/run.py
    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE python benchmarks/run.py --quick
    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE python benchmarks/run.py --large

Some machines set OPENBLAS_CORETYPE or OPENBLAS_L2_SIZE in the environment,
which can slow NumPy's OpenBLAS, and with it statsmodels and the copy that
serve as yardsticks here.  `env -u` clears them for this one command only;
nothing else (tests, CI) should change them.  The script says so in its output
when it finds either set.

What one case is.  A model family (Logit or Probit), N rows and k regressors,
half of them 0/1 (k // 2 columns of Bernoulli draws, the rest standard
normal), plus a constant column: the regressor matrix is N x (k + 1) float64,
C-ordered.  The outcome is drawn from the model at known coefficients, and
the results object is a genuine statsmodels one, had cheaply: Newton's method
started at those coefficients, which converges in a few steps.  Every case has
its own seed, so a fresh process rebuilds exactly the same data.

What is timed, in one process and on the same results object:
  * `np.array(res.model.exog, copy=True)`: one copy of the regressor matrix,
    the yardstick for "one pass over the data";
  * `tarvix.ame(res)` (double precision) and `tarvix.ame(res, False)`
    (single precision), each after one warm-up call (kept as a sample when it
    takes over a second);
  * `res.get_margeff(at='overall', method='dydx', dummy=True)`.
Each figure is the median of repeated calls: up to --repeats of them, fewer
once --budget seconds have been spent on that measurement (never fewer than
one).  statsmodels is skipped where it would take longer than --sm-limit
seconds or need more than 80 % of the memory available; both are estimated
from its run at the largest smaller N of the same family and k (or from a
probe on a hundredth of the rows, at least 10^4), growing linearly in N; the
table then says "skipped (est. X s, Y GiB)".

Peak extra memory.  Measured for each case and precision in a fresh
subprocess that rebuilds the case, makes one warm-up call on a tiny model (so
that code pages and lazy imports are not counted), runs the garbage
collector, hands the allocator's free memory back to the system
(malloc_trim, as glibc otherwise keeps it resident and the call could reuse it
unseen), then resets the kernel's resident-set high-water mark by writing
"5" to /proc/self/clear_refs, reads VmRSS from /proc/self/status, makes one
`ame` call and reads VmHWM.  VmHWM - VmRSS is the largest amount of memory the
call held at once beyond what the process already held; it is reported as a
multiple of the regressor matrix's size (exog.nbytes).  The kernel tracks the
high-water mark itself, so no short-lived peak is missed.  Where clear_refs
cannot be written, the figure is VmHWM after the call less VmRSS before it,
which can only overstate the peak (the set-up may have reached higher), and
the table marks it so.  statsmodels' peak is measured the same way (reset,
one call) on its first timed call in the main process.

Also shown: the largest relative difference between tarvix's effects and
standard errors (both precisions) and statsmodels' where both ran, as a
check that the figures timed are the right ones.  Nothing here is asserted:
speed is measured, never tested.

--large runs only the case of 10^7 rows and 10 regressors (half 0/1) plus a
constant, for both families and precisions, with its peak memory.
"""
import argparse
import gc
import json
import os
import platform
import re
import statistics
import subprocess
import sys
import time

import numpy as np

FAMILIES = ("Logit", "Probit")
GRID_N = (10**4, 10**5, 10**6)
GRID_K = (5, 20, 50)
QUICK_N = (10**4, 10**5)
QUICK_K = (5, 20)
LARGE_N = 10**7
LARGE_K = 10
PROBE_N = 10**4


# ---------------------------------------------------------------- the data

def make_case(family, n, k):
    """The regressor matrix, outcome and fitted statsmodels results of a case."""
    import statsmodels.api as sm

    seed = [n, k, FAMILIES.index(family)]
    rng = np.random.default_rng(seed)
    n_binary = k // 2
    exog = np.empty((n, k + 1), dtype=np.float64)
    exog[:, 0] = 1.0
    exog[:, 1:1 + k - n_binary] = rng.standard_normal((n, k - n_binary))
    shares = np.linspace(0.2, 0.8, n_binary) if n_binary else np.empty(0)
    for j, share in enumerate(shares):
        exog[:, 1 + k - n_binary + j] = rng.random(n) < share
    # A linear index of spread near one keeps the probabilities away from 0
    # and 1, as in a model one would fit in earnest.
    beta = rng.uniform(-1.0, 1.0, k + 1) / np.sqrt(k)
    beta[0] = 0.2
    index = exog @ beta
    if family == "Logit":
        prob = 1.0 / (1.0 + np.exp(-index))
    else:
        from scipy.special import ndtr
        prob = ndtr(index)
    endog = (rng.random(n) < prob).astype(np.float64)
    del index, prob
    names = ["const"] + [f"x{j}" for j in range(1, k - n_binary + 1)] + \
            [f"d{j}" for j in range(1, n_binary + 1)]
    model = getattr(sm, family)(endog, exog)
    model.exog_names[:] = names
    res = model.fit(start_params=beta, method="newton", maxiter=50, disp=0)
    return res


def tiny_case(family):
    """A small fitted model, for warm-up calls."""
    return make_case(family, 200, 2)


# ---------------------------------------------------------------- memory

def _status(field):
    with open("/proc/self/status") as f:
        return int(re.search(field + r":\s+(\d+) kB", f.read()).group(1)) * 1024


def _reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def _release_free_memory():
    # The allocator keeps freed memory resident for reuse (and glibc raises
    # its threshold for mapping large blocks after the first few are freed),
    # so without this a call could fill pages that set-up left behind and
    # its peak would not show in the resident set.
    try:
        import ctypes
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass


def peak_extra(call):
    """Bytes held at most during call() beyond what was held before, and
    whether the kernel's high-water mark could be reset first (else the
    figure is an upper bound)."""
    gc.collect()
    _release_free_memory()
    exact = _reset_peak()
    before = _status("VmRSS")
    out = call()
    after = _status("VmHWM")
    return max(after - before, 0), exact, out


def memory_child(family, n, k, precise):
    """Runs in a fresh interpreter: one measured call, result as JSON."""
    import tarvix

    flag = precise == "double"
    tarvix.ame(tiny_case(family), flag)
    res = make_case(family, n, k)
    exog_bytes = res.model.exog.nbytes
    peak, exact, _ = peak_extra(lambda: tarvix.ame(res, flag))
    json.dump({"exog_bytes": exog_bytes, "peak": peak, "exact": exact}, sys.stdout)


def measure_memory(family, n, k, precise):
    proc = subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--memory-child",
         family, str(n), str(k), precise],
        capture_output=True, text=True)
    if proc.returncode != 0:
        log(f"  memory child failed ({precise}): {proc.stderr.strip()[-500:]}")
        return None
    return json.loads(proc.stdout)


def available_memory():
    with open("/proc/meminfo") as f:
        return int(re.search(r"MemAvailable:\s+(\d+) kB", f.read()).group(1)) * 1024


# ---------------------------------------------------------------- timing

def timed(call, repeats, budget, warmup=True):
    """Median seconds of call() over up to `repeats` runs, stopping once
    `budget` seconds are spent; the last result; the number of runs."""
    times = []
    out = None
    spent = 0.0
    if warmup:
        # A warm-up call is kept as a sample where it is long enough for
        # first-call costs not to matter, which spares minutes on large cases.
        t0 = time.perf_counter()
        out = call()
        first = time.perf_counter() - t0
        if first > 1.0:
            times.append(first)
            spent = first
    while len(times) < repeats and (not times or spent < budget):
        gc.collect()
        t0 = time.perf_counter()
        out = call()
        times.append(time.perf_counter() - t0)
        spent += times[-1]
    return statistics.median(times), out, len(times)


def relative_difference(table, margeff):
    """Largest relative difference of effects and standard errors."""
    frame = margeff.summary_frame()
    ours = table.loc[frame.index]
    worst = 0.0
    for mine, theirs in ((ours["dy/dx"], frame["dy/dx"]), (ours["Std. Err"], frame["Std. Err."])):
        mine = mine.to_numpy()
        theirs = theirs.to_numpy()
        worst = max(worst, float(np.max(np.abs(mine - theirs) / np.abs(theirs))))
    return worst


def log(text):
    print(text, file=sys.stderr, flush=True)


class StatsmodelsRecord:
    """statsmodels' time and peak at the largest N run so far, by family and
    k, from which larger cases are estimated."""

    def __init__(self):
        self.seen = {}

    def note(self, family, k, n, seconds, peak):
        best = self.seen.get((family, k))
        if best is None or n >= best[0]:
            self.seen[(family, k)] = (n, seconds, peak)

    def estimate(self, family, k, n):
        if n <= PROBE_N and (family, k) not in self.seen:
            return 0.0, 0.0
        if (family, k) not in self.seen:
            # A hundredth of the rows, at least PROBE_N: large enough that
            # fixed costs do not distort the extrapolation.
            probe_n = min(n, max(PROBE_N, n // 100))
            log(f"  probing statsmodels on {probe_n} rows to estimate N={n}")
            res = make_case(family, probe_n, k)
            t0 = time.perf_counter()
            peak, _, _ = peak_extra(
                lambda: res.get_margeff(at="overall", method="dydx", dummy=True))
            self.note(family, k, probe_n, time.perf_counter() - t0, peak)
            del res
        base_n, seconds, peak = self.seen[(family, k)]
        return seconds * n / base_n, peak * n / base_n


def run_case(family, n, k, args, record):
    import tarvix

    log(f"{family} N={n} k={k}: building and fitting")
    res = make_case(family, n, k)
    exog = res.model.exog
    row = {"family": family, "n": n, "k": k, "exog_bytes": exog.nbytes}

    row["copy"], _, _ = timed(lambda: np.array(exog, copy=True), max(args.repeats, 7), args.budget)
    log(f"  copy {row['copy'] * 1e3:.2f} ms")
    row["double"], table_d, row["double_runs"] = timed(lambda: tarvix.ame(res), args.repeats, args.budget)
    log(f"  ame(res) {row['double'] * 1e3:.2f} ms ({row['double_runs']} runs)")
    row["single"], table_s, row["single_runs"] = timed(lambda: tarvix.ame(res, False), args.repeats, args.budget)
    log(f"  ame(res, False) {row['single'] * 1e3:.2f} ms ({row['single_runs']} runs)")

    est_time, est_peak = record.estimate(family, k, n)
    limit = 0.8 * available_memory()
    if est_time > args.sm_limit or est_peak > limit:
        row["sm"] = None
        row["sm_est"] = est_time
        row["sm_est_peak"] = est_peak
        log(f"  statsmodels skipped: est. {est_time:.0f} s, {est_peak / 2**30:.1f} GiB")
    else:
        call = lambda: res.get_margeff(at="overall", method="dydx", dummy=True)
        # The first call, with the peak of memory measured; more calls only
        # where they are cheap.
        t0 = time.perf_counter()
        peak, _, margeff = peak_extra(call)
        first = time.perf_counter() - t0
        times = [first]
        spent = first
        while len(times) < args.repeats and spent < args.budget:
            gc.collect()
            t0 = time.perf_counter()
            margeff = call()
            times.append(time.perf_counter() - t0)
            spent += times[-1]
        row["sm"] = statistics.median(times)
        row["sm_runs"] = len(times)
        row["sm_peak"] = peak
        record.note(family, k, n, row["sm"], peak)
        row["diff_double"] = relative_difference(table_d, margeff)
        row["diff_single"] = relative_difference(table_s, margeff)
        log(f"  statsmodels {row['sm']:.3f} s ({len(times)} runs), peak {peak / 2**20:.0f} MiB, "
            f"largest rel. diff {row['diff_double']:.1e} / {row['diff_single']:.1e}")
        del margeff
    del res, exog, table_d, table_s
    gc.collect()

    if not args.no_memory:
        for precise in ("double", "single"):
            mem = measure_memory(family, n, k, precise)
            row[f"mem_{precise}"] = mem
            if mem is not None:
                log(f"  peak extra ({precise}) {mem['peak'] / mem['exog_bytes']:.2f} x exog")
    return row


# ---------------------------------------------------------------- the table

def fmt_time(seconds):
    if seconds < 1e-3:
        return f"{seconds * 1e6:.0f} µs"
    if seconds < 1.0:
        return f"{seconds * 1e3:.1f} ms"
    return f"{seconds:.2f} s"


def fmt_mem(mem):
    if mem is None:
        return "n/a"
    text = f"{mem['peak'] / mem['exog_bytes']:.2f}"
    return text if mem["exact"] else f"≤ {text}"


def fmt_rows(n):
    power = len(str(n)) - 1
    return f"10^{power}" if n == 10**power else f"{n:,}"


def fmt_size(nbytes):
    if nbytes >= 2**30:
        return f"{nbytes / 2**30:.2f} GiB"
    if nbytes >= 2**20:
        return f"{nbytes / 2**20:.1f} MiB"
    return f"{nbytes / 2**10:.0f} KiB"


def table(rows, with_memory):
    head = ["model", "N", "k", "exog", "copy", "ame(res)", "× copy", "ame(res, False)", "× copy",
            "statsmodels", "speed-up", "speed-up (False)"]
    if with_memory:
        head += ["peak ×exog (double)", "peak ×exog (single)", "sm peak ×exog"]
    head += ["rel. diff vs sm (double / single)"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for r in rows:
        cells = [r["family"], fmt_rows(r["n"]), str(r["k"]), fmt_size(r["exog_bytes"]),
                 fmt_time(r["copy"]),
                 fmt_time(r["double"]), f"{r['double'] / r['copy']:.1f}",
                 fmt_time(r["single"]), f"{r['single'] / r['copy']:.1f}"]
        if r["sm"] is None:
            cells += [f"skipped (est. {fmt_time(r['sm_est'])}, {fmt_size(r['sm_est_peak'])})",
                      f"~{r['sm_est'] / r['double']:.0f} (est.)",
                      f"~{r['sm_est'] / r['single']:.0f} (est.)"]
        else:
            cells += [fmt_time(r["sm"]), f"{r['sm'] / r['double']:.0f}", f"{r['sm'] / r['single']:.0f}"]
        if with_memory:
            cells += [fmt_mem(r.get("mem_double")), fmt_mem(r.get("mem_single")),
                      "—" if r["sm"] is None else f"{r['sm_peak'] / r['exog_bytes']:.0f}"]
        cells += ["—" if r["sm"] is None else f"{r['diff_double']:.0e} / {r['diff_single']:.0e}"]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def environment():
    import pandas
    import statsmodels
    import tarvix

    cpu = platform.processor()
    try:
        with open("/proc/cpuinfo") as f:
            cpu = re.search(r"model name\s*:\s*(.*)", f.read()).group(1)
    except (OSError, AttributeError):
        pass
    lines = [f"CPU: {cpu}, {os.cpu_count()} logical CPUs; memory available "
             f"{available_memory() / 2**30:.1f} GiB",
             f"Python {platform.python_version()}, NumPy {np.__version__}, pandas {pandas.__version__}, "
             f"statsmodels {statsmodels.__version__}; tarvix from {tarvix.__file__}"]
    set_vars = [v for v in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE") if v in os.environ]
    if set_vars:
        lines.append("WARNING: " + ", ".join(f"{v}={os.environ[v]}" for v in set_vars) +
                     " set: NumPy's OpenBLAS (statsmodels, the copy) may run slower than it can; "
                     "run under `env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE`.")
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help=f"N in {QUICK_N}, k in {QUICK_K}, fewer repeats")
    parser.add_argument("--large", action="store_true",
                        help=f"only the case of {LARGE_N} rows and {LARGE_K} regressors")
    parser.add_argument("--n", type=int, nargs="+", help="row counts (default 10^4 10^5 10^6)")
    parser.add_argument("--k", type=int, nargs="+", help="regressor counts (default 5 20 50)")
    parser.add_argument("--family", choices=FAMILIES, nargs="+", default=list(FAMILIES))
    parser.add_argument("--repeats", type=int, help="most timed calls per figure (default 7, quick 3)")
    parser.add_argument("--budget", type=float,
                        help="seconds after which a figure takes no more calls (default 10, quick 2)")
    parser.add_argument("--sm-limit", type=float, default=60.0,
                        help="skip statsmodels where it would take longer (seconds, default 60)")
    parser.add_argument("--no-memory", action="store_true", help="skip the peak-memory subprocesses")
    parser.add_argument("--memory-child", nargs=4, metavar=("FAMILY", "N", "K", "PRECISION"),
                        help=argparse.SUPPRESS)
    args = parser.parse_args(argv)

    if args.memory_child:
        family, n, k, precise = args.memory_child
        memory_child(family, int(n), int(k), precise)
        return 0

    if args.large:
        sizes, ks = (LARGE_N,), (LARGE_K,)
    elif args.quick:
        sizes, ks = QUICK_N, QUICK_K
    else:
        sizes, ks = GRID_N, GRID_K
    sizes = sorted(args.n or sizes)
    ks = args.k or ks
    if args.repeats is None:
        args.repeats = 3 if args.quick else 7
    if args.budget is None:
        args.budget = 2.0 if args.quick else 10.0

    header = environment()
    log(header)
    record = StatsmodelsRecord()
    rows = []
    for family in args.family:
        for k in ks:
            for n in sizes:
                rows.append(run_case(family, n, k, args, record))
    print(header)
    print()
    print(table(rows, not args.no_memory))
    print()
    print("k: regressors besides the constant (half 0/1); exog: size of the N x (k+1) float64 "
          "regressor matrix; times are medians; × copy: time over one copy of exog; speed-up: "
          "statsmodels' time over tarvix's; peak ×exog: largest extra memory of one call over exog's "
          "size; rel. diff: largest relative difference of effects and standard errors from "
          "statsmodels.")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
