// Per-voxel eigen-decomposition of the symmetric 3x3 Hessian.
//
// At each voxel the nine components, widened to double, fill a 3x3 matrix row
// by row; Eigen's iterative symmetric solver (tridiagonalisation, then
// implicit symmetric QR) decomposes it, reading only the lower triangle and
// the diagonal; its eigenvalues (increasing) and unit eigenvectors are stored
// largest first, each rounded to float32. The solver's status is not read:
// a voxel that did not converge, or holds NaN or infinity, stores whatever
// the solver holds and leaves the other voxels alone.
//
// This file is the baseline path and is compiled for the baseline target
// only (an FMA target's vectoriser could fuse operations inside Eigen's
// solver); hessianLanes.cpp holds the avx2 and avx512 paths, which replicate
// it bit for bit, and the entry points here dispatch between them.

#include "isaBuilds.hpp"
#include "velmora.hpp"

#include <Eigen/Eigenvalues>
#include <cstring>

namespace velmora {

namespace {

inline double read(const float *p, std::uint64_t n) {
    float v;
    std::memcpy(&v, p + n, sizeof v);
    return v;
}

// Stores v as a float at p[n]; a null p is an output not asked for.
inline void write(float *p, std::uint64_t n, double v) {
    if (!p) return;
    const float f = static_cast<float>(v);
    std::memcpy(p + n, &f, sizeof f);
}

// The matrix of voxel n, row by row from the nine components. All nine are
// read before any output of the voxel is written, so an output at the same
// address as an input is safe.
inline Eigen::Matrix3d matrixAt(const float *const in[9], std::uint64_t n) {
    Eigen::Matrix3d matrix;
    matrix << read(in[0], n), read(in[1], n), read(in[2], n),  //
        read(in[3], n), read(in[4], n), read(in[5], n),        //
        read(in[6], n), read(in[7], n), read(in[8], n);
    return matrix;
}

void scalarEigen(const float *const in[9], float *const out[12], std::uint64_t nPoints) {
    for (std::uint64_t n = 0; n < nPoints; ++n) {
        const Eigen::Matrix3d matrix = matrixAt(in, n);
        const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(matrix,
                                                                    Eigen::ComputeEigenvectors);
        const Eigen::Vector3d &val = solver.eigenvalues();
        const Eigen::Matrix3d &vec = solver.eigenvectors();
        // valA, valB, valC, then the z, y, x components of each vector.
        write(out[0], n, val(2));
        write(out[1], n, val(1));
        write(out[2], n, val(0));
        for (int k = 0; k < 3; ++k) {
            const int column = 2 - k;
            write(out[3 + 3 * k], n, vec(0, column));
            write(out[4 + 3 * k], n, vec(1, column));
            write(out[5 + 3 * k], n, vec(2, column));
        }
    }
}

void scalarEigenValues(const float *const in[9], float *const out[3], std::uint64_t nPoints) {
    for (std::uint64_t n = 0; n < nPoints; ++n) {
        const Eigen::Matrix3d matrix = matrixAt(in, n);
        const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(matrix, Eigen::EigenvaluesOnly);
        const Eigen::Vector3d &val = solver.eigenvalues();
        write(out[0], n, val(2));
        write(out[1], n, val(1));
        write(out[2], n, val(0));
    }
}

}  // namespace

bool hessianEigen(const float *const in[9], float *const out[12], std::uint64_t nPoints, Isa isa) {
    return runBuild(
        isa, [&] { scalarEigen(in, out, nPoints); }, [&] { avx2::hessianEigen(in, out, nPoints); },
        [&] { avx512::hessianEigen(in, out, nPoints); });
}

bool hessianEigenValues(const float *const in[9], float *const out[3], std::uint64_t nPoints,
                        Isa isa) {
    return runBuild(
        isa, [&] { scalarEigenValues(in, out, nPoints); },
        [&] { avx2::hessianEigenValues(in, out, nPoints); },
        [&] { avx512::hessianEigenValues(in, out, nPoints); });
}

}  // namespace velmora
