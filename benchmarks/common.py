"""What the benchmark scripts share: test data, timing, peak memory in a fresh
interpreter, the machine's description, result checks, tables and JSON, and
(at the end, each behind one function) the private parts of velmora they use.
Dask, Zarr and dask-image are imported where needed: bench.py runs without.
"""

import functools
import gc
import json
import os
import platform
import resource
import subprocess
import sys
import time
import tracemalloc

import numpy as np

from velmora_core import kernels, resources, words

HERE = os.path.dirname(os.path.abspath(__file__))
MIB = 1024 * 1024
GB = 1e9
# bench.py sets these to 1 before numpy loads; the results record them.
BLAS_THREADS = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")


# ---------------------------------------------------------------- test data


@functools.cache
def volume(n):
    return np.random.default_rng(1234).random((n, n, n), dtype=np.float32)


@functools.cache
def weights(e):
    return np.random.default_rng(e).uniform(0.1, 1.0, (e, e, e)).astype(np.float32)


@functools.cache
def hessian_components(n):
    """Nine float32 volumes hzz, hzy, ..., hxx of random symmetric matrices,
    (m + m^T) / 2 of standard normal entries, one contiguous volume each."""
    m = np.random.default_rng(99).standard_normal((n, n, n, 3, 3), dtype=np.float32)
    m = (m + np.swapaxes(m, -1, -2)) / 2
    return tuple(np.ascontiguousarray(m[..., i, j]) for i in range(3) for j in range(3))


def upper_components(n):
    """The six distinct components zz, zy, zx, yy, yx, xx of those matrices."""
    zz, zy, zx, _, yy, yx, _, _, xx = hessian_components(n)
    return zz, zy, zx, yy, yx, xx


def normalised(w):
    """w / sum(w): correlating with these gives velmora's weighted average."""
    return (w / w.astype(np.float64).sum()).astype(np.float32)


def squared_normalised(w):
    """w^2 / sum(w): the second moment's weights in velmora's variance,
    sum((w x)^2)/W - (sum(w x)/W)^2 (for 0/1 weights E[x^2] - E[x]^2)."""
    return (w.astype(np.float64) ** 2 / w.astype(np.float64).sum()).astype(np.float32)


def touched(shape):
    """A float32 array whose pages are resident (np.zeros would map them lazily)."""
    return np.full(shape, -1.0, np.float32)


def interior(e):
    """The voxels whose e-wide window lies inside the volume."""
    h = e // 2
    return (slice(h, -h),) * 3


def compare(a, b, rtol, atol, inner=None):
    """(numpy.allclose, largest absolute difference), on `inner` if given."""
    if inner is not None:
        a, b = a[inner], b[inner]
    a, b = np.asarray(a, np.float64), np.asarray(b, np.float64)
    return bool(np.allclose(a, b, rtol=rtol, atol=atol)), float(np.max(np.abs(a - b)))


# ---------------------------------------------------------------- timing


def timed(call):
    """(wall seconds, result)."""
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def turns(calls, repeat, warm_up=False):
    """Runs `calls` in turn, `repeat` rounds (after one uncounted round if
    warm_up), so that a change in the machine's load reaches them alike;
    None is a call skipped. Returns each call's wall times and last result
    (the one before is dropped first)."""
    times, results = [[] for _ in calls], [None] * len(calls)
    for r in range(warm_up + repeat):
        for k, call in enumerate(calls):
            if call is not None:
                results[k] = None
                t, results[k] = timed(call)
                if r >= warm_up:
                    times[k].append(t)
    return times, results


def best_of(repeat, run):
    """The least of `repeat` runs of `run`, which prepares and cleans up
    around the span it times and returns that span's seconds."""
    return min(run() for _ in range(repeat))


