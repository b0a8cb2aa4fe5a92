// The per-voxel eigen-decomposition of hessian.cpp, several voxels at once.
//
// Each lane of a double vector holds one voxel's matrix, and every lane goes
// through the operations of Eigen's SelfAdjointEigenSolver<Matrix3d>::compute()
// (the iterative solver of the Eigen version CMake pins) in their order, with
// their operands, in IEEE double arithmetic: the scale (the largest absolute
// coefficient of the lower triangle, in the order of Eigen's reduction), the
// 3x3 tridiagonalisation, the implicit symmetric QR steps with Wilkinson shift,
// Eigen's deflation test, makeGivens and hypot, the 30 * 3 iteration limit and
// the final selection sort. A branch of Eigen's becomes a per-lane select;
// the QR loop runs until every lane has finished, a finished lane keeping its
// state. The results are therefore Eigen's, bit for bit (a NaN's sign and
// payload aside).
//
// This file is compiled once per instruction set (VELMORA_ISA names the
// namespace of the build: avx2 with 4 lanes, avx512 with 8; a block of four
// vectors iterates together), without fused multiply-adds and without
// contraction; hessian.cpp dispatches to it.

#include "isaBuilds.hpp"

#include <immintrin.h>

#include <cfloat>
#include <cstdint>
#include <cstring>

#ifndef VELMORA_ISA
#error "VELMORA_ISA must name the instruction-set build (avx2, avx512)"
#endif

namespace velmora {
namespace VELMORA_ISA {
namespace {

// Vectors of N doubles, of N 64-bit lane masks (all ones or zero) and of N
// floats (GCC vector extensions).
template <int N>
struct Vectors;
template <>
struct Vectors<4> {
    typedef double D __attribute__((vector_size(32)));
    typedef std::int64_t M __attribute__((vector_size(32)));
    typedef float F __attribute__((vector_size(16)));
};
template <>
struct Vectors<8> {
    typedef double D __attribute__((vector_size(64)));
    typedef std::int64_t M __attribute__((vector_size(64)));
    typedef float F __attribute__((vector_size(32)));
};

// The few operations on them the solver needs beyond GCC's operators.
template <int N>
struct Lanes {
    typedef typename Vectors<N>::D D;
    typedef typename Vectors<N>::M M;
    typedef typename Vectors<N>::F F;

    static D splat(double v) { return v - D{}; }  // v - 0 is v, -0.0 included
    static M splat(std::int64_t v) { return M{} + v; }
    static D abs(D x) { return (D)((M)x & splat(INT64_MAX)); }
    static D pick(M m, D a, D b) { return m ? a : b; }
    static M pick(M m, M a, M b) { return m ? a : b; }
    // std::max as Eigen's reduction calls it: b when a < b, else a.
    static D maxOf(D a, D b) { return pick(a < b, b, a); }
    static D sqrt(D x);
    static bool any(M m);

