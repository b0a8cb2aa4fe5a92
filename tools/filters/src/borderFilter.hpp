// The moving filters with a border rule: every voxel of a rectangle of an
// output plane, those whose window leaves the volume included, computed as
// the filter of the volume extended past its faces. Plain C++ over raw
// pointers and extents, free of Python.
#pragma once

#include "border.hpp"
#include "scratch.hpp"
#include "velmora.hpp"

#include <atomic>
#include <cstdint>

namespace velmora {

// Rows y0 to y1 and columns x0 to x1 (exclusive ends) of a plane.
struct Rect {
    std::int64_t y0 = 0, y1 = 0, x0 = 0, x1 = 0;
};

// Rectangle r of output plane z (0 <= z < vol.nz; r inside the plane) of
// the moving filter of `in` (extents `vol`) under `el` (odd extents `elx`),
// stored from `first` (the output of voxel (z, r.y0, r.x0)) with row stride
// `outRow`, not overlapping `in` or `el`. Each voxel holds exactly the value
// movingFilter gives at the same place of the volume extended as `border`
// says (`keep`: voxels whose window leaves the volume are not written;
// `interior`: they receive `cval`). `scratch` is a buffer the call may grow
// and reuse. Once `*stop` is true (checked between strips of rows of some
// milliseconds' work; `stop` may be null) the call returns, the rest of the
// rectangle unwritten. `stream`: the voxels computed from the input where it
// lies are stored past the cache (for an output not read back soon; the
// bits are the same). Returns false, writing nothing, when `isa` cannot run.
bool filterRect(Moment moment, const float *in, Extents vol, const float *el, Extents elx,
                Border border, float cval, std::int64_t z, Rect r, float *first,
                std::int64_t outRow, Scratch &scratch, Isa isa, const std::atomic<bool> *stop,
                bool stream);

// movingFilterInto with the output stored past the cache by non-temporal
// stores and fenced before it returns (defined with the dispatchers, in
// movingFilters.cpp): the same bits.
bool movingFilterStreamed(Moment moment, const float *in, Extents vol, std::int64_t inRow,
                          std::int64_t inPlane, const float *el, Extents elx, OutputLayout out,
                          Isa isa);

// Rows of `cols` outputs each (at least one) that a filter under an element
// of extents `elx` computes between two checks of its stop flag.
std::int64_t stripRows(std::int64_t cols, Extents elx);

// Whether `stop` (may be null) says to stop.
bool stopped(const std::atomic<bool> *stop);

// Every voxel of rectangle r (of a plane stored from `first`, the voxel of
// (r.y0, r.x0), with row stride `outRow`) outside rectangle `inner` (inside
// r, or empty) set to v.
void fillAround(float *first, std::int64_t outRow, Rect r, Rect inner, float v);

}  // namespace velmora
