"""The all-cores table of velmora_ndimage, n = len(os.sched_getaffinity(0)) threads;
python benchmarks/bench.py --all-cores runs it with all of its options (and
numpy's BLAS on one thread). benchmarks/README.md tells what each row runs:

  scaling  velmora_ndimage on 1, 2, 4, ... n threads, beside the copy
           bandwidth on as many threads, 8 bytes per voxel (read 4, write 4)
  peers    dask-image (threaded scheduler, n workers, computed to NumPy) and
           ITK (n threads) against velmora_ndimage returning new arrays as
           they do, and hessian_eigen against scikit-image's recipe (one
           thread); every result checked against its peer's
  memory   the peak memory hessian_eigen and the recipe add, in a fresh
           subprocess per call

Times are the minimum of --repeat calls (the median is in the JSON): other
work may run on the machine.
"""

import argparse
import functools
import os
import statistics
import sys
from concurrent import futures

import common
import numpy as np

import velmora_ndimage as vn

GB = common.GB
SIGMA = 2.0
# Lowest acceptable speed-ups over one thread, as a multiple of n.
SCALING_TARGETS = {
    "average 7x7x7 box": 0.75,
    "symmetric_eigen": 0.75,
    "symmetric_eigen, values only": 0.75,
}
# Lowest acceptable fraction of the copy bandwidth on the same thread count.
BANDWIDTH_TARGET = ("average 3x3x3", 0.70)


def thread_counts(n):
    return [2**k for k in range(n.bit_length()) if 2**k < n] + [n]


def times(call, repeat):
    return common.turns([call], repeat)[0][0]