def pair_row(tv, tp, check, **fields):
    """A row of velmora against a peer: `fields`, both sides' times, their
    minima and ratio peer/velmora, and check = (allclose, largest difference)."""
    return dict(
        fields,
        velmora_s=min(tv),
        peer_s=min(tp),
        velmora_times=tv,
        peer_times=tp,
        ratio=min(tp) / min(tv),
        allclose=check[0],
        max_abs_diff=check[1],
    )


# ---------------------------------------------------------------- memory
#
# The peak memory a call adds is measured in a fresh interpreter per call, so
# that nothing earlier in the run hides it:
# - glibc's mmap threshold is fixed at 128 KiB (MALLOC_MMAP_THRESHOLD_): every
#   large block is a fresh mapping, unmapped on free (else the threshold grows
#   after frees and a call could reuse freed, still resident heap pages);
# - one warm-up call of both sides on a small volume loads code pages, lazy
#   imports and one-time caches; inputs and outputs are written beforehand;
# - resident set: writing 5 to /proc/self/clear_refs resets the high-water
#   mark, so after one call VmHWM - VmRSS(before) is the peak resident growth,
#   whoever allocated it (C++, malloc, BLAS, NumPy), to the page (else the
#   ru_maxrss delta, which misses growth below the setup's earlier peak);
# - tracemalloc: a second call gives the peak of Python and NumPy allocations,
#   which also counts blocks that reuse already-resident memory.
# The extra peak is the larger of the two; arrays a call returns count.

WARM_EDGE = 16  # the warm-up volume: a 7x7x7 element still has an interior


def peak_memory(script, case_id, side, n, *options):
    """Runs `script --size n *options --memory-child case_id side`, whose
    memory child calls measure_call, with glibc's mmap threshold fixed;
    returns what it measured."""
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="131072")
    proc = subprocess.run(
        [
            sys.executable,
            os.path.abspath(script),
            "--size",
            str(n),
            *options,
            "--memory-child",
            case_id,
            side,
        ],
        env=env,
        capture_output=True,
        text=True,
        check=False,
    )
    if proc.returncode != 0:
        raise RuntimeError(f"memory measurement of {case_id} {side} failed:\n{proc.stderr}")
    info = json.loads(proc.stdout.strip().splitlines()[-1])
    info["extra_peak"] = max(info["rss_peak"], info["traced_peak"])
    return info


def _status_kib(field):
    with open("/proc/self/status") as f:
        return next((int(line.split()[1]) for line in f if line.startswith(field + ":")), None)


def measure_call(make, side, n, traced=True):
    """In the memory child: prints one JSON line with the peak memory that
    `side`'s call of make(n) = (velmora call, peer call) adds. traced=False
    skips the tracemalloc call (for calls that allocate mostly in native
    threads, which the resident set sees, and are too slow to run twice)."""
    for warm in make(WARM_EDGE):
        warm()
    velmora_call, peer_call = make(n)
    call = peer_call if side == "peer" else velmora_call
    gc.collect()
    rss_before = _status_kib("VmRSS")
    try:  # the high-water mark VmHWM back to the current resident set
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        reset = rss_before is not None
    except OSError:
        reset = False
    if reset:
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
    if traced:
        tracemalloc.start()
        call()
        traced_peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
    print(json.dumps({"rss_peak": rss_peak, "traced_peak": traced_peak, "method": method}))


# ---------------------------------------------------------------- machine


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
        name += (
            f" (family {fields['cpu family']}, model {fields.get('model', '?')}, "
            f"stepping {fields.get('stepping', '?')})"
        )
    flags = [
        f for f in ("sse2", "avx", "avx2", "fma", "avx512f") if f in fields.get("flags", "").split()
    ]
    return name, flags


def repo_commit():
    """The commit of this checkout (the installed module may be built from another)."""
    try:
        return subprocess.run(
            ["git", "-C", HERE, "rev-parse", "--short", "HEAD"],
            capture_output=True,
            text=True,
            check=True,
        ).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None


