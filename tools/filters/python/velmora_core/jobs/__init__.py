"""The Gaussian jobs, one module each, every one run by `velmora_core.engine`
over a window's planes and box, the same passes for a whole volume in memory,
a block of planes streamed from a file, or a Dask task's window:

- `hessian`: the Hessian's eigen-decomposition;
- `vesselness`: the vesselness measures across scales, and their first pass;
- `tensor`: the structure tensor's eigen-decomposition;
- `steps`: the steps they share: the y and x passes of a box, the physical
  scaling of derivatives, the decomposition into the stored eigenvectors.
"""

__all__ = ["steps", "hessian", "vesselness", "tensor"]
