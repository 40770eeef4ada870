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
#include "module/fast_calls.hpp"
#include "module/module.hpp"

namespace brennolex {

namespace {

// Backs Python's Mat4(values). The sixteen values are copied in the order given, row-major, so
// values[3], values[7] and values[11] are the translation. Any other count raises.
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

// The test is a strict comparison per component. A shear component exactly equal to tolerance
// counts as no shear; the binding's default tolerance is 1e-05.
bool has_shear(const Transform &t, double tolerance) {
    return std::fabs(t.shear.x) > tolerance || std::fabs(t.shear.y) > tolerance ||
           std::fabs(t.shear.z) > tolerance;
}

// `M @ p` and `M @ N` as the type's own slot. Any other right operand, or an
// uninitialised instance, goes to the overloads of the plain binding, which
// raise the binding layer's TypeError.
PyTypeObject *mat4_type = nullptr;
// Taken from the registered Vec3 class when Mat4 is bound, so Vec3's binding must exist by then.
PyTypeObject *vec3_type = nullptr;
// The overloaded plain __matmul__. It receives every call the fast path declines and is held by
// keep() so this raw pointer stays usable.
PyObject *matmul_fn = nullptr;

// The subtype check lets subclasses of Mat4 on the left take the fast path too.
bool is_mat4(PyObject *o) { return Py_TYPE(o) == mat4_type || PyType_IsSubtype(Py_TYPE(o), mat4_type); }

// Python also calls this slot when Mat4 is only the right operand, as in v @ M. That is why a
// non-Mat4 left side returns NotImplemented.
PyObject *mat4_matmul(PyObject *a, PyObject *b) noexcept {
    if (!is_mat4(a)) Py_RETURN_NOTIMPLEMENTED;  // Python raises "unsupported operand"
    if (nb::inst_ready(a)) {
        const Mat4 &m = *nb::inst_ptr<Mat4>(a);
        // Vec3 is tested before Mat4, matching the overload order. For example, identity @ Vec3(1,
        // 2, 3) gives Vec3(1, 2, 3).
        if (ready_instance(b, vec3_type)) return new_value(vec3_type, transform_point(m, *nb::inst_ptr<Vec3>(b)));
        if (ready_instance(b, mat4_type)) return new_value(mat4_type, mat4_mul(m, *nb::inst_ptr<Mat4>(b)));
    }
    return call_fallback(matmul_fn, a, b);
}

// Reached by an explicit M.__matmul__(x). One positional argument uses the slot logic; keywords or
// other counts go to the overload set, whose argument handling and errors then apply.
PyObject *matmul_method(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    if (nargs == 1 && !kwnames) return mat4_matmul(self, args[0]);
    return call_with_self(matmul_fn, self, args, nargs, kwnames);
}

// METH_COEXIST lets this entry replace the slot wrapper that the matrix-multiply slot would
// otherwise put under __matmul__. Its ml_doc is filled in during binding.
PyMethodDef mat4_methods[] = {
    {"__matmul__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&matmul_method)),
     METH_FASTCALL | METH_KEYWORDS | METH_COEXIST, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot mat4_slots[] = {{Py_nb_matrix_multiply, reinterpret_cast<void *>(&mat4_matmul)},
                            {Py_tp_methods, reinterpret_cast<void *>(mat4_methods)},
                            {0, nullptr}};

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

    // the two overloads of the plain binding, in this order
    nb::cpp_function([](const Mat4 &a, const Vec3 &p) { return transform_point(a, p); },
                     nb::scope(overload_scope()), nb::name("__matmul__"), nb::is_method());
    // The overloads are tried in definition order, so the Vec3 form is matched first.
    nb::cpp_function([](const Mat4 &a, const Mat4 &b) { return mat4_mul(a, b); },
                     nb::scope(overload_scope()), nb::name("__matmul__"), nb::is_method());
    matmul_fn = keep(nb::getattr(overload_scope(), "__matmul__"));

    // type_slots installs the fast operator and method table. pooled reuses released instances for
    // operator results.
    nb::class_<Mat4> mat4(m, "Mat4", nb::type_slots(mat4_slots), nb::pooled());
    mat4_type = reinterpret_cast<PyTypeObject *>(mat4.ptr());
    vec3_type = reinterpret_cast<PyTypeObject *>(nb::type<Vec3>().ptr());
    // This copies the overload set's docstring, so help() shows both signatures.
    mat4_methods[0].ml_doc = doc_of(matmul_fn);
    // nb::new_ routes construction through mat4_from_values, e.g. Mat4([1.0]*16).
    mat4.def(nb::new_(&mat4_from_values), "values"_a)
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
             "carries non-uniform scale or shear. Raises if the matrix is singular.");
}

}  // namespace brennolex
