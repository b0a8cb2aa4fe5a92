#!/usr/bin/env python3
"""Times velmora_ndimage's rank filters against scipy.ndimage's, side by
side in one run, and measures each call's peak memory beyond its input.

On a float32 volume of edge --size (default 160), mode "reflect":
- median_filter size 5 on every core and on one thread (targets: 100 and
  10 times scipy), size 3 and a ball(2) footprint on every core;
- percentile_filter (20, size 5), minimum_filter and maximum_filter (box 5
  and ball(2)) on every core (target: 1.5 n times scipy on n cores).
scipy.ndimage runs on one thread, as it does. Each pair runs in turns,
--repeat rounds after a warm-up round; the minima are kept and every result
is checked to be scipy's, bit for bit. Then the peak memory each velmora
call adds beyond its input, outputs included, in a fresh interpreter, on a
volume of edge --memory-size (default 160; 0 skips it).

    python benchmarks/bench_rank.py
    python benchmarks/bench_rank.py --size 96 --repeat 1 --memory-size 0
"""

import argparse
import json
import os

import common
import numpy as np


def calls(n, cores):
    """name -> (velmora call, scipy call, target ratio or None)."""
    import scipy.ndimage as ndi

    import velmora_ndimage as vn

    v = common.volume(n)
    ball = vn.ball(2) != 0

    def pair(name, value=None, threads=cores, **window):
        def ours():
            f = getattr(vn, name)
            args = () if value is None else (value,)
            return f(v, *args, threads=threads, **window)

        def theirs():
            f = getattr(ndi, name)
            return f(v, **window) if value is None else f(v, value, **window)

        return ours, theirs

    every = 1.5 * cores
    return {
        "median size 5, all cores": pair("median_filter", size=5) + (100.0,),
        "median size 5, one thread": pair("median_filter", threads=1, size=5) + (10.0,),
        "median size 3, all cores": pair("median_filter", size=3) + (None,),
        "median ball(2), all cores": pair("median_filter", footprint=ball) + (None,),
        "percentile 20 size 5, all cores": pair("percentile_filter", 20, size=5) + (every,),
        "minimum box 5, all cores": pair("minimum_filter", size=5) + (every,),
        "maximum box 5, all cores": pair("maximum_filter", size=5) + (every,),
        "minimum ball(2), all cores": pair("minimum_filter", footprint=ball) + (every,),
        "maximum ball(2), all cores": pair("maximum_filter", footprint=ball) + (every,),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=160)
    parser.add_argument("--memory-size", type=int, default=160)
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--json", help="also write the results here")
    parser.add_argument("--memory-child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    cores = common.cpu_count()
    if args.memory_child:
        case_id, side = args.memory_child
        common.measure_call(lambda n: calls(n, cores)[case_id][:2], side, args.size, traced=False)
        return

    print(
        f"CPU: {common.cpu_model()[0]}, {os.cpu_count()} cores ({cores} usable); load "
        f"{os.getloadavg()[0]:.1f}; {args.size}^3 float32, mode reflect; minimum of "
        f"{args.repeat}"
    )
    rows = []
    for name, (velmora_call, scipy_call, target) in calls(args.size, cores).items():
        (tv, tp), (ours, theirs) = common.turns(
            [velmora_call, scipy_call], args.repeat, warm_up=True
        )
        same = bool(np.array_equal(ours.view(np.int32), theirs.view(np.int32)))
        row = common.pair_row(tv, tp, (same, float(np.abs(ours - theirs).max())), case=name)
        row["target"] = target
        rows.append(row)
        met = (
            ""
            if target is None
            else f"  target {target:5.1f}: {common.verdict(row['ratio'] >= target)}"
        )
        print(
            f"{name:<34} velmora {min(tv):8.4f} s  scipy {min(tp):8.3f} s  "
            f"ratio {row['ratio']:7.1f}  same bits: {same}{met}"
        )
    memory = {}
    if args.memory_size:
        n = args.memory_size
        size = 4 * n**3
        print(
            f"peak memory beyond the {n}^3 float32 input ({size / 2**20:.0f} MiB), output included:"
        )
        for name in calls(16, cores):
            info = common.peak_memory(__file__, name, "velmora", n)
            memory[name] = info
            print(
                f"  {name:<34} {info['extra_peak'] / 2**20:8.1f} MiB "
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
