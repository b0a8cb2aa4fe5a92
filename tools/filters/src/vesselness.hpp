// Measures of vesselness from the eigenvalues of the Hessian, voxel by
// voxel: plain C++ over raw pointers, called on ranges of voxels by the
// vesselness slab engine and the Dask layer's chunks (through
// velmora_core.kernels). The formulas are documented in velmora_core's
// measures module.
#pragma once

#include <cstdint>

namespace velmora {

enum class VesselMethod { frangi, sato, meijering, jerman };

// A measure and its constants: Frangi's alpha, beta and c (gamma);
// Jerman's tau and M (top, this scale's largest m3); Meijering's N (norm).
struct VesselMeasure {
    VesselMethod method;
    bool bright;
    double alpha, beta, gamma, tau, top, norm;
};

// At each of n voxels: the float64 response at the scale whose sigma**2 is
// s2, from the eigenvalues values[0..2] (largest first) of H, rounded to
// float32; where it beats best (strictly; a NaN beats a number) it goes to
// best, `place` to index (if not null) and the unit eigenvector of the
// eigenvalue of smallest magnitude, from vectors[3k + axis] (k that value),
// to direction[axis] (if direction is not null; vectors then not null).
void vesselKeep(const VesselMeasure &m, double s2, std::uint8_t place, const float *const values[3],
                const float *const vectors[9], std::int64_t n, float *best, std::uint8_t *index,
                float *const direction[3]);

// The largest (NaN ignored; -infinity for none) over n voxels of what the
// first pass takes at one scale: for frangi the squared Frobenius norm of H
// from its six components in[0..5] (zz, zy, zx, yy, yx, xx), for jerman m3,
// for meijering max(m'max, 0), from the eigenvalues in[0..2].
double vesselTop(const VesselMeasure &m, double s2, const float *const in[6], std::int64_t n);

}  // namespace velmora