    static D load(const float *p) {
        F f;
        std::memcpy(&f, p, sizeof f);
        return __builtin_convertvector(f, D);
    }
    static void store(float *p, D v) {
        const F f = __builtin_convertvector(v, F);
        std::memcpy(p, &f, sizeof f);
    }
};

#if defined(__AVX512F__)
constexpr int kLanes = 8;
template <>
Lanes<8>::D Lanes<8>::sqrt(D x) {
    // The masked form with every lane set: _mm512_sqrt_pd's undefined source
    // operand trips GCC 12's uninitialised-use warning.
    return (D)_mm512_mask_sqrt_pd((__m512d)x, static_cast<__mmask8>(0xFF), (__m512d)x);
}
template <>
bool Lanes<8>::any(M m) {
    return _mm512_test_epi64_mask((__m512i)m, (__m512i)m) != 0;
}
#elif defined(__AVX2__)
constexpr int kLanes = 4;
template <>
Lanes<4>::D Lanes<4>::sqrt(D x) {
    return (D)_mm256_sqrt_pd((__m256d)x);
}
template <>
bool Lanes<4>::any(M m) {
    return !_mm256_testz_si256((__m256i)m, (__m256i)m);
}
#else
#error "hessianLanes.cpp needs -mavx2 or -mavx512f"
#endif

// Eigen's numext::hypot(x, y): |x|, |y| ordered as p >= q, then
// p * sqrt(1 + (q/p)^2); infinity when either is infinite, else NaN when
// either is NaN, else zero when both are.
template <int N>
typename Lanes<N>::D eigenHypot(typename Lanes<N>::D x, typename Lanes<N>::D y) {
    using L = Lanes<N>;
    const typename L::D ax = L::abs(x), ay = L::abs(y);
    const typename L::D inf = L::splat(__builtin_inf());
    const typename L::D p = L::pick(ax < ay, ay, ax);
    const typename L::D q = L::pick(ax < ay, ax, ay);
    const typename L::D qp = q / p;
    typename L::D h = p * L::sqrt(1.0 + qp * qp);
    if (!L::any(~((ax < inf) & (ay < inf)) | (p == 0.0))) return h;
    h = L::pick(p == 0.0, L::splat(0.0), h);
    h = L::pick((ax != ax) | (ay != ay), L::splat(__builtin_nan("")), h);
    return L::pick((ax == inf) | (ay == inf), inf, h);
}

// Eigen's JacobiRotation::makeGivens(p, q) without r: (c, s) such that the
// rotation zeroes q, by its four branches.
template <int N>
void makeGivens(typename Lanes<N>::D p, typename Lanes<N>::D q, typename Lanes<N>::D &c,
                typename Lanes<N>::D &s) {
    using L = Lanes<N>;
    using D = typename L::D;
    using M = typename L::M;
    const M qZero = q == 0.0, pZero = p == 0.0;
    const M big = L::abs(p) > L::abs(q);
    const D t = L::pick(big, q, p) / L::pick(big, p, q);
    D u = L::sqrt(1.0 + t * t);
    u = L::pick(L::pick(big, p, q) < 0.0, -u, u);
    const D r = L::pick(big, L::splat(1.0), L::splat(-1.0)) / u;  // c, else s
    const D other = -t * r;                                       // s, else c
    c = L::pick(big, r, other);
    s = L::pick(big, other, r);
    if (!L::any(pZero | qZero)) return;
    c = L::pick(pZero, L::splat(0.0), c);
    s = L::pick(pZero, L::pick(q < 0.0, L::splat(1.0), L::splat(-1.0)), s);
    c = L::pick(qZero, L::pick(p < 0.0, L::splat(-1.0), L::splat(1.0)), c);
    s = L::pick(qZero, L::splat(0.0), s);
}

// The solver's state for N matrices: diagonal d, subdiagonal e, eigenvector
// matrix q[column][row] (used when Vectors).
template <int N, bool Vectors>
struct Solver {
    using L = Lanes<N>;
    using D = typename L::D;
    using M = typename L::M;
    D d[3], e[2], q[3][3];
    // The iteration's state: the lanes whose block ends at 2 (end2) or 1
    // (end1; neither: converged), starts at 0 (start0; else 1), still
    // iterate (live), and the iterations counted.
    D scale;
    M end2, end1, start0, live, iter;
    // The step's bulge (x, z) and rotation: lanes at, cosine c, sine s.
    D x, z, c, s;
    M at;

    // Q = Q * G on columns k, k + 1 in the lanes of `at`, skipped where the
    // rotation (c, s) is the identity (c == 1, s == 0) as Eigen skips it.
    void rotateColumns(int k) {
        if (!Vectors) return;
        const M m = at & ~((c == 1.0) & (s == 0.0));
        const D ms = -s;
        for (int i = 0; i < 3; ++i) {
            const D u = q[k][i], v = q[k + 1][i];
            q[k][i] = L::pick(m, c * u + ms * v, u);
            q[k + 1][i] = L::pick(m, s * u + c * v, v);
        }
    }

    // Sets e[i] to zero in the lanes of `m` where Eigen's test deems it
    // negligible against d[i] and d[i + 1].
    void deflate(int i, M m) {
        const D scaled = 0x1p52 * e[i];
        const M zero =
            (L::abs(e[i]) < DBL_MIN) | (scaled * scaled <= L::abs(d[i]) + L::abs(d[i + 1]));
        e[i] = L::pick(m & zero, L::splat(0.0), e[i]);
    }

    // One implicit symmetric QR step with Wilkinson shift on the block
    // [start, end] (start 0 or 1, end 1 or 2) of the live lanes, in phases:
    // the shift, giving the first rotation's x and z; then for k = 0 and 1
    // the rotation's c and s, and its application.
    void shift() {
        const D dEnd1 = L::pick(end2, d[1], d[0]), dEnd = L::pick(end2, d[2], d[1]);
        const D eEnd = L::pick(end2, e[1], e[0]);
        const D td = (dEnd1 - dEnd) * 0.5;
        const D e2 = eEnd * eEnd;
        const D h = eigenHypot<N>(td, eEnd);
        const D denominator = td + L::pick(td > 0.0, h, -h);
        D mu = dEnd - e2 / denominator;
        const M tiny = (e2 == 0.0) & (eEnd != 0.0);  // e^2 underflows: the rare branch
        if (L::any(tiny)) mu = L::pick(tiny, dEnd - eEnd / (denominator / eEnd), mu);
        mu = L::pick(eEnd != 0.0, mu, dEnd);
        mu = L::pick(td == 0.0, dEnd - L::abs(eEnd), mu);
        x = L::pick(start0, d[0], d[1]) - mu;
        z = L::pick(start0, e[0], e[1]);
    }

