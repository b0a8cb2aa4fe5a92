"""The atomic finish: a complete result moved under the output's name."""

import os

from .partial import remove


def finalize(temp: str, out: str) -> None:
    """Moves the complete result from `temp` to `out`, replacing what was
    there only once the new one is in place: a file in one rename, a folder
    moved aside first and back if the result's rename fails."""
    if not os.path.isdir(temp):
        os.replace(temp, out)
        return
    old = f"{temp}.old"
    try:
        if os.path.lexists(out):
            os.replace(out, old)
        os.replace(temp, out)
    except BaseException:
        if os.path.lexists(old) and not os.path.lexists(out):
            os.replace(old, out)
        raise
    remove(old)
