"""The Dask path against the eager call, measured in the same run.

For each operation: the eager velmora call on the whole volume in memory
(output allocated and prefilled as the Dask path does), then the Dask path on
a local cluster of 1, 2 and all worker processes (one thread each). The
Dask input is generated on the workers and held there before timing; the
timed span runs the filter and keeps its result in the workers' memory
(``persist``), so neither the input's creation nor a transfer of the result
to this process is counted. Reported: the speed-up eager / Dask for 2 and for
all workers, and the overhead ratio Dask / eager for one worker.

    python benchmarks/bench_dask.py                  # 512^3, Hessian at 256^3
    python benchmarks/bench_dask.py --size 256 --all-workers 4 --json out.json

With --threaded it measures instead, on Dask's threaded scheduler (every
core) and a volume held in this process: velmora_dask, given the NumPy
arrays with its default chunking, against velmora_ndimage on all cores, and
against dask_image.ndfilters on the same scheduler and chunks (correlate
with random weights, uniform_filter, and the variance from two correlate
calls), each result stored into a preallocated NumPy array. The calls of a
row take turns, so that a change in the machine's load reaches them alike.

    python benchmarks/bench_dask.py --threaded       # 384^3, Hessian at 256^3
"""

import argparse
import json
import platform
import time

import dask
import dask.array as da
import numpy as np
from dask.system import CPU_COUNT
from distributed import Client, LocalCluster, wait

import velmora
import velmora_dask


def arguments():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--size", type=int, default=512, help="cube edge of the filters' volume")
    p.add_argument("--hessian-size", type=int, default=256,
                   help="cube edge for hessian (21 volumes; default 256)")
    p.add_argument("--chunk", type=int, default=128, help="chunk edge (default 128)")
    p.add_argument("--hessian-chunk", type=int, default=128,
                   help="chunk edge for hessian (default 128)")
    p.add_argument("--elements", default="3,7", help="box element edges (default 3,7)")
    p.add_argument("--all-workers", type=int, default=CPU_COUNT,
                   help=f"worker processes for the 'all' column (default {CPU_COUNT})")
    p.add_argument("--repeat", type=int, default=3, help="runs per timing; best kept")
    p.add_argument("--json", default="bench_dask.json", help="where to write the results")
    p.add_argument("--threaded", action="store_true",
                   help="the threaded-scheduler table against velmora_ndimage and dask-image")
    return p.parse_args()


