"""velmora's core: what every Python layer of velmora shares, each thing in
one module that the layers import by its public name.

- `kernels`: the compiled kernels (moving filters, eigen-decomposition,
  Gaussian correlations, vesselness measures, the border rule, the pool of
  worker threads).
- `words`, `checks`, `resources`, `layouts`: the rules: the vocabulary of
  modes and methods, the argument checks and their messages, the CPUs and
  memory a call may use, the layout of components and eigenvectors.
- `elements`: the ready-made structuring elements.
- `gaussian`, `passes`: the Gaussian passes as scipy.ndimage computes them.
- `measures`: the vesselness measures.
- `slabs`, `hessian_slabs`, `vesselness_slabs`, `tensor_slabs`: the jobs
  run slab by slab along z on every core.

velmora_ndimage, velmora_dask and the command line are built on these; the
core imports none of them, and never Dask.
"""

__all__ = ["kernels", "words", "checks", "resources", "layouts", "elements", "gaussian",
           "passes", "measures", "slabs", "hessian_slabs", "vesselness_slabs", "tensor_slabs"]
