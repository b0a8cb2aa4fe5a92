// Per-voxel cost of Eigen's symmetric 3x3 eigen-decomposition alone, to set
// against velmora.hessian on the same number of voxels.
//
// Two loops over the same solver call,
// SelfAdjointEigenSolver<Matrix3d>(m, ComputeEigenvectors):
//   loop   - shaped like velmora.hessian: nine float32 component arrays read,
//            widened to double, solved, twelve float32 arrays written;
//   solver - the solver only, on matrices already in double that stay in
//            cache, with the results folded into a checksum so that the
//            compiler keeps the work.
// The matrices are random symmetric, (m + m^T) / 2 of standard normal entries,
// the same distribution benchmarks/bench.py feeds velmora (the number of QR
// sweeps, hence the cost, depends on it).
//
// Build (baseline x86-64, no -march=native, no contraction, as the module):
//   g++ -std=c++17 -O3 -DNDEBUG -ffp-contract=off -fno-fast-math \
//       -I$(python -c "import sysconfig; print(sysconfig.get_paths()['purelib'])")/cmeel.prefix/include/eigen3 \
//       benchmarks/hessian_loop.cpp -o /tmp/hessian_loop
//   /tmp/hessian_loop [voxels, default 192^3] [repeat, default 3]
// Prints ns/voxel for both loops (minimum over the repeats), then the same as
// one JSON line.

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

Eigen::Matrix3d randomSymmetric(std::mt19937_64 &gen) {
    std::normal_distribution<float> normal;
    Eigen::Matrix3d m;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m(i, j) = normal(gen);
    // Symmetrised in float, as the Python side builds its float32 inputs.
    Eigen::Matrix3d s;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            s(i, j) = static_cast<float>(
                (static_cast<float>(m(i, j)) + static_cast<float>(m(j, i))) / 2.0f);
    return s;
}

}  // namespace

int main(int argc, char **argv) {
    const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 192u * 192u * 192u;
    const int repeat = argc > 2 ? std::atoi(argv[2]) : 3;
    std::mt19937_64 gen(99);

    std::vector<std::vector<float>> in(9, std::vector<float>(n));
    std::vector<std::vector<float>> out(12, std::vector<float>(n, -1.0f));
    for (std::size_t v = 0; v < n; ++v) {
        const Eigen::Matrix3d m = randomSymmetric(gen);
        for (int k = 0; k < 9; ++k) in[k][v] = static_cast<float>(m(k / 3, k % 3));
    }

    // Loop shaped like velmora.hessian.
    double loopBest = 1e300;
    for (int r = 0; r < repeat; ++r) {
        const auto t0 = Clock::now();
        for (std::size_t v = 0; v < n; ++v) {
            Eigen::Matrix3d m;
            m << in[0][v], in[1][v], in[2][v], in[3][v], in[4][v], in[5][v], in[6][v], in[7][v],
                in[8][v];
            const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> es(m, Eigen::ComputeEigenvectors);
            const Eigen::Vector3d &val = es.eigenvalues();
            const Eigen::Matrix3d &vec = es.eigenvectors();
            out[0][v] = static_cast<float>(val(2));
            out[1][v] = static_cast<float>(val(1));
            out[2][v] = static_cast<float>(val(0));
            for (int k = 0; k < 3; ++k) {
                for (int c = 0; c < 3; ++c) {
                    out[3 + 3 * k + c][v] = static_cast<float>(vec(c, 2 - k));
                }
            }
        }
        loopBest = std::min(loopBest, seconds(t0, Clock::now()));
    }

    // The solver alone, on a block of matrices that stays in cache.
    const std::size_t block = 4096;
    std::vector<Eigen::Matrix3d> mats(block);
    for (std::size_t b = 0; b < block; ++b) {
        for (int k = 0; k < 9; ++k) mats[b](k / 3, k % 3) = in[k][b % n];
    }
    double solverBest = 1e300, checksum = 0.0;
    for (int r = 0; r < repeat; ++r) {
        double sum = 0.0;
        const auto t0 = Clock::now();
        for (std::size_t v = 0; v < n; ++v) {
            const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> es(mats[v % block],
                                                                    Eigen::ComputeEigenvectors);
            sum += es.eigenvalues()(2) + es.eigenvectors()(0, 2);
        }
        solverBest = std::min(solverBest, seconds(t0, Clock::now()));
        checksum = sum;
    }

    double outSum = 0.0;
    for (const auto &o : out) outSum += o[n / 2];

    const double loopNs = loopBest / static_cast<double>(n) * 1e9;
    const double solverNs = solverBest / static_cast<double>(n) * 1e9;
    std::printf("  voxels %zu, repeat %d\n", n, repeat);
    std::printf("  loop (float32 in/out, like velmora.hessian): %.1f ns/voxel\n", loopNs);
    std::printf("  solver alone (matrices in cache):            %.1f ns/voxel\n", solverNs);
    std::printf("{\"voxels\": %zu, \"loop_ns_per_voxel\": %.3f, \"solver_ns_per_voxel\": %.3f, "
                "\"checksum\": %.6g}\n",
                n, loopNs, solverNs, checksum + outSum);
    return 0;
}
