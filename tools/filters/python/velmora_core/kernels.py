"""The compiled kernels of the threaded layers, by their public names: the
moving filters, the eigen-decomposition, the 1-D correlations of the
Gaussian passes, the vesselness measures, the border rule, the pool of
worker threads and the cancel requests of a thread's calls. Each entry
point validates only what would let a kernel read or write out of bounds;
the callers check their arguments first (`checks`, `words`)."""

from ._parallel import (
    Border,
    Moment,
    VesselMeasure,
    VesselMethod,
    best_isa,
    border_indices,
    clear_cancel,
    correlate1d,
    correlate_yx,
    isa_runs,
    moving_filter,
    pool_threads,
    rank_filter,
    request_cancel,
    symmetric_eigen,
    vessel_keep,
    vessel_top,
)

__all__ = [
    "Border",
    "Moment",
    "VesselMeasure",
    "VesselMethod",
    "best_isa",
    "border_indices",
    "clear_cancel",
    "correlate1d",
    "correlate_yx",
    "isa_runs",
    "moving_filter",
    "pool_threads",
    "request_cancel",
    "rank_filter",
    "symmetric_eigen",
    "vessel_keep",
    "vessel_top",
]
