"""velmora-filter: velmora's operations on volumes in files, chunk by chunk.

    velmora-filter average|variance|hessian-eigen|structure-tensor|vesselness INPUT OUTPUT [options]

average and variance take --mask FILE (a volume of INPUT's shape, in any
format INPUT may have, of 0 and 1 or bool: only the samples where it is 1
count) and --nan omit (NaN samples count as outside the mask).

INPUT is read lazily, one window per task: a Zarr array (v2 or v3; a path
inside a group names one of its arrays), a multi-page TIFF file or a folder
of TIFF slices (one slice per z, in natural order of their names), a NIfTI
file (.nii, .nii.gz), or a .npy file (memory-mapped). Volumes are (z, y, x);
a NIfTI file's array axes (i, j, k) are taken reversed, (k, j, i) = (z, y,
x), which is also the order of its voxels on disk. With the local threads
or synchronous scheduler, windows of a chunked input (Zarr, TIFF) are cut
from its decoded chunks, shared by the threads in a cache of a quarter of
--memory-limit, so that each stored chunk is decoded about once.

OUTPUT is float32: a Zarr array chunked as the computation is, a TIFF file
(.tif, .tiff), a NIfTI file (.nii, .nii.gz; the volume's (z, y, x) as its
(k, j, i), with the affine and header of a NIfTI input) or a .npy file.
hessian-eigen writes a Zarr group holding the array "values" (3, z, y, x)
and, with --vectors, "vectors" (3, 3, z, y, x); structure-tensor likewise,
its "vectors" (3, 3, z, y, x) for --vectors all, (3, z, y, x) for smallest
or largest (the eigenvector of that eigenvalue alone). vesselness writes to
a Zarr OUTPUT a group holding "response" and, with --scale and
--direction, "scale" (uint8, the index in --sigmas of the winning scale)
and "direction" (3, z, y, x); to a TIFF, NIfTI or .npy OUTPUT the response
alone (a NIfTI one with the input's affine; with --scale, the scale index
as a second NIfTI file beside it, ".scale" before the suffix:
vessels.nii.gz, vessels.scale.nii.gz). --spacing auto|Z,Y,X
(hessian-eigen, structure-tensor, vesselness) gives the scales in physical
units: auto reads the voxel size the input records (NIfTI zooms, OME-Zarr
scale, OME-TIFF or ImageJ spacing). The result is written under
a temporary name beside OUTPUT and renamed to it once complete, so a
failure or an interruption leaves nothing under OUTPUT; what a killed run
left there is removed by the next run for the same OUTPUT. --overwrite
replaces only an output of this program, never a link, the input, a folder
holding it or the current folder.

Exit status: 0 when OUTPUT is complete, 1 when the run failed, 2 for bad
arguments or an unreadable input, 130 when interrupted.
"""

import argparse
import functools
import math
import os
import signal
import sys
import threading
import time
import uuid

import numpy as np

import velmora_dask
from velmora_core import elements, gaussian, resources, words

from . import _chunking, _files, _schedulers
from ._refusal import Refusal, one_line
from ._schedulers import Scheduler, abandoned

PROG = "velmora-filter"
OPERATIONS = ("average", "variance", "hessian-eigen", "structure-tensor", "vesselness")
# What structure-tensor's --vectors takes; given alone, it means "all".
VECTORS = ("all", "smallest", "largest", "none")
# The operations that take --spacing.
SPACED = ("hessian-eigen", "structure-tensor", "vesselness")


