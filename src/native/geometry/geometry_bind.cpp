/*
 * Registers the geometry functions on the Python module and converts their arguments and results.
 * Point iterables are copied into Vec3 vectors by collect_points. The flat index list from
 * triangulation becomes a list of (i, j, k) tuples through triangle_list, built with the CPython
 * API. Both UV tests default endpoint_bias to -0.0001, so touching endpoints do not count.
 */
#include <cstdint>
#include <utility>
#include <vector>

#include <nanobind/stl/vector.h>

#include "geometry/geometry.hpp"
#include "geometry/vec_items.hpp"
#include "module/module.hpp"

namespace brennolex {

namespace {

// Each item must be a Vec3; any other item raises a cast error before a result is made. An empty
// iterable gives an empty vector, whose Newell vector is zero.
std::vector<Vec3> collect_points(nb::handle points) {
    std::vector<Vec3> out;
    for_each_vec3_item(points, [&](const Vec3 &v) { out.push_back(v); });
    return out;
}

// One (i, j, k) tuple of ints per complete triple of the flat index list.
nb::list triangle_list(const std::vector<std::uint32_t> &idx) {
    // Integer division drops any trailing incomplete triple.
    const std::size_t count = idx.size() / 3;
    PyObject *list = PyList_New(static_cast<Py_ssize_t>(count));
    if (!list) throw nb::python_error();
    // The list is owned by out immediately, so an exception thrown below releases it along with
    // every tuple already placed in it.
    nb::list out = nb::steal<nb::list>(list);
    for (std::size_t t = 0; t < count; ++t) {
        PyObject *tri = PyTuple_New(3);
        if (!tri) throw nb::python_error();
        // The tuple is placed in the list before its items are made. If PyLong_FromUnsignedLong
        // then fails, the tuple is owned by the list rather than leaked.
        PyList_SetItem(list, static_cast<Py_ssize_t>(t), tri);  // steals; owned by the list now
        for (Py_ssize_t c = 0; c < 3; ++c) {
            PyObject *v = PyLong_FromUnsignedLong(idx[3 * t + static_cast<std::size_t>(c)]);
            if (!v) throw nb::python_error();
            PyTuple_SetItem(tri, c, v);  // steals
        }
    }
    return out;
}

}  // namespace

void bind_geometry(nb::module_ &m) {
    using namespace nb::literals;

    m.def(
        "polygon_normal",
        [](nb::iterable points) {
            const std::vector<Vec3> p = collect_points(points);
            return geometry::polygon_normal(p.data(), p.size());
        },
        "points"_a, "Unit Newell normal of a 3D polygon; zero vector for degenerate input.");

    m.def(
        "polygon_area",
        [](nb::iterable points) {
            const std::vector<Vec3> p = collect_points(points);
            return geometry::polygon_area(p.data(), p.size());
        },
        "points"_a, "Area of a 3D polygon: half the Newell-vector magnitude.");

    m.def("intersect_tri_tri_2d", &geometry::intersect_tri_tri_2d, "a"_a, "b"_a, "c"_a, "d"_a,
          "e"_a, "f"_a, "SAT-based 2D triangle overlap test. True if triangles overlap or touch.");

    m.def(
        "intersect_point_line_segment",
        [](const Vec2 &p, const Vec2 &a, const Vec2 &b) -> nb::tuple {
            std::pair<Vec2, double> r = geometry::closest_point_on_segment_2d(p, a, b);
            return nb::make_tuple(std::move(r.first), r.second);
        },
        "p"_a, "a"_a, "b"_a,
        "Closest point on segment ab to point p. Returns (closest_point, distance).");

    m.def("intersect_point_tri_2d", &geometry::point_in_tri_2d, "pt"_a, "v1"_a, "v2"_a, "v3"_a,
          "Point-in-triangle test. 1 = inside CCW triangle, -1 = inside CW, 0 = outside. Edges "
          "count as inside.");

    m.def("intersect_seg_seg_2d", &geometry::seg_seg_2d, "v0"_a, "v1"_a, "v2"_a, "v3"_a,
          "endpoint_bias"_a = -0.0001,
          "Segment-segment intersection. 1 = intersection, -1 = none. Negative endpoint_bias "
          "excludes touching endpoints; collinear overlap beyond a single point returns -1.");

    m.def("overlap_tri_tri_uv_test", &geometry::overlap_tri_tri_uv, "a0"_a, "a1"_a, "a2"_a,
          "b0"_a, "b1"_a, "b2"_a, "endpoint_bias"_a = -0.0001,
          "UV-overlap test for two 2D triangles: edge intersections (biased so shared "
          "corners/edges do not count) plus centroid containment for coincident triangles.");

    m.def(
        "triangulate_polygon_2d",
        [](std::vector<Vec2> coords) -> nb::list {
            // Fewer than three points are refused here. The vector is taken by value and moved
            // into triangulate_ring, which consumes it.
            if (coords.size() < 3)
                throw nb::value_error("triangulate_polygon_2d: need at least 3 points");
            const std::vector<std::uint32_t> idx = geometry::triangulate_ring(std::move(coords));
            return triangle_list(idx);
        },
        "coords"_a,
        "Triangulate a simple 2D polygon (concave supported; degenerate input tolerated, may "
        "yield fewer than len(coords)-2 triangles). Backed by mapbox earcut.");
}

}  // namespace brennolex
