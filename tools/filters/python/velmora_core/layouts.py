"""How the results' components are laid out: the six distinct entries of a
symmetric 3x3 matrix and their expansion to the nine, and which
eigenvectors a decomposition returns."""

import enum
from typing import Any, List, Optional, Sequence, Tuple, cast

__all__ = ["COMPONENTS", "matrix_entries", "Eigenvectors", "EIGENVECTORS", "eigenvectors"]

# The six distinct entries of a symmetric 3x3 matrix, row by row.
COMPONENTS = ("zz", "zy", "zx", "yy", "yx", "xx")


def matrix_entries(six: Sequence[Any]) -> List[Any]:
    """The nine entries of the symmetric matrix, row by row, from its six
    components in the order of COMPONENTS."""
    zz, zy, zx, yy, yx, xx = six
    return [zz, zy, zx, zy, yy, yx, zx, yx, xx]


class Eigenvectors(enum.Enum):
    """Which eigenvectors a decomposition stores, as (the user's word, the
    vector components stored per voxel, the index of the one vector stored
    or None): all three, that of the smallest eigenvalue, that of the largest
    (values are largest first), or none."""

    ALL = ("all", 9, None)
    SMALLEST = ("smallest", 3, 2)
    LARGEST = ("largest", 3, 0)
    NONE = (None, 0, None)

    @property
    def word(self) -> Optional[str]:
        return cast(Optional[str], self.value[0])

    @property
    def stored(self) -> int:
        return cast(int, self.value[1])

    @property
    def which(self) -> Optional[int]:
        return cast(Optional[int], self.value[2])

    @classmethod
    def of(cls, wanted: bool) -> "Eigenvectors":
        """ALL when `wanted`, else NONE (a decomposition of all or none)."""
        return cls.ALL if wanted else cls.NONE

    def vectors_shape(self, shape: Tuple[int, ...]) -> Optional[Tuple[int, ...]]:
        """The shape of the stored vectors for results of `shape`: (3, 3,
        *shape) for all (vectors[k] that of values[k]), (3, *shape) for
        one, None for none."""
        if self is Eigenvectors.NONE:
            return None
        return ((3, 3) if self is Eigenvectors.ALL else (3,)) + tuple(shape)

    def outputs(self, vectors: Any) -> List[Any]:
        """What the compiled decomposition writes the vectors to, the nine
        components vector by vector, from the stored `vectors` (as
        `vectors_shape` gives them, None for none): none (an empty list),
        all nine, or the three of the one stored and None (computed, not
        stored) for the others."""
        if self is Eigenvectors.NONE:
            return []
        if self is Eigenvectors.ALL:
            return [v for row in vectors for v in row]
        out: List[Any] = []
        for k in range(3):
            out += list(vectors) if k == self.which else [None] * 3
        return out


# The user's words for the stored eigenvectors (besides None: none).
EIGENVECTORS = tuple(e.word for e in Eigenvectors if e.word is not None)


def eigenvectors(function: str, value: Any) -> Eigenvectors:
    """The choice of one of EIGENVECTORS, or None, else an error listing
    them."""
    for choice in Eigenvectors:
        if value is choice.word or (isinstance(value, str) and value == choice.word):
            return choice
    choices = ", ".join(repr(m) for m in EIGENVECTORS)
    raise ValueError(f"{function}(): eigenvectors must be one of {choices} or None; got {value!r}")
