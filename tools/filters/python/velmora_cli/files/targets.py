"""Where an output may go: OUTPUT's real path, never INPUT, the mask, a
folder holding either or the current folder, and replaced only with
--overwrite and only when it is an output of this program."""

import os
from typing import Optional, Sequence

from ..messages import Refusal
from . import formats, nifti_files, ome_zarr, ownership


def _inside(path: str, folder: str) -> bool:
    """Whether the real path `path` is the real path `folder` or lies in it."""
    return path == folder or path.startswith(folder.rstrip(os.sep) + os.sep)


def check_output(
    output: str,
    source: str,
    mask: Optional[str],
    overwrite: bool,
    companions: Sequence[str] = (),
    written: Sequence[str] = (),
) -> str:
    """The real path of `output` (its folder resolved, then its own name),
    refused where it would touch the input `source`, the `mask` file or
    the current folder, or replace what it may not. `companions` name the
    files a NIfTI output may have beside it (see nifti_files.beside), and
    `written` those this run writes: each is checked as OUTPUT is, and
    under --overwrite every one there must be an output of this program
    too (the finish removes those the run does not write)."""
    named = os.path.abspath(output.rstrip("/") or output)
    parent = os.path.dirname(named)
    if not os.path.isdir(parent):
        raise Refusal(f"OUTPUT {output}: the folder {parent} does not exist")
    out = os.path.join(os.path.realpath(parent), os.path.basename(named))
    src = os.path.realpath(source)
    if _inside(out, src) or _inside(src, out):
        raise Refusal(f"OUTPUT {output}: must not be INPUT or lie inside it, nor INPUT inside it")
    image = ome_zarr.image_group(src)
    if _inside(out, image):
        raise Refusal(f"OUTPUT {output}: must not lie inside INPUT's OME-Zarr image {image}")
    if mask is not None:
        src = os.path.realpath(mask)
        if _inside(out, src) or _inside(src, out):
            raise Refusal(
                f"OUTPUT {output}: must not be the --mask file or lie inside it, "
                f"nor the mask inside it"
            )
    if _inside(os.path.realpath(os.getcwd()), out):
        raise Refusal(f"OUTPUT {output}: must not be the current folder or hold it")
    kind = formats.output_kind(out)
    targets = [(out, True)]
    if kind == "nifti":
        targets += [(nifti_files.beside(out, name), name in written) for name in companions]
    for target, writes in targets:
        if os.path.lexists(target) and (writes or overwrite):
            if not overwrite:
                raise Refusal(f"OUTPUT {target}: exists (give --overwrite to replace it)")
            why = ownership.refusal(target, kind)
            if why is not None:
                raise Refusal(f"OUTPUT {target}: exists, and {why}")
    return out
