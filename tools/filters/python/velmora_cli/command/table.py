"""The table of the command's operations and options: what each option
means, which operations take it, which need it, which of its values or
outputs only some take. The parser (`parser`) and the combination checks
(`combinations`) are both made from it."""

import argparse
from typing import Any, Callable, Dict, NamedTuple, Tuple

from velmora_core import layouts, operations, words
from velmora_core.operations import listed

from ..files import formats
from .plans import hessian, moving, ranked, smoothing, tensor, vesselness
from .plans.common import Planner

# The operations' words by family, from their declarations.
MOVING = operations.commands("moving")
# The rank filters, and every operation over an element with a mask.
RANKED = operations.commands("rank")
ELEMENTS = MOVING + RANKED
# The Gaussian filter, its gradient magnitude and its Laplacian.
SMOOTHING = operations.commands("smoothing")
# The eigen-decompositions, and the operations of one Gaussian scale.
EIGEN = operations.commands("hessian", "tensor")
SCALED = EIGEN + SMOOTHING
VESSELNESS = operations.commands("vesselness")
SPACED = operations.commands("hessian", "tensor", "vesselness", "smoothing")
# How a refusal names the operations of SPACED.
_SPACED_TEXT = listed(SPACED)
# What structure-tensor's --vectors takes; given alone, it means "all".
VECTORS = layouts.EIGENVECTORS + ("none",)


class Operation(NamedTuple):
    """An operation: its word, its planner, what it writes, and what it
    computes (for --help)."""

    name: str
    plan: Planner
    # The formats of OUTPUT it writes, and the refusal of any other.
    outputs: Tuple[str, ...] = formats.OUTPUT_KINDS
    outputs_refusal: str = ""
    # Options it refuses without naming the operations that take them.
    short_refusals: Tuple[str, ...] = ()
    summary: str = ""


# Formatted with OUTPUT and the operation.
_ZARR_GROUP = (
    "OUTPUT {output}: {operation} writes a Zarr group (values, vectors); TIFF, NIfTI "
    "and .npy outputs hold one array"
)

# Each family's planner.
_PLANS: Dict[str, Planner] = {
    "moving": moving.plan,
    "hessian": hessian.plan,
    "tensor": tensor.plan,
    "vesselness": vesselness.plan,
    "smoothing": smoothing.plan,
    "rank": ranked.plan,
}
# What the operations write and refuse beyond every other's.
_SPECIAL: Dict[str, Dict[str, Any]] = {
    "hessian-eigen": dict(outputs=formats.ZARR_KINDS, outputs_refusal=_ZARR_GROUP),
    "structure-tensor": dict(outputs=formats.ZARR_KINDS, outputs_refusal=_ZARR_GROUP),
    "vesselness": dict(short_refusals=("--sigma", "--vectors", "--element", "--rho")),
}


def _operation(word: str) -> Operation:
    declared = operations.named(word)
    return Operation(
        word, _PLANS[declared.family], summary=declared.summary, **_SPECIAL.get(word, {})
    )


# The command's operations, in the order of the declarations.
OPERATIONS = tuple(_operation(word) for word in operations.commands())
BY_NAME: Dict[str, Operation] = {o.name: o for o in OPERATIONS}
NAMES = tuple(BY_NAME)
EVERY = NAMES


class Restriction(NamedTuple):
    """Values of an option that only some of its operations take."""

    applies: Callable[[Any], bool]
    takes: Tuple[str, ...]
    # Formatted with the option, its value and the operation.
    refusal: str


class Option(NamedTuple):
    """An option: its flag, how argparse reads it, and which operations,
    values and OUTPUT formats go with it."""

    flag: str
    # The operations that take it, and how its refusal names them.
    takes: Tuple[str, ...]
    takes_text: str
    # argparse's add_argument keywords (help, metavar, default, ...).
    keywords: Dict[str, Any]
    # The operations that need it, and what their refusal adds.
    needed_by: Tuple[str, ...] = ()
    needed_hint: str = ""
    restrictions: Tuple[Restriction, ...] = ()
    # The formats of OUTPUT it can be written to, and the refusal of others.
    outputs: Tuple[str, ...] = formats.OUTPUT_KINDS
    outputs_refusal: str = ""

    @property
    def dest(self) -> str:
        return self.flag[2:].replace("-", "_")

    def given(self, args: argparse.Namespace) -> bool:
        """Whether the command line sets it (to other than its default)."""
        return bool(getattr(args, self.dest) != self.keywords.get("default"))