def _parser():
    p = argparse.ArgumentParser(
        prog=PROG, description="Weighted moving average or variance, or the Hessian's or the "
        "structure tensor's eigen-decomposition, of a 3-D volume in a file, computed chunk by "
        "chunk.",
        epilog="Exit status: 0 when OUTPUT is complete, 1 when the run failed, 2 for bad "
        "arguments or an unreadable input, 130 when interrupted.")
    p.add_argument("operation", choices=OPERATIONS)
    p.add_argument("input", metavar="INPUT",
                   help="Zarr array, TIFF file or folder of TIFF slices, NIfTI (.nii, .nii.gz) "
                        "or .npy file")
    p.add_argument("output", metavar="OUTPUT",
                   help="Zarr array or group, TIFF (.tif, .tiff), NIfTI (.nii, .nii.gz) or .npy "
                        "file")
    p.add_argument("--element", metavar="ball:R|box:N|box:Z,Y,X|FILE.npy",
                   help="structuring element of average and variance (required for them)")
    p.add_argument("--sigma", metavar="S|Z,Y,X",
                   help="Gaussian scale of hessian-eigen, and of structure-tensor's gradients, in "
                        "voxels (required for them)")
    p.add_argument("--truncate",
                   help="Gaussian radius in sigmas, as scipy.ndimage (default 4.0)")
    p.add_argument("--vectors", nargs="?", const=True, default=False, type=_vectors_word,
                   metavar="|".join(VECTORS),
                   help="hessian-eigen: also write the eigenvectors; structure-tensor: which "
                        "eigenvectors to write (alone: all; default: none)")
    p.add_argument("--rho", metavar="R|Z,Y,X",
                   help="structure-tensor: Gaussian scale of the gradients' products (required "
                        "for it)")
    p.add_argument("--sigmas", metavar="S1,S2,...",
                   help="vesselness: the Gaussian scales (required for it), in voxels or in "
                        "the units of --spacing")
    p.add_argument("--method", choices=words.VESSEL_METHODS,
                   help="vesselness: the measure (default frangi)")
    p.add_argument("--dark", action="store_true",
                   help="vesselness: dark structures on a bright background")
    p.add_argument("--scale", action="store_true",
                   help="vesselness: also write the index of the winning scale (Zarr OUTPUT)")
    p.add_argument("--direction", action="store_true",
                   help="vesselness: also write the vessel's direction (Zarr OUTPUT)")
    p.add_argument("--spacing", metavar="auto|Z,Y,X",
                   help="hessian-eigen, structure-tensor, vesselness: the voxel size, so that "
                        "the scales are physical lengths and the vectors physical directions "
                        "(auto: as INPUT records it; default: sizes in voxels)")
    p.add_argument("--mode", default="reflect", choices=words.MODES,
                   help="how the volume extends past its faces (default reflect; interior is "
                        "for average and variance only)")
    p.add_argument("--cval", default="0", help="the constant of --mode constant and interior "
                                               "(default 0)")
    p.add_argument("--mask", metavar="FILE",
                   help="average and variance: only the samples where this volume of INPUT's "
                        "shape (any input format; 0 and 1, or bool) is 1 count; windows with "
                        "none give NaN")
    p.add_argument("--nan", choices=words.NAN_POLICIES, default="propagate",
                   help="average and variance: propagate (default: a NaN makes its windows "
                        "NaN) or omit (NaN samples count as outside the mask)")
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
    p.add_argument("--overwrite", action="store_true",
                   help="replace OUTPUT if it exists and velmora-filter wrote it")
    return p


def _vectors_word(text):
    # A bare --vectors reaches the parser as "--vectors=" (see _bare_vectors).
    if text == "":
        return True
    if text not in VECTORS:
        raise argparse.ArgumentTypeError(f"must be one of {', '.join(VECTORS)}; got {text!r}")
    return text


def _bare_vectors(argv):
    """argv with a --vectors that is followed by no word of VECTORS written
    --vectors=, so that the argument after it (INPUT, say) stays where it
    is, as it did when --vectors took no value (but for structure-tensor,
    whose --vectors takes a word: there a wrong one is reported)."""
    out = list(argv)
    if "structure-tensor" in out:
        return out
    for k, token in enumerate(out):
        if token == "--":
            break
        if token == "--vectors" and (k + 1 == len(out) or out[k + 1] not in VECTORS):
            out[k] = "--vectors="
    return out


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