def threaded_table(args):
    """velmora_dask on the threaded scheduler against velmora_ndimage (all
    cores) and dask_image.ndfilters (same scheduler, same chunks)."""
    import dask_image.ndfilters as dif

    import velmora_ndimage as vn

    n = args.size if args.size != 512 else 384
    h = args.hessian_size
    rng = np.random.default_rng(0)
    volume = rng.standard_normal((n,) * 3).astype(np.float32)
    out = np.empty_like(volume)
    # velmora_dask's default chunks for a NumPy volume, given to the peer too.
    chunks = velmora_dask._slabs(volume.shape)
    slab = chunks[0][0]
    lazy = da.from_array(volume, chunks=chunks)
    weights = rng.uniform(0.1, 1.0, (3, 3, 3)).astype(np.float32)
    normalised = weights / weights.sum()
    box7 = vn.box(7)

    def store(result):
        da.store(result, out, lock=False, scheduler="threads")

    def peer_variance():
        mean = dif.correlate(lazy, normalised, mode="reflect")
        square = dif.correlate(lazy * lazy, normalised, mode="reflect")
        store(square - mean * mean)

    rows = [
        ("average 3x3x3", lambda: vn.average(volume, weights, output=out),
         lambda: store(velmora_dask.average(volume, weights)),
         "dask_image correlate", lambda: store(dif.correlate(lazy, normalised, mode="reflect")),
         3.0, 10.0),
        ("variance 3x3x3", lambda: vn.variance(volume, vn.box(3), output=out),
         lambda: store(velmora_dask.variance(volume, vn.box(3))),
         "dask_image 2x correlate", peer_variance, 3.0, 10.0),
        ("average 7x7x7 box", lambda: vn.average(volume, box7, output=out),
         lambda: store(velmora_dask.average(volume, box7)),
         "dask_image uniform_filter", lambda: store(dif.uniform_filter(lazy, 7, mode="reflect")),
         1.5, None),
    ]
    hv = rng.standard_normal((h,) * 3).astype(np.float32)
    parts = [rng.standard_normal((h,) * 3).astype(np.float32) for _ in range(6)]
    values = np.empty((3,) + hv.shape, np.float32)
    vectors = np.empty((3, 3) + hv.shape, np.float32)
    rows.append(("symmetric_eigen", lambda: vn.symmetric_eigen(*parts),
                 lambda: da.store(list(velmora_dask.symmetric_eigen(*parts)), [values, vectors],
                                  lock=False, scheduler="threads"), None, None, 1.5, None))
    rows.append(("hessian_eigen sigma 2", lambda: vn.hessian_eigen(hv, 2.0),
                 lambda: da.store(list(velmora_dask.hessian_eigen(hv, 2.0)), [values, vectors],
                                  lock=False, scheduler="threads"), None, None, 1.5, None))

    print(f"threaded scheduler, {CPU_COUNT} cores; filters {n}^3 in z slabs of {slab}, "
          f"eigen {h}^3; best of {args.repeat}")
    print(f"{'operation':<24}{'ndimage s':>11}{'dask s':>9}{'dask/nd':>9}{'target':>8}"
          f"{'peer':>28}{'peer s':>9}{'peer/dask':>11}{'target':>8}")
    results = []
    for label, eager, lazy_run, peer, peer_run, limit, floor in rows:
        t_nd, t_dask, t_peer = taking_turns([eager, lazy_run, peer_run], args.repeat)
        ratio = t_dask / t_nd
        line = (f"{label:<24}{t_nd:>11.3f}{t_dask:>9.3f}{ratio:>9.2f}"
                f"{('<=' + str(limit)) + (' ok' if ratio <= limit else ' MISS'):>12}")
        if t_peer is not None:
            gain = t_peer / t_dask
            line += (f"{peer:>28}{t_peer:>9.3f}{gain:>11.1f}"
                     f"{(('>=' + str(floor)) + (' ok' if gain >= floor else ' MISS')) if floor else '':>12}")
        print(line, flush=True)
        results.append({"operation": label, "ndimage_s": t_nd, "dask_s": t_dask,
                        "peer": peer, "peer_s": t_peer})
    with open(args.json, "w") as f:
        json.dump({"size": n, "hessian_size": h, "cpu_count": CPU_COUNT,
                   "machine": platform.platform(), "results": results}, f, indent=2)
    print(f"written {args.json}")


def taking_turns(fns, repeat):
    """The best time of each of `fns` (None for None), run in turn, after one
    run of each that is not counted."""
    times = [[] for _ in fns]
    for r in range(repeat + 1):
        for fn, kept in zip(fns, times):
            if fn is not None:
                start = time.perf_counter()
                fn()
                if r:
                    kept.append(time.perf_counter() - start)
    return [min(t) if t else None for t in times]


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def eager_filter(name, volume, element):
    out = np.full(volume.shape, np.nan, np.float32)
    getattr(velmora, name)(volume, out, element)


def eager_hessian(components):
    outs = [np.empty(components[0].shape, np.float32) for _ in range(12)]
    velmora.hessian(*components, *outs)


def timed_on_cluster(client, make, repeat):
    """Best time to build and persist the lazy results from `make()`. Each
    run's results are released, and the scheduler has forgotten them, before
    the next run, so that none is reused."""
    def tasks(dask_scheduler):
        return len(dask_scheduler.tasks)

    held = client.run_on_scheduler(tasks)
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        results = client.persist(list(make()))
        wait(results)
        times.append(time.perf_counter() - start)
        del results
        while client.run_on_scheduler(tasks) > held:
            time.sleep(0.02)
    return min(times)


