"""The Dask path against the eager call, measured in the same run.

The eager velmora call on the volume in memory against the Dask path on a
local cluster of 1, 2 and all worker processes (one thread each), its input
held and its result kept (``persist``) on the workers. With --threaded, on
the threaded scheduler: velmora_dask against velmora_ndimage on all cores and
dask_image.ndfilters on the same chunks, the calls of a row taking turns.
benchmarks/README.md tells more.

    python benchmarks/bench_dask.py                  # 512^3, Hessian at 256^3
    python benchmarks/bench_dask.py --size 256 --all-workers 4 --json out.json
    python benchmarks/bench_dask.py --threaded       # 384^3, Hessian at 256^3
"""

import argparse
import functools
import platform
import time

import common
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
    p.add_argument(
        "--hessian-size",
        type=int,
        default=256,
        help="cube edge for hessian (21 volumes; default 256)",
    )
    p.add_argument("--chunk", type=int, default=128, help="chunk edge (default 128)")
    p.add_argument(
        "--hessian-chunk", type=int, default=128, help="chunk edge for hessian (default 128)"
    )
    p.add_argument("--elements", default="3,7", help="box element edges (default 3,7)")
    p.add_argument(
        "--all-workers",
        type=int,
        default=CPU_COUNT,
        help=f"worker processes for the 'all' column (default {CPU_COUNT})",
    )
    p.add_argument("--repeat", type=int, default=3, help="runs per timing; best kept")
    p.add_argument("--json", default="bench_dask.json", help="where to write the results")
    p.add_argument(
        "--threaded",
        action="store_true",
        help="the threaded-scheduler table against velmora_ndimage and dask-image",
    )
    return p.parse_args()


def threaded_table(args):
    """velmora_dask on the threaded scheduler against velmora_ndimage (all
    cores) and dask_image.ndfilters (same scheduler, same chunks)."""
    import dask_image.ndfilters as dif

    import velmora_ndimage as vn

    n = args.size if args.size != 512 else 384
    h = args.hessian_size
    volume = common.volume(n)
    out = np.empty_like(volume)
    # velmora_dask's default chunks for a NumPy volume, given to the peer too.
    chunks = common.default_chunks(volume.shape)
    lazy = da.from_array(volume, chunks=chunks)
    weights = common.weights(3)
    normalised = common.normalised(weights)
    box3, box7 = vn.box(3), vn.box(7)

    def store(result):
        da.store(result, out, lock=False, scheduler="threads")

    hv, parts = common.volume(h), common.upper_components(h)
    values = np.empty((3,) + hv.shape, np.float32)
    vectors = np.empty((3, 3) + hv.shape, np.float32)

    def store_eigen(results):
        da.store(list(results), [values, vectors], lock=False, scheduler="threads")

    rows = [  # (operation, eager, Dask, peer name, peer, Dask/eager at most, peer/Dask at least)
        (
            "average 3x3x3",
            lambda: vn.average(volume, weights, output=out),
            lambda: store(velmora_dask.average(volume, weights)),
            "dask_image correlate",
            lambda: store(dif.correlate(lazy, normalised, mode="reflect")),
            3.0,
            10.0,
        ),
        (
            "variance 3x3x3",
            lambda: vn.variance(volume, box3, output=out),
            lambda: store(velmora_dask.variance(volume, box3)),
            "dask_image 2x correlate",
            lambda: store(common.dask_image_variance(lazy, normalised, normalised)),
            3.0,
            10.0,
        ),
        (
            "average 7x7x7 box",
            lambda: vn.average(volume, box7, output=out),
            lambda: store(velmora_dask.average(volume, box7)),
            "dask_image uniform_filter",
            lambda: store(dif.uniform_filter(lazy, 7, mode="reflect")),
            1.5,
            None,
        ),
        (
            "symmetric_eigen",
            lambda: vn.symmetric_eigen(*parts),
            lambda: store_eigen(velmora_dask.symmetric_eigen(*parts)),
            None,
            None,
            1.5,
            None,
        ),
        (
            "hessian_eigen sigma 2",
            lambda: vn.hessian_eigen(hv, 2.0),
            lambda: store_eigen(velmora_dask.hessian_eigen(hv, 2.0)),
            None,
            None,
            1.5,
            None,
        ),
    ]
    print(
        f"threaded scheduler, {CPU_COUNT} cores; filters {n}^3 in z slabs of {chunks[0][0]}, "
        f"eigen {h}^3; best of {args.repeat}"
    )
    results, lines = [], []
    for label, eager, lazy_run, peer, peer_run, limit, floor in rows:
        # One round of the three calls first, not counted.
        kept, _ = common.turns([eager, lazy_run, peer_run], args.repeat, warm_up=True)
        t_nd, t_dask, t_peer = (min(t) if t else None for t in kept)
        ratio = t_dask / t_nd
        line = [
            label,
            f"{t_nd:.3f}",
            f"{t_dask:.3f}",
            f"{ratio:.2f}",
            f"<={limit} " + ("ok" if ratio <= limit else "MISS"),
            "",
            "",
            "",
            "",
        ]
        if t_peer is not None:
            gain = t_peer / t_dask
            line[5:] = [
                peer,
                f"{t_peer:.3f}",
                f"{gain:.1f}",
                f">={floor} " + ("ok" if gain >= floor else "MISS") if floor else "",
            ]
        print(
            f"  {label}: ndimage {t_nd:.3f} s, dask {t_dask:.3f} s"
            + ("" if t_peer is None else f", {peer} {t_peer:.3f} s"),
            flush=True,
        )
        lines.append(line)
        results.append(
            {
                "operation": label,
                "ndimage_s": t_nd,
                "dask_s": t_dask,
                "peer": peer,
                "peer_s": t_peer,
            }
        )
    common.table(
        [
            "operation",
            "ndimage s",
            "dask s",
            "dask/nd",
            "target",
            "peer",
            "peer s",
            "peer/dask",
            "target",
        ],
        lines,
    )
    common.write_json(
        args.json,
        {
            "size": n,
            "hessian_size": h,
            "cpu_count": CPU_COUNT,
            "machine": platform.platform(),
            "results": results,
        },
    )