def copy_times(x, dst, threads, repeat):
    """Copying x to dst on `threads` threads, each np.copyto'ing its own
    z-slab (numpy releases the interpreter lock there)."""
    edges = [x.shape[0] * k // threads for k in range(threads + 1)]
    slabs = [slice(a, b) for a, b in zip(edges, edges[1:]) if b > a]
    with futures.ThreadPoolExecutor(threads) as pool:
        return times(lambda: list(pool.map(lambda s: np.copyto(dst[s], x[s]), slabs)), repeat)


def scaling(n, size, eigen_size, repeat):
    x, y = common.volume(size), common.volume(eigen_size)
    out = common.touched(x.shape)
    w3 = common.weights(3)
    comps = common.upper_components(eigen_size)
    ops = [
        ("average 7x7x7 box", size, lambda t: vn.average(x, vn.box(7), output=out, threads=t)),
        ("average 3x3x3", size, lambda t: vn.average(x, w3, output=out, threads=t)),
        ("average 3x3x3, new output", size, lambda t: vn.average(x, w3, threads=t)),
        ("variance 3x3x3", size, lambda t: vn.variance(x, w3, output=out, threads=t)),
        ("symmetric_eigen", eigen_size, lambda t: vn.symmetric_eigen(*comps, threads=t)),
        (
            "symmetric_eigen, values only",
            eigen_size,
            lambda t: vn.symmetric_eigen(*comps, eigenvectors=False, threads=t),
        ),
        ("hessian_eigen sigma 2", eigen_size, lambda t: vn.hessian_eigen(y, SIGMA, threads=t)),
    ]
    counts = thread_counts(n)
    copy = {"op": "copy (np.copyto slabs)", "size": size, "times": {}, "bandwidth": {}}
    dst = common.touched(x.shape)
    for t in counts:
        copy["times"][t] = min(copy_times(x, dst, t, repeat))
        copy["bandwidth"][t] = 8 * x.size / copy["times"][t]
    del dst
    print(f"  copy: {copy['bandwidth'][n] / GB:.1f} GB/s on {n} threads", flush=True)
    rows = [copy]
    for name, edge, run in ops:
        row = {"op": name, "size": edge, "times": {}, "medians": {}}
        for t in counts:
            kept = times(functools.partial(run, t), repeat)
            row["times"][t], row["medians"][t] = min(kept), statistics.median(kept)
        row["speedup"] = {t: row["times"][1] / row["times"][t] for t in counts}
        if name.startswith("average 3x3x3"):
            row["bandwidth"] = {t: 8 * edge**3 / row["times"][t] for t in counts}
            row["copy_fraction"] = {t: row["bandwidth"][t] / copy["bandwidth"][t] for t in counts}
        rows.append(row)
        print(
            f"  {name}: {row['times'][1]:.3f} s on 1 thread, {row['times'][n]:.3f} s on "
            f"{n} ({row['speedup'][n]:.1f}x)",
            flush=True,
        )
    return rows


def itk_calls(n, x, w, comps):
    """ITK on n threads: the convolution of x with w, its mean of radius 3,
    and the eigenvalues of the matrices `comps` (largest first, axis first);
    and the objects these calls need alive."""
    import itk

    def rerun(f):
        """A call running the filter `f` again, its output seen as NumPy."""

        def call():
            f.Modified()
            f.Update()
            return itk.array_view_from_image(f.GetOutput())

        return call

    itk.MultiThreaderBase.SetGlobalDefaultNumberOfThreads(n)
    img = itk.image_view_from_array(x)
    # ITK convolves (mirrors the kernel); velmora applies the element as it
    # is, so ITK gets the mirrored, normalised weights.
    kernel = itk.image_view_from_array(np.ascontiguousarray(common.normalised(w)[::-1, ::-1, ::-1]))
    conv = itk.ConvolutionImageFilter[type(img), type(img)].New(Input=img, KernelImage=kernel)
    mean = itk.MeanImageFilter[type(img), type(img)].New(Input=img)
    mean.SetRadius(3)
    # Its Python build wraps the eigen-analysis of double tensors only: the
    # components are converted beforehand, outside the timing.
    tensor = itk.Image[itk.SymmetricSecondRankTensor[itk.D, 3], 3]
    values = itk.Image[itk.CovariantVector[itk.D, 3], 3]
    data = np.stack(comps, axis=-1).astype(np.float64)  # upper triangle, row by row
    matrices = itk.image_view_from_array(data, ttype=tensor)
    eig = itk.SymmetricEigenAnalysisImageFilter[tensor, values].New(Input=matrices)
    eig.SetDimension(3)
    eig.OrderEigenValuesBy(itk.SymmetricEigenAnalysisEnums.EigenValueOrder_OrderByValue)
    eigenvalues = rerun(eig)
    return (
        (
            rerun(conv),
            rerun(mean),
            lambda: np.moveaxis(eigenvalues()[..., ::-1], -1, 0),
        ),  # a view: nothing copied
        (img, kernel, conv, mean, data, matrices, eig),
    )


def itk_hessian_eigvals(n, vol):
    """ITK on n threads: the eigenvalues (largest first, axis first) of
    HessianRecursiveGaussianImageFilter at SIGMA on the float32 volume,
    through SymmetricEigenAnalysisImageFilter in one pipeline; and the
    objects the call needs alive."""
    import itk

    itk.MultiThreaderBase.SetGlobalDefaultNumberOfThreads(n)
    img = itk.image_view_from_array(vol)
    hessian = itk.HessianRecursiveGaussianImageFilter[type(img)].New(Input=img)
    hessian.SetSigma(SIGMA)
    tensor = type(hessian.GetOutput())
    values = itk.Image[itk.CovariantVector[itk.D, 3], 3]
    eig = itk.SymmetricEigenAnalysisImageFilter[tensor, values].New(Input=hessian.GetOutput())
    eig.SetDimension(3)
    eig.OrderEigenValuesBy(itk.SymmetricEigenAnalysisEnums.EigenValueOrder_OrderByValue)

    def call():
        hessian.Modified()  # both filters run again
        eig.Update()
        return np.moveaxis(itk.array_view_from_image(eig.GetOutput())[..., ::-1], -1, 0)

    return call, (img, hessian, eig)


def skimage_hessian_eigvals(vol):
    from skimage.feature import hessian_matrix, hessian_matrix_eigvals

    return hessian_matrix_eigvals(
        hessian_matrix(vol, sigma=SIGMA, mode="reflect", use_gaussian_derivatives=True)
    )


def peer_rows(n, size, eigen_size, chunk, repeat):
    import dask.array as da
    import dask_image.ndfilters as dif

    x, w3, box7 = common.volume(size), common.weights(3), vn.box(7)
    w1, w2 = common.normalised(w3), common.squared_normalised(w3)
    comps = common.upper_components(eigen_size)
    lazy = da.from_array(x, chunks=(chunk, -1, -1))

    def computed(expr):
        return lambda: expr.compute(scheduler="threads", num_workers=n)

    (conv, mean, eig), keep = itk_calls(n, x, w3, comps)
    filt, eigen = {"rtol": 1e-4, "atol": 1e-5}, {"rtol": 1e-5, "atol": 2e-5}
    cases = [  # (operation, velmora call, peer name, peer call, target, check tolerances)
        (
            "average 3x3x3",
            lambda: vn.average(x, w3),
            "dask-image correlate",
            computed(dif.correlate(lazy, w1, mode="reflect")),
            20.0,
            filt,
        ),
        (
            "average 3x3x3",
            lambda: vn.average(x, w3),
            "ITK ConvolutionImageFilter",
            conv,
            20.0,
            dict(filt, inner=common.interior(3)),
        ),
        (
            "average 7x7x7 box",
            lambda: vn.average(x, box7),
            "dask-image uniform_filter",
            computed(dif.uniform_filter(lazy, 7, mode="reflect")),
            5.0,
            filt,
        ),
        (
            "average 7x7x7 box",
            lambda: vn.average(x, box7),
            "ITK MeanImageFilter r3",
            mean,
            20.0,
            dict(filt, inner=common.interior(7)),
        ),
        (
            "variance 3x3x3",
            lambda: vn.variance(x, w3),
            "dask-image 2x correlate",
            computed(common.dask_image_variance(lazy, w1, w2)),
            20.0,
            {"rtol": 1e-3, "atol": 1e-4},
        ),
        (
            "symmetric_eigen, values only",
            lambda: vn.symmetric_eigen(*comps, eigenvectors=False)[0],
            "ITK SymmetricEigenAnalysis",
            eig,
            1.5,
            eigen,
        ),
        # ITK's Python build wraps no eigenvector filter: the same values-only
        # filter is the peer of the call that also computes the vectors.
        (
            "symmetric_eigen",
            lambda: vn.symmetric_eigen(*comps)[0],
            "ITK SymmetricEigenAnalysis (values only)",
            eig,
            1.2,
            eigen,
        ),
    ]
    rows = []
    for op, mine, peer_name, peer, target, tolerances in cases:
        (tv, tp), (a, b) = common.turns([mine, peer], repeat)
        rows.append(
            common.pair_row(
                tv,
                tp,
                common.compare(a, np.asarray(b), **tolerances),
                op=op,
                size=eigen_size if op.startswith("symmetric") else size,
                threads=n,
                peer=peer_name,
                target=target,
                met=min(tp) / min(tv) >= target,
            )
        )
        del a, b
        print(
            f"  {op} vs {peer_name}: {min(tv):.4f} s vs {min(tp):.4f} s ({rows[-1]['ratio']:.1f}x)",
            flush=True,
        )
    del keep

    # hessian_eigen against ITK's recursive-Gaussian Hessian and its
    # eigen-analysis on the same threads. The recursive filters approximate
    # the Gaussian and extend the volume otherwise: the values agree to that
    # approximation (relative to the largest) away from the faces.
    y = common.volume(eigen_size)
    itk_call, keep = itk_hessian_eigvals(n, y)
    call = functools.partial(vn.hessian_eigen, y, SIGMA, eigenvectors=False)
    (tv, tp), (mine, theirs) = common.turns([call, itk_call], repeat)
    theirs = np.array(theirs)
    check = {
        "rtol": 0,
        "atol": 2e-2 * float(np.max(np.abs(theirs))),
        "inner": (slice(None),) + common.interior(2 * int(4 * SIGMA) + 1),
    }
    rows.append(
        common.pair_row(
            tv,
            tp,
            common.compare(mine[0], theirs, **check),
            op="hessian_eigen sigma 2, values only",
            size=eigen_size,
            threads=n,
            peer="ITK HessianRecursiveGaussian + SymmetricEigenAnalysis",
            target=4.0,
            met=min(tp) / min(tv) >= 4.0,
        )
    )
    del mine, theirs, keep
    print(
        f"  {rows[-1]['op']} vs ITK: {min(tv):.3f} s vs {min(tp):.3f} s ({rows[-1]['ratio']:.1f}x)",
        flush=True,
    )

    # hessian_eigen against the scikit-image recipe, which composes two
    # first-order derivatives at sigma/sqrt(2) with a longer kernel: the
    # values agree to the discretisation (relative to the largest), not to
    # rounding.
    y = common.volume(eigen_size)
    (tp,), (theirs,) = common.turns([functools.partial(skimage_hessian_eigvals, y)], repeat)
    check = {
        "rtol": 0,
        "atol": 1e-2 * float(np.max(np.abs(theirs))),
        "inner": (slice(None),) + common.interior(2 * int(4 * SIGMA) + 1),
    }
    for vectors in (False, True):
        call = functools.partial(vn.hessian_eigen, y, SIGMA, eigenvectors=vectors)
        (tv,), (mine,) = common.turns([call], repeat)
        rows.append(
            common.pair_row(
                tv,
                tp,
                common.compare(mine[0], theirs, **check),
                op="hessian_eigen sigma 2" + ("" if vectors else ", values only"),
                size=eigen_size,
                threads=n,
                peer="skimage hessian_matrix + eigvals (1 thread)",
                target=1.5 * n,
                met=min(tp) / min(tv) >= 1.5 * n,
            )
        )
        del mine
        print(
            f"  {rows[-1]['op']}: {min(tv):.3f} s vs {min(tp):.3f} s ({rows[-1]['ratio']:.1f}x)",
            flush=True,
        )
    return rows


def memory_calls(case_id, n):
    """(velmora call, peer call) of "hessian_eigen" or "hessian_values" on n^3."""
    y = common.volume(n)
    return (
        lambda: vn.hessian_eigen(y, SIGMA, eigenvectors=case_id == "hessian_eigen"),
        lambda: skimage_hessian_eigvals(y),
    )


def memory_rows(size):
    """Peak memory (see the comment above peak_memory in common.py); the limit
    is the outputs plus the input."""
    volume_bytes = 4 * size**3
    rows = []
    peer = common.peak_memory(__file__, "hessian_values", "peer", size)
    for case_id, outputs in (("hessian_eigen", 12), ("hessian_values", 3)):
        mine = common.peak_memory(__file__, case_id, "velmora", size)
        limit = (outputs + 1) * volume_bytes
        rows.append(
            {
                "op": "hessian_eigen sigma 2" + ("" if outputs == 12 else ", values only"),
                "size": size,
                "extra_peak": mine["extra_peak"],
                "limit": limit,
                "met": mine["extra_peak"] <= limit,
                "volume_bytes": volume_bytes,
                "peer": "skimage hessian_matrix + eigvals",
                "peer_extra_peak": peer["extra_peak"],
                "method": mine["method"],
            }
        )
        print(
            f"  {rows[-1]['op']} on {size}^3: +{mine['extra_peak'] / GB:.2f} GB "
            f"(limit {limit / GB:.2f} GB), peer +{peer['extra_peak'] / GB:.2f} GB",
            flush=True,
        )
    return rows


def report(n, scale_rows, peers, memory):
    counts = thread_counts(n)
    copy = scale_rows[0]
    lines = [
        [f"{copy['op']} {copy['size']}^3"]
        + [f"{copy['bandwidth'][t] / GB:.1f} GB/s" for t in counts]
        + [""]
    ]
    for r in scale_rows[1:]:
        goal = ""
        if r["op"] in SCALING_TARGETS:
            want = SCALING_TARGETS[r["op"]] * n
            goal = (
                f"{r['speedup'][n]:.1f}x >= {want:.2f}x {common.verdict(r['speedup'][n] >= want)}"
            )
        elif "copy_fraction" in r:
            frac = r["copy_fraction"][n]
            goal = f"{r['bandwidth'][n] / GB:.1f} GB/s = {100 * frac:.0f}% of copy"
            if r["op"] == BANDWIDTH_TARGET[0]:
                goal += (
                    f" >= {100 * BANDWIDTH_TARGET[1]:.0f}% "
                    f"{common.verdict(frac >= BANDWIDTH_TARGET[1])}"
                )
        lines.append(
            [f"{r['op']} {r['size']}^3"]
            + [f"{common.fmt_time(r['times'][t]).strip()} ({r['speedup'][t]:.1f}x)" for t in counts]
            + [goal]
        )
    print("\nScaling: minimum time per call, speed-up over 1 thread in brackets")
    common.table(["operation"] + [f"{t} thr" for t in counts] + ["target"], lines)

    print(f"\nAgainst peers on {n} threads (velmora_ndimage returns new arrays, as they do)")
    common.table(
        ["operation", "peer", "velmora", "peer time", "peer/vel", "target", "check"],
        [
            [
                f"{r['op']} {r['size']}^3",
                r["peer"],
                common.fmt_time(r["velmora_s"]).strip(),
                common.fmt_time(r["peer_s"]).strip(),
                f"{r['ratio']:.1f}x",
                f">= {r['target']:.1f}x {common.verdict(r['met'])}",
                common.check_cell(r),
            ]
            for r in peers
        ],
    )
    if memory:
        print("\nPeak memory a call adds (fresh subprocess; limit: outputs + input)")
        common.table(
            ["operation", "velmora", "limit", "target", "peer", "peer +"],
            [
                [
                    f"{r['op']} {r['size']}^3",
                    f"{r['extra_peak'] / GB:.2f} GB",
                    f"{r['limit'] / GB:.2f} GB",
                    common.verdict(r["met"]),
                    r["peer"],
                    f"{r['peer_extra_peak'] / GB:.2f} GB",
                ]
                for r in memory
            ],
        )


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for name in ("--size", "--repeat", "--eigen-size", "--memory-size", "--dask-chunk"):
        p.add_argument(name, type=int)
    p.add_argument("--json")
    p.add_argument("--isa", default="auto")
    p.add_argument("--skip-memory", action="store_true")
    p.add_argument("--memory-child", nargs=2, metavar=("CASE", "SIDE"))
    a = p.parse_args()
    if a.memory_child:
        case_id, side = a.memory_child
        common.measure_call(lambda edge: memory_calls(case_id, edge), side, a.size, traced=False)
        return 0
    if None in (a.size, a.repeat, a.eigen_size, a.memory_size, a.dask_chunk, a.json):
        p.error("run it as python benchmarks/bench.py --all-cores [options]")

    n = len(os.sched_getaffinity(0))
    info = common.environment(a.isa)
    info.update(
        size=a.size,
        repeat=a.repeat,
        all_cores=True,
        threads_n=n,
        eigen_size=a.eigen_size,
        memory_size=a.memory_size,
        dask_chunk=a.dask_chunk,
        timing="wall time per call, minimum of repeat; peer and velmora alternate",
    )
    print(f"CPU: {info['cpu']}, {n} cores (sched_getaffinity), flags {' '.join(info['cpu_flags'])}")
    print(
        f"velmora_ndimage ISA {info['velmora_isa']}; filters {a.size}^3, eigen and Hessian "
        f"{a.eigen_size}^3, memory {a.memory_size}^3, float32; minimum of {a.repeat} calls; "
        f"dask chunks: z-slabs of {a.dask_chunk} planes"
    )
    # Other work on the machine shows here (the load counts running threads).
    info["loadavg_start"] = os.getloadavg()
    print(f"load average at start {info['loadavg_start'][0]:.1f}\n\nScaling:", flush=True)
    scale_rows = scaling(n, a.size, a.eigen_size, a.repeat)
    print("Peers:", flush=True)
    peers = peer_rows(n, a.size, a.eigen_size, a.dask_chunk, a.repeat)
    memory = []
    if not a.skip_memory:
        print("Memory:", flush=True)
        memory = memory_rows(a.memory_size)
    info["loadavg_end"] = os.getloadavg()
    report(n, scale_rows, peers, memory)
    print(
        f"\nload average (1 min) at start {info['loadavg_start'][0]:.1f}, at end "
        f"{info['loadavg_end'][0]:.1f}"
    )
    common.write_json(
        a.json, {"info": info, "scaling": scale_rows, "peers": peers, "memory": memory}
    )
    return 0 if all(r["allclose"] for r in peers) else 1


if __name__ == "__main__":
    sys.exit(main())
