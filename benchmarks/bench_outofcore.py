"""velmora-filter on a Zarr volume larger than its memory limit, measured.

Makes a uint16 Zarr volume (smooth random data with a little noise, so that
it compresses as a real scan does), then runs, each as a subprocess,

    velmora-filter average IN OUT --element ball:3 --memory-limit LIMIT
    velmora-filter hessian-eigen IN OUT --sigma 2 --memory-limit LIMIT

sampling the resident memory of the process and all its children every
50 ms for the peak. Measured beside them, in this process, on Dask's
threaded scheduler with as many threads as the command line uses and with
its chunks:

- the roof: a plain copy of the volume as float32 into a Zarr array made as
  the command line makes its output (same chunks, same default compressor),
  read as the command line reads (its reader and cache of decoded chunks);
- the split of a run: reading the windows the command line reads (chunk plus
  halo, cast to float32) and dropping them; reading and computing, the
  results dropped; writing is the command line's time less that. For
  average, also the write alone: its result, held in memory, written again;
- for hessian-eigen, velmora_ndimage.hessian_eigen on the volume held in
  memory (all cores), at the full size if its input, values and scratch fit
  in half of the available memory, else on the volume's first --memory-size
  cube; compared per voxel.

    python benchmarks/bench_outofcore.py                 # 1024^3, 2GiB
    python benchmarks/bench_outofcore.py --size 256 --memory-limit 32MiB
    python benchmarks/bench_outofcore.py --vectors       # also --vectors, if the disk holds it

Timings on a shared machine are noisy; --repeat takes the best of several.
"""

import argparse
import functools
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import dask.array as da
import numpy as np
import psutil
import zarr
from dask.utils import format_bytes, parse_bytes

import velmora_dask
import velmora_ndimage as vn
from velmora_dask import cli


def arguments():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--size", type=int, default=1024, help="cube edge of the volume (1024)")
    p.add_argument("--memory-limit", default="2GiB", help="velmora-filter --memory-limit (2GiB)")
    p.add_argument("--workdir", default="/tmp/velmora-outofcore",
                   help="where the Zarr arrays go (removed at the end unless --keep)")
    p.add_argument("--memory-size", type=int, default=512,
                   help="cube edge of the in-memory comparison when the full volume does not "
                        "fit (512)")
    p.add_argument("--vectors", action="store_true",
                   help="also run hessian-eigen --vectors (skipped if the disk cannot hold it)")
    p.add_argument("--repeat", type=int, default=1, help="runs per timing; best kept")
    p.add_argument("--keep", action="store_true", help="keep the work folder")
    p.add_argument("--json", default="bench_outofcore.json", help="where to write the results")
    return p.parse_args()


# ----------------------------------------------------------------------------
# The volume

INPUT_CHUNK = 128


def _smooth_block(block_info=None):
    """One chunk of the volume: a sum of slow waves over the whole cube plus
    noise, as uint16; the same values whatever the chunking."""
    info = block_info[None]
    (z0, z1), (y0, y1), (x0, x1) = info["array-location"]
    n = info["shape"][0]
    z, y, x = np.ogrid[z0:z1, y0:y1, x0:x1]
    z, y, x = (np.float32(2 * np.pi / n) * a.astype(np.float32) for a in (z, y, x))
    value = (np.sin(3 * z + 1) * np.cos(5 * y) + np.sin(7 * x + 2 * z) * np.cos(4 * y + 3 * x)
             + np.cos(11 * z - 9 * y + 6 * x) * 0.5)
    rng = np.random.default_rng([z0, y0, x0])
    noise = rng.standard_normal(value.shape, dtype=np.float32)
    return np.clip(30000 + 9000 * value + 300 * noise, 0, 65535).astype(np.uint16)


