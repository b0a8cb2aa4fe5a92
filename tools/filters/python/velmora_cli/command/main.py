"""velmora-filter: velmora's operations on volumes in files, chunk by chunk.

    velmora-filter OPERATION INPUT OUTPUT [options]

    OPERATION: average|variance|median|percentile|rank|minimum|maximum|
               gaussian|gradient-magnitude|laplace|
               hessian-eigen|structure-tensor|vesselness

average and variance are the weighted moving average and variance over
--element; median, percentile (--percentile P), rank (--rank R), minimum
and maximum the order statistics under --element's nonzero cells;
gaussian (the Gaussian filter, or with --order O|Z,Y,X its derivative),
gradient-magnitude and laplace (the Gaussian's gradient magnitude and
Laplacian) take --sigma, as hessian-eigen does; structure-tensor takes
--sigma and --rho, vesselness --sigmas.

average, variance and the rank operations take --mask FILE (a volume of
INPUT's shape, in any format INPUT may have, of 0 and 1 or bool: only the
samples where it is 1 count) and --nan omit (NaN samples count as outside
the mask).

INPUT is read lazily, one window per task: a Zarr array (v2 or v3; a path
inside a group names one of its arrays), an OME-Zarr image (its level 0,
or the level --level N names), a multi-page TIFF file or a folder
of TIFF slices (one slice per z, in natural order of their names), a NIfTI
file (.nii, .nii.gz), or a .npy file (memory-mapped). Volumes are (z, y, x);
a NIfTI file's array axes (i, j, k) are taken reversed, (k, j, i) = (z, y,
x), which is also the order of its voxels on disk. With the local threads
or synchronous scheduler, windows of a chunked input (Zarr, TIFF) are cut
from its decoded chunks, shared by the threads in a cache of a quarter of
--memory-limit, so that each stored chunk is decoded about once.

OUTPUT is float32: an OME-Zarr image (a name ending in .ome.zarr; with
--pyramid N, N coarser levels too, each halving the finest axes), a Zarr
array chunked as the computation is, a TIFF file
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
(hessian-eigen, structure-tensor, vesselness, gaussian, gradient-magnitude,
laplace) gives the scales in physical
units: auto reads the voxel size the input records (NIfTI zooms, OME-Zarr
scale, OME-TIFF or ImageJ spacing). The result is written under
a temporary name beside OUTPUT and renamed to it once complete, so a
failure or an interruption leaves nothing under OUTPUT; what a killed run
left there is removed by the next run for the same OUTPUT. The finish never
replaces what appeared under OUTPUT during the run, and a second run for an
OUTPUT that a live run writes is refused. --overwrite
replaces only an output of this program, never a link, the input, a folder
holding it or the current folder.

Exit status: 0 when OUTPUT is complete, 1 when the run failed, 2 for bad
arguments or an unreadable input, 130 when interrupted.
"""

import sys
from typing import List, Optional

from ..run import signals
from ..run.allocator import few_malloc_arenas
from ..run.schedulers import abandoned, leave
from . import errors, job, parser


def main(argv: Optional[List[str]] = None) -> int:
    """Runs the command line on `argv` (default: sys.argv[1:]); returns the
    exit status."""
    few_malloc_arenas()
    try:
        args = parser.parse(sys.argv[1:] if argv is None else argv)
    except SystemExit as exc:
        return exc.code if isinstance(exc.code, int) else errors.REFUSED
    signals.new_run()
    in_main = signals.in_main_thread()
    handlers = signals.take_sigterm() if in_main else None
    status = errors.FAILED
    try:
        job.run(args)
        status = errors.DONE
    except (Exception, KeyboardInterrupt, signals.Terminated) as exc:
        status, line = errors.outcome(exc)
        print(line, file=sys.stderr)
    finally:
        if abandoned():
            # Tasks that cannot be interrupted still run; the partial output
            # is removed and they can no longer write, so leave at once.
            leave(status)
        if handlers is not None:
            if status == errors.INTERRUPTED and argv is None:
                # The program leaves with the stop's status: a further stop
                # signal (one sent moments after the first) must not end it
                # by the signal while the interpreter shuts down.
                signals.ignore_interrupts()
            else:
                signals.restore(handlers)
    return status
