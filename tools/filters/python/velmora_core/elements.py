"""The ready-made structuring elements of the moving filters: a ball and a
box of float32 weights."""

from __future__ import annotations

import operator
from typing import Tuple, Union

import numpy as np
import numpy.typing as npt

from . import checks

__all__ = ["ball", "box"]

Float32Array = npt.NDArray[np.float32]


def ball(radius: int) -> Float32Array:
    """A ball of float32 weights: 1 where z**2 + y**2 + x**2 <= radius**2
    (offsets from the centre), else 0.

    Parameters
    ----------
    radius : int
        The ball's radius in voxels, >= 0.

    Returns
    -------
    ndarray of float32
        The element, of extents 2 * radius + 1 along every axis.

    See Also
    --------
    box : A box of ones.
    average, variance : The moving filters that take an element.

    Examples
    --------
    >>> import numpy as np
    >>> import velmora_ndimage as vn
    >>> vn.ball(1)[1]
    array([[0., 1., 0.],
           [1., 1., 1.],
           [0., 1., 0.]], dtype=float32)
    >>> float(vn.ball(2).sum())
    33.0
    """
    r = checks.integer("ball", "radius", radius, 0, "an integer >= 0")
    z, y, x = np.ogrid[-r : r + 1, -r : r + 1, -r : r + 1]
    inside: Float32Array = (z * z + y * y + x * x <= r * r).astype(np.float32)
    return inside


def box(size: Union[int, Tuple[int, int, int]]) -> Float32Array:
    """A box of float32 ones.

    Parameters
    ----------
    size : int or tuple of int
        The extents: one odd integer >= 1 (a cube) or three (z, y, x).

    Returns
    -------
    ndarray of float32
        The element, ones of extents `size`.

    See Also
    --------
    ball : A ball of ones.
    average, variance : The moving filters that take an element.

    Examples
    --------
    >>> import numpy as np
    >>> import velmora_ndimage as vn
    >>> vn.box((1, 3, 5)).shape
    (1, 3, 5)
    >>> float(vn.box(3).sum())
    27.0
    """
    sizes = tuple(size) if isinstance(size, (tuple, list)) else (size,) * 3
    if any(isinstance(n, (bool, np.bool_)) for n in sizes):
        raise TypeError(
            f"box(): size must be an odd integer or a 3-tuple of odd integers; got {size!r}"
        )
    try:
        extents = tuple(operator.index(n) for n in sizes)
    except TypeError:
        raise TypeError(
            f"box(): size must be an odd integer or a 3-tuple of odd integers; got {size!r}"
        ) from None
    if len(extents) != 3 or any(n < 1 or n % 2 == 0 for n in extents):
        raise ValueError(
            f"box(): size must be an odd integer >= 1 or a 3-tuple of them; got {size!r}"
        )
    return np.ones(extents, np.float32)
