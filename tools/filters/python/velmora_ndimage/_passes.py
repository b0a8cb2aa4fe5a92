"""One Gaussian pass along one axis, computed by the compiled correlation
with scipy.ndimage.gaussian_filter1d's weights and operation order, so that
it gives the bits of scipy.ndimage.gaussian_filter1d on float32 input and
output; the slab engine runs every pass of its jobs through here."""

from typing import Optional

import numpy as np
import numpy.typing as npt

from . import _args, _gaussian
from ._parallel import correlate1d


def gaussian_filter1d(input: npt.ArrayLike, sigma: float, axis: int = -1, order: int = 0,
                      output: Optional[np.ndarray] = None, mode: str = "reflect",
                      cval: float = 0.0, truncate: float = 4.0, *, threads: int = 1,
                      isa: str = "auto") -> np.ndarray:
    """scipy.ndimage.gaussian_filter1d of a 3-D volume as float32, bit for
    bit, into `output` (None, or a float32 array of the volume's shape whose
    rows are dense: a view such as out[:, y0:y1] is written in place; it may
    be the volume itself). A sigma that gaussian_filter skips (not above
    1e-15) copies the volume. `threads` threads share the lines out."""
    f = "gaussian_filter1d"
    data = _args.rows(f, "input", input)
    out = _args.rows_output(f, output, data.shape)
    s = _args.sigma(f, sigma)
    a = _args.axis(f, axis)
    o = _args.integer(f, "order", order, 0, "an integer >= 0")
    border = _args.border(f, mode, _args.SCIPY_MODES)
    c = _args.cval(f, cval)
    t = _args.truncate(f, truncate)
    count = _args.threads(f, threads)
    if _gaussian.skipped(s):
        if out is not data:
            out[...] = data
        return out
    in_place = (out.__array_interface__["data"][0] == data.__array_interface__["data"][0]
                and out.strides == data.strides)
    if not in_place and np.may_share_memory(out, data):
        data = data.copy()
    correlate1d(data, _gaussian.weights(s, o, t), a, out, border, c, count, isa)
    return out

