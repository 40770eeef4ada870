// Module entry: the init function and the registration of every name, in order.
#include <cstdint>
#include <string>
#include <typeinfo>

#include <ufbx.h>

#include <nanobind/stl/string.h>

#include "module/module.hpp"

namespace brennolex {

std::string ufbx_version_text() {
    const uint32_t v = ufbx_source_version;
    return std::to_string(v / 1000000u) + "." + std::to_string((v / 1000u) % 1000u) + "." +
           std::to_string(v % 1000u);
}

}  // namespace brennolex

NB_MODULE(_brennolex_native, m) {
    using namespace brennolex;

    // A conversion that fails inside a function body (nb::cast_error, a
    // std::bad_cast) reads "bad cast" whatever the C++ runtime calls it.
    nb::register_exception_translator([](const std::exception_ptr &p, void *) {
        try {
            std::rethrow_exception(p);
        } catch (const std::bad_cast &) {
            PyErr_SetString(PyExc_RuntimeError, "bad cast");
        }
    });

    m.attr("__doc__") = "Thin nanobind shim over ufbx (parity subset).";
    m.def("ufbx_version", &ufbx_version_text);

    // Registration order is part of the module's interface: do not reorder.
    bind_enums(m);       // Axis, NodeType
    bind_vectors(m);     // Vec3, Vec2, AABB
    bind_kdtree(m);      // KDTree
    bind_topology(m);    // MeshCore, Face, Edge, Vertex, Corner, _FaceIter, FaceCollection, ...,
                         // _CornerIter, CornerCollection, UVChannel
    bind_transforms(m);  // Quat, Transform, Mat4
    bind_scene(m);       // Material, Mesh, Node, SceneSettings, Scene, load
    bind_geometry(m);    // polygon_normal, polygon_area, intersect_tri_tri_2d,
                         // intersect_point_line_segment, intersect_point_tri_2d,
                         // intersect_seg_seg_2d, overlap_tri_tri_uv_test, triangulate_polygon_2d
}