def eager_filter(name, volume, element):
    out = common.touched(volume.shape)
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

    def persisted():
        results = client.persist(list(make()))
        wait(results)
        return results

    def run():
        seconds, results = common.timed(persisted)
        del results
        while client.run_on_scheduler(tasks) > held:
            time.sleep(0.02)
        return seconds

    return common.best_of(repeat, run)


def main():
    args = arguments()
    if args.threaded:
        threaded_table(args)
        return
    n, c, h, hc = args.size, args.chunk, args.hessian_size, args.hessian_chunk
    elements = [int(e) for e in args.elements.split(",")]
    volume_lazy = da.random.default_rng(0).standard_normal((n,) * 3, chunks=c).astype(np.float32)
    hessian_lazy = (
        da.random.default_rng(1)
        .standard_normal((9, h, h, h), chunks=(1, hc, hc, hc))
        .astype(np.float32)
    )

    # (label, eager call, lazy results from the inputs held on the cluster)
    cases = []
    volume = volume_lazy.compute(scheduler="threads")
    for e in elements:
        element = np.ones((e, e, e), np.float32)
        for name in ("average", "variance"):
            cases.append(
                (
                    f"{name} {n}^3 {e}x{e}x{e}",
                    lambda name=name, element=element: eager_filter(name, volume, element),
                    lambda held, name=name, element=element: [
                        getattr(velmora_dask, name)(held["volume"], element)
                    ],
                )
            )
    components = list(hessian_lazy.compute(scheduler="threads"))
    cases.append(
        (
            f"hessian {h}^3",
            lambda: eager_hessian(components),
            lambda held: velmora_dask.hessian(*[held["hessian"][k] for k in range(9)]),
        )
    )

    eager = {label: min(common.turns([run], args.repeat)[0][0]) for label, run, _ in cases}
    volume = components = None  # the eager inputs are not needed any more

    counts = sorted({1, 2, args.all_workers})
    dask_times = {label: {} for label, _, _ in cases}
    for k in counts:
        with (
            LocalCluster(
                n_workers=k, threads_per_worker=1, processes=True, dashboard_address=None
            ) as cluster,
            Client(cluster) as client,
        ):
            held = dict(zip(("volume", "hessian"), client.persist([volume_lazy, hessian_lazy])))
            wait(list(held.values()))
            warm = velmora_dask.average(
                held["volume"][: 2 * c, : 2 * c, : 2 * c], np.ones((3, 3, 3), np.float32)
            )
            dask.compute(warm.sum())
            for label, _, make in cases:
                dask_times[label][k] = timed_on_cluster(
                    client, functools.partial(make, held), args.repeat
                )
                print(f"  {k} worker(s): {label}: {dask_times[label][k]:.3f} s", flush=True)

    rows = []
    for label, _, _ in cases:
        t, d = eager[label], dask_times[label]
        rows.append(
            {
                "operation": label,
                "eager_s": t,
                "dask_s": {str(k): d[k] for k in counts},
                "overhead_1_worker": d[1] / t,
                "speedup_2_workers": t / d[2],
                "speedup_all_workers": t / d[args.all_workers],
            }
        )

    print(
        f"\nchunks {c}^3 (hessian {hc}^3), best of {args.repeat}; "
        f"overhead = Dask(1 worker) / eager, speed-up = eager / Dask"
    )
    common.table(
        [
            "operation",
            "eager s",
            "1 worker s",
            "overhead",
            "2 workers s",
            "speed-up",
            f"all={args.all_workers} s",
            "speed-up",
        ],
        [
            [
                r["operation"],
                f"{r['eager_s']:.3f}",
                f"{r['dask_s']['1']:.3f}",
                f"{r['overhead_1_worker']:.2f}",
                f"{r['dask_s']['2']:.3f}",
                f"{r['speedup_2_workers']:.2f}",
                f"{r['dask_s'][str(args.all_workers)]:.3f}",
                f"{r['speedup_all_workers']:.2f}",
            ]
            for r in rows
        ],
    )
    common.write_json(
        args.json,
        {
            "size": n,
            "hessian_size": h,
            "chunk": c,
            "hessian_chunk": hc,
            "repeat": args.repeat,
            "worker_counts": counts,
            "cpu_count": CPU_COUNT,
            "machine": platform.platform(),
            "python": platform.python_version(),
            "dask": dask.__version__,
            "results": rows,
        },
    )


if __name__ == "__main__":
    main()