def environment(isa):
    """The CPU, commit, moving filters' path (for "auto" the widest this CPU and
    build run, velmora's own choice), BLAS threads and versions."""
    import scipy
    import skimage

    cpu, flags = cpu_model()
    return {
        "cpu": cpu,
        "cpu_flags": flags,
        "repo_commit": repo_commit(),
        "velmora_isa": isa if isa != "auto" else best_isa(),
        "isa_requested": isa,
        "threads": {v: os.environ.get(v) for v in BLAS_THREADS},
        "python": platform.python_version(),
        "numpy": np.__version__,
        "scipy": scipy.__version__,
        "skimage": skimage.__version__,
    }


# ---------------------------------------------------------------- output


def fmt_time(t):
    return f"{t * 1e3:9.1f} ms" if t < 10 else f"{t:9.2f} s "


def table(head, lines):
    """Prints head, a rule and lines in columns as wide as their widest cell."""
    lines = [head] + lines
    widths = [max(len(str(line[i])) for line in lines) for i in range(len(head))]
    for k, line in enumerate(lines):
        print("  ".join(str(c).ljust(w) for c, w in zip(line, widths)).rstrip())
        if k == 0:
            print("  ".join("-" * w for w in widths))


def verdict(met):
    return "met" if met else "MISSED"


def check_cell(row):
    return ("ok" if row["allclose"] else "MISMATCH") + f" {row['max_abs_diff']:.1e}"


def write_json(path, result):
    with open(path, "w") as f:
        json.dump(result, f, indent=1)
    print(f"\nwrote {path}")


def dask_image_variance(lazy, w1, w2):
    """The variance from two dask-image correlations: E_w2[x^2] - E_w1[x]^2."""
    import dask_image.ndfilters as dif

    mean = dif.correlate(lazy, w1, mode="reflect")
    return dif.correlate(lazy * lazy, w2, mode="reflect") - mean * mean


# ---------------------------------------------------------------- velmora's private names
#
# The benchmarks reach velmora's private names only through these functions.


def _dask_module(name):
    # velmora_dask needs the dask extra: imported only when used.
    import importlib

    return importlib.import_module(f"velmora_dask.{name}")


def best_isa():
    return kernels.best_isa()


def isa_runs(isa):
    return kernels.isa_runs(isa)


def moving_filter(moment, x, element, out, isa):
    """velmora's `moment` ("average", "variance") on one thread through the
    compiled path `isa`, the border band left as it is."""
    kernels.moving_filter(kernels.Moment[moment], x, element, out, kernels.Border.keep, 0.0, 1, isa)


def symmetric_eigen(inputs, values, vectors, isa):
    """The eigen-decomposition of the nine matrix entries `inputs` into
    `values` (and `vectors`, unless empty) on one thread through the
    compiled path `isa`."""
    kernels.symmetric_eigen(inputs, values, vectors, 1, isa)


def gaussian_pass(x, sigma, axis, order, out, isa):
    """The Gaussian pass of velmora_ndimage's slab jobs (scipy.ndimage's
    gaussian_filter1d, bit for bit) on one thread through the compiled path
    `isa`."""
    from velmora_core import passes

    passes.gaussian_filter1d(x, sigma, axis, order, out, threads=1, isa=isa)


def cpu_count():
    """The threads velmora_ndimage and velmora-filter use by default."""
    return resources.cpu_count()


def default_chunks(shape):
    """velmora_dask's chunks for a NumPy volume of this shape."""
    return _dask_module("_sources").slabs(shape)


def moving_plan(h, border):
    """velmora_dask's window plan along an axis for a moving filter of half-width h."""
    return functools.partial(
        _dask_module("_windows").moving_plan, h=h, border=words.border("moving_plan", border)
    )


def gaussian_plan(r, mode):
    """velmora_dask's window plan along an axis for a Gaussian pass of radius r."""
    return functools.partial(_dask_module("_windows").gaussian_plan, r=r, mode=mode)


