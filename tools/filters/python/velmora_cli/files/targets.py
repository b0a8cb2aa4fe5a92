"""Where an output may go: OUTPUT's real path, where nothing the run
writes or removes (OUTPUT, the files beside a NIfTI OUTPUT, what killed
runs left beside it) is, holds or lies inside a file the run reads
(INPUT, the mask, the element file) or the current folder; replaced only
with --overwrite and only when it is an output of this program.

Paths are compared by what they reach on disk, the device and inode of
each file and of each folder on the way, not by their names: a symbolic
link, a hard link or a bind mount that reaches a file read is refused as
the file itself is."""

import itertools
import os
from typing import Dict, Iterable, Iterator, List, Optional, Sequence, Tuple

from ..messages import Refusal
from ..run import atomic_output
from . import formats, nifti_files, ome_zarr, ownership

# A file or folder as the system knows it: (st_dev, st_ino).
Identity = Tuple[int, int]


def _identity(path: str, links: bool = True) -> Optional[Identity]:
    """The device and inode of what `path` reaches (`links`: a symbolic
    link followed, else the link itself), None where nothing is."""
    try:
        status = os.stat(path) if links else os.lstat(path)
    except (OSError, ValueError):
        return None
    return status.st_dev, status.st_ino


def _above(real: str) -> List[Identity]:
    """The folders on the way to the real path `real`, its own folder first."""
    found = []
    folder = os.path.dirname(real)
    while True:
        identity = _identity(folder)
        if identity is not None:
            found.append(identity)
        parent = os.path.dirname(folder)
        if parent == folder:
            return found
        folder = parent


def _held(path: str, links: bool) -> Iterator[Identity]:
    """What `path` reaches and, for a folder, all it holds, each folder
    walked once; `links`: the links inside followed (a read opens what
    they reach; a removal removes the link alone)."""
    identity = _identity(path)
    if identity is None:
        return
    yield identity
    if not os.path.isdir(path):
        return
    walked = {identity}
    for folder, folders, files in os.walk(path, followlinks=links):
        kept = []
        for name in folders:
            inner = _identity(os.path.join(folder, name), links)
            if inner is not None and inner not in walked:
                walked.add(inner)
                kept.append(name)
                yield inner
        folders[:] = kept
        for name in files:
            inner = _identity(os.path.join(folder, name), links)
            if inner is not None:
                yield inner


def _first(held: Dict[Identity, str], identities: Iterable[Identity]) -> Optional[str]:
    """The words of what reaches the first of `identities` that `held` holds."""
    return next((held[i] for i in identities if i in held), None)


def _touching(held: Dict[Identity, str], around: List[Identity], real: str) -> Optional[str]:
    """The words of what the run touches that would touch the file read at
    the real path `real`: OUTPUT, whose folders on the way are `around`,
    lying inside it, or a path touched that reaches it, a folder on its
    way or anything it holds (`held`); None for none."""
    found = _identity(real)
    if found is None:
        return None
    if found in around:
        return ""
    if not held:
        return None
    return _first(held, itertools.chain(_above(real), _held(real, links=True)))


def _touched(
    out: str, kind: str, overwrite: bool, companions: Sequence[str], written: Sequence[str]
) -> List[Tuple[str, str]]:
    """Every path the run writes, replaces or removes, with the words that
    name it in a refusal: OUTPUT, the files beside a NIfTI OUTPUT that it
    writes (or that --overwrite removes), and what runs killed while
    writing OUTPUT left beside it, which the run removes."""
    touched = [(out, "")]
    if kind == "nifti":
        for name in companions:
            path = nifti_files.beside(out, name)
            if name in written:
                touched.append((path, f"the file {path} it writes beside it "))
            elif overwrite:
                touched.append((path, f"the file {path} that --overwrite removes beside it "))
    touched += [(p, f"{p}, which a killed run left beside it, ") for p in atomic_output.beside(out)]
    return touched


def check_output(
    output: str,
    source: str,
    mask: Optional[str],
    overwrite: bool,
    companions: Sequence[str] = (),
    written: Sequence[str] = (),
    element: Optional[str] = None,
) -> str:
    """The real path of `output` (its folder resolved, then its own name),
    refused where what the run writes or removes would touch the input
    `source`, the `mask` file, the `element` file or the current folder,
    or replace what it may not. `companions` name the files a NIfTI output
    may have beside it (see nifti_files.beside), and `written` those this
    run writes: each is checked as OUTPUT is, and under --overwrite every
    one there must be an output of this program too (the finish removes
    those the run does not write)."""
    named = os.path.abspath(output.rstrip("/") or output)
    parent = os.path.dirname(named)
    if not os.path.isdir(parent):
        raise Refusal(f"OUTPUT {output}: the folder {parent} does not exist")
    out = os.path.join(os.path.realpath(parent), os.path.basename(named))
    kind = formats.output_kind(out)
    touched = _touched(out, kind, overwrite, companions, written)
    # Everything the paths touched reach and hold, each by the first to.
    held: Dict[Identity, str] = {}
    for path, words in touched:
        for identity in _held(path, links=False):
            held.setdefault(identity, words)
    around = _above(out)
    reads = [(source, "INPUT", "INPUT"), (mask, "the --mask file", "the mask")]
    reads.append((element, "the --element file", "the element file"))
    for read, role, short in reads:
        found = None if read is None else _touching(held, around, os.path.realpath(read))
        if found is not None:
            raise Refusal(
                f"OUTPUT {output}: {found}must not be {role} or lie inside it, "
                f"nor {short} inside it"
            )
    # A level of an OME-Zarr INPUT: nothing goes anywhere in its image.
    image = ome_zarr.image_group(os.path.realpath(source))
    whole = _identity(image)
    if whole is not None and (whole in around or whole == _identity(out)):
        raise Refusal(f"OUTPUT {output}: must not lie inside INPUT's OME-Zarr image {image}")
    here = os.path.realpath(os.getcwd())
    itself = _identity(here)
    found = _first(held, _above(here) + ([] if itself is None else [itself]))
    if found is not None:
        raise Refusal(f"OUTPUT {output}: {found}must not be the current folder or hold it")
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
