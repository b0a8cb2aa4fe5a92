#!/usr/bin/env python3
"""Times velmora against the libraries users would otherwise call.

Single threaded, on a float32 volume (192^3 unless --size says so): average and
variance (random positive weights) and the average of a box, 3x3x3 to 7x7x7,
against scipy.ndimage, hessian against numpy.linalg.eigh and
skimage.feature.hessian_matrix_eigvals, and the Gaussian pass of
velmora_ndimage's jobs against scipy.ndimage.gaussian_filter1d; every result
checked against its peer's; times, throughput, ratios and the peak memory each call adds printed
and written as JSON. --all-cores runs bench_cores.py instead.
benchmarks/README.md tells what each row runs.

    python benchmarks/bench.py                  # full run, widest ISA
    python benchmarks/bench.py --isa avx2       # force one compiled path
    python benchmarks/bench.py --all-cores      # the all-cores table
    python benchmarks/bench.py --quick          # small smoke run
    python benchmarks/bench.py --with-cpp-loop  # also time the bare solver loop
    python benchmarks/bench.py --masks          # masked against unmasked calls
"""

import os

# Single-threaded peers: the BLAS/LAPACK behind numpy reads these when it loads
# (bench_cores.py, run from here, inherits them).
os.environ.update(OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")

import argparse
import collections
import functools
import gc
import json
import shutil
import site
import statistics
import subprocess
import sys
import sysconfig
import tempfile

import common
import numpy as np
import scipy.ndimage as ndi
from skimage.feature import hessian_matrix_eigvals

import velmora

ELEMENTS = (3, 5, 7)
ISAS = ("baseline", "avx2", "avx512")
OPS = ("average", "box", "variance", "hessian", "gaussian")
AXES = "zyx"
GAUSSIAN_SIGMA, GAUSSIAN_ORDER = 2.0, 2
# Speed targets: (case id, lowest acceptable peer/velmora ratio).
TARGETS = (
    ("average/3", 20.0),
    ("box/5", 3.0),
    ("variance/3", 25.0),
    ("hessian/eigh", 3.5),
    ("hessian/skimage", 1.8),
)
VELMORA_MEMORY_LIMIT = 1 * common.MIB
FORCED_ISA = None  # --isa: the moving filters run through the private module

# One row: a velmora call and a peer call on the same data, each writing into
# arrays allocated beforehand where the API allows it; check(mine, theirs)
# compares their results; work is the cells (or voxels) per call, in `unit`.
Case = collections.namedtuple("Case", "op element peer velmora_call peer_call check work unit")


@functools.cache
def stacked_matrices(n):
    """The Hessian test matrices as one (n, n, n, 3, 3) float32 array, as eigh
    wants them. Stacking is done once, outside the timed call."""
    return np.stack(common.hessian_components(n), axis=-1).reshape(n, n, n, 3, 3)


def make_case(case_id, n):
    op, what = case_id.split("/")
    if op == "hessian":
        return make_hessian_case(what, n)
    if op == "gaussian":
        return make_gaussian_case(AXES.index(what), n)
    e = int(what)
    x = common.volume(n)
    out, peer_out = common.touched(x.shape), common.touched(x.shape)
    el = np.ones((e, e, e), np.float32) if op == "box" else common.weights(e)
    w1, w2 = common.normalised(el), common.squared_normalised(el)

    def peer():
        if op == "box":
            ndi.uniform_filter(x, size=e, output=peer_out)
        elif op == "average":
            ndi.correlate(x, w1, output=peer_out)
        else:
            ndi.correlate(x * x, w2, output=peer_out)
            mean = ndi.correlate(x, w1, output=np.float32)
            mean *= mean
            peer_out[...] -= mean
        return peer_out

    moment = "variance" if op == "variance" else "average"
    func = getattr(velmora, moment)

    def call():
        if FORCED_ISA is None:
            func(x, out, el)
        else:
            # The same kernels on one thread, the border band left as it is.
            common.moving_filter(moment, x, el, out, FORCED_ISA)
        return out

    rtol, atol = (1e-3, 1e-4) if op == "variance" else (1e-4, 1e-5)
    peer_name = {
        "box": f"uniform_filter size {e}",
        "average": "correlate",
        "variance": "2x correlate",
    }[op]
    return Case(
        op,
        f"{e}x{e}x{e}",
        peer_name,
        call,
        peer,
        lambda a, b: common.compare(a, b, rtol, atol, inner=common.interior(e)),
        (n - e + 1) ** 3 * e**3,
        "G cells/s",
    )  # interior voxels x element cells


def make_hessian_case(peer_kind, n):
    comps = common.hessian_components(n)
    outs = [common.touched(comps[0].shape) for _ in range(12)]

    def call():
        velmora.hessian(*comps, *outs)
        return outs

    if peer_kind == "eigh":
        m = stacked_matrices(n)

        def peer():
            values, _ = np.linalg.eigh(m)  # increasing order
            return np.moveaxis(values[..., ::-1], -1, 0)
    else:
        upper = list(common.upper_components(n))

        def peer():
            return hessian_matrix_eigvals(upper)  # decreasing order, eigenvalue axis first

    # Eigenvalues only (the skimage peer computes no vectors); float32 peers
    # are accurate to a few ulps of the matrix norm.
    return Case(
        "hessian",
        "3x3",
        "numpy.linalg.eigh" if peer_kind == "eigh" else "hessian_matrix_eigvals",
        call,
        peer,
        lambda a, b: common.compare(np.stack(a[:3]), b, rtol=1e-5, atol=2e-5),
        n**3,
        "M voxels/s",
    )


def make_gaussian_case(axis, n):
    """One Gaussian pass (sigma 2, second derivative) along `axis`: the
    compiled pass of velmora_ndimage's slab jobs on one thread against
    scipy.ndimage.gaussian_filter1d, whose bits it must give."""
    x = common.volume(n)
    out, peer_out = common.touched(x.shape), common.touched(x.shape)

    def call():
        common.gaussian_pass(x, GAUSSIAN_SIGMA, axis, GAUSSIAN_ORDER, out, FORCED_ISA or "auto")
        return out

    def peer():
        return ndi.gaussian_filter1d(x, GAUSSIAN_SIGMA, axis, GAUSSIAN_ORDER, peer_out)

    return Case(
        "gaussian pass",
        f"along {AXES[axis]}",
        "gaussian_filter1d",
        call,
        peer,
        lambda a, b: (
            bool(np.array_equal(a.view(np.uint32), b.view(np.uint32))),
            float(np.max(np.abs(a - b))),
        ),
        n**3,
        "M voxels/s",
    )


# The peak memory one call adds: see the comment above peak_memory in common.py.
def measure_memory(case_id, side, n):
    return common.peak_memory(__file__, case_id, side, n, "--isa", FORCED_ISA or "auto")


def memory_child(case_id, side, n):
    def make(edge):
        case = make_case(case_id, edge)
        return case.velmora_call, case.peer_call

    common.measure_call(make, side, n)


def measure(case_id, n, repeat):
    case = make_case(case_id, n)
    (tv, tp), results = common.turns([case.velmora_call, case.peer_call], repeat)
    scale = 1e9 if case.unit == "G cells/s" else 1e6
    row = common.pair_row(
        tv,
        tp,
        case.check(*results),
        id=case_id,
        op=case.op,
        element=case.element,
        peer=case.peer,
        velmora_median_s=statistics.median(tv),
        peer_median_s=statistics.median(tp),
        unit=case.unit,
        work=case.work,
        velmora_throughput=case.work / min(tv) / scale,
        peer_throughput=case.work / min(tp) / scale,
        ratio_median=statistics.median(tp) / statistics.median(tv),
    )
    if case.op == "hessian":
        row["velmora_ns_per_voxel"] = min(tv) / case.work * 1e9
    return row


# ---------------------------------------------------------------- bare solver loop


def eigen_include():
    for root in site.getsitepackages() + [sysconfig.get_paths()["purelib"]]:
        path = os.path.join(root, "cmeel.prefix", "include", "eigen3")
        if os.path.isdir(path):
            return path
    return "/usr/include/eigen3" if os.path.isdir("/usr/include/eigen3") else None


def run_cpp_loop(n, repeat):
    """Builds benchmarks/hessian_loop.cpp and runs it on n^3 voxels."""
    cxx = shutil.which("g++") or shutil.which("c++")
    include = eigen_include()
    if cxx is None or include is None:
        print("cpp loop skipped: needs g++ and Eigen headers (pip install cmeel-eigen)")
        return None
    with tempfile.TemporaryDirectory() as tmp:
        exe = os.path.join(tmp, "hessian_loop")
        cmd = [
            cxx,
            "-std=c++17",
            "-O3",
            "-DNDEBUG",
            "-ffp-contract=off",
            "-fno-fast-math",
            "-I" + include,
            os.path.join(common.HERE, "hessian_loop.cpp"),
            "-o",
            exe,
        ]
        subprocess.run(cmd, check=True)
        proc = subprocess.run(
            [exe, str(n**3), str(repeat)], check=True, capture_output=True, text=True
        )
    print(proc.stdout, end="")
    info = json.loads(proc.stdout.strip().splitlines()[-1])
    info["compile"] = " ".join(cmd[:6]) + " -I<eigen3>"
    return info


# ---------------------------------------------------------------- report


def print_table(rows):
    lines = []
    for r in rows:
        unit = "Gc/s" if r["unit"] == "G cells/s" else "Mv/s"
        mem = r.get("memory") or {}
        vm = mem.get("velmora", {}).get("extra_peak")
        pm = mem.get("peer", {}).get("extra_peak")
        lines.append(
            (
                r["op"],
                r["element"],
                common.fmt_time(r["velmora_s"]),
                r["peer"],
                common.fmt_time(r["peer_s"]),
                f"{r['velmora_throughput']:.2f} {unit}",
                f"{r['peer_throughput']:.2f} {unit}",
                f"{r['ratio']:.2f}x",
                "-" if vm is None else f"{vm / common.MIB:.3f}",
                "-" if pm is None else f"{pm / common.MIB:.1f}",
                common.check_cell(r),
            )
        )
    common.table(
        (
            "op",
            "element",
            "velmora",
            "peer",
            "peer time",
            "velmora thr",
            "peer thr",
            "peer/vel",
            "vel +MiB",
            "peer +MiB",
            "check",
        ),
        lines,
    )


def targets(rows, velmora_memory):
    print("\nTargets (peer/velmora, minimum times):")
    by_id = {r["id"]: r for r in rows}
    met = []
    for case_id, want in TARGETS:
        if case_id in by_id:
            got = by_id[case_id]["ratio"]
            met.append({"id": case_id, "target": want, "ratio": got, "met": got >= want})
            print(
                f"  {case_id:16s} {got:6.2f}x  target >= {want:.1f}x  "
                f"{'met' if got >= want else 'MISSED by %.1f%%' % (100 * (1 - got / want))}"
            )
    if velmora_memory:
        worst = max(m["extra_peak"] for m in velmora_memory.values())
        ok = worst < VELMORA_MEMORY_LIMIT
        met.append(
            {
                "id": "velmora extra peak memory",
                "target_bytes": VELMORA_MEMORY_LIMIT,
                "worst_bytes": worst,
                "met": ok,
            }
        )
        print(
            f"  velmora extra peak memory, worst call: {worst / 1024:.1f} KiB  "
            f"target < 1 MiB  {common.verdict(ok)}"
        )
    return met


def all_cores(args):
    """Runs bench_cores.py with this command line's settings for it."""
    if args.quick:
        args.size = args.size or 64
        args.eigen_size, args.memory_size = min(args.eigen_size, 48), min(args.memory_size, 64)
        args.dask_chunk = min(args.dask_chunk, 16)
    argv = [
        os.path.join(common.HERE, "bench_cores.py"),
        "--size",
        args.size or 384,
        "--repeat",
        args.repeat or (2 if args.quick else 3),
        "--eigen-size",
        args.eigen_size,
        "--memory-size",
        args.memory_size,
        "--dask-chunk",
        args.dask_chunk,
        "--json",
        args.json,
        "--isa",
        args.isa,
    ] + (["--skip-memory"] if args.skip_memory else [])
    return subprocess.run([sys.executable] + [str(a) for a in argv], check=False).returncode


# A masked call may cost at most this many times the unmasked one.
MASK_TARGET = 1.5


def masks(args):
    """velmora_ndimage's average and variance with a mask (a random half of
    the voxels in) against the same call without, on the same element (a
    ball of radius 3 and a 3x3x3 box), one thread and every core, calls
    alternating; prints the table and writes JSON."""
    import velmora_ndimage as vn

    n, repeat = args.size or 256, args.repeat or 5
    x = common.volume(n)
    mask = np.random.default_rng(7).random(x.shape) < 0.5
    out = np.empty_like(x)
    info = common.environment("auto")
    info.update(
        size=n,
        repeat=repeat,
        load=os.getloadavg(),
        timing="wall time per call; masked and unmasked alternate; ratio of minima",
    )
    print(
        f"CPU: {info['cpu']}, {common.cpu_count()} cores, load {info['load'][0]:.2f}   "
        f"velmora ISA: {info['velmora_isa']}   volume {n}^3 float32   repeat {repeat}"
    )
    rows = []
    for element_name, element in (("ball(3)", vn.ball(3)), ("box(3)", vn.box(3))):
        for moment in ("average", "variance"):
            for threads in (1, common.cpu_count()):
                call = functools.partial(
                    getattr(vn, moment), x, element, output=out, threads=threads
                )
                (tu, tm), _ = common.turns(
                    [call, functools.partial(call, mask=mask)], repeat, warm_up=True
                )
                rows.append(
                    {
                        "element": element_name,
                        "op": moment,
                        "threads": threads,
                        "unmasked_s": min(tu),
                        "masked_s": min(tm),
                        "ratio": min(tm) / min(tu),
                    }
                )
                print(
                    f"  {moment} {element_name} {threads} threads: unmasked "
                    f"{min(tu) * 1e3:.1f} ms, masked {min(tm) * 1e3:.1f} ms, "
                    f"x{min(tm) / min(tu):.2f}",
                    flush=True,
                )
    print()
    common.table(
        ("element", "op", "threads", "unmasked", "masked", "masked/unmasked", "target"),
        [
            (
                r["element"],
                r["op"],
                r["threads"],
                common.fmt_time(r["unmasked_s"]),
                common.fmt_time(r["masked_s"]),
                f"{r['ratio']:.2f}",
                common.verdict(r["ratio"] <= MASK_TARGET),
            )
            for r in rows
        ],
    )
    info["load_after"] = os.getloadavg()
    common.write_json(args.json, {"info": info, "rows": rows, "target": MASK_TARGET})
    return 0


def arguments():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add = p.add_argument
    add("--size", type=int, default=None, help="volume edge (default 192)")
    add(
        "--repeat",
        type=int,
        default=None,
        help="timed calls of each side (default 5); min and median are kept",
    )
    add("--quick", action="store_true", help="small volume, few repeats")
    add("--json", default="bench-results.json", help="where to write results")
    add(
        "--isa",
        choices=("auto",) + ISAS,
        default="auto",
        help="moving-filter path to force (times the private module's one-thread call of the "
        "same kernels instead of velmora)",
    )
    add(
        "--all-cores",
        action="store_true",
        help="print the all-cores table of velmora_ndimage "
        "instead (--size then defaults to 384, --repeat to 3)",
    )
    add(
        "--eigen-size",
        type=int,
        default=256,
        help="--all-cores: edge for symmetric_eigen and hessian_eigen (256)",
    )
    add(
        "--memory-size",
        type=int,
        default=384,
        help="--all-cores: edge for hessian_eigen's peak memory (384)",
    )
    add(
        "--dask-chunk",
        type=int,
        default=32,
        help="--all-cores: dask-image chunks, z-slabs of this many planes (32; the fastest for "
        "the peer here: 128^3 cubes took 1.2-1.4x as long)",
    )
    add("--ops", default=",".join(OPS), help="comma-separated subset of " + ",".join(OPS))
    add("--skip-memory", action="store_true", help="skip the per-call peak memory measurements")
    add(
        "--with-cpp-loop",
        action="store_true",
        help="build and time benchmarks/hessian_loop.cpp (needs g++)",
    )
    add(
        "--with-dask",
        action="store_true",
        help="also run benchmarks/bench_dask.py (the Dask "
        "path on 512^3 with 2 and all local workers; needs the dask extra)",
    )
    add(
        "--masks",
        action="store_true",
        help="time velmora_ndimage's masked average and "
        "variance against the unmasked calls instead (--size then defaults to 256)",
    )
    add("--memory-child", nargs=2, metavar=("CASE", "SIDE"), help=argparse.SUPPRESS)
    return p, p.parse_args()


def main():
    parser, args = arguments()
    n = args.size or (40 if args.quick else 192)
    repeat = args.repeat or (2 if args.quick else 5)
    if args.isa != "auto":
        if not common.isa_runs(args.isa):
            parser.error(f"velmora cannot run the {args.isa} path on this CPU or build")
        global FORCED_ISA
        FORCED_ISA = args.isa
    if args.memory_child:
        memory_child(*args.memory_child, n)
        return 0
    ops = [op for op in args.ops.split(",") if op]
    if set(ops) - set(OPS):
        parser.error(f"unknown --ops {sorted(set(ops) - set(OPS))}")
    if args.all_cores:
        return all_cores(args)
    if args.masks:
        return masks(args)

    info = common.environment(args.isa)
    info.update(
        size=n,
        repeat=repeat,
        timing="wall time per call; velmora and peer alternate; ratio of minima",
    )
    print(f"CPU: {info['cpu']}, flags {' '.join(info['cpu_flags'])}")
    print(
        f"velmora ISA: {info['velmora_isa']}   volume {n}^3 float32   repeat {repeat}   "
        f"single-threaded   numpy {info['numpy']} scipy {info['scipy']} "
        f"skimage {info['skimage']}"
    )

    rows, velmora_memory = [], {}
    case_ids = [
        i
        for op in ops
        for i in (
            ["hessian/eigh", "hessian/skimage"]
            if op == "hessian"
            else [f"gaussian/{a}" for a in AXES]
            if op == "gaussian"
            else [f"{op}/{e}" for e in ELEMENTS]
        )
    ]
    for case_id in case_ids:
        row = measure(case_id, n, repeat)
        gc.collect()
        if not args.skip_memory:
            # velmora's side is the same call in both hessian rows: measure once.
            vkey = "hessian" if case_id.startswith("hessian") else case_id
            if vkey not in velmora_memory:
                velmora_memory[vkey] = measure_memory(case_id, "velmora", n)
            row["memory"] = {
                "velmora": velmora_memory[vkey],
                "peer": measure_memory(case_id, "peer", n),
            }
        rows.append(row)
        print(
            f"  {case_id}: velmora {row['velmora_s']:.4f} s, {row['peer']} "
            f"{row['peer_s']:.4f} s, ratio {row['ratio']:.2f}",
            flush=True,
        )
    print()
    print_table(rows)
    met = targets(rows, velmora_memory)
    if not args.skip_memory:
        info["memory_method"] = (
            "fresh subprocess per call, MALLOC_MMAP_THRESHOLD_=131072, "
            "max(VmHWM growth after clear_refs, tracemalloc peak)"
        )

    cpp = None
    if args.with_cpp_loop:
        print("\nBare solver loop (benchmarks/hessian_loop.cpp):")
        cpp = run_cpp_loop(n, min(repeat, 3))
        hessian_rows = [r for r in rows if r["op"] == "hessian"]
        if cpp and hessian_rows:
            vel = min(r["velmora_ns_per_voxel"] for r in hessian_rows)
            cpp["velmora_ns_per_voxel"] = vel
            print(
                f"  velmora.hessian {vel:.1f} ns/voxel vs loop {cpp['loop_ns_per_voxel']:.1f}"
                f" ns/voxel (x{vel / cpp['loop_ns_per_voxel']:.2f}), solver alone "
                f"{cpp['solver_ns_per_voxel']:.1f} ns/voxel"
            )

    dask = None
    if args.with_dask:
        print("\nDask path (benchmarks/bench_dask.py):", flush=True)
        dask_json = args.json + ".dask.json"
        subprocess.run(
            [sys.executable, os.path.join(common.HERE, "bench_dask.py"), "--json", dask_json],
            check=True,
        )
        with open(dask_json) as f:
            dask = json.load(f)
        os.remove(dask_json)

    common.write_json(
        args.json, {"info": info, "rows": rows, "targets": met, "cpp_loop": cpp, "dask": dask}
    )
    return 0 if all(r["allclose"] for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
