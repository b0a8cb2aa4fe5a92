"""velmora-filter on a Zarr volume larger than its memory limit, measured.

Makes a uint16 Zarr volume (smooth waves plus noise, so that it compresses as
a real scan does) and runs velmora-filter average (ball:3) and hessian-eigen
(sigma 2) on it as subprocesses, sampling the process tree's resident memory
every 50 ms. Beside them, in this process, on the threaded scheduler with the
command line's threads, chunks, reader and chunk cache: the roof (a plain
float32 copy), the windows read and dropped, the operation computed and
dropped (the write is the run's time less that), for average the write
alone; and velmora_ndimage.hessian_eigen in memory, compared per voxel.
benchmarks/README.md tells more.

    python benchmarks/bench_outofcore.py                 # 1024^3, 2GiB
    python benchmarks/bench_outofcore.py --size 256 --memory-limit 32MiB
    python benchmarks/bench_outofcore.py --vectors       # also --vectors, if the disk holds it

Timings on a shared machine are noisy; --repeat takes the best of several.
"""

import argparse
import os
import platform
import re
import shutil
from concurrent.futures import ThreadPoolExecutor

import common
import dask.array as da
import numpy as np
import psutil
import zarr
from dask.utils import format_bytes, parse_bytes

import velmora_dask
import velmora_ndimage as vn


def arguments():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--size", type=int, default=1024, help="cube edge of the volume (1024)")
    p.add_argument("--memory-limit", default="2GiB", help="velmora-filter --memory-limit (2GiB)")
    p.add_argument(
        "--workdir",
        default="/tmp/velmora-outofcore",
        help="where the Zarr arrays go (removed at the end unless --keep)",
    )
    p.add_argument(
        "--memory-size",
        type=int,
        default=512,
        help="cube edge of the in-memory comparison when the full volume does not fit (512)",
    )
    p.add_argument(
        "--vectors",
        action="store_true",
        help="also run hessian-eigen --vectors (skipped if the disk cannot hold it)",
    )
    p.add_argument("--repeat", type=int, default=1, help="runs per timing; best kept")
    p.add_argument("--keep", action="store_true", help="keep the work folder")
    p.add_argument("--json", default="bench_outofcore.json", help="where to write the results")
    return p.parse_args()


def summary_numbers(line):
    """(seconds, chunks) from the command line's summary."""
    seconds = float(re.search(r" in ([0-9.]+) s,", line).group(1))
    chunks = tuple(int(c) for c in re.search(r"chunks ([0-9x]+)", line).group(1).split("x"))
    return seconds, chunks


# ---------------------------------------------------------------- in this process


class Drop:
    """A store target that keeps nothing."""

    def __setitem__(self, key, value):
        pass


def threaded(collection, target):
    """Times da.store(collection, target) as velmora-filter runs it: the
    threaded scheduler on a pool of one thread per core."""
    pool = ThreadPoolExecutor(common.cpu_count())
    try:
        return common.timed(
            lambda: da.store(collection, target, lock=False, scheduler="threads", pool=pool)
        )[0]
    finally:
        pool.shutdown()


def windows_only(source, chunks, plans):
    """The windows a velmora_dask task reads for each chunk (its box plus the
    halos of `plans`, as float32), with nothing computed from them."""

    def first_voxel(window, offsets, lengths):
        return np.zeros((1,) * 3, np.float32)

    grid = da.empty(source.shape, chunks=chunks, dtype=np.float32)
    reads = common.read_windows(source, grid.chunks, plans, first_voxel)
    # One voxel per chunk comes out; the windows are read and dropped.
    return reads.map_blocks(
        lambda b: b[:1, :1, :1], chunks=tuple((1,) * len(c) for c in grid.chunks)
    )


