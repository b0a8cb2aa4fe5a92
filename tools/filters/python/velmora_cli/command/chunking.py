"""The chunk shape of a run: --chunks, or the largest whose windows fit the
memory each task may use, made smaller while there are too few chunks for
the workers."""

import math
from typing import Callable, List, Optional, Sequence, Tuple

from velmora_core.operations import hessian, moving, rank, smoothing, tensor, vesselness

from ..messages import Refusal, note, warning
from ..run.schedulers import Scheduler
from . import values

# The length of a chunk's window along an axis, from the chunk's length.
Window = Callable[[int], int]

# The bytes a task holds per voxel of its window (the chunk plus its halo),
# for each family of operations, as their declarations' memory models give
# them (measured with tracemalloc on a chunk's compute).
BYTES_PER_WINDOW_VOXEL = {
    "moving": moving.MEMORY.window,
    "values": hessian.MEMORY.window,
    "vectors": hessian.MEMORY.window_bytes(more=True),
    "tensor": tensor.MEMORY.window,
    "vesselness": vesselness.MEMORY.window,
    "vesselness-direction": vesselness.MEMORY.window_bytes(more=True),
    "ranked": rank.MEMORY.window,
    "smoothing": smoothing.MEMORY.window,
    "smoothing-terms": smoothing.TERMS_MEMORY.window,
}
# Chunks smaller than this edge are not made just to have more of them.
MIN_EDGE = 16
CHUNKS_PER_WORKER = 4
# A run of at least this many chunks, most of whose reads are halo, is
# warned of (a small volume cut finely is not worth a word).
MANY_CHUNKS = 1000
# The most chunks a run takes: its task graph (a few tasks and some
# kilobytes each, built before the first one runs) would take minutes and
# gigabytes beyond this.
MAX_CHUNKS = 1_000_000
# A masked moving or rank filter: its window gathered paired with its mask.
MASKED_BYTES_PER_WINDOW_VOXEL = moving.MEMORY.window_bytes(more=True)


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
    count = math.prod(-(-n // c) for n, c in zip(shape, chunks))
    if count > MAX_CHUNKS:
        raise Refusal(
            f"INPUT's shape {'x'.join(map(str, shape))} in chunks "
            f"{'x'.join(map(str, chunks))} makes {count:,} chunks, more than the "
            f"{MAX_CHUNKS:,} a run takes; give larger --chunks (with the --memory-limit "
            f"they need) or a smaller volume"
        )
    share = halo_share(shape, chunks, halos, windows)
    if share > 0.5:
        warning(
            f"the halo is {share:.0%} of what each chunk {'x'.join(map(str, chunks))} "
            f"reads; larger chunks (--chunks, --memory-limit) read less"
        )
    return tuple(chunks)
