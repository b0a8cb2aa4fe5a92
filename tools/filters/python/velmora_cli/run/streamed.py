"""Vesselness streamed along z from a volume larger than memory: a loop
over blocks of planes in z order, each computed by the core's engine on
every core and its part of each output written into the partial output's
arrays before the next block is read. Each block holds its planes and the
halo of the largest scale as float32, the planes it shares with the block
before carried over, so every plane is read once per pass over the volume;
cutting the volume into chunks instead would read most of it again for
each chunk's halo, which at the scales vessels need is most of each window.
A measure with volume-wide constants reads the volume twice (its first pass
block by block, then the response), unless each block keeps its
eigenvalues from the first pass (`keeps`, where the memory limit holds
those of the whole volume beside the blocks), from which its response is
computed without reading its planes again. The results are equal bit for
bit to velmora_ndimage.vesselness."""

from typing import Any, Callable, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np

from velmora_core import measures, resources
from velmora_core.engine import HeldPlanes
from velmora_core.jobs import vesselness as vessels

from .stopping import Stop

# What the memory limit is split into: the engine's scratch takes this
# share; the held planes and the block's results the rest.
ENGINE_SHARE = 3
# The results of a block are counted twice: as computed, and as the writers
# copy them (a Zarr output's encoded chunks, an OME-Zarr output's labels).
WRITE_MARGIN = 2
# OUTPUT's chunks: one block along z, at most this many rows and columns.
ACROSS = 256


