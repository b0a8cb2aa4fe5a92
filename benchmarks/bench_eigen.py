#!/usr/bin/env python3
"""Times the per-voxel eigen-decomposition on each compiled path, one core.

On 16 M random symmetric 3x3 matrices held as six float32 arrays (zz, zy, zx,
yy, yx, xx; the three symmetric pairs passed as the same array), it times
velmora_core.kernels.symmetric_eigen with threads=1 on the baseline path
(Eigen's scalar solver) and on every SIMD path the CPU runs, eigenvalues only
and with eigenvectors, and prints ns per matrix and the ratio to the baseline
of the same run. Each path's results are checked to be the baseline's bits.

    python benchmarks/bench_eigen.py              # 16 M matrices, 3 repeats
    python benchmarks/bench_eigen.py --count 1000000 --repeat 1
"""

import argparse
import functools
import os

import common
import numpy as np


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--count", type=int, default=16 * 1024 * 1024, help="matrices (default 16 M)"
    )
    parser.add_argument(
        "--repeat", type=int, default=3, help="timings per row; the minimum is kept"
    )
    args = parser.parse_args()

    rng = np.random.default_rng(0)
    n = args.count
    zz, zy, zx, yy, yx, xx = (rng.standard_normal(n, dtype=np.float32) for _ in range(6))
    inputs = [zz, zy, zx, zy, yy, yx, zx, yx, xx]
    paths = [isa for isa in ("baseline", "avx2", "avx512") if common.isa_runs(isa)]

    print(
        f"CPU: {common.cpu_model()[0]}, {os.cpu_count()} cores "
        f"({len(os.sched_getaffinity(0))} usable); one thread; {n} matrices; "
        f"minimum of {args.repeat}"
    )
    print(f"{'mode':<14}{'path':<10}{'ns/matrix':>10}{'x baseline':>12}")
    for mode, nvec in (("values only", 0), ("with vectors", 9)):
        values = [np.empty(n, np.float32) for _ in range(3)]
        vectors = [np.empty(n, np.float32) for _ in range(nvec)]
        reference = None
        base = None
        for isa in paths:
            call = functools.partial(common.symmetric_eigen, inputs, values, vectors, isa)
            best = min(common.timed(call)[0] for _ in range(args.repeat))
            result = np.stack(values + vectors)
            bits = np.where(np.isnan(result), np.uint32(0x7FC00000), result.view(np.uint32))
            if reference is None:
                reference = bits
            elif not np.array_equal(bits, reference):
                raise SystemExit(f"{isa} ({mode}) differs from the baseline")
            ns = best / n * 1e9
            base = base or ns
            print(f"{mode:<14}{isa:<10}{ns:>10.1f}{base / ns:>12.2f}")


if __name__ == "__main__":
    main()
