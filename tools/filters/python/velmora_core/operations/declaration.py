"""What a declaration of an operation holds: the record every family module
fills in once per operation, and the memory model and outputs it names."""

from dataclasses import dataclass
from typing import Any, Callable, Optional, Sequence, Tuple

from .. import engine

__all__ = ["Memory", "Output", "Operation", "listed"]


@dataclass(frozen=True)
class Memory:
    """The bytes an operation holds beside its input and its results.

    `scratch` and `scratch_most`: per voxel of the volume, the slabs'
    scratch of the call in memory (at least `engine.MIN_SCRATCH` in all,
    never more than `scratch_most` per voxel; 0 for the filters that hold
    none). `window`: per voxel of a chunk's window (the chunk and its halo),
    what a chunk's task holds, measured with tracemalloc on a chunk's
    compute; `window_more`: the same with `more` (a mask or NaN omitted,
    the eigenvectors, the direction) where that takes more."""

    window: int
    scratch: int = 0
    scratch_most: int = 0
    window_more: int = 0
    more: str = ""

    def scratch_bytes(self, size: int) -> int:
        """The slabs' scratch of a call on a volume of `size` voxels."""
        return min(self.scratch_most * size, max(engine.MIN_SCRATCH, self.scratch * size))

    def window_bytes(self, more: bool = False) -> int:
        """The bytes a chunk's task holds per voxel of its window."""
        return self.window_more if more and self.window_more else self.window


@dataclass(frozen=True)
class Output:
    """One result of an operation: its name, dtype, channels before the
    volume's axes (() for a volume of the input's shape), and when it is
    returned (always, or only on the option `given`)."""

    name: str
    dtype: str
    channels: Tuple[int, ...] = ()
    given: str = ""


@dataclass(frozen=True)
class Operation:
    """One operation, declared once: its public name (velmora_ndimage's and
    velmora_dask's function), its family (the module that declares it), its
    word on the command line (None where the command has none), its checked
    arguments (a frozen dataclass whose `of` validates them) and the public
    parameters they come from (in the signature's order), its memory
    model, its outputs, what it computes in a few words, and its window
    computation (one call into the engine)."""

    name: str
    family: str
    command: Optional[str]
    arguments: type
    parameters: Tuple[str, ...]
    memory: Memory
    outputs: Tuple[Output, ...]
    summary: str
    compute: Callable[..., Any]


def listed(words: Sequence[str]) -> str:
    """Words as a sentence lists them: "a", "a and b", "a, b and c"."""
    if len(words) < 2:
        return "".join(words)
    return ", ".join(words[:-1]) + " and " + words[-1]
