"""python -m velmora_dask: the velmora-filter command line, as
`python -m velmora_cli` runs it (the command line is a package of its own,
which this library does not import)."""

import runpy

if __name__ == "__main__":
    runpy.run_module("velmora_cli", run_name="__main__", alter_sys=True)
