"""The all-cores table of bench.py (python benchmarks/bench.py --all-cores).

In one run, on the machine at hand, with n = len(os.sched_getaffinity(0)):

  scaling   velmora_ndimage on 1, 2, 4, ... n threads: average 7x7x7 box and
            3x3x3 (random weights) into a preallocated output, average 3x3x3
            into a new array, variance 3x3x3, symmetric_eigen with and
            without eigenvectors, hessian_eigen at sigma 2; beside them the
            copy bandwidth of the same thread counts (each thread np.copyto's
            its own slab of a preallocated, resident volume; numpy releases
            the interpreter lock there), 8 bytes per voxel (read 4, write 4)
  peers     on n threads: dask-image (threaded scheduler, n workers, result
            computed to NumPy) and ITK (its threads set to n) against
            velmora_ndimage returning new arrays as they do; every result is
            checked against its peer's
  hessian   hessian_eigen on n threads against scikit-image's hessian_matrix
            + hessian_matrix_eigvals (one thread), and the peak memory each
            adds, measured in a fresh subprocess per call as bench.py does

Times are the minimum of --repeat calls (the median is in the JSON): other
work may run on the machine.
"""

import os
import statistics
import time
from concurrent import futures

import numpy as np

import bench
import velmora_ndimage as vn

GB = 1e9
SIGMA = 2.0

# Lowest acceptable ratios: speed-up over one thread, as a multiple of n.
SCALING_TARGETS = {"average 7x7x7 box": 0.75, "symmetric_eigen": 0.75,
                   "symmetric_eigen, values only": 0.75}
# Fraction of the copy bandwidth on the same thread count.
BANDWIDTH_TARGET = ("average 3x3x3", 0.70)


def thread_counts(n):
    counts, t = [], 1
    while t < n:
        counts.append(t)
        t *= 2
    return counts + [n]


def timed(call, repeat):
    """(minimum, median, times, last result) of `repeat` calls."""
    times, result = [], None
    for _ in range(repeat):
        result = None
        t0 = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - t0)
    return min(times), statistics.median(times), times, result


def normalised(w):
    return (w / w.astype(np.float64).sum()).astype(np.float32)


def squared_normalised(w):
    return (w.astype(np.float64) ** 2 / w.astype(np.float64).sum()).astype(np.float32)


def components(n):
    """The six distinct components zz, zy, zx, yy, yx, xx of bench.py's
    random symmetric matrices."""
    zz, zy, zx, _, yy, yx, _, _, xx = bench.hessian_components(n)
    return zz, zy, zx, yy, yx, xx


# ---------------------------------------------------------------- scaling

