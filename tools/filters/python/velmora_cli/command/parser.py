"""The command's argument parser, made from the table of operations and
options."""

import argparse
from typing import List, Sequence

from ..messages import PROG
from .table import NAMES, OPTIONS, VECTORS

STATUSES = (
    "Exit status: 0 when OUTPUT is complete, 1 when the run failed, 2 for bad "
    "arguments or an unreadable input, 130 when interrupted."
)


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog=PROG,
        description="Weighted moving average or variance, or the Hessian's or the "
        "structure tensor's eigen-decomposition, of a 3-D volume in a file, computed chunk by "
        "chunk.",
        epilog=STATUSES,
    )
    p.add_argument("operation", choices=NAMES)
    p.add_argument(
        "input",
        metavar="INPUT",
        help="Zarr array, TIFF file or folder of TIFF slices, NIfTI (.nii, .nii.gz) or .npy file",
    )
    p.add_argument(
        "output",
        metavar="OUTPUT",
        help="Zarr array or group, TIFF (.tif, .tiff), NIfTI (.nii, .nii.gz) or .npy file",
    )
    for option in OPTIONS:
        p.add_argument(option.flag, **option.keywords)
    return p


def bare_vectors(argv: Sequence[str]) -> List[str]:
    """argv with a --vectors that is followed by no word of VECTORS written
    --vectors=, so that the argument after it (INPUT, say) stays where it
    is, as for a flag (but for structure-tensor, whose --vectors takes a
    word: there a wrong one is reported)."""
    out = list(argv)
    if "structure-tensor" in out:
        return out
    for k, token in enumerate(out):
        if token == "--":
            break
        if token == "--vectors" and (k + 1 == len(out) or out[k + 1] not in VECTORS):
            out[k] = "--vectors="
    return out


def parse(argv: Sequence[str]) -> argparse.Namespace:
    """The arguments of `argv`; argparse's SystemExit for bad ones or --help."""
    return parser().parse_args(bare_vectors(argv))
