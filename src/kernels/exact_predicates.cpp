// Exact fallbacks of the predicates: every double is an integer times a power
// of two, so a sum of products of doubles is an integer times a power of two
// that fits a fixed-size two's-complement accumulator.
#include "exact_predicates.hpp"

#include <cstdint>
#include <cstdlib>

namespace brennolex::kernels {

namespace {

// v = mantissa * 2^exponent with |mantissa| < 2^53.
void decompose(double v, std::int64_t &mantissa, int &exponent) {
    if (v == 0.0) {
        mantissa = 0;
        exponent = 0;
        return;
    }
    int e = 0;
    const double f = std::frexp(v, &e);  // 0.5 <= |f| < 1, exact
    mantissa = static_cast<std::int64_t>(std::ldexp(f, 53));
    exponent = e - 53;
}

// Exponents of decomposed finite doubles lie in [-1126, 971]; a product term
// (shift <= 1) spans at most 4196 binary places plus a 106-bit mantissa and
// 6 carry bits for 64 terms, which 72 limbs of 64 bits hold with room to spare.
constexpr int kLimbs = 72;
constexpr int kMaxTerms = 64;

}  // namespace

int exact_sign_of_sum(const ProductTerm *terms, int count) {
    if (count <= 0 || count > kMaxTerms) std::abort();
    using u128 = unsigned __int128;
    u128 magnitude[kMaxTerms];
    int exponent[kMaxTerms];
    bool negative[kMaxTerms];
    int used = 0, emin = 0, emax = 0;
    for (int i = 0; i < count; ++i) {
        std::int64_t mx, my;
        int ex, ey;
        decompose(terms[i].x, mx, ex);
        decompose(terms[i].y, my, ey);
        if (mx == 0 || my == 0) continue;
        const std::uint64_t ax = static_cast<std::uint64_t>(mx < 0 ? -mx : mx);
        const std::uint64_t ay = static_cast<std::uint64_t>(my < 0 ? -my : my);
        magnitude[used] = static_cast<u128>(ax) * ay;
        exponent[used] = ex + ey + terms[i].shift;
        negative[used] = terms[i].negative != ((mx < 0) != (my < 0));
        if (used == 0 || exponent[used] < emin) emin = exponent[used];
        if (used == 0 || exponent[used] > emax) emax = exponent[used];
        ++used;
    }
    if (used == 0) return 0;
    // Bits needed: the span, a 106-bit product, 6 carry bits for 64 terms, a sign bit.
    const int limbs = (emax - emin + 106 + 6 + 1) / 64 + 1;
    if (limbs > kLimbs) std::abort();
    std::uint64_t acc[kLimbs] = {};
    for (int t = 0; t < used; ++t) {
        const int offset = exponent[t] - emin;
        const int first = offset / 64, bit = offset % 64;
        const std::uint64_t lo = static_cast<std::uint64_t>(magnitude[t]);
        const std::uint64_t hi = static_cast<std::uint64_t>(magnitude[t] >> 64);
        std::uint64_t part[3];
        part[0] = lo << bit;
        part[1] = bit ? (hi << bit) | (lo >> (64 - bit)) : hi;
        part[2] = bit ? hi >> (64 - bit) : 0;
        std::uint64_t carry = 0;
        for (int k = first; k < limbs; ++k) {
            const int j = k - first;
            const std::uint64_t p = j < 3 ? part[j] : 0;
            if (j >= 3 && carry == 0) break;
            if (!negative[t]) {
                const std::uint64_t s1 = acc[k] + p;
                const std::uint64_t c1 = s1 < p;
                const std::uint64_t s2 = s1 + carry;
                const std::uint64_t c2 = s2 < carry;
                acc[k] = s2;
                carry = c1 | c2;
            } else {
                const std::uint64_t d1 = acc[k] - p;
                const std::uint64_t b1 = acc[k] < p;
                const std::uint64_t d2 = d1 - carry;
                const std::uint64_t b2 = d1 < carry;
                acc[k] = d2;
                carry = b1 | b2;
            }
        }
    }
    if (acc[limbs - 1] >> 63) return -1;
    for (int k = 0; k < limbs; ++k)
        if (acc[k]) return 1;
    return 0;
}

int orient2d_exact(double ax, double ay, double bx, double by, double cx, double cy) {
    // (ax - cx)(by - cy) - (ay - cy)(bx - cx), multiplied out; the cx*cy terms cancel.
    const ProductTerm terms[6] = {
        {ax, by, 0, false}, {ax, cy, 0, true}, {cx, by, 0, true},
        {ay, bx, 0, true},  {ay, cx, 0, false}, {cy, bx, 0, false},
    };
    return exact_sign_of_sum(terms, 6);
}

int distance_compare_exact(const double *u, const double *v, double d) {
    // sum over axes of u^2 - 2uv + v^2, minus d^2.
    ProductTerm terms[10];
    int n = 0;
    for (int k = 0; k < 3; ++k) {
        terms[n++] = {u[k], u[k], 0, false};
        terms[n++] = {u[k], v[k], 1, true};
        terms[n++] = {v[k], v[k], 0, false};
    }
    terms[n++] = {d, d, 0, true};
    return exact_sign_of_sum(terms, n);
}

}  // namespace brennolex::kernels
