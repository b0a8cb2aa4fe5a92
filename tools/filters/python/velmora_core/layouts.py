"""How the results' components are laid out: the six distinct entries of a
symmetric 3x3 matrix and their expansion to the nine, and which
eigenvectors a decomposition returns."""

from typing import Any, List, Optional, Sequence

__all__ = ["COMPONENTS", "matrix_entries", "EIGENVECTORS", "eigenvectors"]

# The six distinct entries of a symmetric 3x3 matrix, row by row.
COMPONENTS = ("zz", "zy", "zx", "yy", "yx", "xx")

def matrix_entries(six: Sequence[Any]) -> List[Any]:
    """The nine entries of the symmetric matrix, row by row, from its six
    components in the order of COMPONENTS."""
    zz, zy, zx, yy, yx, xx = six
    return [zz, zy, zx, zy, yy, yx, zx, yx, xx]


# What the structure tensor returns of its eigenvectors: all three, the one
# of the smallest eigenvalue, that of the largest, or none (None).
EIGENVECTORS = ("all", "smallest", "largest")


def eigenvectors(function: str, value: Any) -> Optional[str]:
    """One of EIGENVECTORS, or None, else an error listing them."""
    if value is None or (isinstance(value, str) and value in EIGENVECTORS):
        return value
    choices = ", ".join(repr(m) for m in EIGENVECTORS)
    raise ValueError(f"{function}(): eigenvectors must be one of {choices} or None; got "
                     f"{value!r}")
