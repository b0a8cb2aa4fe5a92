"""The text that the public functions' docstrings share (border modes,
cval, truncate, spacing, threads, output), written once for
velmora_ndimage and velmora_dask, and `filled`, which puts it in place.

A docstring names an entry by a line holding only ``{name}``; `filled`
replaces that line by the entry, a numpydoc parameter with its
description, at the line's indentation.
"""

import inspect
from typing import Callable, Dict, List, TypeVar

__all__ = ["SHARED", "filled"]

F = TypeVar("F", bound=Callable[..., object])

SHARED: Dict[str, str] = {
    "moving_mode": """\
mode : str, optional
    How the volume extends past its faces: "reflect" (the default),
    "mirror", "nearest", "wrap" or "constant" (with `cval`), as
    scipy.ndimage's modes extend it ("grid-wrap", "grid-mirror" and
    "grid-constant" are "wrap", "reflect" and "constant" here); or
    "interior": only the voxels whose whole window lies inside the volume
    are computed, and the border band holds `cval`.""",
    "moving_cval": """\
cval : float, optional
    The value past the faces for mode="constant", and of the border band
    for mode="interior" (default 0.0).""",
    "mask": """\
mask : array_like of bool, optional
    The volume's shape; only the samples where it is true enter a window,
    each window's sums and its weight sum W taken over those cells alone
    (NaN where none is). Past the faces it extends by `mode`, except that
    under "constant" the cells outside the volume are out.""",
    "nan_policy": """\
nan_policy : {"propagate", "omit"}, optional
    "propagate" (the default): a NaN in a window makes its result NaN;
    "omit": NaN samples are out, as if masked (together with `mask`).""",
    "mode": """\
mode : str or sequence of str, optional
    How the volume extends past its faces, one of scipy.ndimage's modes
    ("reflect", the default, "mirror", "nearest", "wrap", "constant", or
    their "grid-" names) or one per axis (z, y, x), as
    scipy.ndimage.gaussian_filter takes it.""",
    "cval": """\
cval : float, optional
    The value past the faces for mode="constant" (default 0.0).""",
    "truncate": """\
truncate : float, optional
    The Gaussian's radius in standard deviations (default 4.0): a pass of
    scale s reaches round(truncate * s) voxels to each side.""",
    "spacing": """\
spacing : float or sequence of float, optional
    The physical size of a voxel, one number or (z, y, x), each finite and
    > 0: the scales are then lengths in its units, and the derivatives are
    per unit length. None (the default): voxel units.""",
    "threads": """\
threads : int, optional
    How many threads compute the result (default: every CPU this process
    may use). The result is the same, bit for bit, for any number.""",
    "output": """\
output : numpy.ndarray or dtype, optional
    A writable C-contiguous float32 array of the volume's shape that
    receives the result and is returned, or the dtype float32 (a new
    array, as without it).""",
    "eigenvectors": """\
eigenvectors : bool, optional
    Whether to compute the eigenvectors (default True); without them no
    memory is allocated for them.""",
    "eigen_returns": """\
values : ndarray of float32
    Shape (3, *shape): the eigenvalues at every voxel, largest first (by
    signed value).
vectors : ndarray of float32 or None
    Shape (3, 3, *shape): vectors[k] holds the z, y, x components of the
    unit eigenvector of values[k]; None without `eigenvectors`.""",
}


def _fill(doc: str) -> str:
    lines: List[str] = []
    for line in inspect.cleandoc(doc).splitlines():
        key = line.strip()
        if key.startswith("{") and key.endswith("}") and key[1:-1] in SHARED:
            indent = line[: len(line) - len(line.lstrip())]
            lines.extend(indent + part if part else part for part in SHARED[key[1:-1]].split("\n"))
        else:
            lines.append(line)
    return "\n".join(lines) + "\n"


def filled(function: F) -> F:
    """`function` with the shared entries its docstring names put in place."""
    if function.__doc__:
        function.__doc__ = _fill(function.__doc__)
    return function
