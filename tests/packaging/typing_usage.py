"""Checked by mypy and pyright in CI (not collected by pytest).

The calls without a comment must type-check. Each call marked
`type: ignore[...]` must be an error: mypy runs with --warn-unused-ignores,
so a stub that stopped catching it fails the check, and pyright runs with
reportUnnecessaryTypeIgnoreComment for the same reason. Pyright resolves
the import to the stub package but does not count the compiled module as its
source, hence the file-level switch below.
"""
# pyright: reportMissingModuleSource=false, reportUnnecessaryTypeIgnoreComment=true

import numpy as np
import numpy.typing as npt

import velmora

volume: npt.NDArray[np.float32] = np.zeros((8, 9, 10), np.float32)
out: npt.NDArray[np.float32] = np.empty_like(volume)
element = np.ones((3, 3, 3), np.float32)

# Inputs are anything NumPy converts; outputs are float32 arrays.
velmora.average(volume, out, element)
velmora.variance(volume.astype(np.float64), out, [[[1.0, 2.0, 1.0]]])
h, o = volume, out
velmora.hessian(h, h, h, h, h, h, h, h, h, o, o, o, o, o, o, o, o, o, o, o, o)

velmora.average(volume, out)  # type: ignore[call-arg]
velmora.average(volume, out, element=element)  # type: ignore[call-arg]
# mypy accepts a float64 array where a float32 one is declared; pyright does not.
velmora.average(volume, out.astype(np.float64), element)  # pyright: ignore[reportArgumentType]
velmora.variance(volume, [0.0], element)  # type: ignore[arg-type]
velmora.hessian(h, h, h, h, h, h, h, h, h)  # type: ignore[call-arg]
velmora.hessian(h, h, h, h, h, h, h, h, h, o, o, o, o, o, o, o, o, o, o, o, [0.0])  # type: ignore[arg-type]
velmora.median(volume, out, element)  # type: ignore[attr-defined]
count: int = velmora.average(volume, out, element)  # type: ignore[func-returns-value, assignment]

# velmora_ndimage: results are returned; options are keyword-only.
import velmora_ndimage as vn  # noqa: E402

smoothed: npt.NDArray[np.float32] = vn.average(volume, vn.ball(2), mode="nearest", threads=2)
spread = vn.variance(volume.tolist(), vn.box((1, 3, 5)), output=out)
values, vectors = vn.symmetric_eigen(h, h, h, h, h, h, eigenvectors=False)
hv, hvec = vn.hessian_eigen(volume, (1.0, 2.0, 2.0), truncate=3.0)
tv, tvec = vn.structure_tensor_eigen(
    volume, 1.0, (4.0, 2.0, 2.0), spacing=(1.0, 1.0, 3.0), eigenvectors="smallest"
)
vn.average(volume, element, "wrap")  # type: ignore[call-arg]
vn.hessian_eigen(volume)  # type: ignore[call-arg]
