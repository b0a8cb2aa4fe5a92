// Measures of vesselness voxel by voxel (see vesselness.hpp).

#include "vesselness.hpp"

#include <cmath>
#include <limits>

namespace velmora {
namespace {

// Meijering's weight of the other eigenvalues in 3-D.
constexpr double kMeijeringAlpha = -0.25;

// m[0..2]: the eigenvalues times s2 (negated when bright), sorted by
// magnitude, of equal magnitudes in the order given (a stable sort).
void sortedByMagnitude(double s2, bool bright, float a, float b, float c, double m[3]) {
    // The sign flip lets the later tests for positive values serve bright and dark structures
    // alike.
    const double f = bright ? -s2 : s2;
    m[0] = static_cast<double>(a) * f;
    m[1] = static_cast<double>(b) * f;
    m[2] = static_cast<double>(c) * f;
    for (int i = 1; i < 3; ++i) {
        // Insertion sort; the strict comparison is what keeps equal magnitudes in their given
        // order.
        for (int j = i; j > 0 && std::fabs(m[j]) < std::fabs(m[j - 1]); --j) {
            const double t = m[j];
            m[j] = m[j - 1];
            m[j - 1] = t;
        }
    }
}

// m'i = mi + alpha (the sum of the other two); the m' of largest magnitude
// (the first of equal ones).
double meijeringMax(const double m[3]) {
    const double total = m[0] + m[1] + m[2];
    // Starting below zero lets the first number win even when it is 0; a NaN never passes the
    // comparison, so all-NaN input returns 0.
    double pick = 0.0, size = -1.0;
    for (int i = 0; i < 3; ++i) {
        // For m = (1, 2, -8) the total is -5 and the modified values are 2.5, 3.75 and -8.75; the
        // last is picked with its sign, and callers clamp it to 0.
        const double mod = m[i] + kMeijeringAlpha * (total - m[i]);
        if (std::fabs(mod) > size) {
            size = std::fabs(mod);
            pick = mod;
        }
    }
    return pick;
}

double response(const VesselMeasure &p, const double m[3]) {
    const double m1 = m[0], m2 = m[1], m3 = m[2];
    // Must come first: a NaN fails the comparisons below and would otherwise come out as an
    // ordinary 0.
    if (std::isnan(m1 + m2 + m3)) return std::numeric_limits<double>::quiet_NaN();
    // The sign of m1 is left out. Both divisors in the frangi case are positive once this holds.
    const bool tube = m2 > 0 && m3 > 0;
    switch (p.method) {
        case VesselMethod::frangi: {
            if (!tube) return 0.0;
            const double ra = m2 / m3;
            const double ra2 = ra * ra;
            const double rb2 = (m1 * m1) / (m2 * m3);
            const double s = m1 * m1 + m2 * m2 + m3 * m3;
            return (1.0 - std::exp(-ra2 / (2 * p.alpha * p.alpha))) *
                   std::exp(-rb2 / (2 * p.beta * p.beta)) *
                   (1.0 - std::exp(-s / (2 * p.gamma * p.gamma)));
        }
        case VesselMethod::sato:
            return tube ? std::sqrt(m2 * m3) : 0.0;
        case VesselMethod::meijering: {
            const double top = std::fmax(meijeringMax(m), 0.0);
            return p.norm > 0 ? top / p.norm : 0.0;
        }
        case VesselMethod::jerman: {
            const double limit = p.tau * p.top;
            // A small positive m3 is raised to the limit, which damps the response where m3 is
            // weak; zero or negative gives 0.
            const double r = m3 > limit ? m3 : (m3 > 0 ? limit : 0.0);
            if (m2 <= 0 || r <= 0) return 0.0;
            // The cubic below reaches 1 exactly at m2 = r / 2, so the two branches join without a
            // jump: with r = 8, m2 = 4 gives 16 * 4 / 64 = 1, and m2 = 2 gives 0.648.
            if (m2 >= r / 2) return 1.0;
            const double q = 3.0 / (m2 + r);
            return m2 * m2 * (r - m2) * (q * q * q);
        }
    }
    return 0.0;
}

}  // namespace

void vesselKeep(const VesselMeasure &m, double s2, std::uint8_t place, const float *const values[3],
                const float *const vectors[9], std::int64_t n, float *best, std::uint8_t *index,
                float *const direction[3]) {
    for (std::int64_t i = 0; i < n; ++i) {
        double sorted[3];
        sortedByMagnitude(s2, m.bright, values[0][i], values[1][i], values[2][i], sorted);
        // Rounded before the comparison, so that it is compared at the precision best is stored
        // in.
        const float v = static_cast<float>(response(m, sorted));
        // A tie keeps the earlier place, and a NaN once stored is never replaced.
        const bool win = v > best[i] || (std::isnan(v) && !std::isnan(best[i]));
        if (!win) continue;
        best[i] = v;
        if (index != nullptr) index[i] = place;
        if (direction != nullptr) {
            // The raw values suffice, as a common factor or sign does not change which magnitude
            // is smallest; ties go to the first.
            int k = 0;
            for (int j = 1; j < 3; ++j) {
                if (std::fabs(values[j][i]) < std::fabs(values[k][i])) k = j;
            }
            for (int axis = 0; axis < 3; ++axis) direction[axis][i] = vectors[3 * k + axis][i];
        }
    }
}

double vesselTop(const VesselMeasure &m, double s2, const float *const in[6], std::int64_t n) {
    double top = -std::numeric_limits<double>::infinity();
    for (std::int64_t i = 0; i < n; ++i) {
        double x;
        if (m.method == VesselMethod::frangi) {
            const double zz = in[0][i], zy = in[1][i], zx = in[2][i];
            const double yy = in[3][i], yx = in[4][i], xx = in[5][i];
            // Off-diagonal terms count twice because H is symmetric. Neither s2 nor bright enters
            // here.
            x = zz * zz + yy * yy + xx * xx + 2.0 * (zy * zy + zx * zx + yx * yx);
        } else {
            double sorted[3];
            sortedByMagnitude(s2, m.bright, in[0][i], in[1][i], in[2][i], sorted);
            x = m.method == VesselMethod::jerman ? sorted[2] : std::fmax(meijeringMax(sorted), 0.0);
            // Without this skip a NaN voxel could count as 0 for meijering, or pass on a finite
            // sorted[2] for jerman.
            if (std::isnan(sorted[0] + sorted[1] + sorted[2])) continue;
        }
        if (x > top) top = x;  // false for NaN
    }
    return top;
}

}  // namespace velmora
