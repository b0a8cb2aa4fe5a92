"""velmora-filter: velmora's operations on volumes in files, chunk by chunk.

    velmora-filter average|variance|hessian-eigen INPUT OUTPUT [options]

INPUT is read lazily, one window per task: a Zarr array (v2 or v3; a path
inside a group names one of its arrays), a multi-page TIFF file or a folder
of TIFF slices (one slice per z, in natural order of their names), a NIfTI
file (.nii, .nii.gz), or a .npy file (memory-mapped). Volumes are (z, y, x);
a NIfTI file's array axes (i, j, k) are taken reversed, (k, j, i) = (z, y,
x), which is also the order of its voxels on disk. With the local threads
or synchronous scheduler, windows of a chunked input (Zarr, TIFF) are cut
from its decoded chunks, shared by the threads in a cache of a quarter of
--memory-limit, so that each stored chunk is decoded about once.

OUTPUT is a Zarr array (or a TIFF file, .tif or .tiff, for a result that
fits in memory), float32, chunked as the computation is. hessian-eigen
writes a Zarr group holding the array "values" (3, z, y, x) and, with
--vectors, "vectors" (3, 3, z, y, x). The result is written under a
temporary name beside OUTPUT and renamed to it once complete, so a failure
or an interruption leaves nothing under OUTPUT.

Exit status: 0 when OUTPUT is complete, 1 when the run failed, 2 for bad
arguments or an unreadable input, 130 when interrupted.
"""

import argparse
import os
import re
import shutil
import signal
import sys
import threading
import time
import uuid
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor

import numpy as np

import velmora_dask

PROG = "velmora-filter"
OPERATIONS = ("average", "variance", "hessian-eigen")
MODES = ("reflect", "mirror", "nearest", "wrap", "constant", "interior")
TIFF_SUFFIXES = (".tif", ".tiff")

# Rough bytes a task holds per voxel of its window (the chunk plus its halo):
# the window read from the source and the kernel's output for the moving
# filters; for the Hessian the window, its three z passes, the six
# components and the stacked values (and vectors) of the chunk.
BYTES_PER_WINDOW_VOXEL = {"moving": 5 * 4, "values": 16 * 4, "vectors": 34 * 4}
# Chunks smaller than this edge are not made just to have more of them.
MIN_EDGE = 16
CHUNKS_PER_WORKER = 4


class Refusal(Exception):
    """A bad argument or an unreadable input: one line, exit status 2."""


def _one_line(exc):
    text = " ".join(str(exc).split())
    return text or type(exc).__name__


# ----------------------------------------------------------------------------
# Arguments

def _parser():
    p = argparse.ArgumentParser(
        prog=PROG, description="Weighted moving average or variance, or the Hessian's "
        "eigen-decomposition, of a 3-D volume in a file, computed chunk by chunk.",
        epilog="Exit status: 0 when OUTPUT is complete, 1 when the run failed, 2 for bad "
        "arguments or an unreadable input, 130 when interrupted.")
    p.add_argument("operation", choices=OPERATIONS)
    p.add_argument("input", metavar="INPUT",
                   help="Zarr array, TIFF file or folder of TIFF slices, NIfTI (.nii, .nii.gz) "
                        "or .npy file")
    p.add_argument("output", metavar="OUTPUT", help="Zarr array or group (or .tif, .tiff)")
    p.add_argument("--element", metavar="ball:R|box:N|box:Z,Y,X|FILE.npy",
                   help="structuring element of average and variance (required for them)")
    p.add_argument("--sigma", metavar="S|Z,Y,X",
                   help="Gaussian scale of hessian-eigen, in voxels (required for it)")
    p.add_argument("--truncate",
                   help="Gaussian radius in sigmas, as scipy.ndimage (default 4.0)")
    p.add_argument("--vectors", action="store_true",
                   help="hessian-eigen: also write the eigenvectors")
    p.add_argument("--mode", default="reflect", choices=MODES,
                   help="how the volume extends past its faces (default reflect; interior is "
                        "for average and variance only)")
    p.add_argument("--cval", default="0", help="the constant of --mode constant and interior "
                                               "(default 0)")
    p.add_argument("--chunks", metavar="N|Z,Y,X",
                   help="chunk shape of the computation and of OUTPUT (default: chosen from the "
                        "volume, the workers and --memory-limit)")
    p.add_argument("--scheduler", default="threads",
                   help="threads (default), processes, synchronous, or a cluster's scheduler "
                        "address (tcp://HOST:PORT)")
    p.add_argument("--memory-limit", metavar="BYTES",
                   help="memory the run may use: of this machine for a local scheduler, of each "
                        "worker on a cluster (default: half of this machine's memory, or the "
                        "workers' own limits)")
    p.add_argument("--overwrite", action="store_true", help="replace OUTPUT if it exists")
    return p


