"""The moving filters against the memory roof: velmora_ndimage.average with
mode="interior" into a given output, beside a threaded copy of the same
volume on as many threads, timed in turns in one run.

    python benchmarks/bench_roof.py                  # 384^3, every core and one thread
    python benchmarks/bench_roof.py --size 256 --threads 8 --repeat 20

The roof is the read plus write bandwidth of the copy: 8 bytes per voxel
(read 4, write 4) over the copy's time, each thread np.copyto'ing its own
slab of planes (NumPy releases the interpreter lock there). A filter's
fraction is its own 8 bytes per voxel over its time, divided by the roof.
Times are the minimum of --repeat calls in turns (the median is printed
too): the machine may be shared, so the load average is printed beside.
"""

import argparse
import os
import statistics
from concurrent import futures

import common
import numpy as np

import velmora_ndimage as vn

GB = common.GB
TARGET = 0.75  # lowest acceptable fraction for the 3x3x3 average on every core


def slabs(n, threads):
    edges = [n * k // threads for k in range(threads + 1)]
    return [slice(a, b) for a, b in zip(edges, edges[1:]) if b > a]


def measure(size, threads, repeat):
    x = common.volume(size)
    out = common.touched(x.shape)
    dst = common.touched(x.shape)
    w3 = common.weights(3)
    ones3, box7 = vn.box(3), vn.box(7)
    parts = slabs(size, threads)
    pool = futures.ThreadPoolExecutor(threads)

    def copy():
        list(pool.map(lambda s: np.copyto(dst[s], x[s]), parts))

    def average(w):
        return lambda: vn.average(x, w, mode="interior", output=out, threads=threads)

    names = ["copy", "average 3x3x3", "average 3x3x3 box", "average 7x7x7 box"]
    calls = [copy, average(w3), average(ones3), average(box7)]
    times, _ = common.turns(calls, repeat, warm_up=True)
    pool.shutdown()
    best = {name: min(t) for name, t in zip(names, times)}
    medians = {name: statistics.median(t) for name, t in zip(names, times)}
    roof = 8 * x.size / best["copy"]
    print(f"{threads} thread(s), {size}^3, load average {os.getloadavg()[0]:.1f}:")
    for name in names:
        line = (
            f"  {name:18s} {common.fmt_time(best[name])} (median {common.fmt_time(medians[name])})"
        )
        if name == "copy":
            line += f"  roof {roof / GB:.1f} GB/s"
        else:
            bandwidth = 8 * x.size / best[name]
            line += (
                f"  {x.size / best[name] / 1e9:.2f} G voxels/s, "
                f"{bandwidth / GB:.1f} GB/s = {bandwidth / roof:.2f} of the roof"
            )
        print(line, flush=True)
    return best, roof


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=384)
    parser.add_argument("--threads", type=int, default=common.cpu_count())
    parser.add_argument("--repeat", type=int, default=15)
    parser.add_argument("--no-single", action="store_true", help="skip the one-thread run")
    args = parser.parse_args()
    cpu, flags = common.cpu_model()
    print(f"{cpu}, {common.cpu_count()} cores, velmora path {common.best_isa()}")
    best, roof = measure(args.size, args.threads, args.repeat)
    fraction = 8 * args.size**3 / best["average 3x3x3"] / roof
    print(
        f"average 3x3x3 on {args.threads} threads: {fraction:.2f} of the roof "
        f"(target {TARGET}) {common.verdict(fraction >= TARGET)}"
    )
    if not args.no_single and args.threads > 1:
        measure(args.size, 1, max(3, args.repeat // 3))


if __name__ == "__main__":
    main()
