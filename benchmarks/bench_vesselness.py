"""Vesselness across scales: velmora_ndimage.vesselness on all cores against
scikit-image's frangi (one thread) and ITK's multi-scale objectness pipeline
(MultiScaleHessianBasedMeasureImageFilter with
HessianToObjectnessMeasureImageFilter, all threads), same sigmas; the cost
of the volume-wide gamma (gamma=None in one set of passes, the first
pass's eigenvalues kept, and forced to two, against an explicit gamma);
the peak memory of each in a fresh subprocess.

    python benchmarks/bench_vesselness.py [--sizes 256,160] [--memory-size 384]
        [--sigmas 1,2,4,8] [--repeat 1] [--json FILE] [--skip-memory]
        [--skip-skimage] [--skip-itk-memory]

The calls run in turns, --repeat rounds, at each size.

The volume is a few Gaussian tubes of several widths and directions plus
noise (float32), so that every measure has structure to find. Times are
the least of --repeat calls; other work may run on the machine (its load is
recorded).
"""

import argparse
import os
import sys

import common
import numpy as np

import velmora_ndimage as vn


def tubes(n, seed=0):
    rng = np.random.default_rng(seed)
    grid = np.indices((n, n, n), dtype=np.float32)
    volume = 0.05 * rng.standard_normal((n, n, n)).astype(np.float32)
    for width in (1.0, 2.0, 4.0, 8.0):
        u = rng.standard_normal(3)
        u /= np.linalg.norm(u)
        c = rng.uniform(0.3 * n, 0.7 * n, 3)
        p = grid - c.astype(np.float32)[:, None, None, None]
        along = np.tensordot(u.astype(np.float32), p, 1)
        d2 = (p * p).sum(0) - along * along
        volume += np.exp(-d2 / np.float32(2 * width * width))
    return volume


def itk_objectness(volume, sigmas, threads=None):
    import itk

    image = itk.image_view_from_array(volume)
    hessian_image = itk.Image[itk.SymmetricSecondRankTensor[itk.D, 3], 3]
    objectness = itk.HessianToObjectnessMeasureImageFilter[hessian_image, itk.Image[itk.F, 3]].New()
    objectness.SetBrightObject(True)
    objectness.SetScaleObjectnessMeasure(False)
    objectness.SetAlpha(0.5)
    objectness.SetBeta(0.5)
    objectness.SetGamma(5.0)
    multi = itk.MultiScaleHessianBasedMeasureImageFilter[
        type(image), hessian_image, itk.Image[itk.F, 3]
    ].New()
    multi.SetInput(image)
    multi.SetHessianToMeasureFilter(objectness)
    multi.SetSigmaStepMethodToLogarithmic()
    multi.SetSigmaMinimum(min(sigmas))
    multi.SetSigmaMaximum(max(sigmas))
    multi.SetNumberOfSigmaSteps(len(sigmas))
    if threads:
        multi.SetNumberOfWorkUnits(threads)
    multi.Update()
    return itk.array_from_image(multi.GetOutput())


def calls(n, sigmas):
    volume = tubes(n)

    def ours():
        return vn.vesselness(volume, sigmas)

    def ours_two():
        return vn.vesselness(volume, sigmas, passes=2)

    def ours_gamma():
        return vn.vesselness(volume, sigmas, gamma=5.0)

    def skimage():
        from skimage.filters import frangi

        return frangi(volume, sigmas, black_ridges=False)

    return volume, ours, ours_two, ours_gamma, skimage, lambda: itk_objectness(volume, sigmas)


def memory_calls(case, n, sigmas):
    volume = tubes(n)
    if case in ("ours", "ours-one", "ours-two"):
        passes = {"ours": "auto", "ours-one": 1, "ours-two": 2}[case]
        return (lambda: vn.vesselness(volume, sigmas, passes=passes)), None
    if case == "skimage":
        from skimage.filters import frangi

        return (lambda: frangi(volume, sigmas, black_ridges=False)), None
    return (lambda: itk_objectness(volume, sigmas)), None


ROWS = (
    "vesselness (gamma=None, auto: one pass, eigenvalues kept)",
    "vesselness (gamma=None, passes=2)",
    "vesselness (explicit gamma: one pass)",
    "ITK objectness, all threads",
    "scikit-image frangi, one thread",
)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--sizes", default="256,160")
    p.add_argument("--size", type=int, help=argparse.SUPPRESS)  # the memory child's
    p.add_argument("--memory-size", type=int, default=384)
    p.add_argument("--sigmas", default="1,2,4,8")
    p.add_argument("--repeat", type=int, default=1)
    p.add_argument("--json")
    p.add_argument("--skip-memory", action="store_true")
    p.add_argument("--skip-skimage", action="store_true")
    p.add_argument("--skip-itk-memory", action="store_true")
    p.add_argument("--memory-child", nargs=2, metavar=("CASE", "SIDE"))
    a = p.parse_args()
    sigmas = [float(s) for s in a.sigmas.split(",")]
    if a.memory_child:
        case = a.memory_child[0]
        common.measure_call(
            lambda edge: memory_calls(case, edge, sigmas)[:1] * 2, "velmora", a.size, traced=False
        )
        return 0
    n = common.cpu_count()
    cpu, _ = common.cpu_model()
    results = {}
    for size in (int(s) for s in a.sizes.split(",")):
        load = os.getloadavg()
        print(
            f"{cpu}, {n} threads, load {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}; "
            f"{size}^3 float32, sigmas {sigmas}"
        )
        _, ours, ours_two, ours_gamma, skimage, itk = calls(size, sigmas)
        order = [ours, ours_two, ours_gamma, itk, None if a.skip_skimage else skimage]
        times, _ = common.turns(order, a.repeat)
        rows = {name: min(t) for name, t in zip(ROWS, times) if t}
        mine = rows[ROWS[0]]
        for name, t in rows.items():
            print(f"  {name:58s} {common.fmt_time(t)} {t / mine:6.2f} x", flush=True)
        print(
            f"  ITK / auto {rows[ROWS[3]] / mine:.2f}; auto / explicit gamma "
            f"{mine / rows[ROWS[2]]:.2f}; two passes / auto {rows[ROWS[1]] / mine:.2f}",
            flush=True,
        )
        load = os.getloadavg()
        print(f"  load after {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
        results[size] = {"seconds": rows, "load": load}
    memory = {}
    if not a.skip_memory:
        cases = ["ours-one", "ours-two"] + ([] if a.skip_itk_memory else ["itk"])
        cases += [] if a.skip_skimage else ["skimage"]
        for case in cases:
            info = common.peak_memory(
                __file__, case, "velmora", a.memory_size, "--sigmas", a.sigmas
            )
            memory[case] = info["extra_peak"]
            print(
                f"  peak memory beyond the input, {a.memory_size}^3: {case:8s} "
                f"{info['extra_peak'] / 2**20:8.0f} MiB (input "
                f"{4 * a.memory_size**3 / 2**20:.0f} MiB)",
                flush=True,
            )
    if a.json:
        common.write_json(
            a.json,
            {
                "cpu": cpu,
                "threads": n,
                "sigmas": sigmas,
                "sizes": results,
                "memory_size": a.memory_size,
                "extra_peak": memory,
            },
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
