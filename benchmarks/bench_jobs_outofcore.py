#!/usr/bin/env python3
"""velmora-filter structure-tensor and vesselness on a uint16 Zarr volume
larger than their memory limit: wall time and the peak resident memory of
the process tree, and the same job in memory (velmora_ndimage on the volume
read whole) for the time per voxel.

Makes the volume as bench_outofcore.py does (smooth waves plus noise, Zarr
chunks of 128), runs each job as a subprocess under --memory-limit LIMIT,
sampling the tree's resident memory every 50 ms, and removes the work
folder. The in-memory call runs on the volume's first --memory-size³ voxels
(default 512: a 1024³ structure tensor's results alone would take 24 GiB),
and the two are compared per voxel:

    structure-tensor --sigma 1 --rho 4 --vectors smallest
    vesselness --sigmas 1,2,4,8

    python benchmarks/bench_jobs_outofcore.py                # 1024^3, 2GiB, both
    python benchmarks/bench_jobs_outofcore.py --size 256 --memory-limit 256MiB --jobs vesselness
"""

import argparse
import os
import shutil
import time

import common
import numpy as np
import zarr
from dask.utils import format_bytes, parse_bytes

import velmora_ndimage as vn

JOBS = {
    "structure-tensor": (
        ["--sigma", "1", "--rho", "4", "--vectors", "smallest"],
        lambda v: vn.structure_tensor_eigen(v, 1.0, 4.0, eigenvectors="smallest"),
    ),
    "vesselness": (["--sigmas", "1,2,4,8"], lambda v: vn.vesselness(v, [1.0, 2.0, 4.0, 8.0])),
}


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--size", type=int, default=1024)
    p.add_argument("--memory-limit", default="2GiB")
    p.add_argument("--jobs", default=",".join(JOBS), help="comma-separated: " + ", ".join(JOBS))
    p.add_argument(
        "--memory-size", type=int, default=512, help="edge of the cube the in-memory call computes"
    )
    p.add_argument("--no-memory-run", action="store_true", help="skip the in-memory comparison")
    p.add_argument("--workdir", default="/tmp/velmora-jobs-outofcore")
    args = p.parse_args()
    os.makedirs(args.workdir, exist_ok=True)
    source = os.path.join(args.workdir, "in.zarr")
    limit = parse_bytes(args.memory_limit)
    try:
        common.make_volume(source, args.size)
        print(
            f"CPU: {common.cpu_model()[0]}, {os.cpu_count()} cores; load "
            f"{os.getloadavg()[0]:.1f}; {args.size}^3 uint16 "
            f"({format_bytes(common.du(source))} on disk)"
        )
        held = None
        for job in args.jobs.split(","):
            options, in_memory = JOBS[job]
            out = os.path.join(args.workdir, f"{job}.zarr")
            wall, peak, line = common.run_cli(
                [job, source, out, *options, "--memory-limit", args.memory_limit]
            )
            print(line)
            print(
                f"{job} {' '.join(options)}: {wall:.1f} s, peak RSS {format_bytes(peak)} "
                f"({peak / limit:.2f} x the {args.memory_limit} limit), output "
                f"{format_bytes(common.du(out))}; load {os.getloadavg()[0]:.1f}"
            )
            shutil.rmtree(out, ignore_errors=True)
            if args.no_memory_run:
                continue
            if held is None:
                m = min(args.size, args.memory_size)
                held = np.asarray(zarr.open_array(source, mode="r")[:m, :m, :m])
            start = time.perf_counter()
            result = in_memory(held)
            memory = time.perf_counter() - start
            del result
            per_voxel = (wall / args.size**3) / (memory / held.size)
            print(
                f"  in memory (velmora_ndimage on {held.shape[0]}^3 held): {memory:.1f} s; "
                f"out of core / in memory per voxel: {per_voxel:.2f}"
            )
    finally:
        shutil.rmtree(args.workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