def main():
    args = arguments()
    if args.threaded:
        threaded_table(args)
        return
    n, c, h, hc = args.size, args.chunk, args.hessian_size, args.hessian_chunk
    elements = [int(e) for e in args.elements.split(",")]
    volume_lazy = da.random.default_rng(0).standard_normal((n,) * 3, chunks=c).astype(np.float32)
    hessian_lazy = da.random.default_rng(1).standard_normal(
        (9, h, h, h), chunks=(1, hc, hc, hc)).astype(np.float32)

    # (label, eager call, lazy results from the inputs held on the cluster)
    cases = []
    volume = volume_lazy.compute(scheduler="threads")
    for e in elements:
        element = np.ones((e, e, e), np.float32)
        for name in ("average", "variance"):
            cases.append((f"{name} {n}^3 {e}x{e}x{e}",
                          lambda name=name, element=element: eager_filter(name, volume, element),
                          lambda held, name=name, element=element:
                              [getattr(velmora_dask, name)(held["volume"], element)]))
    components = list(hessian_lazy.compute(scheduler="threads"))
    cases.append((f"hessian {h}^3", lambda: eager_hessian(components),
                  lambda held: velmora_dask.hessian(*[held["hessian"][k] for k in range(9)])))

    eager = {label: best(run, args.repeat) for label, run, _ in cases}
    volume = components = None  # the eager inputs are not needed any more

    counts = sorted({1, 2, args.all_workers})
    dask_times = {label: {} for label, _, _ in cases}
    for k in counts:
        with LocalCluster(n_workers=k, threads_per_worker=1, processes=True,
                          dashboard_address=None) as cluster, Client(cluster) as client:
            held = dict(zip(("volume", "hessian"), client.persist([volume_lazy, hessian_lazy])))
            wait(list(held.values()))
            warm = velmora_dask.average(held["volume"][:2 * c, :2 * c, :2 * c],
                                        np.ones((3, 3, 3), np.float32))
            dask.compute(warm.sum())
            for label, _, make in cases:
                dask_times[label][k] = timed_on_cluster(client, lambda: make(held), args.repeat)
                print(f"  {k} worker(s): {label}: {dask_times[label][k]:.3f} s", flush=True)

    rows = []
    for label, _, _ in cases:
        t, d = eager[label], dask_times[label]
        rows.append({"operation": label, "eager_s": t,
                     "dask_s": {str(k): d[k] for k in counts},
                     "overhead_1_worker": d[1] / t,
                     "speedup_2_workers": t / d[2],
                     "speedup_all_workers": t / d[args.all_workers]})

    all_label = f"all={args.all_workers}"
    header = (f"{'operation':<26}{'eager s':>9}{'1 worker s':>12}{'overhead':>10}"
              f"{'2 workers s':>13}{'speed-up':>10}{all_label + ' s':>11}{'speed-up':>10}")
    print(f"\nchunks {c}^3 (hessian {hc}^3), best of {args.repeat}; "
          f"overhead = Dask(1 worker) / eager, speed-up = eager / Dask")
    print(header)
    for r in rows:
        d = r["dask_s"]
        print(f"{r['operation']:<26}{r['eager_s']:>9.3f}{d['1']:>12.3f}"
              f"{r['overhead_1_worker']:>10.2f}{d['2']:>13.3f}{r['speedup_2_workers']:>10.2f}"
              f"{d[str(args.all_workers)]:>11.3f}{r['speedup_all_workers']:>10.2f}")

    with open(args.json, "w") as f:
        json.dump({"size": n, "hessian_size": h, "chunk": c, "hessian_chunk": hc,
                   "repeat": args.repeat, "worker_counts": counts, "cpu_count": CPU_COUNT,
                   "machine": platform.platform(), "python": platform.python_version(),
                   "dask": dask.__version__, "results": rows}, f, indent=2)
    print(f"written {args.json}")


if __name__ == "__main__":
    main()
