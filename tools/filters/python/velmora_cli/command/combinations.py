"""The combination checks, made from the table: an option given to an
operation that does not take it, an operation without an option it needs,
a value only other operations take, an OUTPUT format the operation or an
option cannot write."""

import argparse
from typing import Iterator

from ..files import formats
from ..messages import Refusal
from .table import BY_NAME, OPTIONS


def refusals(args: argparse.Namespace) -> Iterator[str]:
    """Every refusal of the combination in `args`, in the order reported:
    first the options not for the operation, then those it needs, then
    values, then OUTPUT's format."""
    operation = BY_NAME[args.operation]
    name = operation.name
    for option in OPTIONS:
        if option.given(args) and name not in option.takes:
            if option.flag in operation.short_refusals:
                yield f"{option.flag} is not for {name}"
            else:
                yield f"{option.flag} is for {option.takes_text}, not {name}"
    for option in OPTIONS:
        if name in option.needed_by and getattr(args, option.dest) is None:
            yield f"{name} needs {option.flag}{option.needed_hint}"
    for option in OPTIONS:
        value = getattr(args, option.dest)
        for restriction in option.restrictions:
            if restriction.applies(value) and name not in restriction.takes:
                yield restriction.refusal.format(option=option.flag, value=value, operation=name)
    kind = formats.output_kind(args.output)
    if kind not in operation.outputs:
        yield operation.outputs_refusal.format(output=args.output, operation=name)
    for option in OPTIONS:
        if option.given(args) and kind not in option.outputs:
            yield option.outputs_refusal.format(output=args.output, operation=name)


def check(args: argparse.Namespace) -> None:
    """Refuses the first of `refusals`, if any."""
    for refusal in refusals(args):
        raise Refusal(refusal)
