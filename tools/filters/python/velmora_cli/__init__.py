"""The velmora-filter command line: velmora's operations on volumes in
files (Zarr, TIFF, NIfTI, .npy), larger than memory, on every core or a
cluster. `main` is the entry point."""

__all__ = ["main"]


def main(argv=None):
    from .cli import main as run

    return run(argv)
