// Polygon measures, 2D intersection tests and polygon triangulation.
//
// Plain functions over the shared value types. Every sum is evaluated in the
// order written with each product rounded on its own (the sources are built
// with -ffp-contract=off), so results are reproducible to the bit.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "math/types.hpp"

namespace brennolex {
namespace geometry {

// Newell vector of a closed polygon: twice its area vector, pointing along
// the normal by the right-hand rule. The last point pairs with the first.
Vec3 newell_vector(const Vec3 *points, std::size_t n);

// Unit Newell normal; the zero vector when the Newell vector has zero or NaN length.
Vec3 polygon_normal(const Vec3 *points, std::size_t n);

// Half the length of the Newell vector.
double polygon_area(const Vec3 *points, std::size_t n);

// Separating-axis overlap test of triangles (a, b, c) and (d, e, f);
// touching counts as overlapping.
bool intersect_tri_tri_2d(const Vec2 &a, const Vec2 &b, const Vec2 &c, const Vec2 &d,
                          const Vec2 &e, const Vec2 &f);

// Closest point to p on segment ab and the distance to it.
std::pair<Vec2, double> closest_point_on_segment_2d(const Vec2 &p, const Vec2 &a, const Vec2 &b);

// 1 inside a counter-clockwise triangle, -1 inside a clockwise one, 0 outside.
// Points on an edge or a corner count as inside.
int point_in_tri_2d(const Vec2 &pt, const Vec2 &v1, const Vec2 &v2, const Vec2 &v3);

// 1 when segments v0-v1 and v2-v3 intersect within the parameter range
// [-endpoint_bias, 1 + endpoint_bias] on both, -1 otherwise. Collinear
// segments count only when they meet in a single point.
int seg_seg_2d(const Vec2 &v0, const Vec2 &v1, const Vec2 &v2, const Vec2 &v3,
               double endpoint_bias);

// UV overlap of triangles A and B: any edge pair crossing (biased), or the
// centroid of one inside the other.
bool overlap_tri_tri_uv(const Vec2 &a0, const Vec2 &a1, const Vec2 &a2, const Vec2 &b0,
                        const Vec2 &b1, const Vec2 &b2, double endpoint_bias);

// Earcut over one ring (no holes). Returns the flat index list; its length
// is a multiple of three. The ring is consumed.
std::vector<std::uint32_t> triangulate_ring(std::vector<Vec2> &&ring);

}  // namespace geometry
}  // namespace brennolex