def _integers(option, text, count=3):
    parts = text.split(",")
    try:
        values = [int(p) for p in parts]
    except ValueError:
        raise Refusal(f"{option} must be an integer or {count} comma-separated integers; "
                      f"got {text!r}") from None
    if len(values) not in (1, count):
        raise Refusal(f"{option} must be an integer or {count} comma-separated integers; "
                      f"got {text!r}")
    return values * count if len(values) == 1 else values


def _number(option, text):
    try:
        return float(text)
    except ValueError:
        raise Refusal(f"{option} must be a number; got {text!r}") from None


def _element(text):
    import velmora_ndimage as vn

    kind, sep, size = text.partition(":")
    if sep and kind == "ball":
        try:
            radius = int(size)
        except ValueError:
            radius = -1
        if radius < 0:
            raise Refusal(f"--element ball:R needs an integer radius R >= 0; got {text!r}")
        return vn.ball(radius)
    if sep and kind == "box":
        sizes = _integers("--element box:N", size)
        if any(n < 1 or n % 2 == 0 for n in sizes):
            raise Refusal(f"--element box:N needs odd sizes >= 1; got {text!r}")
        return vn.box(tuple(sizes))
    if not text.lower().endswith(".npy"):
        raise Refusal(f"--element must be ball:R, box:N, box:Z,Y,X or a .npy file; got {text!r}")
    try:
        element = np.load(text, allow_pickle=False)
    except Exception as exc:
        raise Refusal(f"--element {text}: cannot read it: {_one_line(exc)}") from None
    if element.ndim != 3 or any(n % 2 == 0 for n in element.shape) \
            or not (np.issubdtype(element.dtype, np.integer)
                    or np.issubdtype(element.dtype, np.floating)
                    or element.dtype == np.bool_):
        raise Refusal(f"--element {text}: must hold a 3-D array of real weights with odd "
                      f"extents; got {element.ndim}-D {element.dtype} of shape {element.shape}")
    return np.ascontiguousarray(element, np.float32)


def _sigma(text):
    parts = text.split(",")
    try:
        sigmas = [float(p) for p in parts]
    except ValueError:
        sigmas = []
    if len(sigmas) not in (1, 3) or not all(np.isfinite(s) and s >= 0 for s in sigmas):
        raise Refusal(f"--sigma must be a number >= 0 or three comma-separated ones; got "
                      f"{text!r}")
    return sigmas[0] if len(sigmas) == 1 else tuple(sigmas)


def _memory_limit(text):
    from dask.utils import parse_bytes

    try:
        limit = parse_bytes(text)
    except (ValueError, TypeError):
        limit = 0
    if limit <= 0:
        raise Refusal(f"--memory-limit must be a positive size such as 4GiB or 512MB; got "
                      f"{text!r}")
    return int(limit)


def _check_combinations(args):
    moving = args.operation != "hessian-eigen"
    if moving:
        if args.element is None:
            raise Refusal(f"{args.operation} needs --element (ball:R, box:N or FILE.npy)")
        for given, option in ((args.sigma, "--sigma"), (args.vectors, "--vectors")):
            if given:
                raise Refusal(f"{option} is for hessian-eigen, not {args.operation}")
        if args.truncate is not None:
            raise Refusal(f"--truncate is for hessian-eigen, not {args.operation}")
    else:
        if args.sigma is None:
            raise Refusal("hessian-eigen needs --sigma")
        if args.element is not None:
            raise Refusal("--element is for average and variance, not hessian-eigen")
        if args.mode == "interior":
            raise Refusal("--mode interior is for average and variance, not hessian-eigen")


