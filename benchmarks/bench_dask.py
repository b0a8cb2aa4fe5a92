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
    return p.parse_args()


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
