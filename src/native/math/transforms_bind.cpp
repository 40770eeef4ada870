// Python classes Quat, Transform and Mat4.
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "math/mat4.hpp"
#include "math/types.hpp"
#include "math/vectors.hpp"
#include "module/module.hpp"

namespace brennolex {

namespace {

Mat4 mat4_from_values(const std::vector<double> &values) {
    if (values.size() != 16) throw std::runtime_error("Mat4 needs 16 values");
    Mat4 r;
    for (int i = 0; i < 16; ++i) r.m[i] = values[static_cast<size_t>(i)];
    return r;
}

std::string repr_quat(const Quat &q) {
    return "Quat(" + format_f(q.x) + ", " + format_f(q.y) + ", " + format_f(q.z) + ", " +
           format_f(q.w) + ")";
}

bool has_shear(const Transform &t, double tolerance) {
    return std::fabs(t.shear.x) > tolerance || std::fabs(t.shear.y) > tolerance ||
           std::fabs(t.shear.z) > tolerance;
}

}  // namespace

void bind_transforms(nb::module_ &m) {
    using namespace nb::literals;

    nb::class_<Quat>(m, "Quat")
        .def(nb::init<double, double, double, double>(), "x"_a = 0.0, "y"_a = 0.0, "z"_a = 0.0,
             "w"_a = 1.0)
        .def_ro("x", &Quat::x)
        .def_ro("y", &Quat::y)
        .def_ro("z", &Quat::z)
        .def_ro("w", &Quat::w)
        .def("__repr__", &repr_quat);

    // No constructor: a Transform comes from Mat4.decompose(). Its parts are
    // views that keep the Transform alive; writing t.translation.x changes t.
    nb::class_<Transform>(m, "Transform")
        .def_prop_ro(
            "translation", [](Transform &t) -> Vec3 & { return t.translation; },
            nb::rv_policy::reference_internal)
        .def_prop_ro(
            "rotation", [](Transform &t) -> Quat & { return t.rotation; },
            nb::rv_policy::reference_internal)
        .def_prop_ro(
            "scale", [](Transform &t) -> Vec3 & { return t.scale; }, nb::rv_policy::reference_internal)
        .def_prop_ro(
            "shear", [](Transform &t) -> Vec3 & { return t.shear; }, nb::rv_policy::reference_internal)
        .def("has_shear", &has_shear, "tolerance"_a = 1e-05);

    nb::class_<Mat4>(m, "Mat4")
        .def(nb::new_(&mat4_from_values), "values"_a)
        .def_static("identity", &mat4_identity)
        .def("as_list", [](const Mat4 &a) { return std::vector<double>(a.m, a.m + 16); })
        .def("inverse", [](const Mat4 &a) { return inverse(a); })
        .def("decompose", [](const Mat4 &a) { return decompose(a); })
        .def("transform_direction", [](const Mat4 &a, const Vec3 &v) { return transform_direction(a, v); },
             "Carry a direction into this matrix's space: rotation, scale and shear apply, translation "
             "does not.")
        .def("transform_normal", [](const Mat4 &a, const Vec3 &n) { return transform_normal(a, n); },
             "Carry a normal into this matrix's space and return it unit length. Normals transform by "
             "the inverse-transpose, so transform_direction is wrong for them wherever the matrix "
             "carries non-uniform scale or shear. Raises if the matrix is singular.")
        .def("__matmul__", [](const Mat4 &a, const Vec3 &p) { return transform_point(a, p); })
        .def("__matmul__", [](const Mat4 &a, const Mat4 &b) { return mat4_mul(a, b); });
}

}  // namespace brennolex