def _count(text: str) -> int:
    """--level's and --pyramid's value: an integer >= 0."""
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be an integer >= 0; got {text!r}")
    return value


def _vectors_word(text: str) -> Any:
    """--vectors' value: a word of VECTORS, or True for the bare option
    (which reaches the parser as "--vectors=", see parser.bare_vectors)."""
    if text == "":
        return True
    if text not in VECTORS:
        raise argparse.ArgumentTypeError(f"must be one of {', '.join(VECTORS)}; got {text!r}")
    return text


# Where vesselness writes --scale and --direction.
_BESIDE_RESPONSE = (
    "OUTPUT {output}: --direction (and --scale but for a NIfTI OUTPUT) are "
    "written beside the response in a Zarr group; give a Zarr OUTPUT"
)

OPTIONS = (
    Option(
        "--element",
        ELEMENTS,
        listed(ELEMENTS),
        dict(
            metavar="ball:R|box:N|box:Z,Y,X|FILE.npy",
            help=f"structuring element of {listed(MOVING)}, footprint (its nonzero cells) of "
            f"{listed(RANKED)} (required for them)",
        ),
        needed_by=ELEMENTS,
        needed_hint=" (ball:R, box:N or FILE.npy)",
    ),
    Option(
        "--sigma",
        SCALED,
        listed(SCALED),
        dict(
            metavar="S|Z,Y,X",
            help=f"Gaussian scale of {listed(operations.commands('hessian') + SMOOTHING)}, and "
            "of structure-tensor's gradients, in voxels or in the units of --spacing (required "
            "for them)",
        ),
        needed_by=SCALED,
    ),
    Option(
        "--order",
        ("gaussian",),
        "gaussian",
        dict(
            metavar="O|Z,Y,X",
            help="gaussian: the derivative's order along each axis (default 0, smoothing)",
        ),
    ),
    Option(
        "--truncate",
        SPACED,
        _SPACED_TEXT,
        dict(
            help=f"{', '.join(SPACED)}: the Gaussian's radius in sigmas, as scipy.ndimage's "
            "(default 4.0)"
        ),
    ),
    Option(
        "--vectors",
        EIGEN,
        listed(EIGEN),
        dict(
            nargs="?",
            const=True,
            default=False,
            type=_vectors_word,
            metavar="|".join(VECTORS),
            help="hessian-eigen: also write the eigenvectors; structure-tensor: which "
            "eigenvectors to write (alone: all; default: none)",
        ),
        restrictions=(
            Restriction(
                lambda v: isinstance(v, str),
                ("structure-tensor",),
                "{option} {value}: a word is for structure-tensor; "
                "{operation} takes {option} alone",
            ),
        ),
    ),
    Option(
        "--rho",
        ("structure-tensor",),
        "structure-tensor",
        dict(
            metavar="R|Z,Y,X",
            help="structure-tensor: Gaussian scale of the gradients' products (required for it)",
        ),
        needed_by=("structure-tensor",),
    ),
    Option(
        "--sigmas",
        VESSELNESS,
        listed(VESSELNESS),
        dict(
            metavar="S1,S2,...",
            help="vesselness: the Gaussian scales (required for it), in voxels or in the units "
            "of --spacing",
        ),
        needed_by=VESSELNESS,
    ),
    Option(
        "--method",
        VESSELNESS,
        listed(VESSELNESS),
        dict(choices=words.VESSEL_METHODS, help="vesselness: the measure (default frangi)"),
    ),
    Option(
        "--dark",
        VESSELNESS,
        listed(VESSELNESS),
        dict(
            action="store_true",
            default=False,
            help="vesselness: dark structures on a bright background",
        ),
    ),
    Option(
        "--scale",
        VESSELNESS,
        listed(VESSELNESS),
        dict(
            action="store_true",
            default=False,
            help="vesselness: also write the index of the winning scale (Zarr OUTPUT)",
        ),
        outputs=formats.ZARR_KINDS + ("nifti",),
        outputs_refusal=_BESIDE_RESPONSE,
    ),
    Option(
        "--direction",
        VESSELNESS,
        listed(VESSELNESS),
        dict(
            action="store_true",
            default=False,
            help="vesselness: also write the vessel's direction (Zarr OUTPUT)",
        ),
        outputs=formats.ZARR_KINDS,
        outputs_refusal=_BESIDE_RESPONSE,
    ),
    Option(
        "--spacing",
        SPACED,
        _SPACED_TEXT,
        dict(
            metavar="auto|Z,Y,X",
            help=f"{', '.join(SPACED)}: the voxel size, so that the scales are physical "
            "lengths, the derivatives physical and the vectors physical directions (auto: as "
            "INPUT records it; default: sizes in voxels)",
        ),
    ),
    Option(
        "--level",
        EVERY,
        "",
        dict(
            metavar="N",
            type=_count,
            help="the level of an OME-Zarr image INPUT to read (default 0, the finest)",
        ),
    ),
    Option(
        "--pyramid",
        EVERY,
        "",
        dict(
            metavar="N",
            type=_count,
            default=0,
            help="also write N coarser levels of the result, each halving the finest axes "
            "(.ome.zarr OUTPUT)",
        ),
        outputs=("ome-zarr",),
        outputs_refusal="OUTPUT {output}: --pyramid writes the levels of an OME-Zarr image; "
        "give an OUTPUT named *.ome.zarr",
    ),
    Option(
        "--mode",
        EVERY,
        "",
        dict(
            default="reflect",
            choices=words.MODES,
            help="how the volume extends past its faces (default reflect; interior is for "
            f"{listed(MOVING)} only)",
        ),
        restrictions=(
            Restriction(
                lambda v: v == "interior",
                MOVING,
                "{option} {value} is for " + listed(MOVING) + ", not {operation}",
            ),
        ),
    ),
    Option(
        "--percentile",
        ("percentile",),
        "percentile",
        dict(metavar="P", help="percentile: the percentile, in [-100, 100] (required for it)"),
        needed_by=("percentile",),
    ),
    Option(
        "--rank",
        ("rank",),
        "rank",
        dict(
            metavar="R",
            help="rank: the rank in the footprint, negative from the largest (required for it)",
        ),
        needed_by=("rank",),
    ),
    Option(
        "--cval",
        EVERY,
        "",
        dict(default="0", help="the constant of --mode constant and interior (default 0)"),
    ),
    Option(
        "--mask",
        ELEMENTS,
        listed(ELEMENTS),
        dict(
            metavar="FILE",
            help=f"{', '.join(MOVING)} and the rank filters: only the samples where this volume of "
            "INPUT's shape (any input format; 0 and 1, or bool) is 1 count; windows with none "
            "give NaN",
        ),
    ),
    Option(
        "--nan",
        ELEMENTS,
        listed(ELEMENTS),
        dict(
            choices=words.NAN_POLICIES,
            default="propagate",
            help=f"{', '.join(MOVING)} and the rank filters: propagate (default: a NaN makes the "
            "average's and variance's windows NaN, and counts as the largest sample of a rank "
            "filter's) or omit (NaN samples count as outside the mask)",
        ),
    ),
    Option(
        "--chunks",
        EVERY,
        "",
        dict(
            metavar="N|Z,Y,X",
            help="chunk shape of the computation and of OUTPUT (default: chosen from the volume, "
            "the workers and --memory-limit)",
        ),
    ),
    Option(
        "--scheduler",
        EVERY,
        "",
        dict(
            default="threads",
            help="threads (default), processes, synchronous, or a cluster's scheduler address "
            "(tcp://HOST:PORT)",
        ),
    ),
    Option(
        "--memory-limit",
        EVERY,
        "",
        dict(
            metavar="SIZE",
            help="memory the run may use, in bytes or with a unit (4GiB, 512MB): of this "
            "machine for a local scheduler, of each worker on a cluster (default: half of "
            "this machine's memory, or the workers' own limits)",
        ),
    ),
    Option(
        "--overwrite",
        EVERY,
        "",
        dict(
            action="store_true",
            default=False,
            help="replace OUTPUT if it exists and velmora-filter wrote it",
        ),
    ),
)
