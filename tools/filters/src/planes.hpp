// The moving filters over whole volumes, one output plane at a time, with a
// choice of what the voxels near the faces receive: plain C++ over raw
// pointers and extents, free of Python.
#pragma once

#include "velmora.hpp"

#include <cstdint>
#include <cstdlib>
#include <new>

namespace velmora {

// A growable float buffer that a worker reuses from plane to plane. Memory
// comes from malloc, and a refusal is thrown as std::bad_alloc.
class Scratch {
public:
    Scratch() = default;
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    Scratch(Scratch &&other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    ~Scratch() { std::free(data_); }

    // At least n floats, their content unspecified.
    float *floats(std::int64_t n) {
        const auto wanted = static_cast<std::size_t>(n > 0 ? n : 1);
        if (wanted > size_) {
            std::free(data_);
            data_ = nullptr;
            size_ = 0;
            if (wanted > SIZE_MAX / sizeof(float)) throw std::bad_alloc();
            data_ = static_cast<float *>(std::malloc(wanted * sizeof(float)));
            if (!data_) throw std::bad_alloc();
            size_ = wanted;
        }
        return data_;
    }

private:
    float *data_ = nullptr;
    std::size_t size_ = 0;
};

// What a plane's voxels whose window leaves the volume receive.
enum class Border {
    keep,       // nothing: they keep what the output held
    interior,   // the constant `cval`
    // Every voxel is computed over the volume extended by the element's
    // half-widths as numpy.pad extends it, in the mode of that name:
    symmetric,  // ... c b a | a b c | c b a ...
    reflect,    // ... d c b | a b c d | c b a ...
    edge,       // ... a a a | a b c | c c c ...
    wrap,       // ... a b c | a b c | a b c ...
    constant,   // ... k k k | a b c | k k k ...  (k = cval)
};

// Index into [0, n) of the sample that extends coordinate c of an axis of
// n > 0 samples, or -1 where the constant stands (`constant` outside).
std::int64_t borderSource(std::int64_t c, std::int64_t n, Border border);

// Rows y0 to y1 and columns x0 to x1 (exclusive ends) of a plane.
struct Rect {
    std::int64_t y0, y1, x0, x1;
};

// Rectangle r of output plane z (0 <= z < vol.nz; r inside the plane) of
// the moving filter of `in` (extents `vol`) under `el`, stored from `first`
// (the output of voxel (z, r.y0, r.x0)) with row stride `outRow`, not
// overlapping `in` or `el`. Each voxel holds exactly what filterPlane gives
// it. Returns false, writing nothing, when `isa` cannot run.
bool filterRect(Moment moment, const float *in, Extents vol, const float *el, Extents elx,
                Border border, float cval, std::int64_t z, Rect r, float *first,
                std::int64_t outRow, Scratch &scratch, Isa isa);

// Output plane z (0 <= z < vol.nz) of the moving filter of `in` (extents
// `vol`) under `el` (odd extents `elx`), stored into the dense volume `out`
// (extents `vol`, not overlapping `in` or `el`). Each voxel holds exactly
// the value movingFilter gives at the same place of the extended volume.
// `scratch` is a buffer this plane may grow and reuse. Returns false,
// writing nothing, when `isa` cannot run.
bool filterPlane(Moment moment, const float *in, Extents vol, const float *el, Extents elx,
                 Border border, float cval, float *out, std::int64_t z,
                 Scratch &scratch, Isa isa);

}  // namespace velmora
