"""Filter a Zarr volume larger than the workers' memory through Dask.

Creates (unless --input names an existing Zarr array) a float32 volume whose
size exceeds --memory-limit, runs velmora's moving average or variance over
it chunk by chunk into another Zarr array, checks a corner of the result
against velmora_ndimage's call on that corner, and reports the throughput.

    python examples/dask_zarr.py                       # local cluster, 512 MiB
    python examples/dask_zarr.py --memory-limit 4GiB --workers 4
    python examples/dask_zarr.py --address tcp://scheduler:8786 --input /data/vol.zarr

On a local cluster, --memory-limit is shared by the worker processes (each
gets its part and is restarted by its nanny if it goes beyond it), so the run
shows the volume never being held in memory as a whole. With --address, the
cluster's own limits apply, and the paths must be reachable from its workers.
"""

import argparse
import math
import os
import shutil
import tempfile
import time

import dask.array as da
import numpy as np
from dask.utils import format_bytes, parse_bytes
from distributed import Client, LocalCluster

import velmora_dask
import velmora_ndimage


def arguments():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--address", help="scheduler of an existing cluster (else a local one)")
    p.add_argument("--workers", type=int, default=2, help="local worker processes (default 2)")
    p.add_argument(
        "--memory-limit",
        default="512MiB",
        help="memory of all local workers together; the created volume is larger (default 512MiB)",
    )
    p.add_argument("--input", help="existing Zarr array to filter (else one is created)")
    p.add_argument("--output", help="Zarr array to write (default: beside the input)")
    p.add_argument(
        "--size",
        type=int,
        help="edge of the created cube (default: a float32 cube of 1.25 times --memory-limit)",
    )
    p.add_argument("--chunk", type=int, default=128, help="chunk edge (default 128)")
    p.add_argument("--filter", choices=("average", "variance"), default="average")
    p.add_argument("--element", type=int, default=3, help="edge of the box element (default 3)")
    p.add_argument(
        "--keep",
        action="store_true",
        help="keep the created input (and the output beside it) after the run",
    )
    return p.parse_args()


def created_volume(path, size, chunk):
    shape = (size,) * 3
    volume = da.random.default_rng(0).standard_normal(shape, chunks=chunk).astype(np.float32)
    start = time.perf_counter()
    da.to_zarr(volume, path, overwrite=True)
    print(
        f"created {path}: {shape}, {format_bytes(volume.nbytes)} "
        f"in {time.perf_counter() - start:.1f} s"
    )


def main():
    args = arguments()
    limit = parse_bytes(args.memory_limit)
    workdir = tempfile.mkdtemp(prefix="velmora-dask-") if not args.input else None
    source = args.input or os.path.join(workdir, "input.zarr")
    target = args.output or os.path.join(
        os.path.dirname(os.path.abspath(source)), f"{args.filter}.zarr"
    )

    if args.address:
        client = Client(args.address)
    else:
        cluster = LocalCluster(
            n_workers=args.workers,
            threads_per_worker=1,
            processes=True,
            memory_limit=limit // args.workers,
            dashboard_address=None,
        )
        client = Client(cluster)
    print(
        f"cluster: {len(client.scheduler_info()['workers'])} workers at {client.scheduler.address}"
    )

    if not args.input:
        size = args.size or math.ceil((1.25 * limit / 4) ** (1 / 3))
        created_volume(source, size, args.chunk)
    volume = da.from_zarr(source)
    if not args.address and volume.nbytes <= limit:
        print(
            f"note: the volume ({format_bytes(volume.nbytes)}) fits within --memory-limit "
            f"({format_bytes(limit)})"
        )

    element = np.ones((args.element,) * 3, np.float32)
    result = getattr(velmora_dask, args.filter)(volume, element)
    start = time.perf_counter()
    da.to_zarr(result, target, overwrite=True)
    seconds = time.perf_counter() - start
    print(
        f"{args.filter} {volume.shape} chunks {volume.chunksize} element {element.shape}: "
        f"{seconds:.2f} s, {volume.nbytes / seconds / 2**20:.0f} MiB/s, "
        f"{volume.size / seconds / 1e6:.1f} Mvoxel/s  -> {target}"
    )

    # The corner block computed eagerly: all but its far faces (where the
    # block ends and the volume does not) matches the Zarr result there.
    m = min(2 * args.chunk, *volume.shape)
    keep = m - args.element // 2
    corner = np.asarray(volume[:m, :m, :m], dtype=np.float32)
    expected = getattr(velmora_ndimage, args.filter)(corner, element)
    got = np.asarray(da.from_zarr(target)[:keep, :keep, :keep])
    same = np.array_equal(got.view(np.uint32), expected[:keep, :keep, :keep].view(np.uint32))
    print(f"corner {got.shape} equal bit for bit to the eager call: {same}")
    client.close()
    if workdir and not args.keep:
        shutil.rmtree(workdir)
    return 0 if same else 1


if __name__ == "__main__":
    raise SystemExit(main())
