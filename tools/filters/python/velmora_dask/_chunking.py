"""The chunk shape of a run: the largest whose windows fit the memory each
task may use, made smaller while there are too few chunks for the workers."""

import math

# Rough bytes a task holds per voxel of its window (the chunk plus its halo):
# the window read from the source and the kernel's output for the moving
# filters; for the Hessian the window, its three z passes, the six
# components and the stacked values (and vectors) of the chunk.
BYTES_PER_WINDOW_VOXEL = {"moving": 5 * 4, "values": 16 * 4, "vectors": 34 * 4}
# Chunks smaller than this edge are not made just to have more of them.
MIN_EDGE = 16
CHUNKS_PER_WORKER = 4


def default_chunks(shape, halos, bytes_per_voxel, budget, workers, windows=None):
    """The largest chunk edge (clipped to each axis) whose window, the chunk
    plus its halo on both sides (or, with `windows`, what each axis's
    function gives for the chunk's length), takes at most `budget` bytes,
    made smaller (but not below MIN_EDGE) while the volume has fewer than
    CHUNKS_PER_WORKER chunks per worker. Sizes are Python integers, which
    do not overflow."""
    if windows is None:
        windows = [lambda c, h=h: c + 2 * h for h in halos]

    def chunks(edge):
        return [min(n, edge) for n in shape]

    def cost(edge):
        return bytes_per_voxel * math.prod(w(c) for w, c in zip(windows, chunks(edge)))

    def count(edge):
        return math.prod(-(-n // c) for n, c in zip(shape, chunks(edge)))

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