# ----------------------------------------------------------------------------
# Inputs

def _natural_key(name):
    return [int(t) if t.isdigit() else t.lower() for t in re.split(r"(\d+)", name)]


def _tiff_slices(folder):
    names = [n for n in os.listdir(folder) if n.lower().endswith(TIFF_SUFFIXES)
             and not n.startswith(".")]
    return [os.path.join(folder, n) for n in sorted(names, key=_natural_key)]


def _is_zarr(path):
    return any(os.path.exists(os.path.join(path, m)) for m in (".zarray", ".zgroup", "zarr.json"))


def _open_zarr(path):
    import zarr

    node = zarr.open(path, mode="r")
    if not hasattr(node, "shape"):
        arrays = sorted(name for name, _ in node.arrays())
        example = os.path.join(path, arrays[0]) if arrays else "none: it holds no array"
        raise Refusal(f"INPUT {path} is a Zarr group; give one of its arrays as INPUT "
                      f"({example})")
    return node


def _open_tiff(path):
    import tifffile
    import zarr

    if os.path.isdir(path):
        store = tifffile.TiffSequence(_tiff_slices(path), sort=False).aszarr()
    else:
        store = tifffile.imread(path, aszarr=True, series=0, level=0)
    return zarr.open(store, mode="r")


class _ReversedAxes:
    """A NIfTI image's data (i, j, k) seen as (z, y, x) = (k, j, i)."""

    def __init__(self, dataobj):
        self.dataobj = dataobj
        self.shape = tuple(dataobj.shape)[::-1]

    def __getitem__(self, key):
        return np.asarray(self.dataobj[tuple(key)[::-1]]).transpose()


def _open_nifti(path):
    import nibabel

    return _ReversedAxes(nibabel.load(path).dataobj)


def _open_npy(path):
    return np.load(path, mmap_mode="r", allow_pickle=False)


OPENERS = {"zarr": _open_zarr, "tiff": _open_tiff, "nifti": _open_nifti, "npy": _open_npy}


def _kind(path):
    if not os.path.exists(path):
        raise Refusal(f"INPUT {path}: no such file or directory")
    if os.path.isdir(path):
        if _is_zarr(path):
            return "zarr"
        if _tiff_slices(path):
            return "tiff"
        raise Refusal(f"INPUT {path}: a folder that is neither a Zarr array nor holds TIFF "
                      f"slices")
    lower = path.lower()
    if lower.endswith(".npy"):
        return "npy"
    if lower.endswith(TIFF_SUFFIXES):
        return "tiff"
    if lower.endswith((".nii", ".nii.gz")):
        return "nifti"
    raise Refusal(f"INPUT {path}: unknown format (expected a Zarr array, .tif, .tiff, .nii, "
                  f".nii.gz, .npy or a folder of TIFF slices)")


class Reader:
    """A 3-D volume in a file, read lazily by windows: `shape`, `dtype`,
    `ndim` and `volume[z0:z1, y0:y1, x0:x1]`. The file is opened once per
    thread (readers of TIFF and NIfTI files hold file handles) and again in
    each process the reader is sent to, which receives the path only.
    `grid`: the unit a read of a chunked file decodes, or None."""

    def __init__(self, kind, path):
        self.kind, self.path = kind, os.path.abspath(path)
        self._local = threading.local()
        array = self._array()
        probe = np.asarray(array[(slice(0, 1),) * len(array.shape)])
        self.shape = tuple(int(n) for n in array.shape)
        self.ndim = len(self.shape)
        self.dtype = probe.dtype
        self.grid = velmora_dask._stored_grid(array)

    def _array(self):
        array = getattr(self._local, "array", None)
        if array is None:
            array = self._local.array = OPENERS[self.kind](self.path)
        return array

    def __getitem__(self, key):
        return self._array()[key]

    def __getstate__(self):
        return {k: v for k, v in self.__dict__.items() if k != "_local"}

    def __setstate__(self, state):
        self.__dict__.update(state)
        self._local = threading.local()