    // The rotation at k (0 or 1) of the lanes whose block holds it and whose
    // bulge z is non-zero, as at, c and s; false if there are none.
    bool givens(int k) {
        at = live & (k == 0 ? start0 : end2) & (z != 0.0);
        if (!L::any(at)) return false;
        makeGivens<N>(x, z, c, s);
        return true;
    }

    // The rotation applied to d[k], d[k + 1] and e[k] in the lanes of `at`.
    void rotateTridiagonal(int k) {
        const D sdk = s * d[k] + c * e[k];
        const D dkp1 = s * e[k] + c * d[k + 1];
        const D dk = c * (c * d[k] - s * e[k]) - s * (c * e[k] - s * d[k + 1]);
        d[k] = L::pick(at, dk, d[k]);
        d[k + 1] = L::pick(at, s * sdk + c * dkp1, d[k + 1]);
        e[k] = L::pick(at, c * sdk - s * dkp1, e[k]);
    }

    // Its application at k = 0 (chasing the bulge to k = 1 where the block
    // ends at 2).
    void rotate0() {
        rotateTridiagonal(0);
        x = L::pick(at, e[0], x);
        const M chase = at & end2;
        z = L::pick(chase, -s * e[1], z);
        e[1] = L::pick(chase, c * e[1], e[1]);
        rotateColumns(0);
    }

    // At k = 1 (the lanes that start at 1 come here with their first
    // rotation).
    void rotate1() {
        rotateTridiagonal(1);
        e[0] = L::pick(at & start0, c * e[0] - s * z, e[0]);
        rotateColumns(1);
    }

    void swapLanes(int i, int k, M m) {
        const D di = d[i];
        d[i] = L::pick(m, d[k], d[i]);
        d[k] = L::pick(m, di, d[k]);
        if (!Vectors) return;
        for (int r = 0; r < 3; ++r) {
            const D qi = q[i][r];
            q[i][r] = L::pick(m, q[k][r], q[i][r]);
            q[k][r] = L::pick(m, qi, q[k][r]);
        }
    }

    // Scaling and tridiagonalisation of the lower triangles a00, a10, a20,
    // a11, a21, a22.
    void begin(const D a[6]) {
        const D zero = L::splat(0.0), one = L::splat(1.0);
        // The scale: Eigen's maxCoeff over the column-major 3x3 (upper
        // triangle zero) reduces packets of two and then the ninth
        // coefficient; with the zeros dropped, this is its order.
        scale = L::maxOf(L::maxOf(L::maxOf(L::maxOf(L::abs(a[0]), L::abs(a[2])), L::abs(a[3])),
                                  L::maxOf(L::abs(a[1]), L::abs(a[4]))),
                         L::abs(a[5]));
        scale = L::pick(scale == 0.0, one, scale);
        const D m00 = a[0] / scale, m10 = a[1] / scale, m20 = a[2] / scale;
        const D m11 = a[3] / scale, m21 = a[4] / scale, m22 = a[5] / scale;

        // Tridiagonalisation (Eigen's 3x3 specialisation).
        const M plain = m20 * m20 <= DBL_MIN;
        const D beta = L::sqrt(m10 * m10 + m20 * m20);
        const D invBeta = 1.0 / beta;
        const D m01 = m10 * invBeta, m02 = m20 * invBeta;
        const D qq = 2.0 * m01 * m21 + m02 * (m22 - m11);
        d[0] = m00;
        d[1] = L::pick(plain, m11, m11 + m02 * qq);
        d[2] = L::pick(plain, m22, m22 - m02 * qq);
        e[0] = L::pick(plain, m10, beta);
        e[1] = L::pick(plain, m21, m21 - m01 * qq);
        if (Vectors) {
            q[0][0] = one, q[0][1] = zero, q[0][2] = zero;
            q[1][0] = zero, q[1][1] = L::pick(plain, one, m01), q[1][2] = L::pick(plain, zero, m02);
            q[2][0] = zero, q[2][1] = L::pick(plain, zero, m02),
            q[2][2] = L::pick(plain, one, -m01);
        }
        const M all = L::splat(std::int64_t{-1});
        end2 = all, end1 = M{}, start0 = all, live = all, iter = M{};
    }

    // The head of a pass of Eigen's loop over the live lanes: deflation, the
    // end and start of the unreduced block, the iteration limit. False once
    // no lane is live (nothing changes then); else shift(), then givens()
    // and rotate0(), givens() and rotate1() make the pass's QR step.
    bool prepare() {
        deflate(0, live & start0);
        deflate(1, live & end2);
        const M drop2 = live & end2 & (e[1] == 0.0);
        end2 &= ~drop2;
        end1 |= drop2;
        const M drop1 = live & end1 & (e[0] == 0.0);
        end1 &= ~drop1;
        live &= end2 | end1;
        iter = L::pick(live, iter + 1, iter);
        live &= ~(iter > std::int64_t{90});
        if (!L::any(live)) return false;
        start0 = L::pick(live, end1 | (e[0] != 0.0), start0);
        return true;
    }

