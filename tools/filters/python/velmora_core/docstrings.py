"""The text that the public functions' docstrings share (border modes,
cval, truncate, spacing, threads, output, and the parameters, returns and
notes common to the rank filters and to the Gaussian filters), written once
for velmora_ndimage and velmora_dask, and `filled`, which puts it in place:
every public docstring is assembled this one way.

A docstring names an entry by a line holding only ``{name}``; `filled`
replaces that line by the entry (numpydoc parameters with their
descriptions, or a whole section), at the line's indentation.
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
    scale s reaches ``round(truncate * s)`` voxels to each side.""",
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
    Shape ``(3, *shape)``: the eigenvalues at every voxel, largest first (by
    signed value).
vectors : ndarray of float32 or None
    Shape ``(3, 3, *shape)``: ``vectors[k]`` holds the z, y, x components of the
    unit eigenvector of ``values[k]``; None without `eigenvectors`.""",
    "rank_parameters": """\
size : int or tuple of 3 ints, optional
    The extents of a box footprint (ignored, with a warning, beside
    `footprint`).
footprint : array_like of bool, optional
    The cells of the window that count (3-D, any extents, even ones
    included).
output : numpy.ndarray or dtype, optional
    A writable C-contiguous float32 array of the volume's shape that
    receives the result and is returned (or float32: a new array).
mode : str, optional
    How the volume extends past its faces: "reflect" (default),
    "mirror", "nearest", "wrap", "constant" (pads with `cval`), or
    scipy's "grid-wrap", "grid-mirror", "grid-constant", the same as
    "wrap", "reflect" and "constant" for filters.
cval : float, optional
    The value past the faces for mode="constant".
origin : int or tuple of 3 ints, optional
    Shifts the footprint: its cell n // 2 + origin lies over each voxel
    (scipy's), and must lie in the footprint.
mask : array_like of bool, optional
    Samples where it is false do not count (the volume's shape).
nan_policy : str, optional
    "propagate" (NaN samples count, ordered as in the Notes) or
    "omit" (NaN samples count as out, with `mask` if both are given).
threads : int, optional
    How many threads (default: every CPU this process may use).""",
    "rank_returns": """\
Returns
-------
numpy.ndarray
    The filtered volume, float32, of the volume's shape (`output` when
    given).""",
    "rank_notes": """\
Notes
-----
For float32 input the result is scipy.ndimage's, bit for bit, for every
mode, size, footprint and origin. Other dtypes are converted to float32
first and the result is float32 (scipy answers in the input's dtype;
integers up to ``2**24`` in magnitude convert exactly). Samples are ordered
as floats, with -0 before +0 and NaN after +inf (a NaN with its sign
bit set before -inf), so a window's NaN counts as its largest sample:
the median of a window with fewer NaN than half its cells is a number.
scipy leaves both choices open. Each result is one of the window's
samples (or `cval`), bits and all.

With `mask` (or nan_policy="omit"), only the c samples of a window that
are in count, and the statistic is scipy's rule applied to c: rank
``c // 2`` for the median, ``int(c * p / 100)`` for a percentile p (``c - 1`` at
100), a rank counted from the largest of the c when negative. A window
with no sample in, or fewer than a rank asks for, gives NaN. The mask is
extended past the faces by the same mode as the volume, except that
with mode="constant" the cells outside the volume are out.""",
    "gaussian_parameters": """\
output : None, float32 or numpy.ndarray, optional
    A writable C-contiguous float32 array of the volume's shape that
    receives the result and is returned (None or the dtype float32: a
    new array). It may be `input` itself.
mode : str or sequence of str, optional
    How the volume extends past its faces, one of scipy.ndimage's modes
    "reflect" (default), "mirror", "nearest", "wrap", "constant" (or its
    names "grid-mirror", "grid-wrap", "grid-constant" of them), or one
    per axis (z, y, x).
cval : float, optional
    The value past the faces for mode "constant" (default 0).
truncate : float, optional
    The passes read ``int(truncate * sigma + 0.5)`` samples on each side
    (default 4).
radius : None, int or sequence of int, optional
    The samples read on each side, one or one per axis, in place of
    `truncate`'s (default None).
spacing : None, float or sequence of float, optional
    The physical size of a voxel, one or (z, y, x). `sigma` is then in
    its units (the passes run at sigma / spacing voxels, in float64),
    and a derivative of orders (o_z, o_y, o_x) becomes
    ``float32(float64(d) / (spacing_z**o_z * spacing_y**o_y * spacing_x**o_x))``,
    a derivative in physical units. None (default):
    voxel units.
threads : int, optional
    How many threads (default: every CPU this process may use); the
    result is the same bits for any number.""",
    "gaussian_returns": """\
Returns
-------
numpy.ndarray
    float32, of the volume's shape (`output` when given).""",
    "gaussian_notes": """\
Notes
-----
The volume is taken as float32: for float32 input the result is
scipy.ndimage's with ``output=numpy.float32`` bit for bit, for every
mode, order, truncate, radius and thread count. Other dtypes are
converted to float32 first (as NumPy converts them), and the result is
float32 still: where scipy.ndimage answers in the input's dtype (an
integer volume gives an integer result, each pass rounded and cast to
it) or in float64, velmora answers scipy's result for the volume
converted to float32 with ``output=numpy.float32``. The result is
computed slab by slab along z: beside it, at most one input's size of
scratch is held.""",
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
