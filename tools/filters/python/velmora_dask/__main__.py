"""python -m velmora_dask: the velmora-filter command line."""

import sys

from velmora_dask.cli import main

if __name__ == "__main__":
    sys.exit(main())
