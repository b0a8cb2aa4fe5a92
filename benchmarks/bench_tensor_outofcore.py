#!/usr/bin/env python3
"""velmora-filter structure-tensor on a uint16 Zarr volume larger than its
memory limit: wall time and the peak resident memory of the process tree.

Makes the volume as bench_outofcore.py does (smooth waves plus noise, Zarr
chunks of 128), runs `velmora-filter structure-tensor --sigma 1 --rho 4
--vectors smallest --memory-limit LIMIT` as a subprocess, sampling the
tree's resident memory every 50 ms, and removes the work folder.

    python benchmarks/bench_tensor_outofcore.py                # 1024^3, 2GiB
    python benchmarks/bench_tensor_outofcore.py --size 256 --memory-limit 256MiB
"""

import argparse
import os
import shutil

from dask.utils import format_bytes, parse_bytes

import common
from bench_outofcore import du, make_volume, run_cli


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--size", type=int, default=1024)
    p.add_argument("--memory-limit", default="2GiB")
    p.add_argument("--workdir", default="/tmp/velmora-tensor-outofcore")
    args = p.parse_args()
    os.makedirs(args.workdir, exist_ok=True)
    source, out = (os.path.join(args.workdir, n) for n in ("in.zarr", "st.zarr"))
    try:
        make_volume(source, args.size)
        wall, peak, line = run_cli(["structure-tensor", source, out, "--sigma", "1", "--rho", "4",
                                    "--vectors", "smallest", "--memory-limit",
                                    args.memory_limit])
        limit = parse_bytes(args.memory_limit)
        print(f"CPU: {common.cpu_model()[0]}, {os.cpu_count()} cores; load "
              f"{os.getloadavg()[0]:.1f}")
        print(line)
        print(f"{args.size}^3 uint16 ({format_bytes(du(source))} on disk) -> "
              f"{format_bytes(du(out))}: {wall:.1f} s, peak RSS {format_bytes(peak)} "
              f"({peak / limit:.2f} x the {args.memory_limit} limit)")
    finally:
        shutil.rmtree(args.workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
