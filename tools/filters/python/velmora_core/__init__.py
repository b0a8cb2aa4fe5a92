"""velmora's core: what every Python layer of velmora shares, each thing in
one module that the layers import by its public name.

- `kernels`: the compiled kernels (moving filters, eigen-decomposition,
  Gaussian correlations, vesselness measures, the border rule, the pool of
  worker threads).
- `words`, `checks`, `resources`, `layouts`: the rules: the vocabulary of
  modes and methods, the argument checks and their messages, the CPUs and
  memory a call may use, the layout of components and eigenvectors.
- `labels`: the scale index of vesselness as labels (0 the background).
- `elements`: the ready-made structuring elements.
- `taps`, `passes`, `gaussian`: the Gaussian passes as scipy.ndimage computes
  them: the taps, the compiled passes, and the rules and passes the jobs run.
- `measures`: the vesselness measures.
- `engine`: what runs a job over a window's planes slab by slab along z on
  n threads (lanes, slabs within a scratch budget, the read of a slab's
  planes, cancellation), for a volume in memory, a block of planes streamed
  from a file and a Dask task's window alike.
- `jobs`: the Gaussian jobs, one module each (`jobs.hessian`,
  `jobs.vesselness`, `jobs.tensor`), their shared steps in `jobs.steps`.
- `operations`: each operation declared once (its checked arguments, halo,
  memory model, outputs, summary and window computation), and the
  registry of them.

velmora_ndimage, velmora_dask and the command line are built on these; the
core imports none of them, and never Dask.
"""

__all__ = [
    "kernels",
    "words",
    "checks",
    "resources",
    "layouts",
    "elements",
    "taps",
    "passes",
    "gaussian",
    "measures",
    "labels",
    "engine",
    "jobs",
    "operations",
]