def _element(text, shape, limit):
    kind, sep, size = text.partition(":")
    if sep and kind == "ball":
        try:
            radius = int(size)
        except ValueError:
            radius = -1
        if radius < 0:
            raise Refusal(f"--element ball:R needs an integer radius R >= 0; got {text!r}")
        _element_fits(text, (2 * radius + 1,) * 3, shape, limit)
        return elements.ball(radius)
    if sep and kind == "box":
        sizes = _integers("--element box:N", size)
        if any(n < 1 or n % 2 == 0 for n in sizes):
            raise Refusal(f"--element box:N needs odd sizes >= 1; got {text!r}")
        _element_fits(text, sizes, shape, limit)
        return elements.box(tuple(sizes))
    if not text.lower().endswith(".npy"):
        raise Refusal(f"--element must be ball:R, box:N, box:Z,Y,X or a .npy file; got {text!r}")
    try:
        element = np.load(text, mmap_mode="r", allow_pickle=False)
    except Exception as exc:
        raise Refusal(f"--element {text}: cannot read it: {one_line(exc)}") from None
    if element.ndim != 3 or any(n % 2 == 0 for n in element.shape) \
            or not (np.issubdtype(element.dtype, np.integer)
                    or np.issubdtype(element.dtype, np.floating)
                    or element.dtype == np.bool_):
        raise Refusal(f"--element {text}: must hold a 3-D array of real weights with odd "
                      f"extents; got {element.ndim}-D {element.dtype} of shape {element.shape}")
    _element_fits(text, element.shape, shape, limit)
    return np.ascontiguousarray(element, np.float32)


def _element_fits(text, extents, shape, limit):
    """Refuses, before it is made, an element wider than twice the volume
    along an axis (its halo would be the volume more than once over) or
    whose building (8 bytes a weight) takes more than the memory limit."""
    extents = tuple(int(e) for e in extents)
    if any(e > 2 * n + 1 for e, n in zip(extents, shape)):
        raise Refusal(f"--element {text}: its extents {extents} exceed twice the volume's "
                      f"{shape} (at most 2 n + 1 along an axis of n)")
    if 8 * math.prod(extents) > limit:
        raise Refusal(f"--element {text}: its extents {extents} need more than the "
                      f"{limit:,} bytes of the memory limit")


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


def _spacing(text):
    """--spacing: "auto" (the voxel size the input records) or Z,Y,X."""
    if text == "auto":
        return "auto"
    parts = text.split(",")
    try:
        sizes = [float(p) for p in parts]
    except ValueError:
        sizes = []
    if len(sizes) != 3 or not all(np.isfinite(s) and s > 0 for s in sizes):
        raise Refusal(f"--spacing must be auto or three comma-separated numbers > 0 (Z,Y,X); "
                      f"got {text!r}")
    return tuple(sizes)


def _scales(text):
    """--sigmas: one or more comma-separated numbers > 0."""
    try:
        sigmas = [float(p) for p in text.split(",")]
    except ValueError:
        sigmas = []
    if not 1 <= len(sigmas) <= 255 or not all(np.isfinite(s) and s > 0 for s in sigmas):
        raise Refusal(f"--sigmas must be 1 to 255 comma-separated numbers > 0; got {text!r}")
    return sigmas


def _spacing_of(args):
    """The spacing of --spacing: None without it, else (z, y, x)."""
    if args.spacing is None:
        return None
    given = _spacing(args.spacing)
    if given == "auto":
        from ._voxel_size import voxel_size

        return voxel_size(args.input)
    return given


def _rho(text):
    try:
        return _sigma(text)
    except Refusal:
        raise Refusal(f"--rho must be a number >= 0 or three comma-separated ones; got "
                      f"{text!r}") from None


def _memory_limit(text):
    from dask.utils import parse_bytes

    try:
        limit = parse_bytes(text)
    except (ValueError, TypeError, OverflowError):
        limit = 0
    if not 0 < limit < float("inf"):
        raise Refusal(f"--memory-limit must be a positive size such as 4GiB or 512MB; got "
                      f"{text!r}")
    return int(limit)