def read_windows(source, chunks, plans, compute):
    """velmora_dask's dask array that reads each chunk's window of `source`
    (by the per-axis `plans`) and returns compute(window, offsets, lengths)."""
    return _dask_module("_graph").direct("read", source, chunks, plans, 0.0, compute, ())


def zarr_output(path, shape, chunks):
    """A float32 Zarr array made as velmora-filter makes its output."""
    from velmora_cli.files import zarr_files

    return zarr_files.create_array(path, None, shape, chunks, {})


def cache_bytes(memory_limit):
    """The bytes of decoded input chunks velmora-filter's threaded scheduler
    caches under this memory limit."""
    from velmora_cli.run import schedulers

    return schedulers.Scheduler("threads", memory_limit).cache


def cached_zarr_reader(path, cache):
    """velmora-filter's reader of a Zarr input through a `cache`-byte cache of
    decoded chunks."""
    from velmora_cli.files import readers

    return readers.cached(readers.Reader("zarr", path), cache)


# Out-of-core runs: the volume, the command line run as a subprocess and
# its process tree's peak resident memory.

INPUT_CHUNK = 128


def _smooth_block(block_info=None):
    """One chunk of the volume: a sum of slow waves over the whole cube plus
    noise, as uint16; the same values whatever the chunking."""
    info = block_info[None]
    (z0, z1), (y0, y1), (x0, x1) = info["array-location"]
    n = info["shape"][0]
    z, y, x = np.ogrid[z0:z1, y0:y1, x0:x1]
    z, y, x = (np.float32(2 * np.pi / n) * a.astype(np.float32) for a in (z, y, x))
    value = (
        np.sin(3 * z + 1) * np.cos(5 * y)
        + np.sin(7 * x + 2 * z) * np.cos(4 * y + 3 * x)
        + np.cos(11 * z - 9 * y + 6 * x) * 0.5
    )
    rng = np.random.default_rng([z0, y0, x0])
    noise = rng.standard_normal(value.shape, dtype=np.float32)
    return np.clip(30000 + 9000 * value + 300 * noise, 0, 65535).astype(np.uint16)


def make_volume(path, size):
    """A uint16 Zarr volume of `size`**3 at `path` (chunks of INPUT_CHUNK):
    smooth waves plus noise, so that it compresses as a real scan does."""
    import dask.array as da
    import zarr

    shape = (size,) * 3
    chunks = (min(INPUT_CHUNK, size),) * 3
    volume = da.map_blocks(
        _smooth_block,
        chunks=da.core.normalize_chunks(chunks, shape),
        dtype=np.uint16,
        meta=np.empty((0, 0, 0), np.uint16),
    )
    target = zarr.create_array(path, shape=shape, chunks=chunks, dtype="uint16")
    da.store(volume, target, lock=False)
    return target


def du(path):
    return sum(
        os.path.getsize(os.path.join(root, f)) for root, _, files in os.walk(path) for f in files
    )


def tree_rss(process):
    import psutil

    total = 0
    for p in [process] + process.children(recursive=True):
        try:
            total += p.memory_info().rss
        except (psutil.NoSuchProcess, psutil.AccessDenied):
            pass
    return total


def run_cli(argv):
    """(wall seconds, peak RSS of the process tree, the summary line)."""
    import psutil

    start = time.perf_counter()
    child = subprocess.Popen(
        [sys.executable, "-m", "velmora_dask"] + argv,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    process = psutil.Process(child.pid)
    peak = 0
    while child.poll() is None:
        try:
            peak = max(peak, tree_rss(process))
        except psutil.NoSuchProcess:
            break
        time.sleep(0.05)
    out, err = child.communicate()
    wall = time.perf_counter() - start
    if child.returncode != 0:
        sys.exit(f"velmora-filter {' '.join(argv)} failed ({child.returncode}): {err.strip()}")
    return wall, peak, out.strip()
