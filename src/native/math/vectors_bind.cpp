// Python classes Vec3, Vec2 and AABB.
//
// Operators are bound as plain methods (not nb::is_operator), so an operand of
// the wrong type is a TypeError instead of NotImplemented.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nanobind/stl/string.h>

#include "math/types.hpp"
#include "math/vec_ops.hpp"
#include "math/vectors.hpp"
#include "module/module.hpp"

namespace brennolex {

namespace {

double vec3_item(const Vec3 &v, size_t i) {
    switch (i) {
        case 0: return v.x;
        case 1: return v.y;
        case 2: return v.z;
        default: throw nb::index_error();
    }
}

double vec2_item(const Vec2 &v, size_t i) {
    switch (i) {
        case 0: return v.x;
        case 1: return v.y;
        default: throw nb::index_error();
    }
}

}  // namespace

void bind_vectors(nb::module_ &m) {
    using namespace nb::literals;

    nb::class_<Vec3>(m, "Vec3")
        .def(nb::init<>())
        .def(nb::init<double, double, double>(), "x"_a, "y"_a, "z"_a)
        .def_rw("x", &Vec3::x)
        .def_rw("y", &Vec3::y)
        .def_rw("z", &Vec3::z)
        .def_prop_ro("length", [](const Vec3 &a) { return length(a); })
        .def_prop_ro("length_squared", [](const Vec3 &a) { return length_squared(a); })
        .def("dot", [](const Vec3 &a, const Vec3 &b) { return dot(a, b); }, "other"_a)
        .def("cross", [](const Vec3 &a, const Vec3 &b) { return cross(a, b); }, "other"_a)
        .def("normalized", [](const Vec3 &a) { return normalized(a); })
        .def("angle", [](const Vec3 &a, const Vec3 &b) { return angle(a, b); }, "other"_a)
        .def("__add__", [](const Vec3 &a, const Vec3 &b) { return add(a, b); })
        .def("__sub__", [](const Vec3 &a, const Vec3 &b) { return sub(a, b); })
        .def("__neg__", [](const Vec3 &a) { return neg(a); })
        .def("__mul__", [](const Vec3 &a, double s) { return mul(a, s); })
        .def("__rmul__", [](const Vec3 &a, double s) { return mul(a, s); })
        .def("__truediv__", [](const Vec3 &a, double s) { return div(a, s); })
        .def("__len__", [](const Vec3 &) { return 3; })
        .def("__getitem__", &vec3_item)
        .def("__iter__", [](const Vec3 &v) { return nb::iter(nb::make_tuple(v.x, v.y, v.z)); })
        .def("__eq__", [](const Vec3 &a, const Vec3 &b) { return equal(a, b); })
        .def("__hash__", [](const Vec3 &v) { return hash_vec(v); })
        .def("__repr__", [](const Vec3 &v) { return repr_vec(v); });

    nb::class_<Vec2>(m, "Vec2")
        .def(nb::init<>())
        .def(nb::init<double, double>(), "x"_a, "y"_a)
        .def_rw("x", &Vec2::x)
        .def_rw("y", &Vec2::y)
        .def_prop_ro("length", [](const Vec2 &a) { return length(a); })
        .def_prop_ro("length_squared", [](const Vec2 &a) { return length_squared(a); })
        .def("dot", [](const Vec2 &a, const Vec2 &b) { return dot(a, b); }, "other"_a)
        .def("cross", [](const Vec2 &a, const Vec2 &b) { return cross(a, b); }, "other"_a)
        .def("normalized", [](const Vec2 &a) { return normalized(a); })
        .def("__add__", [](const Vec2 &a, const Vec2 &b) { return add(a, b); })
        .def("__sub__", [](const Vec2 &a, const Vec2 &b) { return sub(a, b); })
        .def("__neg__", [](const Vec2 &a) { return neg(a); })
        .def("__mul__", [](const Vec2 &a, double s) { return mul(a, s); })
        .def("__rmul__", [](const Vec2 &a, double s) { return mul(a, s); })
        .def("__truediv__", [](const Vec2 &a, double s) { return div(a, s); })
        .def("__len__", [](const Vec2 &) { return 2; })
        .def("__getitem__", &vec2_item)
        .def("__iter__", [](const Vec2 &v) { return nb::iter(nb::make_tuple(v.x, v.y)); })
        .def("__eq__", [](const Vec2 &a, const Vec2 &b) { return equal(a, b); })
        .def("__hash__", [](const Vec2 &v) { return hash_vec(v); })
        .def("__repr__", [](const Vec2 &v) { return repr_vec(v); });

    // No constructor: boxes come from the scene. min/max are views that keep
    // the box alive, so writing box.min.x changes the box.
    nb::class_<AABB>(m, "AABB")
        .def_prop_ro(
            "min", [](AABB &b) -> Vec3 & { return b.min; }, nb::rv_policy::reference_internal)
        .def_prop_ro(
            "max", [](AABB &b) -> Vec3 & { return b.max; }, nb::rv_policy::reference_internal);
}

}  // namespace brennolex