    // Selection sort of the converged lanes (first strict minimum), then
    // every lane's eigenvalues scaled back.
    void finish() {
        const M success = iter <= std::int64_t{90};
        const M oneLess = d[1] < d[0];
        const D least = L::pick(oneLess, d[1], d[0]);
        const M twoLeast = d[2] < least;
        swapLanes(0, 2, success & twoLeast);
        swapLanes(0, 1, success & oneLess & ~twoLeast);
        swapLanes(1, 2, success & (d[2] < d[1]));
        for (D &v : d) v = v * scale;
    }
};

// Voxels per block: four vectors, whose solvers iterate side by side so that
// the long division and square-root chains of one overlap the others'.
constexpr int kGroups = 4;
constexpr int kBlock = kGroups * kLanes;

// The kBlock voxels from n on: the components read (a00, a10, a20, a11,
// a21, a22: input arrays 0, 3, 6, 4, 7, 8), then the arrays written.
template <bool Vectors>
void block(const float *const in[9], float *const out[12], std::uint64_t n) {
    using L = Lanes<kLanes>;
    const int from[6] = {0, 3, 6, 4, 7, 8};
    Solver<kLanes, Vectors> solver[kGroups];
    for (int g = 0; g < kGroups; ++g) {
        typename L::D a[6];
        for (int k = 0; k < 6; ++k) a[k] = L::load(in[from[k]] + n + g * kLanes);
        solver[g].begin(a);
    }
    // Phase by phase, each group in turn: one group's phase is short enough
    // for the processor to run it alongside the others'.
    for (;;) {
        bool live[kGroups], any = false;
        for (int g = 0; g < kGroups; ++g) any |= live[g] = solver[g].prepare();
        if (!any) break;
        for (int g = 0; g < kGroups; ++g) {
            if (live[g]) solver[g].shift();
        }
        for (int k = 0; k < 2; ++k) {
            bool turn[kGroups];
            for (int g = 0; g < kGroups; ++g) turn[g] = live[g] && solver[g].givens(k);
            for (int g = 0; g < kGroups; ++g) {
                if (turn[g]) k == 0 ? solver[g].rotate0() : solver[g].rotate1();
            }
        }
    }
    for (int g = 0; g < kGroups; ++g) {
        Solver<kLanes, Vectors> &s = solver[g];
        s.finish();
        const std::uint64_t at = n + g * kLanes;
        for (int k = 0; k < 3; ++k) L::store(out[k] + at, s.d[2 - k]);
        if (!Vectors) continue;
        for (int k = 0; k < 3; ++k) {
            for (int r = 0; r < 3; ++r) {
                // A null output is a component not asked for.
                if (out[3 + 3 * k + r]) L::store(out[3 + 3 * k + r] + at, s.q[2 - k][r]);
            }
        }
    }
}

// All voxels in blocks; the last, shorter block padded with zeros through a
// local copy.
template <bool Vectors>
void allVoxels(const float *const in[9], float *const out[12], std::uint64_t nPoints) {
    const int nOut = Vectors ? 12 : 3;
    const std::uint64_t whole = nPoints - nPoints % kBlock;
    for (std::uint64_t n = 0; n < whole; n += kBlock) block<Vectors>(in, out, n);
    const std::uint64_t tail = nPoints - whole;
    if (tail == 0) return;
    float inCopy[9][kBlock] = {}, outCopy[12][kBlock];
    const float *inAt[9];
    float *outAt[12];
    for (int k = 0; k < 9; ++k) {
        std::memcpy(inCopy[k], in[k] + whole, tail * sizeof(float));
        inAt[k] = inCopy[k];
    }
    for (int k = 0; k < 12; ++k) outAt[k] = k < nOut && out[k] ? outCopy[k] : nullptr;
    block<Vectors>(inAt, outAt, 0);
    for (int k = 0; k < nOut; ++k) {
        if (out[k]) std::memcpy(out[k] + whole, outCopy[k], tail * sizeof(float));
    }
}

}  // namespace

void hessianEigen(const float *const in[9], float *const out[12], std::uint64_t nPoints) {
    allVoxels<true>(in, out, nPoints);
}

void hessianEigenValues(const float *const in[9], float *const out[3], std::uint64_t nPoints) {
    float *outAll[12] = {out[0], out[1], out[2]};
    allVoxels<false>(in, outAll, nPoints);
}

}  // namespace VELMORA_ISA
}  // namespace velmora
