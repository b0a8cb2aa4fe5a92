"""The command's argument parsers, made from the table of operations and
options: the command's, and one per operation whose help lists its own
options."""

import argparse
from typing import List, Optional, Sequence

from ..messages import PROG
from .table import BY_NAME, NAMES, OPERATIONS, OPTIONS, VECTORS

STATUSES = (
    "Exit status: 0 when OUTPUT is complete, 1 when the run failed, 2 for bad "
    "arguments or an unreadable input, 130 when interrupted."
)


def version() -> str:
    """The installed version of velmora."""
    from importlib import metadata

    try:
        return metadata.version("velmora")
    except metadata.PackageNotFoundError:
        return "unknown"


def parser(operation: Optional[str] = None) -> argparse.ArgumentParser:
    """The parser of the command, or of `operation`: that one's help lists
    its own options alone, and it accepts every other as the command's
    does, so that the combination checks refuse it in their words."""
    if operation is None:
        description = (
            "Operations on a 3-D volume in a file, computed chunk by chunk: "
            + "; ".join(f"{o.name} ({o.summary})" if o.summary else o.name for o in OPERATIONS)
            + ". INPUT may be an OME-Zarr image (--level N: the level to read), OUTPUT an "
            "OME-Zarr image (*.ome.zarr; --pyramid N: N coarser levels too); --element gives "
            "the moving filters' weights and the rank filters' footprint, --percentile and "
            "--rank the statistic of percentile and rank, --sigma the Gaussian scale and "
            "--order gaussian's derivative"
            + f". '{PROG} OPERATION --help' lists the options of OPERATION."
        )
    else:
        summary = BY_NAME[operation].summary
        description = f"{operation}: {summary}." if summary else operation
    p = argparse.ArgumentParser(prog=PROG, description=description, epilog=STATUSES)
    p.add_argument("--version", action="version", version=f"{PROG} {version()}")
    p.add_argument("operation", choices=NAMES)
    p.add_argument(
        "input",
        metavar="INPUT",
        help="Zarr array, OME-Zarr image (read at --level), TIFF file or folder of TIFF slices, "
        "NIfTI (.nii, .nii.gz) or .npy file",
    )
    p.add_argument(
        "output",
        metavar="OUTPUT",
        help="OME-Zarr image (*.ome.zarr, with --pyramid's levels), Zarr array or group, TIFF "
        "(.tif, .tiff), NIfTI (.nii, .nii.gz) or .npy file",
    )
    for option in OPTIONS:
        keywords = option.keywords
        if operation is not None and operation not in option.takes:
            keywords = dict(keywords, help=argparse.SUPPRESS)
        p.add_argument(option.flag, **keywords)
    return p


def operation_of(argv: Sequence[str]) -> Optional[str]:
    """The operation `argv` names (its first word of NAMES before "--"),
    or None."""
    for token in argv:
        if token == "--":
            break
        if token in NAMES:
            return token
    return None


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
    return parser(operation_of(argv)).parse_args(bare_vectors(argv))