def copy_call(src, dst, threads):
    """A call copying src to dst on `threads` threads, one z-slab each, and
    the pool to shut down afterwards."""
    edges = [src.shape[0] * k // threads for k in range(threads + 1)]
    slabs = [(a, b) for a, b in zip(edges, edges[1:]) if b > a]
    pool = futures.ThreadPoolExecutor(threads)

    def copy(slab):
        np.copyto(dst[slab[0]:slab[1]], src[slab[0]:slab[1]])

    def call():
        list(pool.map(copy, slabs))
    return call, pool


def scaling(n, size, eigen_size, repeat):
    x = bench.volume(size)
    out = bench.touched(x.shape)
    w3 = bench.weights(3)
    comps = components(eigen_size)
    y = bench.volume(eigen_size)
    ops = [
        ("average 7x7x7 box", size, lambda t: vn.average(x, vn.box(7), output=out, threads=t)),
        ("average 3x3x3", size, lambda t: vn.average(x, w3, output=out, threads=t)),
        ("average 3x3x3, new output", size, lambda t: vn.average(x, w3, threads=t)),
        ("variance 3x3x3", size, lambda t: vn.variance(x, w3, output=out, threads=t)),
        ("symmetric_eigen", eigen_size, lambda t: vn.symmetric_eigen(*comps, threads=t)),
        ("symmetric_eigen, values only", eigen_size,
         lambda t: vn.symmetric_eigen(*comps, eigenvectors=False, threads=t)),
        ("hessian_eigen sigma 2", eigen_size, lambda t: vn.hessian_eigen(y, SIGMA, threads=t)),
    ]
    counts = thread_counts(n)
    rows = []
    copy_dst = bench.touched(x.shape)
    copy_row = {"op": "copy (np.copyto slabs)", "size": size, "times": {}, "bandwidth": {}}
    for t in counts:
        call, pool = copy_call(x, copy_dst, t)
        best = timed(call, repeat)[0]
        pool.shutdown()
        copy_row["times"][t] = best
        copy_row["bandwidth"][t] = 8 * x.size / best
    print(f"  copy: {copy_row['bandwidth'][n] / GB:.1f} GB/s on {n} threads", flush=True)
    del copy_dst

    for name, edge, run in ops:
        row = {"op": name, "size": edge, "times": {}, "medians": {}}
        for t in counts:
            best, median, _, result = timed(lambda: run(t), repeat)
            del result
            row["times"][t], row["medians"][t] = best, median
        row["speedup"] = {t: row["times"][1] / row["times"][t] for t in counts}
        if name.startswith("average 3x3x3"):
            row["bandwidth"] = {t: 8 * edge ** 3 / row["times"][t] for t in counts}
            row["copy_fraction"] = {t: row["bandwidth"][t] / copy_row["bandwidth"][t]
                                    for t in counts}
        rows.append(row)
        print(f"  {name}: {row['times'][1]:.3f} s on 1 thread, {row['times'][n]:.3f} s on "
              f"{n} ({row['speedup'][n]:.1f}x)", flush=True)
    return [copy_row] + rows


# ---------------------------------------------------------------- peers

class Peers:
    """dask-image and ITK calls on n threads."""

    def __init__(self, n, chunk):
        import dask.array as da
        import dask_image.ndfilters as dif
        import itk

        self.n, self.da, self.dif, self.itk = n, da, dif, itk
        self.chunk = chunk
        itk.MultiThreaderBase.SetGlobalDefaultNumberOfThreads(n)

    def dask(self, make):
        """A call computing the dask expression `make(da.from_array)` to NumPy."""
        expr = make(lambda a: self.da.from_array(a, chunks=(self.chunk, -1, -1)))
        return lambda: expr.compute(scheduler="threads", num_workers=self.n)

    def itk_filter(self, f):
        """A call re-running the ITK filter `f`, its output seen as NumPy."""
        def call():
            f.Modified()
            f.Update()
            return self.itk.array_view_from_image(f.GetOutput())
        return call

    def convolution(self, x, w):
        itk = self.itk
        img = itk.image_view_from_array(x)
        # ITK convolves (mirrors the kernel); velmora applies the element as
        # it is, so ITK gets the mirrored, normalised weights.
        kernel = itk.image_view_from_array(np.ascontiguousarray(normalised(w)[::-1, ::-1, ::-1]))
        f = itk.ConvolutionImageFilter[type(img), type(img)].New(Input=img, KernelImage=kernel)
        return self.itk_filter(f), (img, kernel, f)

    def mean(self, x, radius):
        itk = self.itk
        img = itk.image_view_from_array(x)
        f = itk.MeanImageFilter[type(img), type(img)].New(Input=img)
        f.SetRadius(radius)
        return self.itk_filter(f), (img, f)

    def eigenvalues(self, comps):
        """ITK's eigen-analysis of the matrices, ordered by value (its Python
        build wraps double tensors only: the components are converted
        beforehand, outside the timing). Returns largest first, axis first."""
        itk = self.itk
        tensor = itk.Image[itk.SymmetricSecondRankTensor[itk.D, 3], 3]
        values = itk.Image[itk.CovariantVector[itk.D, 3], 3]
        data = np.stack(comps, axis=-1).astype(np.float64)  # upper triangle, row by row
        img = itk.image_view_from_array(data, ttype=tensor)
        f = itk.SymmetricEigenAnalysisImageFilter[tensor, values].New(Input=img)
        f.SetDimension(3)
        f.OrderEigenValuesBy(itk.SymmetricEigenAnalysisEnums.EigenValueOrder_OrderByValue)
        run = self.itk_filter(f)

        def call():
            return np.moveaxis(run()[..., ::-1], -1, 0)  # a view: nothing copied
        return call, (data, img, f)


def agree(mine, theirs, rtol, atol, inner=None):
    if inner is not None:
        mine, theirs = mine[inner], theirs[inner]
    return bench.compare(mine, theirs, rtol, atol)


def peer_rows(n, size, eigen_size, chunk, repeat):
    p = Peers(n, chunk)
    dif = p.dif
    x = bench.volume(size)
    w3 = bench.weights(3)
    box7 = vn.box(7)
    w1, w2 = normalised(w3), squared_normalised(w3)
    comps = components(eigen_size)
    filt = dict(rtol=1e-4, atol=1e-5)

    def variance_recipe(lift):
        d = lift(x)
        mean = dif.correlate(d, w1, mode="reflect")
        return dif.correlate(d * d, w2, mode="reflect") - mean * mean

    conv, keep_conv = p.convolution(x, w3)
    mean, keep_mean = p.mean(x, 3)
    eig, keep_eig = p.eigenvalues(comps)
    cases = [
        # (operation, velmora call, peer name, peer call, target, check)
        ("average 3x3x3", lambda: vn.average(x, w3), "dask-image correlate",
         p.dask(lambda lift: dif.correlate(lift(x), w1, mode="reflect")), 20.0,
         lambda a, b: agree(a, b, **filt)),
        ("average 3x3x3", lambda: vn.average(x, w3), "ITK ConvolutionImageFilter", conv, 20.0,
         lambda a, b: agree(a, b, inner=bench.interior(3), **filt)),
        ("average 7x7x7 box", lambda: vn.average(x, box7), "dask-image uniform_filter",
         p.dask(lambda lift: dif.uniform_filter(lift(x), 7, mode="reflect")), 5.0,
         lambda a, b: agree(a, b, **filt)),
        ("average 7x7x7 box", lambda: vn.average(x, box7), "ITK MeanImageFilter r3", mean, 20.0,
         lambda a, b: agree(a, b, inner=bench.interior(7), **filt)),
        ("variance 3x3x3", lambda: vn.variance(x, w3), "dask-image 2x correlate",
         p.dask(variance_recipe), 20.0,
         lambda a, b: agree(a, b, rtol=1e-3, atol=1e-4)),
        ("symmetric_eigen, values only",
         lambda: vn.symmetric_eigen(*comps, eigenvectors=False)[0],
         "ITK SymmetricEigenAnalysis", eig, 1.5,
         lambda a, b: agree(a, b, rtol=1e-5, atol=2e-5)),
        # ITK's Python build wraps no eigenvector filter: the same values-only
        # filter is the peer of the call that also computes the vectors.
        ("symmetric_eigen", lambda: vn.symmetric_eigen(*comps)[0],
         "ITK SymmetricEigenAnalysis (values only)", eig, 1.2,
         lambda a, b: agree(a, b, rtol=1e-5, atol=2e-5)),
    ]
    rows = []
    for op, mine, peer_name, peer, target, check in cases:
        # Alternate the two sides, so both see the same load.
        tv, tp = [], []
        for _ in range(repeat):
            tv.append(timed(mine, 1)[0])
            tp.append(timed(peer, 1)[0])
        ok, diff = check(mine(), np.asarray(peer()))
        edge = eigen_size if op.startswith("symmetric") else size
        row = {"op": op, "size": edge, "threads": n, "peer": peer_name,
               "velmora_s": min(tv), "peer_s": min(tp), "velmora_times": tv, "peer_times": tp,
               "ratio": min(tp) / min(tv), "target": target, "allclose": ok,
               "max_abs_diff": diff}
        row["met"] = row["ratio"] >= target
        rows.append(row)
        print(f"  {op} vs {peer_name}: {min(tv):.4f} s vs {min(tp):.4f} s "
              f"({row['ratio']:.1f}x)", flush=True)
    del keep_conv, keep_mean, keep_eig
    return rows


# ---------------------------------------------------------------- Hessian

def skimage_hessian_eigvals(vol):
    from skimage.feature import hessian_matrix, hessian_matrix_eigvals
    return hessian_matrix_eigvals(hessian_matrix(vol, sigma=SIGMA, mode="reflect",
                                                 use_gaussian_derivatives=True))


def hessian_rows(n, eigen_size, repeat):
    """hessian_eigen on n threads against the scikit-image recipe on one.
    The recipe composes two first-order derivatives at sigma/sqrt(2) with a
    longer kernel, so the values agree to the discretisation (relative to
    the largest eigenvalue), not to rounding."""
    y = bench.volume(eigen_size)
    peer = timed(lambda: skimage_hessian_eigvals(y), repeat)
    scale = float(np.max(np.abs(peer[3])))
    inner = (slice(None),) + bench.interior(2 * int(4 * SIGMA) + 1)
    rows = []
    for vectors in (False, True):
        mine = timed(lambda: vn.hessian_eigen(y, SIGMA, eigenvectors=vectors), repeat)
        ok, diff = bench.compare(mine[3][0][inner], peer[3][inner], rtol=0, atol=1e-2 * scale)
        rows.append({"op": "hessian_eigen sigma 2" + ("" if vectors else ", values only"),
                     "size": eigen_size, "threads": n,
                     "peer": "skimage hessian_matrix + eigvals (1 thread)",
                     "velmora_s": mine[0], "peer_s": peer[0], "velmora_times": mine[2],
                     "peer_times": peer[2], "ratio": peer[0] / mine[0], "target": 1.5 * n,
                     "met": peer[0] / mine[0] >= 1.5 * n, "allclose": ok,
                     "max_abs_diff": diff})
        print(f"  {rows[-1]['op']}: {mine[0]:.3f} s vs {peer[0]:.3f} s "
              f"({rows[-1]['ratio']:.1f}x)", flush=True)
    return rows


def memory_calls(case_id, n):
    """(velmora call, peer call) of a memory case "cores/hessian_eigen" or
    "cores/hessian_values", for bench.py's memory child."""
    y = bench.volume(n)
    vectors = case_id == "cores/hessian_eigen"
    return (lambda: vn.hessian_eigen(y, SIGMA, eigenvectors=vectors),
            lambda: skimage_hessian_eigvals(y))


def memory_rows(size):
    volume_bytes = 4 * size ** 3
    rows = []
    peer = bench.measure_memory("cores/hessian_values", "peer", size)
    for case_id, outputs in (("cores/hessian_eigen", 12), ("cores/hessian_values", 3)):
        mine = bench.measure_memory(case_id, "velmora", size)
        limit = (outputs + 1) * volume_bytes
        rows.append({"op": "hessian_eigen sigma 2" + ("" if outputs == 12 else ", values only"),
                     "size": size, "extra_peak": mine["extra_peak"], "limit": limit,
                     "met": mine["extra_peak"] <= limit, "volume_bytes": volume_bytes,
                     "peer": "skimage hessian_matrix + eigvals", "peer_extra_peak":
                     peer["extra_peak"], "method": mine["method"]})
        print(f"  {rows[-1]['op']} on {size}^3: +{mine['extra_peak'] / GB:.2f} GB "
              f"(limit {limit / GB:.2f} GB), peer +{peer['extra_peak'] / GB:.2f} GB",
              flush=True)
    return rows


# ---------------------------------------------------------------- report

def table(head, lines):
    lines = [head] + lines
    widths = [max(len(str(line[i])) for line in lines) for i in range(len(head))]
    for k, line in enumerate(lines):
        print("  ".join(str(c).ljust(w) for c, w in zip(line, widths)).rstrip())
        if k == 0:
            print("  ".join("-" * w for w in widths))


def verdict(met):
    return "met" if met else "MISSED"


def report(n, scale_rows, peers, memory):
    counts = thread_counts(n)
    print("\nScaling: minimum time per call, speed-up over 1 thread in brackets")
    lines = []
    copy = scale_rows[0]
    lines.append([f"{copy['op']} {copy['size']}^3"]
                 + [f"{copy['bandwidth'][t] / GB:.1f} GB/s" for t in counts] + [""])
    for r in scale_rows[1:]:
        goal = ""
        if r["op"] in SCALING_TARGETS:
            want = SCALING_TARGETS[r["op"]] * n
            goal = f"{r['speedup'][n]:.1f}x >= {want:.2f}x {verdict(r['speedup'][n] >= want)}"
        elif r["op"] == BANDWIDTH_TARGET[0]:
            frac = r["copy_fraction"][n]
            goal = (f"{r['bandwidth'][n] / GB:.1f} GB/s = {100 * frac:.0f}% of copy >= "
                    f"{100 * BANDWIDTH_TARGET[1]:.0f}% {verdict(frac >= BANDWIDTH_TARGET[1])}")
        elif "copy_fraction" in r:
            goal = f"{r['bandwidth'][n] / GB:.1f} GB/s = {100 * r['copy_fraction'][n]:.0f}% of copy"
        lines.append([f"{r['op']} {r['size']}^3"]
                     + [f"{bench.fmt_time(r['times'][t]).strip()} ({r['speedup'][t]:.1f}x)"
                        for t in counts] + [goal])
    table(["operation"] + [f"{t} thr" for t in counts] + ["target"], lines)

    print(f"\nAgainst peers on {n} threads (velmora_ndimage returns new arrays, as they do)")
    table(["operation", "peer", "velmora", "peer time", "peer/vel", "target", "check"],
          [[f"{r['op']} {r['size']}^3", r["peer"], bench.fmt_time(r["velmora_s"]).strip(),
            bench.fmt_time(r["peer_s"]).strip(), f"{r['ratio']:.1f}x",
            f">= {r['target']:.1f}x {verdict(r['met'])}",
            ("ok" if r["allclose"] else "MISMATCH") + f" {r['max_abs_diff']:.1e}"]
           for r in peers])

    if memory:
        print("\nPeak memory a call adds (fresh subprocess; limit: outputs + input)")
        table(["operation", "velmora", "limit", "target", "peer", "peer +"],
              [[f"{r['op']} {r['size']}^3", f"{r['extra_peak'] / GB:.2f} GB",
                f"{r['limit'] / GB:.2f} GB", verdict(r["met"]), r["peer"],
                f"{r['peer_extra_peak'] / GB:.2f} GB"] for r in memory])


def run(args, info):
    n = len(os.sched_getaffinity(0))
    size = args.size or 384
    eigen_size = args.eigen_size
    repeat = args.repeat or 3
    info.update({"all_cores": True, "threads_n": n, "size": size, "eigen_size": eigen_size,
                 "memory_size": args.memory_size, "repeat": repeat,
                 "dask_chunk": args.dask_chunk,
                 "timing": "wall time per call, minimum of repeat; peer and velmora alternate"})
    print(f"CPU: {info['cpu']}, {n} cores (sched_getaffinity), flags "
          f"{' '.join(info['cpu_flags'])}")
    print(f"velmora_ndimage ISA {info['velmora_isa']}; filters {size}^3, eigen and Hessian "
          f"{eigen_size}^3, memory {args.memory_size}^3, float32; minimum of {repeat} calls; "
          f"dask chunks: z-slabs of {args.dask_chunk} planes")
    # Other work on the machine shows here (the load counts running threads).
    info["loadavg_start"] = os.getloadavg()
    print(f"load average at start {info['loadavg_start'][0]:.1f}")
    print("\nScaling:", flush=True)
    scale_rows = scaling(n, size, eigen_size, repeat)
    print("Peers:", flush=True)
    peers = peer_rows(n, size, eigen_size, args.dask_chunk, repeat)
    peers += hessian_rows(n, eigen_size, repeat)
    memory = []
    if not args.skip_memory:
        print("Memory:", flush=True)
        memory = memory_rows(args.memory_size)
    info["loadavg_end"] = os.getloadavg()
    report(n, scale_rows, peers, memory)
    print(f"\nload average (1 min) at start {info['loadavg_start'][0]:.1f}, at end "
          f"{info['loadavg_end'][0]:.1f}")
    return {"info": info, "scaling": scale_rows, "peers": peers, "memory": memory}
