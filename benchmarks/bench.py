#!/usr/bin/env python3
"""Times velmora against the libraries users would otherwise call.

In one run, on a float32 volume (192^3 unless --size says otherwise), single
threaded, it times

  average, random positive weights  vs scipy.ndimage.correlate (normalised weights)
  average, box of ones              vs scipy.ndimage.uniform_filter
  variance, random positive weights vs two scipy.ndimage.correlate calls
  hessian                           vs numpy.linalg.eigh on stacked 3x3 matrices
  hessian                           vs skimage.feature.hessian_matrix_eigvals

for elements 3x3x3, 5x5x5 and 7x7x7, checks every velmora result against its
peer on the interior, and prints (and writes as JSON) times, throughput,
peer/velmora ratios and the peak memory each call adds.

With --all-cores it prints the all-cores table of velmora_ndimage instead
(bench_cores.py: scaling over threads, the copy bandwidth, all-cores peers,
hessian_eigen's speed and peak memory).

    python benchmarks/bench.py                  # full run, widest ISA
    python benchmarks/bench.py --isa avx2       # force one compiled path
    python benchmarks/bench.py --all-cores      # the all-cores table
    python benchmarks/bench.py --quick          # small smoke run
    python benchmarks/bench.py --with-cpp-loop  # also time the bare solver loop
"""

import os

# Single-threaded peers: the BLAS/LAPACK behind numpy reads these at import.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

import argparse
import functools
import gc
import json
import platform
import resource
import shutil
import site
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
import tracemalloc

import numpy as np
import scipy
import scipy.ndimage as ndi
import skimage
from skimage.feature import hessian_matrix_eigvals

import velmora
from velmora_ndimage import _parallel

HERE = os.path.dirname(os.path.abspath(__file__))
ELEMENTS = (3, 5, 7)
ISAS = ("baseline", "avx2", "avx512")
OPS = ("average", "box", "variance", "hessian")
MIB = 1024 * 1024

# Speed targets: (case id, lowest acceptable peer/velmora ratio).
TARGETS = (
    ("average/3", 20.0),
    ("box/5", 3.0),
    ("variance/3", 25.0),
    ("hessian/eigh", 3.5),
    ("hessian/skimage", 1.8),
)
VELMORA_MEMORY_LIMIT = 1 * MIB
FORCED_ISA = None  # --isa: the moving filters run through the private module


# ---------------------------------------------------------------- test data

@functools.lru_cache(maxsize=None)
def volume(n):
    return np.random.default_rng(1234).random((n, n, n), dtype=np.float32)


@functools.lru_cache(maxsize=None)
def weights(e):
    return np.random.default_rng(e).uniform(0.1, 1.0, (e, e, e)).astype(np.float32)


@functools.lru_cache(maxsize=None)
def hessian_components(n):
    """Nine float32 volumes hzz, hzy, ..., hxx of random symmetric matrices,
    (m + m^T) / 2 of standard normal entries, one contiguous volume each."""
    m = np.random.default_rng(99).standard_normal((n, n, n, 3, 3), dtype=np.float32)
    m = (m + np.swapaxes(m, -1, -2)) / 2
    return tuple(np.ascontiguousarray(m[..., i, j]) for i in range(3) for j in range(3))


@functools.lru_cache(maxsize=None)
def stacked_matrices(n):
    """The same matrices as one (n, n, n, 3, 3) float32 array, as eigh wants
    them. Stacking is done once, outside the timed call."""
    return np.stack(hessian_components(n), axis=-1).reshape(n, n, n, 3, 3)


def touched(shape):
    """A float32 array whose pages are resident (np.zeros would map them lazily)."""
    return np.full(shape, -1.0, np.float32)


def interior(e):
    h = e // 2
    return (slice(h, -h),) * 3


# ---------------------------------------------------------------- cases

class Case:
    """One row: a velmora call and a peer call on the same data, each writing
    into arrays allocated beforehand where the API allows it."""

    def __init__(self, case_id, op, element, peer_name, velmora_call, peer_call, check,
                 work, unit):
        self.id, self.op, self.element, self.peer_name = case_id, op, element, peer_name
        self.velmora_call, self.peer_call, self.check = velmora_call, peer_call, check
        self.work, self.unit = work, unit  # cells (or voxels) per call, and its unit