def split(args, work, operation, seconds, chunks, source):
    """The split of a run of `operation` (which took `seconds` in chunks
    `chunks`): reading, then reading and computing, through the command
    line's reader and its cache of decoded chunks, a new reader (and cache)
    for every timed run; for average also the write alone and the roof."""
    cache = common.cache_bytes(parse_bytes(args.memory_limit))

    def reader():
        return common.cached_zarr_reader(work("in.zarr"), cache)

    def lazy():
        r = reader()
        return da.from_array(r, chunks=chunks, name=False, meta=np.empty((0, 0, 0), r.dtype))

    def best(collection, output=None):
        """Best time to store collection() into a new Zarr array at `output`
        made as velmora-filter makes its output (or to drop it)."""

        def run():
            data = collection()
            if output is None:
                return threaded(data, Drop())
            shutil.rmtree(work(output), ignore_errors=True)
            return threaded(data, common.zarr_output(work(output), data.shape, chunks))

        t = common.best_of(args.repeat, run)
        if output:
            shutil.rmtree(work(output), ignore_errors=True)
        return t

    if operation == "average":
        element = vn.ball(3)
        plans = tuple(common.moving_plan(e // 2, "reflect") for e in element.shape)

        def compute(data):
            return velmora_dask.average(data, element)
    else:
        plans = (common.gaussian_plan(int(4.0 * 2 + 0.5), "reflect"),) * 3

        def compute(data):
            return velmora_dask.hessian_eigen(data, 2, eigenvectors=False)[0]

    t_read = best(lambda: windows_only(reader(), chunks, plans))
    t_compute = best(lambda: compute(lazy()))
    row = {
        "read_s": t_read,
        "read_compute_s": t_compute,
        "compute_s": t_compute - t_read,
        "write_s": seconds - t_compute,
    }
    print(f"  read {t_read:.2f} s, read+compute {t_compute:.2f} s", flush=True)
    roof = None
    if operation == "average":
        # The write alone: the result held in memory, written again.
        held = da.from_array(
            np.asarray(zarr.open_array(work("average.zarr"), mode="r")[...]), chunks=chunks
        )
        row["write_only_s"] = best(lambda: held, "rewrite.zarr")
        del held
        # The roof: a plain copy through the same stores.
        t_copy = best(lambda: lazy().astype(np.float32), "copy.zarr")
        roof = {"copy_s": t_copy, "mvox_s": source.size / t_copy / 1e6, "chunks": chunks}
        row["of_roof"] = t_copy / seconds
        print(f"  roof (copy) {t_copy:.2f} s", flush=True)
    return row, roof


def run_job(args, work, name, options, source):
    """Runs velmora-filter `name` --repeat times (the fastest kept, the
    highest peak), then, unless it writes vectors, the split of its run."""
    operation = name.split()[0]
    out = work(f"{operation}.zarr")
    print(f"velmora-filter {name} ...", flush=True)
    runs = [
        common.run_cli(
            [
                operation,
                work("in.zarr"),
                out,
                *options,
                "--memory-limit",
                args.memory_limit,
                "--overwrite",
            ]
        )
        for _ in range(args.repeat)
    ]
    wall, _, line = min(runs)
    peak = max(r[1] for r in runs)
    seconds, chunks = summary_numbers(line)
    print(f"  {line}\n  peak RSS {format_bytes(peak)}", flush=True)
    row = {
        "wall_s": wall,
        "run_s": seconds,
        "peak_rss": peak,
        "chunks": chunks,
        "mvox_s": source.size / seconds / 1e6,
        "output_bytes_on_disk": common.du(out),
    }
    roof = None
    if not name.endswith("--vectors"):
        split_row, roof = split(args, work, operation, seconds, chunks, source)
        row.update(split_row)
    shutil.rmtree(out, ignore_errors=True)
    return row, roof


def main():
    args = arguments()
    limit = parse_bytes(args.memory_limit)
    os.makedirs(args.workdir, exist_ok=True)

    def work(name):
        return os.path.join(args.workdir, name)

    n = args.size
    results = {
        "machine": platform.platform(),
        "cpus": common.cpu_count(),
        "size": n,
        "memory_limit": limit,
        "memory_total": psutil.virtual_memory().total,
    }
    try:
        print(f"making the {n}^3 uint16 volume ...", flush=True)
        seconds, source = common.timed(lambda: common.make_volume(work("in.zarr"), n))
        results["input_bytes_on_disk"] = common.du(work("in.zarr"))
        print(
            f"  {seconds:.1f} s, {format_bytes(results['input_bytes_on_disk'])} on disk", flush=True
        )

        jobs = [("average", ["--element", "ball:3"]), ("hessian-eigen", ["--sigma", "2"])]
        need, free = n**3 * 4 * 12 * 1.1, shutil.disk_usage(args.workdir).free
        if args.vectors and free > need:
            jobs.append(("hessian-eigen --vectors", ["--sigma", "2", "--vectors"]))
        elif args.vectors:
            results["vectors_skipped"] = (
                f"values and vectors take {format_bytes(need)}; "
                f"{format_bytes(free)} free in {args.workdir}"
            )
            print(f"--vectors skipped: {results['vectors_skipped']}")
        rows = {}
        for name, options in jobs:
            rows[name], roof = run_job(args, work, name, options, source)
            if roof:
                results["roof"] = roof

        # hessian-eigen in memory.
        full_bytes = n**3 * 4 * (1 + 3 + 0.75)
        m = n if full_bytes < psutil.virtual_memory().available / 2 else min(n, args.memory_size)
        print(f"velmora_ndimage.hessian_eigen in memory, {m}^3 ...", flush=True)
        volume = np.asarray(source[:m, :m, :m], dtype=np.float32)
        t_mem = min(
            common.turns([lambda: vn.hessian_eigen(volume, 2, eigenvectors=False)], args.repeat)[0][
                0
            ]
        )
        volume = None  # the input is not needed any more
        mem = results["ndimage_hessian"] = {"size": m, "s": t_mem, "mvox_s": m**3 / t_mem / 1e6}
        rows["hessian-eigen"]["vs_ndimage"] = mem["mvox_s"] / rows["hessian-eigen"]["mvox_s"]
        results["runs"] = rows
    finally:
        if not args.keep:
            shutil.rmtree(args.workdir, ignore_errors=True)

    print(
        f"\n{n}^3 uint16 Zarr -> float32 Zarr, --memory-limit {format_bytes(limit)}, "
        f"{common.cpu_count()} threads (timings noisy on a shared machine)"
    )
    roof = results["roof"]
    common.table(
        ["run", "chunks", "time s", "Mvox/s", "peak RSS", "read s", "compute s", "write s"],
        [
            [
                name,
                "x".join(map(str, r["chunks"])),
                f"{r['run_s']:.2f}",
                f"{r['mvox_s']:.1f}",
                format_bytes(r["peak_rss"]),
            ]
            + [f"{r[k]:.2f}" if k in r else "-" for k in ("read_s", "compute_s", "write_s")]
            for name, r in rows.items()
        ]
        + [
            [
                "copy as float32 (roof)",
                "x".join(map(str, roof["chunks"])),
                f"{roof['copy_s']:.2f}",
                f"{roof['mvox_s']:.1f}",
                "",
                "",
                "",
                "",
            ],
            [
                "ndimage hessian, memory",
                f"{m}^3",
                f"{t_mem:.2f}",
                f"{mem['mvox_s']:.1f}",
                "",
                "",
                "",
                "",
            ],
        ],
    )
    bound = limit * 2.5 / 2
    average, hessian = rows["average"], rows["hessian-eigen"]
    print(
        f"\npeak RSS bound {format_bytes(bound)}: "
        + ", ".join(
            f"{k} {format_bytes(r['peak_rss'])} {'ok' if r['peak_rss'] < bound else 'OVER'}"
            for k, r in rows.items()
        )
    )
    print(
        f"average write alone {average['write_only_s']:.2f} s; average at "
        f"{100 * average['of_roof']:.0f} % of the copy's throughput (target >= 70 %)"
    )
    print(
        f"hessian-eigen out of core {hessian['vs_ndimage']:.2f}x the time per voxel of "
        f"velmora_ndimage in memory at {m}^3 (target <= 1.5x)"
    )
    if "vectors_skipped" in results:
        print(f"--vectors skipped: {results['vectors_skipped']}")
    common.write_json(args.json, results)


if __name__ == "__main__":
    main()
