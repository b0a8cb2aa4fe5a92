"""The lock a run holds on a file beside its partial output while it lives."""

import fcntl
import os
from typing import Optional


def lock(path: str, flags: int = 0) -> Optional[int]:
    """A descriptor of the file `path` holding its exclusive lock, or None
    when another process holds it or it is gone."""
    try:
        fd = os.open(path, os.O_RDWR | flags, 0o644)
    except FileNotFoundError:
        return None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return None
    return fd


def inode(path: str) -> Optional[int]:
    """The inode of `path`, or None when it is gone."""
    try:
        return os.stat(path).st_ino
    except FileNotFoundError:
        return None