def case_ids(ops):
    ids = []
    for op in ops:
        if op == "hessian":
            ids += ["hessian/eigh", "hessian/skimage"]
        else:
            ids += [f"{op}/{e}" for e in ELEMENTS]
    return ids


def compare(a, b, rtol, atol):
    a, b = np.asarray(a, np.float64), np.asarray(b, np.float64)
    return bool(np.allclose(a, b, rtol=rtol, atol=atol)), float(np.max(np.abs(a - b)))


def make_case(case_id, n):
    op, what = case_id.split("/")
    if op == "hessian":
        return make_hessian_case(case_id, what, n)
    e = int(what)
    x = volume(n)
    out, peer_out = touched(x.shape), touched(x.shape)
    inner = interior(e)
    work = (n - e + 1) ** 3 * e ** 3  # interior voxels x element cells

    if op == "box":
        el = np.ones((e, e, e), np.float32)

        def peer():
            ndi.uniform_filter(x, size=e, output=peer_out)
            return peer_out
        peer_name = f"uniform_filter size {e}"
    else:
        el = weights(e)
        # velmora divides by the weight sum at the end; correlate needs the
        # weights normalised beforehand to compute the same average.
        total = el.astype(np.float64).sum()
        w1 = (el / total).astype(np.float32)
        if op == "average":
            def peer():
                ndi.correlate(x, w1, output=peer_out)
                return peer_out
            peer_name = "correlate"
        else:
            # velmora's variance is sum((w x)^2)/W - (sum(w x)/W)^2, which
            # for 0/1 weights is the usual E[x^2] - E[x]^2; the same with
            # general weights needs w^2/W for the second moment.
            w2 = (el.astype(np.float64) ** 2 / total).astype(np.float32)

            def peer():
                ndi.correlate(x * x, w2, output=peer_out)
                mean = ndi.correlate(x, w1, output=np.float32)
                mean *= mean
                peer_out[...] -= mean
                return peer_out
            peer_name = "2x correlate"

    func = velmora.variance if op == "variance" else velmora.average
    moment = "variance" if op == "variance" else "average"

    def call():
        if FORCED_ISA is None:
            func(x, out, el)
        else:
            # The same kernels on one thread, the border band left as it is.
            _parallel.moving_filter(moment, x, el, out, "keep", 0.0, 1, FORCED_ISA)
        return out

    tol = dict(rtol=1e-3, atol=1e-4) if op == "variance" else dict(rtol=1e-4, atol=1e-5)

    def check(mine, theirs):
        return compare(mine[inner], theirs[inner], **tol)

    return Case(case_id, op, f"{e}x{e}x{e}", peer_name, call, peer, check, work, "G cells/s")


def make_hessian_case(case_id, peer_kind, n):
    comps = hessian_components(n)
    outs = [touched(comps[0].shape) for _ in range(12)]

    def call():
        velmora.hessian(*comps, *outs)
        return outs

    if peer_kind == "eigh":
        m = stacked_matrices(n)

        def peer():
            values, _ = np.linalg.eigh(m)  # increasing order
            return np.moveaxis(values[..., ::-1], -1, 0)
        peer_name = "numpy.linalg.eigh"
    else:
        hzz, hzy, hzx, _, hyy, hyx, _, _, hxx = comps
        upper = [hzz, hzy, hzx, hyy, hyx, hxx]

        def peer():
            return hessian_matrix_eigvals(upper)  # decreasing order, eigenvalue axis first
        peer_name = "hessian_matrix_eigvals"

    def check(mine, theirs):
        # Eigenvalues only (the skimage peer computes no vectors); float32
        # peers are accurate to a few ulps of the matrix norm.
        return compare(np.stack(mine[:3]), theirs, rtol=1e-5, atol=2e-5)

    return Case(case_id, "hessian", "3x3", peer_name, call, peer, check, n ** 3, "M voxels/s")


