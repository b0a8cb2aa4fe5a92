// The areas of the threaded module velmora_core._parallel, each registering
// its entry points; parallelModule.cpp calls them in this order.
#pragma once

#include <pybind11/pybind11.h>

namespace velmora {

void registerVesselness(pybind11::module_ &m);  // vessel_keep, vessel_top
void registerFilters(pybind11::module_ &m);     // moving_filter
void registerEigen(pybind11::module_ &m);       // symmetric_eigen
void registerCorrelate(pybind11::module_ &m);   // correlate1d, correlate_yx
void registerBorder(pybind11::module_ &m);      // border_indices
void registerRuntime(pybind11::module_ &m);     // pool_threads, isa_runs, best_isa
void registerRank(pybind11::module_ &m);        // rank_filter

}  // namespace velmora