def _check_combinations(args):
    moving = args.operation in ("average", "variance")
    tensor = args.operation == "structure-tensor"
    if args.operation not in SPACED and args.spacing is not None:
        raise Refusal(f"--spacing is for structure-tensor, hessian-eigen and vesselness, not "
                      f"{args.operation}")
    if not moving:
        if args.mask is not None:
            raise Refusal(f"--mask is for average and variance, not {args.operation}")
        if args.nan != "propagate":
            raise Refusal(f"--nan is for average and variance, not {args.operation}")
    vessel_options = ((args.sigmas, "--sigmas"), (args.method, "--method"), (args.dark, "--dark"),
                      (args.scale, "--scale"), (args.direction, "--direction"))
    if args.operation != "vesselness":
        for given, option in vessel_options:
            if given:
                raise Refusal(f"{option} is for vesselness, not {args.operation}")
    else:
        if args.sigmas is None:
            raise Refusal("vesselness needs --sigmas")
        for given, option in ((args.sigma, "--sigma"), (args.vectors, "--vectors"),
                              (args.element, "--element"), (args.rho, "--rho")):
            if given:
                raise Refusal(f"{option} is not for vesselness")
        if args.mode == "interior":
            raise Refusal("--mode interior is for average and variance, not vesselness")
        kind = _files.output_kind(args.output)
        if (args.direction and kind != "zarr") or (args.scale and kind not in ("zarr", "nifti")):
            raise Refusal(f"OUTPUT {args.output}: --direction (and --scale but for a NIfTI "
                          f"OUTPUT) are written beside the response in a Zarr group; give a "
                          f"Zarr OUTPUT")
        return
    if not tensor:
        if args.rho is not None:
            raise Refusal(f"--rho is for structure-tensor, not {args.operation}")
        if isinstance(args.vectors, str) and not moving:
            raise Refusal(f"--vectors {args.vectors}: a word is for structure-tensor; "
                          f"{args.operation} takes --vectors alone")
    elif args.rho is None:
        raise Refusal("structure-tensor needs --rho")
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
            raise Refusal(f"{args.operation} needs --sigma")
        if args.element is not None:
            raise Refusal(f"--element is for average and variance, not {args.operation}")
        if args.mode == "interior":
            raise Refusal(f"--mode interior is for average and variance, not {args.operation}")


def _chunks(args, shape, halos, bytes_per_voxel, scheduler, windows=None):
    if args.chunks is not None:
        chunks = _integers("--chunks", args.chunks)
        if any(c < 1 for c in chunks):
            raise Refusal(f"--chunks must be >= 1; got {args.chunks!r}")
        chunks = tuple(min(c, n) for c, n in zip(chunks, shape))
    else:
        least = _chunking.least_budget(shape, halos, bytes_per_voxel, windows)
        workers = scheduler.workers
        if scheduler.budget < least and scheduler.fewer_workers(least):
            # A wide halo: fewer tasks at once, each with more of the limit,
            # rather than a refusal.
            print(f"{PROG}: note: {scheduler.workers} of {workers} workers, so that each "
                  f"task has the {least:,} bytes a chunk of this operation's halo "
                  f"{tuple(halos)} needs within --memory-limit", file=sys.stderr)
        chunks = _chunking.default_chunks(shape, halos, bytes_per_voxel, scheduler.budget,
                                          scheduler.workers, windows)
    budget, workers = scheduler.budget, scheduler.workers
    if chunks is None:
        least = _chunking.least_budget(shape, halos, bytes_per_voxel, windows)
        raise Refusal(f"--memory-limit: too small: a task needs {least:,} bytes for a chunk of "
                      f"edge {_chunking.MIN_EDGE} with this operation's halo {tuple(halos)}, "
                      f"and the limit leaves {budget:,} to each of {workers} workers")
    share = _chunking.halo_share(shape, chunks, halos, windows)
    if share > 0.5:
        print(f"{PROG}: warning: the halo is {share:.0%} of what each chunk "
              f"{'x'.join(map(str, chunks))} reads; larger chunks (--chunks, --memory-limit) "
              f"read less", file=sys.stderr)
    return tuple(chunks)


class _Terminated(BaseException):
    pass


def _on_sigterm(signum, frame):
    raise _Terminated()


def _mask(args, reader):
    """The --mask volume's reader, or None; refused unless it has INPUT's
    shape."""
    if args.mask is None:
        return None
    mask = _files.open_input(args.mask, "--mask")
    if mask.shape != reader.shape:
        raise Refusal(f"--mask {args.mask}: must have INPUT's shape {reader.shape}; it has "
                      f"{mask.shape}")
    return mask


