/*
 * Implements the declared polygon measures, 2D tests and triangulation as free functions. The
 * Newell vector is the common core of polygon_normal and polygon_area. overlap_tri_tri_uv is built
 * from seg_seg_2d and point_in_tri_2d. triangulate_ring screens large rings before handing them to
 * earcut, which reads Vec2 coordinates through the two nth specializations below.
 */
#include "geometry/geometry.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <mapbox/earcut.hpp>

#include "math/vec_ops.hpp"

// earcut reads point coordinates through mapbox::util::nth; teach it Vec2 so
// the ring is handed over without another copy.
namespace mapbox {
namespace util {
template <>
struct nth<0, brennolex::Vec2> {
    inline static double get(const brennolex::Vec2 &p) { return p.x; }
};
template <>
struct nth<1, brennolex::Vec2> {
    inline static double get(const brennolex::Vec2 &p) { return p.y; }
};
}  // namespace util
}  // namespace mapbox

namespace brennolex {
namespace geometry {

namespace {

inline double sq(double v) { return v * v; }

// Squared distance between two points, x term first.
inline double dist2(const Vec2 &a, const Vec2 &b) { return sq(a.x - b.x) + sq(a.y - b.y); }

}  // namespace

// With n == 0 the loop never runs, so the modulo by n is never evaluated and the zero vector is
// returned.
Vec3 newell_vector(const Vec3 *points, std::size_t n) {
    double nx = 0.0, ny = 0.0, nz = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const Vec3 &p = points[i];
        const Vec3 &q = points[(i + 1) % n];
        nx += (p.y - q.y) * (p.z + q.z);
        ny += (p.x + q.x) * (p.z - q.z);
        // Each edge adds its shoelace term in the three coordinate planes. For the unit square
        // (0,0,0),(1,0,0),(1,1,0),(0,1,0), only the edge (1,1,0)→(0,1,0) adds to nz: (1-0)*(1+1) =
        // 2. The result is (0,0,2), twice the area, pointing along +z.
        nz += (p.x - q.x) * (p.y + q.y);
    }
    return Vec3{nx, ny, nz};
}

Vec3 polygon_normal(const Vec3 *points, std::size_t n) {
    return normalized(newell_vector(points, n));
}

double polygon_area(const Vec3 *points, std::size_t n) {
    return 0.5 * length(newell_vector(points, n));
}

bool intersect_tri_tri_2d(const Vec2 &a, const Vec2 &b, const Vec2 &c, const Vec2 &d,
                          const Vec2 &e, const Vec2 &f) {
    const Vec2 *t1[3] = {&a, &b, &c};
    const Vec2 *t2[3] = {&d, &e, &f};
    const Vec2 *edges[6][2] = {{&a, &b}, {&b, &c}, {&c, &a}, {&d, &e}, {&e, &f}, {&f, &d}};
    for (const auto &edge : edges) {
        const Vec2 &P = *edge[0];
        const Vec2 &Q = *edge[1];
        const double ex = Q.x - P.x;
        // The axis is the edge's perpendicular (-(Q.y-P.y), Q.x-P.x), and each projection below is
        // the dot product with it. Edges of both triangles are tried, six axes in all.
        const double nrm = -(Q.y - P.y);
        double min1 = DBL_MAX, max1 = -DBL_MAX;
        double min2 = DBL_MAX, max2 = -DBL_MAX;
        for (const Vec2 *X : t1) {
            const double proj = X->y * ex + X->x * nrm;
            min1 = std::min(min1, proj);
            max1 = std::max(max1, proj);
        }
        for (const Vec2 *X : t2) {
            const double proj = X->y * ex + X->x * nrm;
            min2 = std::min(min2, proj);
            max2 = std::max(max2, proj);
        }
        // The comparison is strict, so intervals that only touch do not separate. A zero-length
        // edge gives a zero axis with every projection 0, so it never separates.
        if (min2 > max1 || min1 > max2) return false;
    }
    return true;
}

std::pair<Vec2, double> closest_point_on_segment_2d(const Vec2 &p, const Vec2 &a, const Vec2 &b) {
    const Vec2 d = sub(b, a);
    const double L = d.x * d.x + d.y * d.y;
    const Vec2 ap = sub(p, a);
    // A zero-length segment returns a itself and the distance to it, which avoids dividing by L.
    if (L == 0.0) return {a, std::sqrt(ap.x * ap.x + ap.y * ap.y)};
    // t is the projection parameter clamped to the segment. For p = (2,1), a = (0,0), b = (1,0), t
    // = 2 clamps to 1, so the closest point is b and the distance is sqrt(2).
    double t = (ap.x * d.x + ap.y * d.y) / L;
    if (t < 0.0) {
        t = 0.0;
    } else if (t > 1.0) {
        t = 1.0;
    }
    const Vec2 c{t * d.x + a.x, t * d.y + a.y};
    return {c, std::sqrt(dist2(p, c))};
}

int point_in_tri_2d(const Vec2 &pt, const Vec2 &v1, const Vec2 &v2, const Vec2 &v3) {
    const Vec2 A = sub(v1, pt);
    const Vec2 B = sub(v2, pt);
    const Vec2 C = sub(v3, pt);
    const double c1 = A.x * B.y - A.y * B.x;
    const double c2 = B.x * C.y - B.y * C.x;
    const double c3 = C.x * A.y - C.y * A.x;
    // c1, c2 and c3 are cross products of the corner vectors seen from pt; sharing one sign means
    // pt lies on the same side of every edge. A zero satisfies either test, so a point on an edge
    // still reports the triangle's winding.
    if (c1 >= 0.0 && c2 >= 0.0 && c3 >= 0.0) return 1;
    if (c1 <= 0.0 && c2 <= 0.0 && c3 <= 0.0) return -1;
    return 0;
}

int seg_seg_2d(const Vec2 &v0, const Vec2 &v1, const Vec2 &v2, const Vec2 &v3,
               double endpoint_bias) {
    const Vec2 d1 = sub(v1, v0);
    const Vec2 d2 = sub(v3, v2);
    const Vec2 w = sub(v3, v0);
    // A negative endpoint_bias shrinks the accepted range: the binding's default of -0.0001 gives
    // [0.0001, 0.9999], so crossings at an endpoint are rejected. A positive bias extends both
    // segments.
    const double lo = -endpoint_bias;
    const double hi = endpoint_bias + 1.0;
    const double denom = d2.y * d1.x - d2.x * d1.y;
    const double num = w.y * d1.x - w.x * d1.y;

    if (denom != 0.0) {  // a NaN denominator takes this branch too
        // t is the crossing's position along v0-v1 (0 at v0, 1 at v1), and s is its position along
        // v2-v3 measured from v3. The tests are written as !(x >= lo) so that a NaN parameter is
        // rejected.
        const double t = (w.x * d2.y - w.y * d2.x) / denom;
        if (!(t >= lo) || !(hi >= t)) return -1;
        const double s = num / denom;
        if (!(s >= lo) || !(hi >= s)) return -1;
        const double L2 = d2.x * d2.x + d2.y * d2.y;
        double u = s;
        if (L2 != 0.0) {
            // u re-measures the crossing point by projecting it onto v2-v3 from v2. A zero-length
            // v2-v3 keeps s.
            u = ((d1.x * t + v0.x - v2.x) * d2.x + (d1.y * t + v0.y - v2.y) * d2.y) / L2;
        }
        if (!(u >= lo) || !(hi >= u)) return -1;
        return 1;
    }

    // Parallel: only collinear segments can meet.
    if (!(num == 0.0)) return -1;
    if (!(w.y * d2.x - w.x * d2.y == 0.0)) return -1;

    // For collinear segments, whichever segment is longer than 1e-12 (squared) becomes the base,
    // and the other's endpoints are projected onto it. Two degenerate segments meet only when
    // their starts coincide.
    const Vec2 *base, *first, *second;
    Vec2 dir;
    if (dist2(v0, v1) < 1e-12) {
        if (dist2(v2, v3) > 1e-12) {
            base = &v2;
            dir = d2;
            first = &v0;
            second = &v1;
        } else {
            return dist2(v0, v2) < 1e-12 ? 1 : -1;
        }
    } else {
        base = &v0;
        dir = d1;
        first = &v2;
        second = &v3;
    }

    const double Ld = dir.y * dir.y + dir.x * dir.x;
    if (Ld == 0.0) return -1;
    const Vec2 sb = sub(*second, *base);
    const Vec2 fb = sub(*first, *base);
    const double tB = (sb.y * dir.y + sb.x * dir.x) / Ld;
    const double tA = (dir.x * fb.x + dir.y * fb.y) / Ld;
    double high, low;
    if (tA > tB) {
        high = tA;
        low = tB;
    } else {
        high = tB;
        low = tA;
    }
    // After clipping to the base, the projected span must collapse to one point. For (0,0)-(1,0)
    // against (1,0)-(2,0): tA = 1 and tB = 2. With bias 0, clipping gives low = high = 1, so the
    // result is 1. With bias -0.0001, low exceeds hi = 0.9999, so the result is -1.
    if (low > hi || lo > high) return -1;
    high = std::min(high, 1.0);
    low = std::max(low, 0.0);
    return low == high ? 1 : -1;
}

bool overlap_tri_tri_uv(const Vec2 &a0, const Vec2 &a1, const Vec2 &a2, const Vec2 &b0,
                        const Vec2 &b1, const Vec2 &b2, double endpoint_bias) {
    const Vec2 *A[3] = {&a0, &a1, &a2};
    const Vec2 *B[3] = {&b0, &b1, &b2};
    // All nine edge pairs are tested. With a negative bias, shared corners and shared edges do not
    // count as crossings.
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            if (seg_seg_2d(*A[i], *A[(i + 1) % 3], *B[j], *B[(j + 1) % 3], endpoint_bias) == 1)
                return true;
        }
    }
    // Without a crossing, one triangle can still lie inside the other or coincide with it. A
    // centroid of either inside the other, in either winding, catches this case.
    const Vec2 cA{((a0.x + a1.x) + a2.x) / 3.0, ((a0.y + a1.y) + a2.y) / 3.0};
    if (point_in_tri_2d(cA, b0, b1, b2) != 0) return true;
    const Vec2 cB{((b0.x + b1.x) + b2.x) / 3.0, ((b0.y + b1.y) + b2.y) / 3.0};
    return point_in_tri_2d(cB, a0, a1, a2) != 0;
}