def block_planes(
    shape: Tuple[int, ...], halo: int, out_bytes: int, memory: int
) -> Optional[Tuple[int, int]]:
    """(planes per block, engine scratch bytes) within `memory` bytes: the
    held planes (the block and `halo` on each side, float32), the block's
    results (`out_bytes` a voxel, WRITE_MARGIN times) and the engine's
    scratch; None when not even a block of one plane fits."""
    nz, ny, nx = shape
    plane = ny * nx
    engine = memory // ENGINE_SHARE
    left = memory - engine - 2 * min(halo, nz) * plane * 4
    planes = int(left // (plane * (4 + out_bytes * WRITE_MARGIN)))
    if planes < 1:
        return None
    return min(nz, planes), engine


def keeps(shape: Tuple[int, ...], given: measures.Arguments, direction: bool, memory: int) -> int:
    """The bytes the blocks keep of their first pass (the whole volume's
    eigenvalues at every scale) within `memory` bytes: where the measure has
    volume-wide constants and they take at most 1 / SPARE_SHARE of it, as
    in memory; else 0 (two passes)."""
    nz, ny, nx = shape
    kept = vessels.kept_bytes(len(given.sigmas), nz * ny * nx, direction)
    if not measures.first_pass(given.measure) or kept > memory // resources.SPARE_SHARE:
        return 0
    return kept


# A block's results: the response, the scale index (or None), the
# direction (or None).
Block = Tuple[np.ndarray, Optional[np.ndarray], Optional[np.ndarray]]


class Output(NamedTuple):
    """An array of a streamed run (`run`): its shape, dtype and the shape
    of the chunks it is stored in, and `part`, its part of a block from the
    block's results."""

    run: "Vesselness"
    shape: Tuple[int, ...]
    dtype: np.dtype
    chunksize: Tuple[int, ...]
    part: Callable[[Block], np.ndarray]

    @property
    def ndim(self) -> int:
        return len(self.shape)

    @property
    def chunks(self) -> Tuple[Tuple[int, ...], ...]:
        """The stored chunks' lengths along each axis, as Dask gives them."""
        return tuple(
            tuple(min(c, n - a) for a in range(0, n, c)) for c, n in zip(self.chunksize, self.shape)
        )

    def key(self, z0: int, z1: int) -> Tuple[slice, ...]:
        """Where planes z0 to z1 lie in the array."""
        return (slice(None),) * (self.ndim - 3) + (slice(z0, z1),)


class Later:
    """A value of the output's mark that the run computes (Frangi's gamma),
    `value` once the first pass has run."""

    value: Optional[float] = None


class Vesselness:
    """velmora_ndimage.vesselness over `source` (any array read by z
    slices; `given` its checked arguments, as measures.arguments gives
    them) in blocks of `block` planes, each computed by the engine on
    `threads` threads within `engine` bytes of scratch; with `keep` each
    block keeps its first pass's eigenvalues for its response (as `keeps`
    allows). Its outputs are `response`, `index` (with `scale`, else None)
    and `towards` (with `direction`, else None), stored in `chunks`, and
    `gamma`, Frangi's gamma the response uses; `write` computes them in
    `steps` blocks (those of the first pass and of the response)."""

    def __init__(
        self,
        source: Any,
        given: measures.Arguments,
        *,
        scale: bool,
        direction: bool,
        block: int,
        engine: int,
        threads: int,
        keep: bool = False,
    ) -> None:
        nz, ny, nx = self.shape = tuple(int(n) for n in source.shape)
        self.given, self.engine, self.threads, self.keep = given, engine, threads, keep
        self.scales = vessels.ordered(given.sigmas, given.spacing)
        self.halo = min(nz, vessels.halos(self.scales, given.truncate)[0])
        # The arguments of the core's passes after the window.
        self.common = (
            self.scales,
            given.modes,
            given.cval,
            given.truncate,
            given.spacing,
            given.measure,
        )
        self.held = HeldPlanes(source, min(nz, block + 2 * self.halo))
        self.blocks = [(z0, min(nz, z0 + block)) for z0 in range(0, nz, block)]
        self.steps = len(self.blocks) * (2 if measures.first_pass(given.measure) else 1)
        self.chunks = (block, min(ny, ACROSS), min(nx, ACROSS))
        self.gamma = Later()
        shape, chunks, f32 = self.shape, self.chunks, np.dtype(np.float32)
        self.response = Output(self, shape, f32, chunks, lambda b: b[0])
        self.index = Output(self, shape, np.dtype(np.uint8), chunks, _index) if scale else None
        self.towards = None
        if direction:
            self.towards = Output(self, (3,) + shape, f32, (3,) + chunks, _towards)

    def write(
        self, stores: Sequence[Tuple[Output, Any]], advance: Callable[[], None], stop: Stop
    ) -> None:
        """Computes the blocks in z order, each output's part of a block
        written into its target ((output, target) in `stores`: an array
        the output's `key` slices) before the next block is read;
        `advance()` after each block of each pass. A request to `stop` ends
        it (KeyboardInterrupt) before a block or inside its compute, never
        inside a write."""
        given = self.given
        const = measures.given_constants(given.measure)
        kept: List[Optional[vessels.Kept]] = [None for _ in self.blocks]
        if measures.first_pass(given.measure):
            found: List[List[List[float]]] = []
            for k, (z0, z1) in enumerate(self.blocks):
                with stop.computing():
                    found.append(self._maxima(z0, z1, kept, k))
                advance()
            maxima = [[m for f in found for m in f[s]] for s in range(len(self.scales))]
            const = measures.constants(given.measure, maxima)
        self.gamma.value = float(const.gamma)
        for k, (z0, z1) in enumerate(self.blocks):
            with stop.computing():
                results = self._results(z0, z1, const, kept[k])
            # The block's eigenvalues are not needed again.
            kept[k] = None
            for output, target in stores:
                target[output.key(z0, z1)] = output.part(results)
            advance()

    def _hold(self, z0: int, z1: int) -> None:
        self.held.hold(max(0, z0 - self.halo), min(self.shape[0], z1 + self.halo))

    def _maxima(
        self, z0: int, z1: int, kept: List[Optional[vessels.Kept]], k: int
    ) -> List[List[float]]:
        """The first pass over planes z0 to z1, keeping their eigenvalues
        in kept[k] with `keep`."""
        if self.keep:
            voxels = (z1 - z0) * self.shape[1] * self.shape[2]
            kept[k] = vessels.Kept.empty(len(self.scales), voxels, self.towards is not None)
        self._hold(z0, z1)
        return vessels.maxima(
            self.held,
            *self.common,
            self.threads,
            (z0, z1),
            budget=self.engine,
            kept=kept[k],
        )

    def _results(
        self, z0: int, z1: int, const: measures.Constants, kept: Optional[vessels.Kept]
    ) -> Block:
        """The results of planes z0 to z1: from the eigenvalues `kept` by
        the first pass, else from their planes."""
        shape = (z1 - z0,) + self.shape[1:]
        response = np.zeros(shape, np.float32)
        index = None if self.index is None else np.zeros(shape, np.uint8)
        towards = None if self.towards is None else np.zeros((3,) + shape, np.float32)
        if kept is not None:
            vessels.respond(
                self.scales, self.given.measure, const, kept, response, index, towards, self.threads
            )
        else:
            self._hold(z0, z1)
            vessels.vesselness(
                self.held,
                *self.common,
                response,
                index,
                towards,
                self.threads,
                const,
                (z0, z1),
                budget=self.engine,
            )
        return response, index, towards


def _index(block: Block) -> np.ndarray:
    assert block[1] is not None
    return block[1]


def _towards(block: Block) -> np.ndarray:
    assert block[2] is not None
    return block[2]