# ---------------------------------------------------------------- timing

def time_pair(case, repeat):
    """Alternates velmora and peer calls so both see the same machine load;
    returns the lists of wall times and the last results of each."""
    tv, tp = [], []
    mine = theirs = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        mine = case.velmora_call()
        t1 = time.perf_counter()
        theirs = case.peer_call()
        t2 = time.perf_counter()
        tv.append(t1 - t0)
        tp.append(t2 - t1)
    return tv, tp, mine, theirs


# ---------------------------------------------------------------- memory
#
# The peak memory a call adds is measured in a fresh interpreter per (case,
# side), so nothing earlier in the run hides it:
# - glibc's mmap threshold is fixed at 128 KiB (MALLOC_MMAP_THRESHOLD_), so
#   every large block is a fresh mapping and is unmapped on free; otherwise the
#   threshold grows after frees and a call could reuse freed, still resident
#   heap pages without raising the resident set;
# - one warm-up call of both sides on a tiny volume loads code pages, lazy
#   imports and one-time caches, which are not per-call memory;
# - all inputs and the caller's output arrays are allocated and written
#   (resident) before measuring;
# - resident set: the kernel's high-water mark is reset to the current RSS by
#   writing 5 to /proc/self/clear_refs; after one call, VmHWM - VmRSS(before)
#   is the peak resident growth, whatever allocated it (C++ new, malloc, BLAS,
#   NumPy), to the page. Without clear_refs the fallback is the ru_maxrss
#   delta, which misses growth below the setup's own earlier peak;
# - tracemalloc: a second call under tracemalloc gives the peak bytes of
#   Python and NumPy allocations during the call (NumPy reports its data
#   buffers), which also counts blocks that reuse already-resident memory.
# The extra peak reported is the larger of the two. Arrays a peer returns are
# counted: they are memory the call adds.

def _status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return None


def _reset_hwm():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def memory_case(case_id, n):
    """(velmora call, peer call) of a case of this table or of bench_cores."""
    if case_id.startswith("cores/"):
        import bench_cores
        return bench_cores.memory_calls(case_id, n)
    case = make_case(case_id, n)
    return case.velmora_call, case.peer_call


def measure_memory_here(case_id, side, n):
    """Runs in the child: prints one JSON line with the peak memory added."""
    warm_n = 2 * max(ELEMENTS) + 2
    for warm in memory_case(case_id, warm_n):
        warm()
    calls = memory_case(case_id, n)
    call = calls[0] if side == "velmora" else calls[1]
    gc.collect()

    rss_before = _status_kib("VmRSS")
    if _reset_hwm() and rss_before is not None:
        method = "clear_refs VmHWM"
        result = call()
        rss_peak = max(0, _status_kib("VmHWM") - rss_before) * 1024
    else:
        method = "ru_maxrss delta"
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        result = call()
        rss_peak = max(0, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
    del result
    gc.collect()

    traced_peak = 0
    if not case_id.startswith("cores/"):
        # (The all-cores calls allocate mostly in threads and native code; the
        # resident set sees that, and they are too slow to run twice.)
        tracemalloc.start()
        result = call()
        traced_peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        del result
    print(json.dumps({"rss_peak": rss_peak, "traced_peak": traced_peak, "method": method}))


def measure_memory(case_id, side, n):
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="131072")
    proc = subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--size", str(n),
         "--isa", FORCED_ISA or "auto", "--memory-child", case_id, side],
        env=env, capture_output=True, text=True, check=False)
    if proc.returncode != 0:
        raise RuntimeError(f"memory measurement of {case_id} {side} failed:\n{proc.stderr}")
    info = json.loads(proc.stdout.strip().splitlines()[-1])
    info["extra_peak"] = max(info["rss_peak"], info["traced_peak"])
    return info


# ---------------------------------------------------------------- environment

