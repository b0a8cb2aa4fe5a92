#!/usr/bin/env python3
"""Times velmora_ndimage.structure_tensor_eigen against the structure-tensor
package and scikit-image, and measures every call's peak memory.

On a float32 volume of edge --size (default 256), sigma 1 and rho 4, mode
"nearest" (the structure-tensor package's only mode):
- velmora_ndimage.structure_tensor_eigen(eigenvectors="smallest") on every
  core, against structure_tensor.parallel_structure_tensor_analysis (values
  and the smallest eigenvector, float32, one process per core) on the same
  cores;
- the same call against structure_tensor_3d + eig_special_3d, which run on
  one thread (float32 throughout, as the volume is given);
- with eigenvectors=None on every core, against scikit-image's
  structure_tensor (Sobel gradients, its `sigma` our rho) +
  structure_tensor_eigenvalues, which run on one thread; the target is
  1.5 n times it on n cores.
Each pair runs in turns, --repeat rounds after a warm-up round; the minima
are kept. Then each call's peak memory beyond its input, in a fresh
interpreter, on a volume of edge --memory-size (default 384; 0 skips it).

    python benchmarks/bench_tensor.py
    python benchmarks/bench_tensor.py --size 128 --repeat 1 --memory-size 0
"""

import argparse
import json
import os

import common
import numpy as np

SIGMA, RHO = 1.0, 4.0


def calls(n, cores):
    """name -> (velmora call, peer call) on the volume of edge n."""
    import skimage.feature
    import structure_tensor as st
    from structure_tensor.multiprocessing import parallel_structure_tensor_analysis

    import velmora_ndimage as vn

    v = common.volume(n)

    def ours(eigenvectors, threads):
        return lambda: vn.structure_tensor_eigen(
            v, SIGMA, RHO, mode="nearest", eigenvectors=eigenvectors, threads=threads
        )

    def parallel_st():
        return parallel_structure_tensor_analysis(v, SIGMA, RHO, devices=["cpu"] * cores)

    def one_st():
        s = st.structure_tensor_3d(v, SIGMA, RHO)
        return st.eig_special_3d(s)

    def skimage_values():
        tensor = skimage.feature.structure_tensor(v, sigma=RHO, mode="nearest")
        return skimage.feature.structure_tensor_eigenvalues(tensor)

    return {
        "all-cores-vs-parallel_structure_tensor_analysis": (ours("smallest", cores), parallel_st),
        "all-cores-vs-structure_tensor_3d+eig_special_3d": (ours("smallest", cores), one_st),
        "values-all-cores-vs-skimage-one-thread": (ours(None, cores), skimage_values),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=256)
    parser.add_argument("--memory-size", type=int, default=384)
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--json", help="also write the results here")
    parser.add_argument("--memory-child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    cores = common.cpu_count()
    if args.memory_child:
        case_id, side = args.memory_child
        common.measure_call(lambda n: calls(n, cores)[case_id], side, args.size, traced=False)
        return

    print(
        f"CPU: {common.cpu_model()[0]}, {os.cpu_count()} cores ({cores} usable); load "
        f"{os.getloadavg()[0]:.1f}; {args.size}^3 float32, sigma {SIGMA}, rho {RHO}, mode "
        f"nearest; minimum of {args.repeat}"
    )
    rows = []
    for name, (velmora_call, peer_call) in calls(args.size, cores).items():
        (tv, tp), (ours, theirs) = common.turns(
            [velmora_call, peer_call], args.repeat, warm_up=True
        )
        # Same eigenvalues, to float32 rounding of the tensor's norm (the
        # peers' tensors differ from ours as the docs say: scikit-image's
        # gradients are Sobel's, so its values are only compared in scale).
        values = theirs[0] if isinstance(theirs, tuple) else theirs
        if "parallel" in name:
            values = theirs[1]
        norm = np.abs(ours[0]).max()
        close = (
            None
            if "skimage" in name
            else bool(np.allclose(values, ours[0], atol=1e-4 * norm, rtol=0))
        )
        rows.append(
            common.pair_row(tv, tp, (close, float(np.abs(values - ours[0]).max())), case=name)
        )
        print(
            f"{name:<52} velmora {min(tv):8.3f} s  peer {min(tp):8.3f} s  "
            f"ratio {min(tp) / min(tv):6.1f}  values agree: "
            f"{'n/a (Sobel gradients)' if close is None else close}"
        )
    memory = {}
    if args.memory_size:
        n = args.memory_size
        size = 4 * n**3
        print(
            f"peak memory beyond the {n}^3 float32 input ({size / 2**20:.0f} MiB), outputs "
            f"included:"
        )
        for name in calls(16, cores):
            for side in ("velmora", "peer"):
                info = common.peak_memory(__file__, name, side, n)
                memory[f"{name} {side}"] = info
                print(
                    f"  {name:<52} {side:<8} {info['extra_peak'] / 2**20:8.0f} MiB "
                    f"({info['extra_peak'] / size:.2f} inputs)"
                )
    if args.json:
        with open(args.json, "w") as f:
            json.dump(
                {"rows": rows, "memory": memory, "cores": cores, "load": os.getloadavg()},
                f,
                indent=1,
            )


if __name__ == "__main__":
    main()