def _cached(reader, cache):
    """`reader`, its windows cut from decoded chunks kept in a cache of
    `cache` bytes shared by the threads of this process when it is a chunked
    file and `cache` is not 0."""
    if cache and reader.grid is not None:
        return velmora_dask._Decoded(reader, reader.grid, cache)
    return reader


def _open_input(path):
    kind = _kind(path)
    try:
        reader = Reader(kind, path)
    except Refusal:
        raise
    except Exception as exc:
        raise Refusal(f"INPUT {path}: cannot read it as {kind}: {_one_line(exc)}") from None
    if reader.ndim != 3:
        raise Refusal(f"INPUT {path}: must be a 3-D volume; it is {reader.ndim}-D of shape "
                      f"{reader.shape}")
    if reader.dtype.kind not in "biuf":
        raise Refusal(f"INPUT {path}: must hold real numbers; it holds {reader.dtype}")
    if 0 in reader.shape:
        raise Refusal(f"INPUT {path}: is empty (shape {reader.shape})")
    return reader


# ----------------------------------------------------------------------------
# Chunks

def _default_chunks(shape, halos, bytes_per_voxel, budget, workers):
    """The largest chunk edge (clipped to each axis) whose window, the chunk
    plus its halo on both sides, takes at most `budget` bytes, made smaller
    (but not below MIN_EDGE) while the volume has fewer than
    CHUNKS_PER_WORKER chunks per worker."""
    def chunks(edge):
        return [min(n, edge) for n in shape]

    def cost(edge):
        return bytes_per_voxel * int(np.prod([c + 2 * h for c, h in zip(chunks(edge), halos)]))

    def count(edge):
        return int(np.prod([-(-n // c) for n, c in zip(shape, chunks(edge))]))

    def largest(ok):
        lo, hi = 1, max(shape)
        if not ok(lo):
            return 0
        while lo < hi:
            mid = (lo + hi + 1) // 2
            lo, hi = (mid, hi) if ok(mid) else (lo, mid - 1)
        return lo

    fits = largest(lambda e: cost(e) <= budget)
    if fits == 0:
        return None
    parallel = largest(lambda e: count(e) >= CHUNKS_PER_WORKER * workers)
    return chunks(min(fits, max(parallel, MIN_EDGE)))


def _chunks(args, shape, halos, bytes_per_voxel, budget, workers):
    if args.chunks is not None:
        chunks = _integers("--chunks", args.chunks)
        if any(c < 1 for c in chunks):
            raise Refusal(f"--chunks must be >= 1; got {args.chunks!r}")
        return tuple(min(c, n) for c, n in zip(chunks, shape))
    chunks = _default_chunks(shape, halos, bytes_per_voxel, budget, workers)
    if chunks is None:
        raise Refusal(f"--memory-limit: too small for even one-voxel chunks with this "
                      f"operation's halo {tuple(halos)} on {workers} workers")
    return tuple(chunks)


# ----------------------------------------------------------------------------
# Schedulers

class _Scheduler:
    """Where the tasks run: `workers` at once, each task allowed `budget`
    bytes, and `cache` bytes of decoded input chunks shared by the tasks of
    this process (a quarter of the memory limit with threads; none where
    tasks run in other processes); `run(task)` computes a Dask collection."""

    def __init__(self, kind, memory_limit):
        import velmora_ndimage as vn

        self.kind, self.client, self.cache = kind, None, 0
        if "://" in kind:
            self._connect(kind, memory_limit)
            return
        if kind not in ("threads", "processes", "synchronous"):
            raise Refusal(f"--scheduler must be threads, processes, synchronous or an address "
                          f"such as tcp://HOST:PORT; got {kind!r}")
        self.workers = 1 if kind == "synchronous" else vn._cpu_count()
        if memory_limit is None:
            from distributed.system import MEMORY_LIMIT
            memory_limit = MEMORY_LIMIT // 2
        self.memory_limit = memory_limit
        self.budget = memory_limit // self.workers // 2
        self.cache = 0 if kind == "processes" else memory_limit // 4

    def _connect(self, address, memory_limit):
        from distributed import Client

        try:
            self.client = Client(address, timeout="10s", set_as_default=False)
        except Exception as exc:
            raise Refusal(f"--scheduler {address}: cannot connect: {_one_line(exc)}") from None
        workers = self.client.scheduler_info(n_workers=-1)["workers"].values()
        if not workers:
            self.client.close()
            raise Refusal(f"--scheduler {address}: the cluster has no workers")
        self.workers = sum(w["nthreads"] for w in workers)
        per_task = []
        for w in workers:
            limit = memory_limit or w.get("memory_limit") or 0
            if limit:
                per_task.append(limit // w["nthreads"])
        self.memory_limit = memory_limit
        self.budget = (min(per_task) if per_task else 2 ** 31) // 2

    def run(self, task, progress):
        if self.client is not None:
            return self._run_cluster(task, progress)
        import dask

        if self.kind == "synchronous":
            with _LocalBar(progress):
                dask.compute(task, scheduler="synchronous")
            return
        if self.kind == "threads":
            pool = ThreadPoolExecutor(self.workers)
        else:
            import multiprocessing
            # Workers ignore Ctrl-C (the terminal sends it to them too): the
            # main process stops them and removes the partial output.
            pool = ProcessPoolExecutor(self.workers,
                                       mp_context=multiprocessing.get_context("spawn"),
                                       initializer=signal.signal,
                                       initargs=(signal.SIGINT, signal.SIG_IGN))
        try:
            with _LocalBar(progress):
                dask.compute(task, scheduler=self.kind, pool=pool)
        finally:
            # Running tasks finish before the partial output is removed.
            pool.shutdown(wait=True, cancel_futures=True)

    def _run_cluster(self, task, progress):
        tasks = list(task) if isinstance(task, (list, tuple)) else [task]
        futures = self.client.compute(tasks)
        try:
            if progress:
                _ClusterBar(futures, scheduler=self.client.scheduler.address)
            self.client.gather(futures)
        except BaseException:
            self.client.cancel(futures, force=True)
            # Tasks already running on workers finish on their own; wait for
            # them before the partial output is removed.
            keys = {str(k) for t in tasks for k in t.__dask_graph__()}
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                busy = {str(k) for ks in self.client.processing().values() for k in ks}
                if not busy & keys:
                    break
                time.sleep(0.2)
            raise

    def close(self):
        if self.client is not None:
            self.client.close()


def _bar_text(frac, elapsed, width=40):
    from dask.utils import format_time

    eta = format_time(elapsed * (1 - frac) / frac) if frac > 0 else "?"
    return (f"\r[{'#' * int(width * frac):<{width}}] {int(100 * frac):3d}% | "
            f"{format_time(elapsed)} elapsed | ETA {eta} ")


def _local_bar_class():
    from dask.diagnostics import ProgressBar

    class Bar(ProgressBar):
        def _draw_bar(self, frac, elapsed):
            self._file.write(_bar_text(frac, elapsed))
            self._file.flush()

    return Bar


class _LocalBar:
    """A progress bar with an ETA on stderr, when asked for."""

    def __init__(self, enabled):
        self.bar = _local_bar_class()(out=sys.stderr, minimum=0.5) if enabled else None

    def __enter__(self):
        if self.bar is not None:
            self.bar.__enter__()

    def __exit__(self, *exc):
        if self.bar is not None:
            self.bar.__exit__(*exc)


def _ClusterBar(futures, scheduler):
    from distributed.diagnostics.progressbar import TextProgressBar

    class Bar(TextProgressBar):
        def _draw_bar(self, remaining, all, **kwargs):
            frac = (1 - remaining / all) if all else 1.0
            sys.stderr.write(_bar_text(frac, self.elapsed))
            sys.stderr.flush()

        def _draw_stop(self, **kwargs):
            sys.stderr.write("\n")
            sys.stderr.flush()

    return Bar(futures, scheduler=scheduler, complete=True)


# ----------------------------------------------------------------------------
# Outputs

def _output_kind(path):
    lower = path.rstrip("/").lower()
    if lower.endswith(TIFF_SUFFIXES):
        return "tiff"
    return "zarr"


def _check_output(args, reader):
    out = os.path.abspath(args.output.rstrip("/") or args.output)
    parent = os.path.dirname(out)
    if not os.path.isdir(parent):
        raise Refusal(f"OUTPUT {args.output}: the folder {parent} does not exist")
    if os.path.exists(out) and not args.overwrite:
        raise Refusal(f"OUTPUT {args.output}: exists (give --overwrite to replace it)")
    src = reader.path
    if out == src or src.startswith(out + os.sep) or out.startswith(src + os.sep):
        raise Refusal(f"OUTPUT {args.output}: must not be INPUT or lie inside it, nor INPUT "
                      f"inside it")
    if _output_kind(out) == "tiff" and args.operation == "hessian-eigen":
        raise Refusal("OUTPUT: hessian-eigen writes a Zarr group (values, vectors), not TIFF")
    return out


def _create_zarr(store, name, shape, chunks, attributes):
    """A float32 Zarr array in `store` (a path, or a group with `name`)."""
    import zarr

    if hasattr(zarr, "create_array"):
        if name is None:
            array = zarr.create_array(store, shape=shape, chunks=chunks, dtype="float32")
        else:
            array = store.create_array(name, shape=shape, chunks=chunks, dtype="float32")
    elif name is None:
        array = zarr.open_array(store, mode="w", shape=shape, chunks=chunks, dtype="float32")
    else:
        array = store.create_dataset(name, shape=shape, chunks=chunks, dtype="float32")
    array.attrs.update(attributes)
    return array


def _remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
    elif os.path.lexists(path):
        os.remove(path)


def _finalize(temp, out):
    """Moves the complete result from `temp` to `out`, replacing what was
    there only once the new one is in place."""
    old = None
    if os.path.lexists(out):
        old = f"{temp}.old"
        os.replace(out, old)
    os.replace(temp, out)
    if old is not None:
        _remove(old)


# ----------------------------------------------------------------------------
# The run

class _Terminated(BaseException):
    pass


def _on_sigterm(signum, frame):
    raise _Terminated()


def _plan(args, reader, scheduler):
    """(lazy results by name, chunk shape)."""
    import dask.array as da
    import velmora_dask

    cval = _number("--cval", args.cval)
    if args.operation == "hessian-eigen":
        sigma = _sigma(args.sigma)
        truncate = 4.0 if args.truncate is None else _number("--truncate", args.truncate)
        if not np.isfinite(truncate) or truncate < 0:
            raise Refusal(f"--truncate must be a number >= 0; got {args.truncate!r}")
        sigmas = (sigma,) * 3 if np.isscalar(sigma) else sigma
        halos = [0 if s <= 1e-15 else int(truncate * s + 0.5) for s in sigmas]
        per_voxel = BYTES_PER_WINDOW_VOXEL["vectors" if args.vectors else "values"]
    else:
        element = _element(args.element)
        halos = [n // 2 for n in element.shape]
        per_voxel = BYTES_PER_WINDOW_VOXEL["moving"]
    chunks = _chunks(args, reader.shape, halos, per_voxel, scheduler.budget, scheduler.workers)
    volume = da.from_array(reader, chunks=chunks, name=f"velmora-input-{uuid.uuid4().hex}",
                           meta=np.empty((0, 0, 0), reader.dtype))
    try:
        if args.operation == "hessian-eigen":
            values, vectors = velmora_dask.hessian_eigen(volume, sigma, mode=args.mode, cval=cval,
                                                         truncate=truncate,
                                                         eigenvectors=args.vectors)
            results = {"values": values}
            if args.vectors:
                results["vectors"] = vectors
        else:
            function = getattr(velmora_dask, args.operation)
            results = {None: function(volume, element, mode=args.mode, cval=cval)}
    except (TypeError, ValueError) as exc:
        raise Refusal(_one_line(exc)) from None
    return results, chunks


def _write(args, results, chunks, temp, scheduler, progress):
    import dask.array as da

    attributes = {"velmora-filter": {k: v for k, v in vars(args).items()
                                     if k not in ("input", "output", "overwrite")}}
    if _output_kind(temp.rsplit(".partial-", 1)[0]) == "tiff":
        import tifffile

        (result,) = results.values()
        data = np.empty(result.shape, np.float32)
        scheduler.run(da.store(result, data, lock=False, compute=False), progress)
        tifffile.imwrite(temp, data)
        return
    if None in results:
        targets = [_create_zarr(temp, None, results[None].shape, chunks, attributes)]
    else:
        import zarr

        group = zarr.open_group(temp, mode="w")
        group.attrs.update(attributes)
        targets = [_create_zarr(group, name, r.shape, r.chunksize, {})
                   for name, r in results.items()]
    sources = list(results.values())
    scheduler.run(da.store(sources, targets, lock=False, compute=False), progress)


def _run(args):
    _check_combinations(args)
    memory_limit = None if args.memory_limit is None else _memory_limit(args.memory_limit)
    reader = _open_input(args.input)
    out = _check_output(args, reader)
    scheduler = _Scheduler(args.scheduler, memory_limit)
    tiff = _output_kind(out) == "tiff"
    try:
        # A TIFF result is held in memory (up to half the limit): no cache then.
        results, chunks = _plan(args, _cached(reader, 0 if tiff else scheduler.cache), scheduler)
        if tiff:
            nbytes = 4 * int(np.prod(reader.shape))
            limit = scheduler.memory_limit or 0
            if limit and 2 * nbytes > limit:
                raise Refusal(f"OUTPUT {args.output}: a TIFF result is held in memory, and "
                              f"{nbytes} bytes is more than half of --memory-limit; write Zarr")
        temp = os.path.join(os.path.dirname(out),
                            f".{os.path.basename(out)}.partial-{uuid.uuid4().hex[:8]}")
        voxels = int(np.prod(reader.shape))
        start = time.perf_counter()
        try:
            _write(args, results, chunks, temp, scheduler, sys.stderr.isatty())
            _finalize(temp, out)
        except BaseException:
            _ignore_interrupts()
            _remove(temp)
            raise
        elapsed = time.perf_counter() - start
    finally:
        scheduler.close()
    shape = "x".join(str(n) for n in reader.shape)
    print(f"{PROG}: {args.operation} {shape} ({voxels:,} voxels) in {elapsed:.2f} s, "
          f"{voxels / elapsed / 1e6:.1f} Mvoxel/s, chunks {'x'.join(map(str, chunks))} "
          f"-> {args.output}")


def _ignore_interrupts():
    """A second Ctrl-C must not stop the removal of the partial output."""
    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGINT, signal.SIG_IGN)


def main(argv=None):
    """Runs the command line; returns the exit status."""
    try:
        args = _parser().parse_args(argv)
    except SystemExit as exc:
        return exc.code if isinstance(exc.code, int) else 2
    in_main = threading.current_thread() is threading.main_thread()
    if in_main:
        handlers = signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM)
        signal.signal(signal.SIGTERM, _on_sigterm)
    try:
        _run(args)
        return 0
    except Refusal as exc:
        print(f"{PROG}: error: {exc}", file=sys.stderr)
        return 2
    except (KeyboardInterrupt, _Terminated):
        print(f"\n{PROG}: interrupted; no output written", file=sys.stderr)
        return 130
    except Exception as exc:
        print(f"{PROG}: failed: {type(exc).__name__}: {_one_line(exc)}; no output written",
              file=sys.stderr)
        return 1
    finally:
        if in_main:
            signal.signal(signal.SIGINT, handlers[0])
            signal.signal(signal.SIGTERM, handlers[1])