def make_volume(path, size):
    shape = (size,) * 3
    chunks = (min(INPUT_CHUNK, size),) * 3
    volume = da.map_blocks(_smooth_block, chunks=da.core.normalize_chunks(chunks, shape),
                           dtype=np.uint16, meta=np.empty((0, 0, 0), np.uint16))
    target = zarr.create_array(path, shape=shape, chunks=chunks, dtype="uint16")
    da.store(volume, target, lock=False)
    return target


def du(path):
    total = 0
    for root, _, files in os.walk(path):
        total += sum(os.path.getsize(os.path.join(root, f)) for f in files)
    return total


# ----------------------------------------------------------------------------
# The command line, its memory sampled

def tree_rss(process):
    total = 0
    for p in [process] + process.children(recursive=True):
        try:
            total += p.memory_info().rss
        except (psutil.NoSuchProcess, psutil.AccessDenied):
            pass
    return total


def run_cli(argv):
    """(wall seconds, peak RSS of the process tree, the summary line)."""
    start = time.perf_counter()
    child = subprocess.Popen([sys.executable, "-m", "velmora_dask"] + argv,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    process = psutil.Process(child.pid)
    peak = 0
    while child.poll() is None:
        try:
            peak = max(peak, tree_rss(process))
        except psutil.NoSuchProcess:
            break
        time.sleep(0.05)
    out, err = child.communicate()
    wall = time.perf_counter() - start
    if child.returncode != 0:
        sys.exit(f"velmora-filter {' '.join(argv)} failed ({child.returncode}): {err.strip()}")
    return wall, peak, out.strip()


def summary_numbers(line):
    """(seconds, chunks) from the command line's summary."""
    seconds = float(re.search(r" in ([0-9.]+) s,", line).group(1))
    chunks = tuple(int(c) for c in re.search(r"chunks ([0-9x]+)", line).group(1).split("x"))
    return seconds, chunks


# ----------------------------------------------------------------------------
# The split and the roof, in this process, on the command line's scheduler

class Drop:
    """A store target that keeps nothing."""

    def __setitem__(self, key, value):
        pass


def threaded(collection, target):
    """Times da.store(collection, target) as velmora-filter runs it: the
    threaded scheduler on a pool of one thread per core."""
    pool = ThreadPoolExecutor(vn._cpu_count())
    try:
        start = time.perf_counter()
        da.store(collection, target, lock=False, scheduler="threads", pool=pool)
        return time.perf_counter() - start
    finally:
        pool.shutdown()


def best(repeat, run):
    return min(run() for _ in range(repeat))


def windows_only(source, chunks, halos, plan):
    """The windows a velmora_dask task reads for each chunk (its box plus
    `halos`, as float32), with nothing computed from them."""
    plans = tuple(functools.partial(plan, **{k: h}) for k, h in halos)

    def first_voxel(window, offsets, lengths):
        return np.zeros((1,) * 3, np.float32)

    grid = da.empty(source.shape, chunks=chunks, dtype=np.float32)
    reads = velmora_dask._direct("read", source, grid.chunks, plans, 0.0, first_voxel, ())
    # One voxel per chunk comes out; the windows are read and dropped.
    return reads.map_blocks(lambda b: b[:1, :1, :1], chunks=tuple((1,) * len(c)
                                                                  for c in grid.chunks))


def zarr_like_output(path, shape, chunks):
    """A float32 Zarr array made as velmora-filter makes its output."""
    return cli._create_zarr(path, None, shape, chunks, {})


# ----------------------------------------------------------------------------

def main():
    args = arguments()
    limit = parse_bytes(args.memory_limit)
    os.makedirs(args.workdir, exist_ok=True)
    work = lambda name: os.path.join(args.workdir, name)  # noqa: E731
    n = args.size
    voxels = n ** 3
    results = {"machine": platform.platform(), "cpus": vn._cpu_count(), "size": n,
               "memory_limit": limit, "memory_total": psutil.virtual_memory().total}
    try:
        print(f"making the {n}^3 uint16 volume ...", flush=True)
        start = time.perf_counter()
        source = make_volume(work("in.zarr"), n)
        results["input_bytes_on_disk"] = du(work("in.zarr"))
        print(f"  {time.perf_counter() - start:.1f} s, "
              f"{format_bytes(results['input_bytes_on_disk'])} on disk", flush=True)

        rows = {}
        jobs = [("average", ["--element", "ball:3"]), ("hessian-eigen", ["--sigma", "2"])]
        need = voxels * 4 * 12 * 1.1
        free = shutil.disk_usage(args.workdir).free
        if args.vectors:
            if free > need:
                jobs.append(("hessian-eigen --vectors", ["--sigma", "2", "--vectors"]))
            else:
                results["vectors_skipped"] = (f"values and vectors take {format_bytes(need)}; "
                                              f"{format_bytes(free)} free in {args.workdir}")
                print(f"--vectors skipped: {results['vectors_skipped']}")
        for name, options in jobs:
            operation = name.split()[0]
            out = work(f"{operation}.zarr")
            print(f"velmora-filter {name} ...", flush=True)
            runs = [run_cli([operation, work("in.zarr"), out, *options, "--memory-limit",
                             args.memory_limit, "--overwrite"]) for _ in range(args.repeat)]
            wall, _, line = min(runs)
            peak = max(r[1] for r in runs)
            seconds, chunks = summary_numbers(line)
            print(f"  {line}\n  peak RSS {format_bytes(peak)}", flush=True)
            rows[name] = {"wall_s": wall, "run_s": seconds, "peak_rss": peak,
                          "chunks": chunks, "mvox_s": voxels / seconds / 1e6,
                          "output_bytes_on_disk": du(out)}
            if name.endswith("--vectors"):
                shutil.rmtree(out, ignore_errors=True)
                continue
            # The split: reading the same windows, then reading and computing,
            # through the command line's reader and its cache of decoded
            # chunks, a new reader (and cache) for every timed run.
            cache = cli._Scheduler("threads", limit).cache

            def fresh_input():
                reader = cli._cached(cli.Reader("zarr", work("in.zarr")), cache)
                return reader, da.from_array(reader, chunks=chunks, name=False,
                                             meta=np.empty((0, 0, 0), reader.dtype))

            if operation == "average":
                element = vn.ball(3)
                halos = [("h", e // 2) for e in element.shape]
                plan = functools.partial(velmora_dask._moving_plan, border="reflect")

                def compute(lazy):
                    return velmora_dask.average(lazy, element)
            else:
                radius = int(4.0 * 2 + 0.5)
                halos = [("r", radius)] * 3
                plan = functools.partial(velmora_dask._gaussian_plan, mode="reflect")

                def compute(lazy):
                    return velmora_dask.hessian_eigen(lazy, 2, eigenvectors=False)[0]

            t_read = best(args.repeat, lambda: threaded(
                windows_only(fresh_input()[0], chunks, halos, plan), Drop()))
            t_compute = best(args.repeat, lambda: threaded(compute(fresh_input()[1]), Drop()))
            rows[name].update(read_s=t_read, read_compute_s=t_compute,
                              compute_s=t_compute - t_read, write_s=seconds - t_compute)
            print(f"  read {t_read:.2f} s, read+compute {t_compute:.2f} s", flush=True)
            if operation == "average":
                # The write alone: the result held in memory, written again.
                held = np.asarray(zarr.open_array(out, mode="r")[...])
                written = da.from_array(held, chunks=chunks)

                def write_again():
                    shutil.rmtree(work("rewrite.zarr"), ignore_errors=True)
                    target = zarr_like_output(work("rewrite.zarr"), held.shape, chunks)
                    return threaded(written, target)

                rows[name]["write_only_s"] = best(args.repeat, write_again)
                del held, written
                shutil.rmtree(work("rewrite.zarr"), ignore_errors=True)

                # The roof: a plain copy through the same stores.
                def copy():
                    shutil.rmtree(work("copy.zarr"), ignore_errors=True)
                    target = zarr_like_output(work("copy.zarr"), source.shape, chunks)
                    return threaded(fresh_input()[1].astype(np.float32), target)

                t_copy = best(args.repeat, copy)
                shutil.rmtree(work("copy.zarr"), ignore_errors=True)
                results["roof"] = {"copy_s": t_copy, "mvox_s": voxels / t_copy / 1e6,
                                   "chunks": chunks}
                rows[name]["of_roof"] = t_copy / seconds
                print(f"  roof (copy) {t_copy:.2f} s", flush=True)
            shutil.rmtree(out, ignore_errors=True)

        # hessian-eigen in memory.
        available = psutil.virtual_memory().available
        full_bytes = voxels * 4 * (1 + 3 + 0.75)
        m = n if full_bytes < available / 2 else min(n, args.memory_size)
        print(f"velmora_ndimage.hessian_eigen in memory, {m}^3 ...", flush=True)
        volume = np.asarray(source[:m, :m, :m], dtype=np.float32)

        def in_memory():
            start = time.perf_counter()
            vn.hessian_eigen(volume, 2, eigenvectors=False)
            return time.perf_counter() - start

        t_mem = best(args.repeat, in_memory)
        volume = None  # the input is not needed any more
        results["ndimage_hessian"] = {"size": m, "s": t_mem, "mvox_s": m ** 3 / t_mem / 1e6}
        rows["hessian-eigen"]["vs_ndimage"] = results["ndimage_hessian"]["mvox_s"] / \
            rows["hessian-eigen"]["mvox_s"]
        results["runs"] = rows
    finally:
        if not args.keep:
            shutil.rmtree(args.workdir, ignore_errors=True)

    bound = limit * 2.5 / 2
    print()
    print(f"{n}^3 uint16 Zarr -> float32 Zarr, --memory-limit {format_bytes(limit)}, "
          f"{vn._cpu_count()} threads (timings noisy on a shared machine)")
    print(f"{'run':<26}{'chunks':>13}{'time s':>9}{'Mvox/s':>9}{'peak RSS':>11}"
          f"{'read s':>8}{'compute s':>10}{'write s':>9}")
    for name, r in rows.items():
        split = "".join(f"{r[k]:>{w}.2f}" if k in r else f"{'-':>{w}}"
                        for k, w in (("read_s", 8), ("compute_s", 10), ("write_s", 9)))
        print(f"{name:<26}{'x'.join(map(str, r['chunks'])):>13}{r['run_s']:>9.2f}"
              f"{r['mvox_s']:>9.1f}{format_bytes(r['peak_rss']):>11}{split}")
    roof = results["roof"]
    print(f"{'copy as float32 (roof)':<26}{'x'.join(map(str, roof['chunks'])):>13}"
          f"{roof['copy_s']:>9.2f}{roof['mvox_s']:>9.1f}")
    mem = results["ndimage_hessian"]
    print(f"{'ndimage hessian, memory':<26}{str(mem['size']) + '^3':>13}{mem['s']:>9.2f}"
          f"{mem['mvox_s']:>9.1f}")
    print()
    average, hessian = rows["average"], rows["hessian-eigen"]
    print(f"peak RSS bound {format_bytes(bound)}: " + ", ".join(
        f"{k} {format_bytes(r['peak_rss'])} {'ok' if r['peak_rss'] < bound else 'OVER'}"
        for k, r in rows.items()))
    print(f"average write alone {average['write_only_s']:.2f} s; average at "
          f"{100 * average['of_roof']:.0f} % of the copy's throughput (target >= 70 %)")
    print(f"hessian-eigen out of core {hessian['vs_ndimage']:.2f}x the time per voxel of "
          f"velmora_ndimage in memory at {mem['size']}^3 (target <= 1.5x)")
    if "vectors_skipped" in results:
        print(f"--vectors skipped: {results['vectors_skipped']}")
    with open(args.json, "w") as f:
        json.dump(results, f, indent=2)


if __name__ == "__main__":
    main()
