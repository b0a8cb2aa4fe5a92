#!/usr/bin/env python3
"""Times velmora_ndimage's Gaussian family against scipy.ndimage and
dask-image, in one run, side by side.

On a float32 volume of edge --size (default 256), sigma --sigma (default 2),
mode "reflect", float32 output:
- gaussian_filter, gaussian_gradient_magnitude and gaussian_laplace on every
  core against scipy.ndimage's (one thread); the results must be equal bit
  for bit; the target is 20 times scipy on 15 cores;
- gaussian_filter against dask-image's gaussian_filter on the same threads
  (Dask's threaded scheduler with that many workers, its default chunks of
  the volume); the target is 3 times it.
Each row's calls run in turns, --repeat rounds after a warm-up round; the
minima are kept. The machine's load average is printed beside them.

    python benchmarks/bench_gaussian.py
    python benchmarks/bench_gaussian.py --size 128 --repeat 2
"""

import argparse
import os

import common
import numpy as np


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--size", type=int, default=256)
    p.add_argument("--sigma", type=float, default=2.0)
    p.add_argument("--repeat", type=int, default=5)
    p.add_argument("--threads", type=int, default=common.cpu_count())
    p.add_argument("--json", default="bench-gaussian.json")
    a = p.parse_args()

    import dask
    import dask.array as da
    import dask_image.ndfilters as dif
    import scipy.ndimage as ndi

    import velmora_ndimage as vn

    v = common.volume(a.size)
    n, s = a.threads, a.sigma
    rows = []
    for name in ("gaussian_filter", "gaussian_gradient_magnitude", "gaussian_laplace"):
        ours = getattr(vn, name)
        peer = getattr(ndi, name)
        (tv, tp), (rv, rp) = common.turns(
            [lambda f=ours: f(v, s, threads=n), lambda f=peer: f(v, s, output=np.float32)],
            a.repeat,
            warm_up=True,
        )
        same = bool(np.array_equal(rv.view(np.uint32), rp.view(np.uint32)))
        rows.append(
            {
                "call": name,
                "peer": "scipy.ndimage",
                "velmora": min(tv),
                "peer_s": min(tp),
                "bits": same,
            }
        )
    lazy = da.from_array(v, chunks=common.default_chunks(v.shape))

    def dask_image():
        with dask.config.set(scheduler="threads", num_workers=n):
            return dif.gaussian_filter(lazy, s).compute()

    (tv, tp), (rv, rp) = common.turns(
        [lambda: vn.gaussian_filter(v, s, threads=n), dask_image], a.repeat, warm_up=True
    )
    rows.append(
        {
            "call": "gaussian_filter",
            "peer": f"dask-image ({n} threads)",
            "velmora": min(tv),
            "peer_s": min(tp),
            "bits": bool(np.array_equal(rv, rp)),
        }
    )
    load = os.getloadavg()
    print(f"{a.size}^3 float32, sigma {s}, {n} threads; load average {load[0]:.1f} {load[1]:.1f}")
    print(f"{'call':30} {'peer':26} {'velmora':>12} {'peer':>12} {'ratio':>7}  same bits")
    for r in rows:
        ratio = r["peer_s"] / r["velmora"]
        r["ratio"] = ratio
        print(
            f"{r['call']:30} {r['peer']:26} {common.fmt_time(r['velmora'])} "
            f"{common.fmt_time(r['peer_s'])} {ratio:6.1f}x  {r['bits']}"
        )
    common.write_json(
        a.json,
        {
            "size": a.size,
            "sigma": s,
            "threads": n,
            "load": load,
            "rows": rows,
            "cpu": common.cpu_model()[0],
        },
    )


if __name__ == "__main__":
    main()
