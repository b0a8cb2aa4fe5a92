"""The chunk shape of a run: --chunks, or the largest whose windows fit the
memory each task may use, made smaller while there are too few chunks for
the workers."""

import math
from typing import Callable, List, Optional, Sequence, Tuple

from ..messages import Refusal, note, warning
from ..run.schedulers import Scheduler
from . import values

# The length of a chunk's window along an axis, from the chunk's length.
Window = Callable[[int], int]

# Rough bytes a task holds per voxel of its window (the chunk plus its halo):
# the window read from the source and the kernel's output for the moving
# filters; for the Hessian the window, its three z passes, the six
# components and the stacked values (and vectors) of the chunk; for the
# structure tensor the window and its gathering, and what the chunk's
# computation holds at its peak: its two z passes, or later the gradients, a
# product and its passes, the six components and the stacked results
# (measured: 24 bytes per window voxel beside the window).
BYTES_PER_WINDOW_VOXEL = {
    "moving": 5 * 4,
    "values": 16 * 4,
    "vectors": 34 * 4,
    "tensor": 12 * 4,
    # vesselness: the window and its three z passes,
    # the six components (cut in z), the decomposition
    # and the outputs of the chunk
    "vesselness": 16 * 4,
    "vesselness-direction": 28 * 4,
    # the rank filters: the window and its gathering, the kernel's output
    # over the window and the chunk cropped from it (measured: 7.5 bytes per
    # window voxel beside the window, 8.5 with --nan omit's NaN mask)
    "ranked": 5 * 4,
    # gaussian: the window and its gathering, the slab of its z passes and
    # the chunk's result (measured: 6.4 to 8.8 bytes per window voxel beside
    # the window, the most for small sigmas)
    "smoothing": 5 * 4,
    # gradient-magnitude and laplace: one of their three terms as gaussian,
    # the other terms' chunk results held until they are combined, and the
    # combination's
    "smoothing-terms": 8 * 4,
}
# Chunks smaller than this edge are not made just to have more of them.
MIN_EDGE = 16
CHUNKS_PER_WORKER = 4
# A run of at least this many chunks, most of whose reads are halo, is
# warned of (a small volume cut finely is not worth a word).
MANY_CHUNKS = 1000
# A masked filter's window is gathered beside the same window of its mask
# (float32 samples and bool mask, each in the compact copy and the window),
# with the kernel's output over the window (measured with tracemalloc on a
# one-chunk compute of a masked average and median, 96^3 with a 5^3 box:
# 10 to 28 bytes per window voxel beside the chunk's result, 8 to 12 fewer
# than when the mask rode in complex64 beside the samples).
MASKED_BYTES_PER_WINDOW_VOXEL = 6 * 4


def _windows(halos: Sequence[int], windows: Optional[Sequence[Window]]) -> Sequence[Window]:
    def around(h: int) -> Window:
        return lambda c: c + 2 * h

    return windows or [around(h) for h in halos]


def halo_share(
    shape: Sequence[int],
    chunks: Sequence[int],
    halos: Sequence[int],
    windows: Optional[Sequence[Window]] = None,
) -> float:
    """The part of a chunk's window (the voxels a task reads) that is halo,
    when the volume has MANY_CHUNKS chunks or more (else 0)."""
    if math.prod(-(-n // c) for n, c in zip(shape, chunks)) < MANY_CHUNKS:
        return 0.0
    read = math.prod(w(c) for w, c in zip(_windows(halos, windows), chunks))
    return 1 - math.prod(chunks) / read


def least_budget(
    shape: Sequence[int],
    halos: Sequence[int],
    bytes_per_voxel: int,
    windows: Optional[Sequence[Window]] = None,
) -> int:
    """The bytes of a task's window at chunks of MIN_EDGE (clipped to each
    axis): below this, the chunks would be too small to be worth their tasks."""
    return bytes_per_voxel * math.prod(
        w(min(n, MIN_EDGE)) for w, n in zip(_windows(halos, windows), shape)
    )


def default_chunks(
    shape: Sequence[int],
    halos: Sequence[int],
    bytes_per_voxel: int,
    budget: int,
    workers: int,
    windows: Optional[Sequence[Window]] = None,
) -> Optional[List[int]]:
    """The largest chunk edge (clipped to each axis) whose window, the chunk
    plus its halo on both sides (or, with `windows`, what each axis's
    function gives for the chunk's length), takes at most `budget` bytes,
    made smaller (but not below MIN_EDGE) while the volume has fewer than
    CHUNKS_PER_WORKER chunks per worker; None when even chunks of MIN_EDGE
    do not fit. Sizes are Python integers, which
    do not overflow."""
    along = _windows(halos, windows)

    def chunks(edge: int) -> List[int]:
        return [min(n, edge) for n in shape]

    def cost(edge: int) -> int:
        return bytes_per_voxel * math.prod(w(c) for w, c in zip(along, chunks(edge)))

    def count(edge: int) -> int:
        return math.prod(-(-n // c) for n, c in zip(shape, chunks(edge)))

    def largest(ok: Callable[[int], bool]) -> int:
        lo, hi = 1, max(shape)
        if not ok(lo):
            return 0
        while lo < hi:
            mid = (lo + hi + 1) // 2
            lo, hi = (mid, hi) if ok(mid) else (lo, mid - 1)
        return lo

    fits = largest(lambda e: cost(e) <= budget)
    if fits < min(MIN_EDGE, max(shape)):
        return None
    parallel = largest(lambda e: count(e) >= CHUNKS_PER_WORKER * workers)
    return chunks(min(fits, max(parallel, MIN_EDGE)))


def chunks_for(
    text: Optional[str],
    shape: Tuple[int, ...],
    halos: Sequence[int],
    bytes_per_voxel: int,
    scheduler: Scheduler,
    windows: Optional[Sequence[Window]] = None,
) -> Tuple[int, ...]:
    """The chunk shape of a run: --chunks `text` clipped to the volume, or
    `default_chunks` for the scheduler's budget (on fewer workers, with a
    note, where the halo needs more than each one's share). A run of
    chunks that read mostly halo is warned of."""
    chunks: Optional[Sequence[int]]
    if text is not None:
        chunks = tuple(min(c, n) for c, n in zip(values.chunks(text), shape))
    else:
        least = least_budget(shape, halos, bytes_per_voxel, windows)
        workers = scheduler.workers
        if scheduler.budget < least and scheduler.fewer_workers(least):
            # A wide halo: fewer tasks at once, each with more of the limit,
            # rather than a refusal.
            note(
                f"{scheduler.workers} of {workers} workers, so that each task has the "
                f"{least:,} bytes a chunk of this operation's halo {tuple(halos)} needs "
                f"within --memory-limit"
            )
        chunks = default_chunks(
            shape, halos, bytes_per_voxel, scheduler.budget, scheduler.workers, windows
        )
    if chunks is None:
        least = least_budget(shape, halos, bytes_per_voxel, windows)
        raise Refusal(
            f"--memory-limit: too small: a task needs {least:,} bytes for a chunk of "
            f"edge {MIN_EDGE} with this operation's halo {tuple(halos)}, and the "
            f"limit leaves {scheduler.budget:,} to each of {scheduler.workers} "
            f"workers"
        )
    share = halo_share(shape, chunks, halos, windows)
    if share > 0.5:
        warning(
            f"the halo is {share:.0%} of what each chunk {'x'.join(map(str, chunks))} "
            f"reads; larger chunks (--chunks, --memory-limit) read less"
        )
    return tuple(chunks)
