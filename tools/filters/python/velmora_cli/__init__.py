"""The velmora-filter command line: velmora's operations on volumes in
files (Zarr, TIFF, NIfTI, .npy), larger than memory, on every core or a
cluster. `main` is the entry point.

- `command`: the arguments (one table of operations and options drives the
  parser and the combination checks), the options' values, each
  operation's planner (`command.plans`), the run's sequence, exit statuses;
- `files`: the readers and writers of each format, the voxel size a file
  records, the marks that let --overwrite tell an output of this program;
- `run`: where the tasks run, the partial output, its locks and its atomic
  finish, signals, progress, and vesselness streamed along z.
"""

from typing import List, Optional

__all__ = ["main"]


def main(argv: Optional[List[str]] = None) -> int:
    """Runs the command line on `argv` (default: sys.argv[1:]); returns the
    exit status."""
    from .command.main import main as run

    return run(argv)
