"""The command line's files: the readers of every input format (Zarr,
TIFF, NIfTI, .npy), the output's checks, the writers, the names a run
writes beside the output until it is complete, and the atomic finish that
puts a complete result under the output's name."""

import fcntl
import gzip
import json
import os
import re
import shutil
import threading
import types
import uuid

import numpy as np

from velmora_dask.chunk_cache import CachedArray, stored_grid
from ._refusal import Refusal, one_line

TIFF_SUFFIXES = (".tif", ".tiff")
NIFTI_SUFFIXES = (".nii", ".nii.gz")
# The entry of an output's attributes (Zarr), metadata (TIFF) or JSON header
# extension (NIfTI) that marks it as written by this program.
MARK = "velmora-filter"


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
    import logging

    import tifffile
    import zarr

    # A damaged file is reported by the error it raises, in one line.
    logging.getLogger("tifffile").setLevel(logging.CRITICAL)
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
    with open(path, "rb") as f:
        if f.read(6) != b"\x93NUMPY":
            raise Refusal(f"INPUT {path}: is not a NumPy array file (.npy)")
    return np.load(path, mmap_mode="r", allow_pickle=False)


OPENERS = {"zarr": _open_zarr, "tiff": _open_tiff, "nifti": _open_nifti, "npy": _open_npy}


def input_kind(path):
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


class ReadError(Exception):
    """A window of the input that could not be read during the run."""


class Reader:
    """A 3-D volume in a file, read lazily by windows: `shape`, `dtype`,
    `ndim` and `volume[z0:z1, y0:y1, x0:x1]`. The file is opened once per
    thread (readers of TIFF and NIfTI files hold file handles), but a .npy
    file once per process (one memory map, which threads share, so that the
    pages it brings in count once), and again in each process the reader is
    sent to, which receives the path only. `grid`: the unit a read of a
    chunked file decodes, or None."""

    def __init__(self, kind, path):
        self.kind, self.path = kind, os.path.abspath(path)
        self._fresh()
        array = self._array()
        probe = np.asarray(array[(slice(0, 1),) * len(array.shape)])
        self.shape = tuple(int(n) for n in array.shape)
        self.ndim = len(self.shape)
        self.dtype = probe.dtype
        self.grid = stored_grid(array)
        if not _gzipped(self):
            # The last window too: a truncated file fails here, not in the
            # run (a .nii.gz is read whole by `unpacked`).
            np.asarray(array[(slice(-1, None),) * len(array.shape)])

    def _array(self):
        local = self._shared if self.kind == "npy" else self._local
        array = getattr(local, "array", None)
        if array is None:
            with self._opening:
                array = getattr(local, "array", None)
                if array is None:
                    array = local.array = OPENERS[self.kind](self.path)
        return array

    def __getitem__(self, key):
        try:
            return self._array()[key]
        except Exception as exc:
            where = ", ".join(f"{k.start}:{k.stop}" if isinstance(k, slice) else str(k)
                              for k in key) if isinstance(key, tuple) else key
            raise ReadError(f"INPUT {self.path}: cannot read [{where}]: {type(exc).__name__}: "
                            f"{one_line(exc)}") from None

    def _fresh(self):
        """No file opened yet in this process."""
        self._local, self._shared = threading.local(), types.SimpleNamespace()
        self._opening = threading.Lock()

    def __getstate__(self):
        return {k: v for k, v in self.__dict__.items()
                if k not in ("_local", "_shared", "_opening")}

    def __setstate__(self, state):
        self.__dict__.update(state)
        self._fresh()


def _gzipped(reader):
    return reader.kind == "nifti" and reader.path.lower().endswith(".gz")