def _plan(args, source, scheduler, mask=None):
    """(lazy results by name, chunk shape) of the input's reader `source`."""
    import dask.array as da

    cval = _number("--cval", args.cval)
    if args.operation == "vesselness":
        return _vessel_plan(args, source, scheduler, cval)
    reader = _files.cached(source, scheduler.cache)
    if args.operation == "structure-tensor":
        return _tensor_plan(args, reader, scheduler, cval)
    if args.operation == "hessian-eigen":
        sigma = _sigma(args.sigma)
        truncate = 4.0 if args.truncate is None else _number("--truncate", args.truncate)
        if not np.isfinite(truncate) or truncate < 0:
            raise Refusal(f"--truncate must be a number >= 0; got {args.truncate!r}")
        sigmas = (sigma,) * 3 if np.isscalar(sigma) else sigma
        halos = list(gaussian.radii(sigmas, truncate))
        limit = scheduler.memory_limit or scheduler.budget
        if 8 * (2 * max(halos) + 1) > limit:
            # scipy's kernel of 2 r + 1 float64 taps for a radius r.
            raise Refusal(f"--sigma and --truncate give a Gaussian radius of {max(halos):.3g} "
                          f"voxels, whose kernel exceeds the {limit:,} bytes of the memory "
                          f"limit")
        # The Gaussian's windows stop at the volume's faces (but for wrap).
        windows = [functools.partial(gaussian.window_bound, n=n, radius=r, mode=args.mode)
                   for n, r in zip(reader.shape, halos)]
        per_voxel = _chunking.BYTES_PER_WINDOW_VOXEL["vectors" if args.vectors else "values"]
    else:
        element = _element(args.element, reader.shape,
                           scheduler.memory_limit or scheduler.budget)
        halos = [n // 2 for n in element.shape]
        windows = None
        per_voxel = _chunking.BYTES_PER_WINDOW_VOXEL["moving"]
        if mask is not None or args.nan == "omit":
            per_voxel = _chunking.MASKED_BYTES_PER_WINDOW_VOXEL
    chunks = _chunks(args, reader.shape, halos, per_voxel, scheduler, windows)
    volume = da.from_array(reader, chunks=chunks, name=f"velmora-input-{uuid.uuid4().hex}",
                           meta=np.empty((0, 0, 0), reader.dtype))
    try:
        if args.operation == "hessian-eigen":
            values, vectors = velmora_dask.hessian_eigen(volume, sigma, mode=args.mode, cval=cval,
                                                         truncate=truncate,
                                                         eigenvectors=args.vectors,
                                                         spacing=_spacing_of(args))
            results = {"values": values}
            if args.vectors:
                results["vectors"] = vectors
        else:
            function = getattr(velmora_dask, args.operation)
            if mask is not None:
                mask = da.from_array(mask, chunks=chunks,
                                     name=f"velmora-mask-{uuid.uuid4().hex}",
                                     meta=np.empty((0, 0, 0), mask.dtype))
            results = {None: function(volume, element, mode=args.mode, cval=cval, mask=mask,
                                      nan_policy=args.nan)}
    except (TypeError, ValueError) as exc:
        raise Refusal(one_line(exc)) from None
    return results, chunks


def _truncate(args):
    truncate = 4.0 if args.truncate is None else _number("--truncate", args.truncate)
    if not np.isfinite(truncate) or truncate < 0:
        raise Refusal(f"--truncate must be a number >= 0; got {args.truncate!r}")
    return truncate


def _vessel_plan(args, source, scheduler, cval):
    """vesselness: (lazy results by name, chunk shape). On this machine's
    threads (no --chunks, no processes, no cluster) streamed along z in
    blocks of planes through the slab engine on every core; else in
    chunks, each read with the halo."""
    import dask.array as da
    from velmora_core import measures, vesselness_slabs

    from . import _streamed

    sigmas = _scales(args.sigmas)
    truncate = _truncate(args)
    spacing = _spacing_of(args)
    halos = list(vesselness_slabs.halos(vesselness_slabs.ordered(sigmas, spacing), truncate))
    limit = scheduler.memory_limit or scheduler.budget
    if 8 * (2 * max(halos) + 1) > limit:
        raise Refusal(f"--sigmas and --truncate give a Gaussian radius of {max(halos):.3g} "
                      f"voxels, whose kernel exceeds the {limit:,} bytes of the memory limit")
    method, bright = args.method or "frangi", not args.dark
    try:
        given = measures.arguments("vesselness", sigmas, method, bright, 0.5, 0.5,
                                               None, 0.5, spacing, args.mode, cval, truncate)
    except (TypeError, ValueError) as exc:
        raise Refusal(one_line(exc)) from None
    shape = tuple(source.shape)
    if args.chunks is None and scheduler.client is None and scheduler.kind != "processes":
        out_bytes = measures.result_bytes(args.scale, args.direction)
        sized = _streamed.block_planes(shape, halos[0], out_bytes, scheduler.memory_limit)
        if sized is None:
            raise Refusal(f"--memory-limit: too small: {scheduler.memory_limit:,} bytes hold "
                          f"no block of planes {shape[1]}x{shape[2]} with the halo of "
                          f"{halos[0]} planes on each side")
        block, engine = sized
        response, index, towards = _streamed.vesselness(
            source, given, scale=args.scale, direction=args.direction, block=block,
            engine=engine, threads=resources.cpu_count())
        # Stored in chunks of whole blocks along z.
        chunks = (block, min(shape[1], 256), min(shape[2], 256))
        response = response.rechunk(chunks)
        index = None if index is None else index.rechunk(chunks)
        towards = None if towards is None else towards.rechunk((3,) + chunks)
    else:
        reader = _files.cached(source, scheduler.cache)
        windows = [functools.partial(gaussian.window_bound, n=n, radius=r, mode=args.mode)
                   for n, r in zip(shape, halos)]
        per_voxel = _chunking.BYTES_PER_WINDOW_VOXEL[
            "vesselness-direction" if args.direction else "vesselness"]
        chunks = _chunks(args, shape, halos, per_voxel, scheduler, windows)
        volume = da.from_array(reader, chunks=chunks, name=f"velmora-input-{uuid.uuid4().hex}",
                               meta=np.empty((0, 0, 0), reader.dtype))
        response, index, towards = velmora_dask.vesselness(
            volume, sigmas, method=method, bright=bright, spacing=spacing, mode=args.mode,
            cval=cval, truncate=truncate, scale=True, direction=args.direction)
    kind = _files.output_kind(args.output)
    if kind != "zarr":
        return ({None: response, "scale": index} if args.scale else {None: response}), chunks
    results = {"response": response}
    if args.scale:
        results["scale"] = index
    if args.direction:
        results["direction"] = towards
    return results, chunks


def _tensor_plan(args, reader, scheduler, cval):
    """_plan for structure-tensor."""
    import dask.array as da

    from . import _voxel_size

    sigma, rho = _sigma(args.sigma), _rho(args.rho)
    truncate = 4.0 if args.truncate is None else _number("--truncate", args.truncate)
    if not np.isfinite(truncate) or truncate < 0:
        raise Refusal(f"--truncate must be a number >= 0; got {args.truncate!r}")
    spacing = None
    if args.spacing is not None:
        spacing = _spacing(args.spacing)
        if spacing == "auto":
            spacing = _voxel_size.voxel_size(args.input)
    which = {True: "all", False: None, "none": None}.get(args.vectors, args.vectors)
    per_axis = [(s,) * 3 if np.isscalar(s) else s for s in (sigma, rho)]
    inner, outer = (gaussian.radii(gaussian.voxel_sigmas(s, spacing), truncate)
                    for s in per_axis)
    limit = scheduler.memory_limit or scheduler.budget
    widest = max(inner + outer)
    if 8 * (2 * widest + 1) > limit:
        raise Refusal(f"--sigma, --rho and --truncate give a Gaussian radius of {widest:.3g} "
                      f"voxels, whose kernel exceeds the {limit:,} bytes of the memory limit")
    halos = [i + o for i, o in zip(inner, outer)]
    windows = [functools.partial(gaussian.nested_window_bound, n=n, outer=o, inner=i,
                                 mode=args.mode)
               for n, o, i in zip(reader.shape, outer, inner)]
    per_voxel = _chunking.BYTES_PER_WINDOW_VOXEL["tensor"]
    chunks = _chunks(args, reader.shape, halos, per_voxel, scheduler, windows)
    volume = da.from_array(reader, chunks=chunks, name=f"velmora-input-{uuid.uuid4().hex}",
                           meta=np.empty((0, 0, 0), reader.dtype))
    try:
        values, vectors = velmora_dask.structure_tensor_eigen(
            volume, sigma, rho, spacing=spacing, mode=args.mode, cval=cval, truncate=truncate,
            eigenvectors=which)
    except (TypeError, ValueError) as exc:
        raise Refusal(one_line(exc)) from None
    results = {"values": values}
    if vectors is not None:
        results["vectors"] = vectors
    return results, chunks


def _run(args):
    _check_combinations(args)
    memory_limit = None if args.memory_limit is None else _memory_limit(args.memory_limit)
    reader = _files.open_input(args.input)
    mask = _mask(args, reader)
    out = _files.check_output(args, reader)
    scheduler = Scheduler(args.scheduler, memory_limit)
    try:
        partial = _files.Pending(out)
        try:
            for name, why in _files.remove_stale(out):
                print(f"{PROG}: note: left {name} as it is: {why}", file=sys.stderr)
            voxels = int(np.prod(reader.shape))
            start = time.perf_counter()
            source = _files.unpacked(reader, partial, scheduler.budget)
            # The mask (1 byte a voxel, often) takes a quarter of the cache.
            masks = None if mask is None else _files.cached(mask, scheduler.cache // 4)
            results, chunks = _plan(args, source, scheduler, masks)
            _files.write(args, reader, results, chunks, partial, scheduler, sys.stderr.isatty())
            if os.path.lexists(f"{partial.path}.scale"):
                # vesselness --scale to NIfTI: its second file first, so
                # that OUTPUT appears once both are there.
                _files.finalize(f"{partial.path}.scale", _files.beside(out, "scale"))
            _files.finalize(partial.path, out)
            elapsed = time.perf_counter() - start
        except BaseException:
            _ignore_interrupts()
            partial.remove()
            raise
        finally:
            partial.release()
    finally:
        scheduler.close()
    shape = "x".join(str(n) for n in reader.shape)
    print(f"{PROG}: {args.operation} {shape} ({voxels:,} voxels) in {elapsed:.2f} s, "
          f"{voxels / elapsed / 1e6:.1f} Mvoxel/s, chunks {'x'.join(map(str, chunks))} "
          f"-> {args.output}")


def _ignore_interrupts():
    """A second Ctrl-C or SIGTERM must not stop the removal of the partial
    output."""
    if threading.current_thread() is threading.main_thread():
        for signum in (signal.SIGINT, signal.SIGTERM):
            signal.signal(signum, signal.SIG_IGN)


# glibc's M_ARENA_MAX: how many malloc arenas the threads share.
_M_ARENA_MAX = -8


def _few_malloc_arenas():
    """Two malloc arenas for the whole process (glibc only; elsewhere
    nothing). By default glibc gives threads up to eight arenas per core,
    and each keeps the buffers its threads freed: the writers' and readers'
    threads and the compute workers together held about 0.9 GiB more than
    the run's arrays in a 2 GiB out-of-core vesselness run (3.05 against
    2.10 GiB at its peak). Called before the run starts its threads."""
    import ctypes
    import platform

    if platform.libc_ver()[0] != "glibc":
        return
    try:
        ctypes.CDLL(None).mallopt(_M_ARENA_MAX, 2)
    except (OSError, AttributeError):
        pass


def main(argv=None):
    """Runs the command line; returns the exit status."""
    _few_malloc_arenas()
    try:
        args = _parser().parse_args(_bare_vectors(sys.argv[1:] if argv is None else argv))
    except SystemExit as exc:
        return exc.code if isinstance(exc.code, int) else 2
    in_main = threading.current_thread() is threading.main_thread()
    if in_main:
        handlers = signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM)
        signal.signal(signal.SIGTERM, _on_sigterm)
    status = 1
    try:
        _run(args)
        status = 0
    except Refusal as exc:
        print(f"{PROG}: error: {exc}", file=sys.stderr)
        status = 2
    except _files.ReadError as exc:
        print(f"{PROG}: failed: {exc}; no output written", file=sys.stderr)
    except (KeyboardInterrupt, _Terminated):
        print(f"\n{PROG}: interrupted; no output written", file=sys.stderr)
        status = 130
    except Exception as exc:
        print(f"{PROG}: failed: {type(exc).__name__}: {one_line(exc)}; no output written",
              file=sys.stderr)
    finally:
        if abandoned():
            # Tasks that cannot be interrupted still run; the partial output
            # is removed and they can no longer write, so leave at once.
            _schedulers.leave(status)
        if in_main:
            signal.signal(signal.SIGINT, handlers[0])
            signal.signal(signal.SIGTERM, handlers[1])
    return status