namespace {

// earcut switches to z-order hashing above this many ring points.
constexpr std::size_t kEarcutHashingThreshold = 80;

// Whether earcut's z-order hashing is defined for the ring: it maps every
// coordinate to a 15-bit integer through (v - min) * (32767 / extent), which
// needs finite coordinates and an extent whose reciprocal scale is finite.
bool zorder_hashing_defined(const std::vector<Vec2> &ring) {
    // ring[0] is read before the loop, so the ring must be nonempty; the only caller passes more
    // than 80 points.
    double min_x = ring[0].x, max_x = ring[0].x, min_y = ring[0].y, max_y = ring[0].y;
    for (const Vec2 &p : ring) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
        min_x = std::min(min_x, p.x);
        max_x = std::max(max_x, p.x);
        min_y = std::min(min_y, p.y);
        max_y = std::max(max_y, p.y);
    }
    const double extent = std::max(max_x - min_x, max_y - min_y);
    if (!std::isfinite(extent)) return false;
    // An extent of 0 (all points equal) is accepted, but an extent so small that 32767 / extent
    // overflows is not.
    return extent == 0.0 || std::isfinite(32767.0 / extent);
}

}  // namespace

std::vector<std::uint32_t> triangulate_ring(std::vector<Vec2> &&ring) {
    // A large ring with a NaN or infinite coordinate, or with an extent that
    // overflows (or is too small to scale), has no meaningful triangles, and
    // earcut's hashing would convert non-finite values to integers: give none.
    if (ring.size() > kEarcutHashingThreshold && !zorder_hashing_defined(ring)) return {};
    // earcut takes a list of rings with the outer one first. Moving the ring in avoids a copy, and
    // the returned indices point into it.
    std::vector<std::vector<Vec2>> polygon(1);
    polygon[0] = std::move(ring);
    return mapbox::earcut<std::uint32_t>(polygon);
}

}  // namespace geometry
}  // namespace brennolex