def unpacked(reader, partial, budget):
    """A .nii.gz input decompressed once into `partial.unpacked`, a .npy
    read memory-mapped: gzip cannot seek back, so each window read from the
    file itself decompressed the stream again up to it. Its z slabs, at most
    `budget` bytes each, are read in order through one open stream. Other
    inputs are returned as they are."""
    if not _gzipped(reader):
        return reader
    import nibabel

    target = np.lib.format.open_memmap(partial.unpacked, mode="w+", dtype=reader.dtype,
                                       shape=reader.shape)
    plane = reader.shape[1] * reader.shape[2] * reader.dtype.itemsize
    step = max(1, min(64 << 20, budget) // plane)
    try:
        volume = _ReversedAxes(nibabel.load(reader.path, keep_file_open=True).dataobj)
        for z in range(0, reader.shape[0], step):
            target[z:z + step] = volume[z:z + step, :, :]
        target.flush()
    except Exception as exc:
        raise Refusal(f"INPUT {reader.path}: cannot read it as nifti: {one_line(exc)}") from None
    finally:
        del target
    return Reader("npy", partial.unpacked)


def cached(reader, cache):
    """`reader`, its windows cut from decoded chunks kept in a cache of
    `cache` bytes shared by the threads of this process when it is a chunked
    file and `cache` is not 0."""
    if cache and reader.grid is not None:
        return CachedArray(reader, reader.grid, cache)
    return reader


def open_input(path, what="INPUT"):
    """The reader of a volume file: INPUT, or the file of the option `what`
    names, whose refusals then name that option."""
    try:
        return _opened(path)
    except Refusal as exc:
        text = str(exc)
        if what == "INPUT" or not text.startswith("INPUT "):
            raise
        raise Refusal(what + text[len("INPUT"):]) from None


def _opened(path):
    kind = input_kind(path)
    try:
        reader = Reader(kind, path)
    except Refusal:
        raise
    except Exception as exc:
        raise Refusal(f"INPUT {path}: cannot read it as {kind}: {one_line(exc)}") from None
    if reader.ndim != 3:
        raise Refusal(f"INPUT {path}: must be a 3-D volume; it is {reader.ndim}-D of shape "
                      f"{reader.shape}")
    if reader.dtype.kind not in "biuf":
        raise Refusal(f"INPUT {path}: must hold real numbers; it holds {reader.dtype}")
    if 0 in reader.shape:
        raise Refusal(f"INPUT {path}: is empty (shape {reader.shape})")
    return reader


def beside(out, name):
    """The file `name` of a NIfTI output `out` beside it: "name" before the
    NIfTI suffix (vessels.nii.gz, scale: vessels.scale.nii.gz)."""
    suffix = next(x for x in (".nii.gz", ".nii") if out.lower().endswith(x))
    return f"{out[:len(out) - len(suffix)]}.{name}{out[len(out) - len(suffix):]}"


def output_kind(path):
    lower = path.rstrip("/").lower()
    if lower.endswith(TIFF_SUFFIXES):
        return "tiff"
    if lower.endswith(NIFTI_SUFFIXES):
        return "nifti"
    if lower.endswith(".npy"):
        return "npy"
    return "zarr"


# What --overwrite may replace, by the output's kind.
REPLACEABLE = {"zarr": "a Zarr array or group that velmora-filter wrote, holding nothing else",
               "tiff": "a TIFF file that velmora-filter wrote",
               "nifti": "a NIfTI file that velmora-filter wrote",
               "npy": "a .npy file of a 3-D float32 volume"}
_ZARR_METADATA = {"zarr.json", ".zarray", ".zgroup", ".zattrs"}
_CHUNK_KEY = re.compile(r"(c[./])?\d+([./]\d+)*")


def _in_zarr(rel, arrays):
    """Whether the file `rel` (a path in a Zarr store with `arrays`: {""}
    for an array, else its members' names) is one of the store's metadata
    or chunk files."""
    head, _, rest = rel.partition("/")
    if rest and head in arrays:
        rel = rest
    elif "" not in arrays:
        return rel in _ZARR_METADATA
    return rel in _ZARR_METADATA or _CHUNK_KEY.fullmatch(rel) is not None


def _raise(error):
    raise error


def _zarr_is_ours(path):
    """A Zarr array or group marked by this program (a group of the arrays
    "values" and "vectors", or "response", "scale" and "direction") whose
    folder holds only the store's files."""
    import zarr

    try:
        node = zarr.open(path, mode="r")
        if MARK not in node.attrs:
            return False
        arrays = ({""} if hasattr(node, "shape")
                  else {name for name, _ in node.arrays()}
                  & {"values", "vectors", "response", "scale", "direction"})
        for folder, dirs, files in os.walk(path, onerror=_raise):
            if any(os.path.islink(os.path.join(folder, d)) for d in dirs):
                return False
            for name in files:
                entry = os.path.join(folder, name)
                rel = os.path.relpath(entry, path).replace(os.sep, "/")
                if os.path.islink(entry) or not os.path.isfile(entry) \
                        or not _in_zarr(rel, arrays):
                    return False
    except Exception:
        return False
    return True


def _marked_extension(extension):
    try:
        return extension.get_code() == 6 and MARK in json.loads(extension.get_content())
    except (TypeError, ValueError):
        return False


def _file_is_ours(path, kind):
    """A TIFF or NIfTI file marked by this program, or a .npy file of a 3-D
    float32 volume (its header has no room for a mark)."""
    try:
        if kind == "tiff":
            import tifffile

            with tifffile.TiffFile(path) as tif:
                return any(MARK in m for m in tif.shaped_metadata or ())
        if kind == "nifti":
            import nibabel

            return any(map(_marked_extension, nibabel.load(path).header.extensions))
        array = np.load(path, mmap_mode="r", allow_pickle=False)
        return array.ndim == 3 and array.dtype == np.float32
    except Exception:
        return False


def is_ours(path, kind):
    """Whether `path` is an output of `kind` this program writes, the only
    thing --overwrite replaces (a link named as OUTPUT is not)."""
    if os.path.islink(path):
        return False
    if kind == "zarr":
        return os.path.isdir(path) and _zarr_is_ours(path)
    return os.path.isfile(path) and _file_is_ours(path, kind)


def _inside(path, folder):
    """Whether the real path `path` is the real path `folder` or lies in it."""
    return path == folder or path.startswith(folder.rstrip(os.sep) + os.sep)


def check_output(args, reader):
    """The output's real path: its folder resolved, then its own name."""
    named = os.path.abspath(args.output.rstrip("/") or args.output)
    parent = os.path.dirname(named)
    if not os.path.isdir(parent):
        raise Refusal(f"OUTPUT {args.output}: the folder {parent} does not exist")
    out = os.path.join(os.path.realpath(parent), os.path.basename(named))
    src = os.path.realpath(reader.path)
    if _inside(out, src) or _inside(src, out):
        raise Refusal(f"OUTPUT {args.output}: must not be INPUT or lie inside it, nor INPUT "
                      f"inside it")
    mask = getattr(args, "mask", None)
    if mask is not None:
        src = os.path.realpath(mask)
        if _inside(out, src) or _inside(src, out):
            raise Refusal(f"OUTPUT {args.output}: must not be the --mask file or lie inside it, "
                          f"nor the mask inside it")
    if _inside(os.path.realpath(os.getcwd()), out):
        raise Refusal(f"OUTPUT {args.output}: must not be the current folder or hold it")
    kind = output_kind(out)
    if kind != "zarr" and args.operation in ("hessian-eigen", "structure-tensor"):
        raise Refusal(f"OUTPUT {args.output}: {args.operation} writes a Zarr group (values, "
                      f"vectors); TIFF, NIfTI and .npy outputs hold one array")
    targets = [out]
    if kind == "nifti" and getattr(args, "scale", False):
        targets.append(beside(out, "scale"))
    for target in targets:
        if os.path.lexists(target):
            if not args.overwrite:
                raise Refusal(f"OUTPUT {target}: exists (give --overwrite to replace it)")
            if not is_ours(target, kind):
                raise Refusal(f"OUTPUT {target}: exists, and --overwrite replaces only "
                              f"{REPLACEABLE[kind]}")
    return out


def create_zarr(store, name, shape, chunks, attributes, dtype="float32"):
    """A Zarr array (float32 unless told) in `store` (a path, or a group
    with `name`)."""
    import zarr

    if hasattr(zarr, "create_array"):
        if name is None:
            array = zarr.create_array(store, shape=shape, chunks=chunks, dtype=dtype)
        else:
            array = store.create_array(name, shape=shape, chunks=chunks, dtype=dtype)
    elif name is None:
        array = zarr.open_array(store, mode="w", shape=shape, chunks=chunks, dtype=dtype)
    else:
        array = store.create_dataset(name, shape=shape, chunks=chunks, dtype=dtype)
    array.attrs.update(attributes)
    return array


def remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
    elif os.path.lexists(path):
        os.remove(path)


def _lock(path, flags=0):
    """A descriptor of the file `path` holding its exclusive lock, or None
    when another process holds it or it is gone."""
    try:
        fd = os.open(path, os.O_RDWR | flags, 0o644)
    except FileNotFoundError:
        return None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return None
    return fd


def _leftovers(path):
    """What a run writing under `path` may leave beside it but its lock:
    the result, its scratch copy and the output being replaced."""
    return [p for p in (path, f"{path}.npy", f"{path}.in.npy", f"{path}.old", f"{path}.scale",
                        f"{path}.scale.npy")
            if os.path.lexists(p)]


class _Gate:
    """Lets the tasks' writes into a partial output through until `close`,
    which waits a little for the writes under way, so that no task writes
    (or creates folders) under the partial name once it is removed."""

    def __init__(self):
        self._changed = threading.Condition()
        self._open, self._writing = True, 0

    def write(self, target, key, value):
        with self._changed:
            if not self._open:
                raise RuntimeError("the run was stopped")
            self._writing += 1
        try:
            target[key] = value
        finally:
            with self._changed:
                self._writing -= 1
                self._changed.notify_all()

    def close(self, timeout=10):
        with self._changed:
            self._open = False
            self._changed.wait_for(lambda: self._writing == 0, timeout)


class _Guarded:
    """A target of Dask's store written through a gate (in this process;
    a task in another one writes directly, and is killed if abandoned)."""

    def __init__(self, target, gate):
        self.target, self.gate, self._token = target, gate, uuid.uuid4().hex

    def __setitem__(self, key, value):
        if self.gate is None:
            self.target[key] = value
        else:
            self.gate.write(self.target, key, value)

    def __getstate__(self):
        return {**self.__dict__, "gate": None}

    def __dask_tokenize__(self):
        return (type(self).__name__, self._token)


class Pending:
    """The names a run writes beside `out` until its result is complete:
    `path` (the result), `scratch` (a TIFF or NIfTI result, memory-mapped,
    before it is written in its format) and `path + ".old"` (the output
    replaced, during the rename) and `unpacked` (a .nii.gz input
    decompressed). `path + ".lock"` is locked while the run
    lives, so that a later run tells them from what a killed run left."""

    def __init__(self, out):
        folder, name = os.path.split(out)
        while True:
            self.path = os.path.join(folder, f".{name}.partial-{uuid.uuid4().hex[:8]}")
            self.scratch, self._lock = f"{self.path}.npy", f"{self.path}.lock"
            self.unpacked = f"{self.path}.in.npy"
            try:
                self._fd = _lock(self._lock, os.O_CREAT | os.O_EXCL)
            except FileExistsError:
                continue
            except OSError as exc:
                raise Refusal(f"OUTPUT {out}: cannot write in {folder}: {one_line(exc)}") from None
            # Unless a run removed the new lock as stale before it was taken.
            if self._fd is not None and os.fstat(self._fd).st_ino == _inode(self._lock):
                break
            if self._fd is not None:
                os.close(self._fd)
        self._gate = _Gate()

    def guard(self, target):
        """`target`, written only until the partial output is removed."""
        return _Guarded(target, self._gate)

    def remove(self):
        self._gate.close()
        remove(self.path)
        remove(self.scratch)
        remove(self.unpacked)
        remove(f"{self.path}.scale")
        remove(f"{self.path}.scale.npy")

    def release(self):
        remove(self.unpacked)
        if not _leftovers(self.path):
            os.remove(self._lock)
        os.close(self._fd)


def _inode(path):
    try:
        return os.stat(path).st_ino
    except FileNotFoundError:
        return None


def remove_stale(out):
    """Removes what runs killed while writing `out` left beside it (their
    lock is free), but for the output one was replacing when `out` is
    missing; returns (name, why) of each leftover it leaves as it is."""
    folder, name = os.path.split(out)
    pattern = re.compile(re.escape(f".{name}.partial-") + "[0-9a-f]{8}")
    kept = []
    for base in sorted({m[0] for m in map(pattern.match, os.listdir(folder)) if m}):
        path = os.path.join(folder, base)
        try:
            fd = _lock(f"{path}.lock")
        except OSError:
            continue
        if fd is None:
            if not os.path.lexists(f"{path}.lock"):
                kept += [(os.path.basename(p), "it has no lock, so a run may still be writing "
                          "it") for p in _leftovers(path)]
            continue
        try:
            if os.path.lexists(f"{path}.old") and not os.path.lexists(out):
                kept.append((f"{base}.old", f"{name} is missing, and this may be its former "
                             f"content (a run was killed while replacing it)"))
                continue
            for leftover in _leftovers(path):
                remove(leftover)
            if not _leftovers(path):
                os.remove(f"{path}.lock")
        finally:
            os.close(fd)
    return kept


def finalize(temp, out):
    """Moves the complete result from `temp` to `out`, replacing what was
    there only once the new one is in place: a file in one rename, a folder
    moved aside first and back if the result's rename fails."""
    if not os.path.isdir(temp):
        os.replace(temp, out)
        return
    old = f"{temp}.old"
    try:
        if os.path.lexists(out):
            os.replace(out, old)
        os.replace(temp, out)
    except BaseException:
        if os.path.lexists(old) and not os.path.lexists(out):
            os.replace(old, out)
        raise
    remove(old)


class _NpyFile:
    """The array of a .npy file as a target of Dask's store, written by
    tasks in any process: each opens the file (memory-mapped) from its path."""

    def __init__(self, path):
        self.path, self._array = path, None

    def __setitem__(self, key, value):
        if self._array is None:
            self._array = np.load(self.path, mmap_mode="r+")
        self._array[key] = value

    def __getstate__(self):
        return {"path": self.path, "_array": None}

    def __dask_tokenize__(self):
        return (type(self).__name__, self.path)


def _write_nifti(path, data, reader, attributes, compressed, dtype=np.float32):
    """`data` (z, y, x) as the NIfTI file's (k, j, i), float32, with the
    affine and header of a NIfTI input (else an identity affine) and the
    mark of this program in a JSON extension."""
    import nibabel

    if reader.kind == "nifti":
        source = nibabel.load(reader.path)
        image = type(source)(data.T, source.affine, source.header)
        extensions = image.header.extensions
        extensions[:] = [e for e in extensions if not _marked_extension(e)]
    else:
        image = nibabel.Nifti1Image(data.T, np.eye(4))
    image.set_data_dtype(dtype)
    image.header.extensions.append(
        nibabel.nifti1.Nifti1Extension("comment", json.dumps(attributes).encode()))
    if compressed:
        with gzip.open(path, "wb", compresslevel=1) as f:
            image.to_stream(f)
    else:
        with open(path, "wb") as f:
            image.to_stream(f)


def _write_nifti_pair(args, reader, results, partial, scheduler, progress, attributes):
    import dask.array as da

    response, scale = results[None], results["scale"]
    scratches = [(partial.scratch, np.float32), (f"{partial.path}.scale.npy", np.uint8)]
    for target, dtype in scratches:
        np.lib.format.open_memmap(target, mode="w+", dtype=dtype, shape=response.shape)
    scheduler.run(da.store([response, scale], [partial.guard(_NpyFile(t)) for t, _ in scratches],
                           lock=False, compute=False), progress)
    compressed = args.output.lower().endswith(".gz")
    for (target, dtype), path in zip(scratches, (partial.path, f"{partial.path}.scale")):
        _write_nifti(path, np.load(target, mmap_mode="r"), reader, attributes, compressed, dtype)
        remove(target)


def write(args, reader, results, chunks, partial, scheduler, progress):
    """The results, under `partial.path`: a Zarr array or group, or one
    array stored chunk by chunk into a memory-mapped .npy file (the output
    itself, or a scratch copy then written as TIFF or NIfTI)."""
    import dask.array as da

    attributes = {MARK: {k: v for k, v in vars(args).items()
                         if k not in ("input", "output", "overwrite")}}
    kind, temp = output_kind(args.output), partial.path
    if kind == "nifti" and "scale" in results:
        # vesselness --scale: the scale index (uint8) as a second NIfTI file,
        # under `partial.path` + ".scale" (see `beside`).
        _write_nifti_pair(args, reader, results, partial, scheduler, progress, attributes)
        return
    if kind != "zarr":
        (result,) = results.values()
        target = temp if kind == "npy" else partial.scratch
        np.lib.format.open_memmap(target, mode="w+", dtype=np.float32, shape=result.shape)
        scheduler.run(da.store(result, partial.guard(_NpyFile(target)), lock=False,
                               compute=False), progress)
        if kind == "npy":
            return
        data = np.load(target, mmap_mode="r")
        if kind == "tiff":
            import tifffile

            tifffile.imwrite(temp, data, photometric="minisblack", metadata=attributes)
        else:
            _write_nifti(temp, data, reader, attributes, args.output.lower().endswith(".gz"))
        remove(target)
        return
    if None in results:
        targets = [create_zarr(temp, None, results[None].shape, chunks, attributes)]
    else:
        import zarr

        group = zarr.open_group(temp, mode="w")
        group.attrs.update(attributes)
        targets = [create_zarr(group, name, r.shape, r.chunksize, {}, r.dtype.str)
                   for name, r in results.items()]
    sources = list(results.values())
    scheduler.run(da.store(sources, [partial.guard(t) for t in targets], lock=False,
                           compute=False), progress)