def cpu_model():
    """Model name, family/model/stepping and the vector flags, from /proc/cpuinfo
    (a virtual machine may report only a generic model name)."""
    fields = {}
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if not line.strip():
                    break  # the first processor is enough
                key, _, value = line.partition(":")
                fields[key.strip()] = value.strip()
    except OSError:
        pass
    name = fields.get("model name") or platform.processor() or platform.machine()
    if "cpu family" in fields:
        name += (f" (family {fields['cpu family']}, model {fields.get('model', '?')}, "
                 f"stepping {fields.get('stepping', '?')})")
    flags = [f for f in ("sse2", "avx", "avx2", "fma", "avx512f")
             if f in fields.get("flags", "").split()]
    return name, flags


def repo_commit():
    """The commit of the checkout this script sits in (the installed module may
    have been built from another)."""
    try:
        return subprocess.run(["git", "-C", HERE, "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None


def isa_in_use(requested):
    """The path the moving filters take: the one forced, or the widest this
    CPU and build run (velmora's own choice)."""
    return requested if requested != "auto" else _parallel.best_isa()


# ---------------------------------------------------------------- bare solver loop

def eigen_include():
    roots = list(site.getsitepackages()) + [sysconfig.get_paths()["purelib"]]
    for root in roots:
        path = os.path.join(root, "cmeel.prefix", "include", "eigen3")
        if os.path.isdir(path):
            return path
    return "/usr/include/eigen3" if os.path.isdir("/usr/include/eigen3") else None


def run_cpp_loop(n, repeat):
    """Builds benchmarks/hessian_loop.cpp and runs it on n^3 voxels."""
    cxx = shutil.which("g++") or shutil.which("c++")
    include = eigen_include()
    if cxx is None or include is None:
        print("cpp loop skipped: needs g++ and Eigen headers (pip install cmeel-eigen)")
        return None
    with tempfile.TemporaryDirectory() as tmp:
        exe = os.path.join(tmp, "hessian_loop")
        cmd = [cxx, "-std=c++17", "-O3", "-DNDEBUG", "-ffp-contract=off", "-fno-fast-math",
               "-I" + include, os.path.join(HERE, "hessian_loop.cpp"), "-o", exe]
        subprocess.run(cmd, check=True)
        proc = subprocess.run([exe, str(n ** 3), str(repeat)], check=True,
                              capture_output=True, text=True)
    print(proc.stdout, end="")
    info = json.loads(proc.stdout.strip().splitlines()[-1])
    info["compile"] = " ".join(cmd[:6]) + " -I<eigen3>"
    return info


# ---------------------------------------------------------------- report

def fmt_time(t):
    return f"{t * 1e3:9.1f} ms" if t < 10 else f"{t:9.2f} s "


def print_table(rows):
    head = ("op", "element", "velmora", "peer", "peer time", "velmora thr", "peer thr",
            "peer/vel", "vel +MiB", "peer +MiB", "check")
    lines = [head]
    for r in rows:
        unit = "Gc/s" if r["unit"] == "G cells/s" else "Mv/s"
        mem = r.get("memory") or {}
        vm = mem.get("velmora", {}).get("extra_peak")
        pm = mem.get("peer", {}).get("extra_peak")
        lines.append((
            r["op"], r["element"], fmt_time(r["velmora_s"]), r["peer"], fmt_time(r["peer_s"]),
            f"{r['velmora_throughput']:.2f} {unit}", f"{r['peer_throughput']:.2f} {unit}",
            f"{r['ratio']:.2f}x",
            "-" if vm is None else f"{vm / MIB:.3f}",
            "-" if pm is None else f"{pm / MIB:.1f}",
            ("ok" if r["allclose"] else "MISMATCH") + f" {r['max_abs_diff']:.1e}"))
    widths = [max(len(str(line[i])) for line in lines) for i in range(len(head))]
    for k, line in enumerate(lines):
        print("  ".join(str(c).ljust(w) for c, w in zip(line, widths)).rstrip())
        if k == 0:
            print("  ".join("-" * w for w in widths))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=None, help="volume edge (default 192)")
    parser.add_argument("--repeat", type=int, default=None,
                        help="timed calls of each side (default 5); min and median are kept")
    parser.add_argument("--quick", action="store_true", help="small volume, few repeats")
    parser.add_argument("--json", default="bench-results.json", help="where to write results")
    parser.add_argument("--isa", choices=("auto",) + ISAS, default="auto",
                        help="moving-filter path to force (times the private module's "
                             "one-thread call of the same kernels instead of velmora)")
    parser.add_argument("--all-cores", action="store_true",
                        help="print the all-cores table of velmora_ndimage instead "
                             "(--size then defaults to 384, --repeat to 3)")
    parser.add_argument("--eigen-size", type=int, default=256,
                        help="--all-cores: edge for symmetric_eigen and hessian_eigen (256)")
    parser.add_argument("--memory-size", type=int, default=384,
                        help="--all-cores: edge for hessian_eigen's peak memory (384)")
    parser.add_argument("--dask-chunk", type=int, default=32,
                        help="--all-cores: dask-image chunks, z-slabs of this many planes (32; "
                             "the fastest for the peer here: 128^3 cubes took 1.2-1.4x as long)")
    parser.add_argument("--ops", default=",".join(OPS),
                        help="comma-separated subset of " + ",".join(OPS))
    parser.add_argument("--skip-memory", action="store_true",
                        help="skip the per-call peak memory measurements")
    parser.add_argument("--with-cpp-loop", action="store_true",
                        help="build and time benchmarks/hessian_loop.cpp (needs g++)")
    parser.add_argument("--with-dask", action="store_true",
                        help="also run benchmarks/bench_dask.py (the Dask path on 512^3 with 2 "
                             "and all local workers; needs the dask extra)")
    parser.add_argument("--memory-child", nargs=2, metavar=("CASE", "SIDE"),
                        help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.quick and args.all_cores:
        args.size = args.size or 64
        args.eigen_size, args.memory_size = min(args.eigen_size, 48), min(args.memory_size, 64)
        args.dask_chunk = min(args.dask_chunk, 16)
    n = args.size or (40 if args.quick else 192)
    repeat = args.repeat or (2 if args.quick else 5)

    if args.isa != "auto":
        if not _parallel.isa_runs(args.isa):
            parser.error(f"velmora cannot run the {args.isa} path on this CPU or build")
        global FORCED_ISA
        FORCED_ISA = args.isa
    if args.memory_child:
        measure_memory_here(args.memory_child[0], args.memory_child[1], n)
        return 0
    ops = [op for op in args.ops.split(",") if op]
    unknown = set(ops) - set(OPS)
    if unknown:
        parser.error(f"unknown --ops {sorted(unknown)}")

    cpu, cpu_flags = cpu_model()
    info = {
        "cpu": cpu,
        "cpu_flags": cpu_flags,
        "repo_commit": repo_commit(),
        "velmora_isa": isa_in_use(args.isa),
        "isa_requested": args.isa,
        "size": n,
        "repeat": repeat,
        "threads": {v: os.environ[v] for v in
                    ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")},
        "python": platform.python_version(),
        "numpy": np.__version__,
        "scipy": scipy.__version__,
        "skimage": skimage.__version__,
        "timing": "wall time per call; velmora and peer alternate; ratio of minima",
    }
    if args.all_cores:
        import bench_cores
        if args.quick:
            args.repeat = args.repeat or 2
        result = bench_cores.run(args, info)
        with open(args.json, "w") as f:
            json.dump(result, f, indent=1)
        print(f"\nwrote {args.json}")
        return 0 if all(r["allclose"] for r in result["peers"]) else 1

    print(f"CPU: {cpu}, flags {' '.join(cpu_flags)}")
    print(f"velmora ISA: {info['velmora_isa']}   volume {n}^3 float32   repeat {repeat}   "
          f"single-threaded   numpy {np.__version__} scipy {scipy.__version__} "
          f"skimage {skimage.__version__}")

    rows, velmora_memory = [], {}
    for case_id in case_ids(ops):
        case = make_case(case_id, n)
        tv, tp, mine, theirs = time_pair(case, repeat)
        ok, diff = case.check(mine, theirs)
        del mine, theirs
        scale = 1e9 if case.unit == "G cells/s" else 1e6
        row = {
            "id": case_id, "op": case.op, "element": case.element, "peer": case.peer_name,
            "velmora_s": min(tv), "peer_s": min(tp),
            "velmora_median_s": statistics.median(tv), "peer_median_s": statistics.median(tp),
            "velmora_times": tv, "peer_times": tp,
            "unit": case.unit, "work": case.work,
            "velmora_throughput": case.work / min(tv) / scale,
            "peer_throughput": case.work / min(tp) / scale,
            "ratio": min(tp) / min(tv),
            "ratio_median": statistics.median(tp) / statistics.median(tv),
            "allclose": ok, "max_abs_diff": diff,
        }
        if case.op == "hessian":
            row["velmora_ns_per_voxel"] = min(tv) / case.work * 1e9
        del case
        gc.collect()
        if not args.skip_memory:
            # velmora's side is the same call in both hessian rows: measure once.
            vkey = "hessian" if case_id.startswith("hessian") else case_id
            if vkey not in velmora_memory:
                velmora_memory[vkey] = measure_memory(case_id, "velmora", n)
            row["memory"] = {"velmora": velmora_memory[vkey],
                             "peer": measure_memory(case_id, "peer", n)}
        rows.append(row)
        print(f"  {case_id}: velmora {min(tv):.4f} s, {row['peer']} {min(tp):.4f} s, "
              f"ratio {row['ratio']:.2f}", flush=True)

    print()
    print_table(rows)

    by_id = {r["id"]: r for r in rows}
    targets = []
    print("\nTargets (peer/velmora, minimum times):")
    for case_id, want in TARGETS:
        if case_id in by_id:
            got = by_id[case_id]["ratio"]
            targets.append({"id": case_id, "target": want, "ratio": got, "met": got >= want})
            print(f"  {case_id:16s} {got:6.2f}x  target >= {want:.1f}x  "
                  f"{'met' if got >= want else 'MISSED by %.1f%%' % (100 * (1 - got / want))}")
    if not args.skip_memory:
        worst = max(m["extra_peak"] for m in velmora_memory.values())
        met = worst < VELMORA_MEMORY_LIMIT
        targets.append({"id": "velmora extra peak memory", "target_bytes": VELMORA_MEMORY_LIMIT,
                        "worst_bytes": worst, "met": met})
        print(f"  velmora extra peak memory, worst call: {worst / 1024:.1f} KiB  "
              f"target < 1 MiB  {'met' if met else 'MISSED'}")
        info["memory_method"] = ("fresh subprocess per call, MALLOC_MMAP_THRESHOLD_=131072, "
                                 "max(VmHWM growth after clear_refs, tracemalloc peak)")

    cpp = None
    if args.with_cpp_loop:
        print("\nBare solver loop (benchmarks/hessian_loop.cpp):")
        cpp = run_cpp_loop(n, min(repeat, 3))
        hessian_rows = [r for r in rows if r["op"] == "hessian"]
        if cpp and hessian_rows:
            vel = min(r["velmora_ns_per_voxel"] for r in hessian_rows)
            cpp["velmora_ns_per_voxel"] = vel
            print(f"  velmora.hessian {vel:.1f} ns/voxel vs loop {cpp['loop_ns_per_voxel']:.1f}"
                  f" ns/voxel (x{vel / cpp['loop_ns_per_voxel']:.2f}), solver alone "
                  f"{cpp['solver_ns_per_voxel']:.1f} ns/voxel")

    dask = None
    if args.with_dask:
        print("\nDask path (benchmarks/bench_dask.py):", flush=True)
        dask_json = args.json + ".dask.json"
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bench_dask.py")
        subprocess.run([sys.executable, script, "--json", dask_json], check=True)
        with open(dask_json) as f:
            dask = json.load(f)
        os.remove(dask_json)

    with open(args.json, "w") as f:
        json.dump({"info": info, "rows": rows, "targets": targets, "cpp_loop": cpp,
                   "dask": dask}, f, indent=1)
    print(f"\nwrote {args.json}")
    return 0 if all(r["allclose"] for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
