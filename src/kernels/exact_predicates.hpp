// Exact geometric predicates on doubles for the kernels.
//
// Each predicate first tries a floating-point evaluation with an error bound;
// only when the bound cannot decide the sign does it fall back to an exact
// evaluation in integer arithmetic (exact_predicates.cpp), which is correct for
// every finite double, subnormals and the largest values included.
#pragma once

#include <cmath>

namespace brennolex::kernels {

// One product term of an exact sum: (negative ? -1 : 1) * 2^shift * x * y.
struct ProductTerm {
    double x;
    double y;
    int shift;
    bool negative;
};

// Sign (-1, 0, +1) of the exact sum of at most 64 product terms of finite doubles.
int exact_sign_of_sum(const ProductTerm *terms, int count);

// Exact orientation of c relative to the directed line a->b, from the original coordinates.
int orient2d_exact(double ax, double ay, double bx, double by, double cx, double cy);

// Exact sign of |u - v|^2 - d^2 for finite 3D points u, v and a finite d.
int distance_compare_exact(const double *u, const double *v, double d);

namespace detail {
inline int sign_of(double v) { return (v > 0.0) - (v < 0.0); }
}  // namespace detail

// +1 if c lies left of the directed line a->b (counter-clockwise turn), -1 if
// right, 0 if the three points are collinear. Exact for finite doubles.
inline int orient2d(double ax, double ay, double bx, double by, double cx, double cy) {
    using detail::sign_of;
    const double acx = ax - cx, bcx = bx - cx, acy = ay - cy, bcy = by - cy;
    // A difference of two doubles is zero only when they are equal and always
    // has the sign of the exact difference, so a zero factor decides exactly.
    if (acx == 0.0 || bcy == 0.0) {
        if (acy == 0.0 || bcx == 0.0) return 0;
        return -(sign_of(acy) * sign_of(bcx));
    }
    if (acy == 0.0 || bcx == 0.0) return sign_of(acx) * sign_of(bcy);
    const double left = acx * bcy, right = acy * bcx;
    const double det = left - right;
    if (left != 0.0 && right != 0.0 && ((left > 0.0) != (right > 0.0))) return left > 0.0 ? 1 : -1;
    const double sum = std::fabs(left) + std::fabs(right);
    // Away from overflow and underflow the rounded determinant is within
    // bound * sum of the exact one.
    if (sum < HUGE_VAL && sum > 0x1p-900) {
        constexpr double bound = (3.0 + 16.0 * 0x1p-53) * 0x1p-53;
        const double err = bound * sum;
        if (det > err) return 1;
        if (-det > err) return -1;
    }
    return orient2d_exact(ax, ay, bx, by, cx, cy);
}

// Whether the Euclidean distance between the finite 3D points u and v is at
// most d (d finite, >= 0). Exact.
inline bool within_distance(const double *u, const double *v, double d) {
    const double dx = u[0] - v[0], dy = u[1] - v[1], dz = u[2] - v[2];
    if (dx == 0.0 && dy == 0.0 && dz == 0.0) return true;
    const double s = dx * dx + dy * dy + dz * dz;
    const double d2 = d * d;
    if (s < HUGE_VAL && d2 < HUGE_VAL && s > 0x1p-900 && d2 > 0x1p-900) {
        // Each rounded square is within 3 ulps of the exact one and the sum
        // adds two more roundings: a tolerance of 2^-48 relative is ample.
        const double tol = (s + d2) * 0x1p-48;
        if (s < d2 - tol) return true;
        if (s > d2 + tol) return false;
    }
    return distance_compare_exact(u, v, d) <= 0;
}

}  // namespace brennolex::kernels
