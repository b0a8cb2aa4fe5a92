// The masked moving filters with a border rule, over runs of output planes:
// plain C++ over raw pointers and extents, free of Python.
//
// Each voxel gets the filter's formula over the cells of its window whose
// mask byte is 1 only: every sum (the weight sum W of each voxel included)
// taken in the element's C order without the cells that are out, which never
// influence a result (NaN and Inf included); a window with no cell in gives
// 0 / 0, NaN. Where every cell of a window is in, the unmasked bits.
#pragma once

#include "borderFilter.hpp"
#include "scratch.hpp"
#include "velmora.hpp"

#include <atomic>
#include <cstdint>

namespace velmora {

// The buffers one worker reuses from call to call.
struct MaskedScratch {
    Scratch samples, maskFloats, maskBytes, counts, divisors;
};

// Planes z0 to z1 - 1 (0 <= z0 <= z1 <= vol.nz) of rectangle r of the masked
// moving filter of `in` (extents `vol`) under `el` (odd extents `elx`), with
// `mask` one byte per sample (0 or 1, dense like `in`), stored from `first`
// (the output of voxel (z0, r.y0, r.x0)) with row and plane strides `outRow`
// and `outPlane`, not overlapping `in`, `mask` or `el`. The volume and the
// mask are extended past the faces by `border` as filterRect extends the
// volume, except that under `constant` the cells past the faces are out (not
// the constant). Once `*stop` is true (checked between output planes of
// bands of some milliseconds' work; `stop` may be null) the call returns,
// the rest unwritten. Returns false, writing nothing, when `isa` cannot run.
bool maskedPlanes(Moment moment, const float *in, const std::uint8_t *mask, Extents vol,
                  const float *el, Extents elx, Border border, float cval, std::int64_t z0,
                  std::int64_t z1, Rect r, float *first, std::int64_t outRow, std::int64_t outPlane,
                  MaskedScratch &scratch, Isa isa, const std::atomic<bool> *stop);

}  // namespace velmora
