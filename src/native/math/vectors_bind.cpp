// Python classes Vec3, Vec2 and AABB.
//
// The arithmetic operators, equality, hashing, `dot` and the component
// properties are the types' own slots and method-table entries (plain C
// functions, no overload dispatch). Everything those do not handle at once
// goes to a nanobind function of the plain binding's signature, so an operand
// of the wrong type is the binding layer's TypeError, never NotImplemented.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include <nanobind/stl/string.h>

#include "math/types.hpp"
#include "math/vec_ops.hpp"
#include "math/vectors.hpp"
#include "module/fast_calls.hpp"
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

template <int I> double &component(Vec3 &v) { return I == 0 ? v.x : I == 1 ? v.y : v.z; }
template <int I> double &component(Vec2 &v) { return I == 0 ? v.x : v.y; }

// The Python class of T and the fallback function behind each fast entry.
template <typename T> struct VecPy {
    static inline PyTypeObject *type = nullptr;
    static inline PyObject *add_fn = nullptr, *sub_fn = nullptr, *neg_fn = nullptr,
                           *mul_fn = nullptr, *rmul_fn = nullptr, *div_fn = nullptr,
                           *eq_fn = nullptr, *hash_fn = nullptr, *dot_fn = nullptr;
    static inline PyObject *get_fn[3] = {nullptr, nullptr, nullptr};
    static inline PyObject *set_fn[3] = {nullptr, nullptr, nullptr};
};

template <typename T> bool of_type(PyObject *o) {
    PyTypeObject *tp = VecPy<T>::type;
    return Py_TYPE(o) == tp || PyType_IsSubtype(Py_TYPE(o), tp);
}
template <typename T> T &value_of(PyObject *o) { return *nb::inst_ptr<T>(o); }

// ---- number slots ------------------------------------------------------------
// A slot is reached with one of our instances on the left or on the right.
// Only `*` has a reflected form; for the others a foreign left operand gives
// NotImplemented, and Python then raises its "unsupported operand" TypeError.

template <typename T> PyObject *vec_add(PyObject *a, PyObject *b) noexcept {
    if (!of_type<T>(a)) Py_RETURN_NOTIMPLEMENTED;
    if (nb::inst_ready(a) && ready_instance(b, VecPy<T>::type))
        return new_value(VecPy<T>::type, add(value_of<T>(a), value_of<T>(b)));
    return call_fallback(VecPy<T>::add_fn, a, b);
}

template <typename T> PyObject *vec_sub(PyObject *a, PyObject *b) noexcept {
    if (!of_type<T>(a)) Py_RETURN_NOTIMPLEMENTED;
    if (nb::inst_ready(a) && ready_instance(b, VecPy<T>::type))
        return new_value(VecPy<T>::type, sub(value_of<T>(a), value_of<T>(b)));
    return call_fallback(VecPy<T>::sub_fn, a, b);
}

// self * s and s * self, self being ours
template <typename T> PyObject *vec_mul_by(PyObject *self, PyObject *s, PyObject *fallback) noexcept {
    double d;
    if (nb::inst_ready(self) && fast_double(s, d))
        return new_value(VecPy<T>::type, mul(value_of<T>(self), d));
    return call_fallback(fallback, self, s);
}

template <typename T> PyObject *vec_mul(PyObject *a, PyObject *b) noexcept {
    if (of_type<T>(a)) return vec_mul_by<T>(a, b, VecPy<T>::mul_fn);
    if (of_type<T>(b)) return vec_mul_by<T>(b, a, VecPy<T>::rmul_fn);
    Py_RETURN_NOTIMPLEMENTED;
}

template <typename T> PyObject *vec_div(PyObject *a, PyObject *b) noexcept {
    if (!of_type<T>(a)) Py_RETURN_NOTIMPLEMENTED;
    double d;
    if (nb::inst_ready(a) && fast_double(b, d)) return new_value(VecPy<T>::type, div(value_of<T>(a), d));
    return call_fallback(VecPy<T>::div_fn, a, b);
}

template <typename T> PyObject *vec_neg(PyObject *a) noexcept {
    if (nb::inst_ready(a)) return new_value(VecPy<T>::type, neg(value_of<T>(a)));
    return call_fallback(VecPy<T>::neg_fn, a);
}

// `==` and `!=` (the negation of `==`); orderings are not defined.
template <typename T> PyObject *vec_richcompare(PyObject *a, PyObject *b, int op) noexcept {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    bool eq;
    if (nb::inst_ready(a) && ready_instance(b, VecPy<T>::type)) {
        eq = equal(value_of<T>(a), value_of<T>(b));
    } else {
        PyObject *r = call_fallback(VecPy<T>::eq_fn, a, b);
        if (!r) return nullptr;
        const int t = PyObject_IsTrue(r);
        Py_DECREF(r);
        if (t < 0) return nullptr;
        eq = t != 0;
    }
    if (op == Py_NE) eq = !eq;
    if (eq) Py_RETURN_TRUE;
    Py_RETURN_FALSE;
}

// What hash() makes of the non-negative int H that __hash__ returns: H itself
// when it fits a signed 64-bit value, otherwise Python's hash of that int
// (H modulo 2**61 - 1).
static_assert(sizeof(Py_hash_t) == 8, "the hash fold assumes a 64-bit Py_hash_t");
Py_hash_t fold_hash(uint64_t h) {
    if (h <= static_cast<uint64_t>(INT64_MAX)) return static_cast<Py_hash_t>(h);
    return static_cast<Py_hash_t>(h % ((uint64_t(1) << 61) - 1));
}

template <typename T> Py_hash_t vec_hash(PyObject *a) noexcept {
    if (nb::inst_ready(a)) return fold_hash(hash_vec(value_of<T>(a)));
    PyObject *r = call_fallback(VecPy<T>::hash_fn, a);
    if (!r) return -1;
    const Py_hash_t h = PyObject_Hash(r);  // an int hashes as hash() folds it
    Py_DECREF(r);
    return h;
}

// ---- method-table entries --------------------------------------------------
// The dunders keep their plain-binding behaviour when called by name; `dot`
// is fast for one positional Vec argument.

template <PyObject *(*Op)(PyObject *, PyObject *), PyObject **Fn>
PyObject *binary_method(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    if (nargs == 1 && !kwnames) return Op(self, args[0]);
    return call_with_self(*Fn, self, args, nargs, kwnames);
}

template <PyObject *(*Op)(PyObject *), PyObject **Fn>
PyObject *unary_method(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    if (nargs == 0 && !kwnames) return Op(self);
    return call_with_self(*Fn, self, args, nargs, kwnames);
}

template <typename T> PyObject *vec_rmul(PyObject *self, PyObject *s) noexcept {
    return vec_mul_by<T>(self, s, VecPy<T>::rmul_fn);
}
template <typename T> PyObject *vec_mul_method(PyObject *self, PyObject *s) noexcept {
    return vec_mul_by<T>(self, s, VecPy<T>::mul_fn);
}
template <typename T> PyObject *vec_eq(PyObject *self, PyObject *other) noexcept {
    return vec_richcompare<T>(self, other, Py_EQ);
}
template <typename T> PyObject *vec_hash_int(PyObject *self) noexcept {
    if (nb::inst_ready(self)) return PyLong_FromUnsignedLongLong(hash_vec(value_of<T>(self)));
    return call_fallback(VecPy<T>::hash_fn, self);
}
template <typename T> PyObject *vec_dot(PyObject *self, PyObject *other) noexcept {
    if (nb::inst_ready(self) && ready_instance(other, VecPy<T>::type))
        return PyFloat_FromDouble(dot(value_of<T>(self), value_of<T>(other)));
    return call_fallback(VecPy<T>::dot_fn, self, other);
}

// Positional entries first: the docstrings are filled in by position.
enum MethodSlot { MAdd, MSub, MNeg, MMul, MRmul, MDiv, MEq, MHash, MDot, MCount };

#define BX_FAST(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))
template <typename T> PyMethodDef vec_methods[] = {
    {"__add__", BX_FAST((binary_method<vec_add<T>, &VecPy<T>::add_fn>)), METH_FASTCALL | METH_KEYWORDS | METH_COEXIST, nullptr},
    {"__sub__", BX_FAST((binary_method<vec_sub<T>, &VecPy<T>::sub_fn>)), METH_FASTCALL | METH_KEYWORDS | METH_COEXIST, nullptr},
    {"__neg__", BX_FAST((unary_method<vec_neg<T>, &VecPy<T>::neg_fn>)), METH_FASTCALL | METH_KEYWORDS | METH_COEXIST, nullptr},
    {"__mul__", BX_FAST((binary_method<vec_mul_method<T>, &VecPy<T>::mul_fn>)), METH_FASTCALL | METH_KEYWORDS | METH_COEXIST, nullptr},
    {"__rmul__", BX_FAST((binary_method<vec_rmul<T>, &VecPy<T>::rmul_fn>)), METH_FASTCALL | METH_KEYWORDS | METH_COEXIST, nullptr},
    {"__truediv__", BX_FAST((binary_method<vec_div<T>, &VecPy<T>::div_fn>)), METH_FASTCALL | METH_KEYWORDS | METH_COEXIST, nullptr},
    {"__eq__", BX_FAST((binary_method<vec_eq<T>, &VecPy<T>::eq_fn>)), METH_FASTCALL | METH_KEYWORDS | METH_COEXIST, nullptr},
    {"__hash__", BX_FAST((unary_method<vec_hash_int<T>, &VecPy<T>::hash_fn>)), METH_FASTCALL | METH_KEYWORDS | METH_COEXIST, nullptr},
    {"dot", BX_FAST((binary_method<vec_dot<T>, &VecPy<T>::dot_fn>)), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr}};
#undef BX_FAST

// ---- component properties --------------------------------------------------

template <typename T, int I> PyObject *get_component(PyObject *self, void *) noexcept {
    if (!nb::inst_ready(self)) return call_fallback(VecPy<T>::get_fn[I], self);
    return PyFloat_FromDouble(component<I>(value_of<T>(self)));
}

template <typename T, int I> int set_component(PyObject *self, PyObject *value, void *) noexcept {
    if (!value) {
        PyObject *name = PyType_GetName(Py_TYPE(self));
        if (name) {
            PyErr_Format(PyExc_AttributeError, "property of %R object has no deleter", name);
            Py_DECREF(name);
        }
        return -1;
    }
    double d;
    if (nb::inst_ready(self) && fast_double(value, d)) {
        component<I>(value_of<T>(self)) = d;
        return 0;
    }
    PyObject *r = call_fallback(VecPy<T>::set_fn[I], self, value);
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

#define BX_GETSET(T, I, name) \
    {name, &get_component<T, I>, &set_component<T, I>, "(self) -> float", nullptr}
PyGetSetDef vec3_getset[] = {BX_GETSET(Vec3, 0, "x"), BX_GETSET(Vec3, 1, "y"), BX_GETSET(Vec3, 2, "z"),
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};
PyGetSetDef vec2_getset[] = {BX_GETSET(Vec2, 0, "x"), BX_GETSET(Vec2, 1, "y"),
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};
#undef BX_GETSET

template <typename T> PyGetSetDef *vec_getset();
template <> PyGetSetDef *vec_getset<Vec3>() { return vec3_getset; }
template <> PyGetSetDef *vec_getset<Vec2>() { return vec2_getset; }

template <typename T>
PyType_Slot vec_slots[] = {{Py_nb_add, reinterpret_cast<void *>(&vec_add<T>)},
                           {Py_nb_subtract, reinterpret_cast<void *>(&vec_sub<T>)},
                           {Py_nb_multiply, reinterpret_cast<void *>(&vec_mul<T>)},
                           {Py_nb_true_divide, reinterpret_cast<void *>(&vec_div<T>)},
                           {Py_nb_negative, reinterpret_cast<void *>(&vec_neg<T>)},
                           {Py_tp_richcompare, reinterpret_cast<void *>(&vec_richcompare<T>)},
                           {Py_tp_hash, reinterpret_cast<void *>(&vec_hash<T>)},
                           {Py_tp_methods, reinterpret_cast<void *>(vec_methods<T>)},
                           {Py_tp_getset, reinterpret_cast<void *>(vec_getset<T>())},
                           {0, nullptr}};

// The plain bindings behind the fast entries: made before the class (their
// signatures are rendered when first shown, by then with the class names).
template <typename T> void make_fallbacks() {
    using namespace nb::literals;
    using P = VecPy<T>;
    auto method = [](auto &&f, const char *name) {
        return keep(nb::cpp_function(f, nb::name(name), nb::is_method()));
    };
    P::add_fn = method([](const T &a, const T &b) { return add(a, b); }, "__add__");
    P::sub_fn = method([](const T &a, const T &b) { return sub(a, b); }, "__sub__");
    P::neg_fn = method([](const T &a) { return neg(a); }, "__neg__");
    P::mul_fn = method([](const T &a, double s) { return mul(a, s); }, "__mul__");
    P::rmul_fn = method([](const T &a, double s) { return mul(a, s); }, "__rmul__");
    P::div_fn = method([](const T &a, double s) { return div(a, s); }, "__truediv__");
    P::eq_fn = method([](const T &a, const T &b) { return equal(a, b); }, "__eq__");
    P::hash_fn = method([](const T &v) { return hash_vec(v); }, "__hash__");
    P::dot_fn = keep(nb::cpp_function([](const T &a, const T &b) { return dot(a, b); }, nb::name("dot"),
                                      nb::is_method(), "other"_a));
    // the getter and setter of a plain read/write property (unnamed)
    P::get_fn[0] = keep(nb::cpp_function([](const T &v) { return v.x; }, nb::is_method()));
    P::get_fn[1] = keep(nb::cpp_function([](const T &v) { return v.y; }, nb::is_method()));
    P::set_fn[0] = keep(nb::cpp_function([](T &v, double d) { v.x = d; }, nb::is_method()));
    P::set_fn[1] = keep(nb::cpp_function([](T &v, double d) { v.y = d; }, nb::is_method()));
    if constexpr (std::is_same_v<T, Vec3>) {
        P::get_fn[2] = keep(nb::cpp_function([](const T &v) { return v.z; }, nb::is_method()));
        P::set_fn[2] = keep(nb::cpp_function([](T &v, double d) { v.z = d; }, nb::is_method()));
    }
}

// After the class exists: its type object, and the docstrings of the
// method-table entries (the fallbacks' signatures, as a plain binding shows).
template <typename T> void finish_class(nb::handle cls) {
    using P = VecPy<T>;
    P::type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    PyObject *const fns[MCount] = {P::add_fn, P::sub_fn, P::neg_fn, P::mul_fn, P::rmul_fn,
                                   P::div_fn, P::eq_fn,  P::hash_fn, P::dot_fn};
    for (int i = 0; i < MCount; ++i) vec_methods<T>[i].ml_doc = doc_of(fns[i]);
    // numpy's documented opt-out: numpy scalars and arrays on the left of an
    // operator defer to our reflected method instead of converting the vector
    // into an array, so np.float64(2.0) * v is a vector like 2.0 * v.
    cls.attr("__array_ufunc__") = nb::none();
}

// The class's members in the order of its interface table. The fast entries
// come from the method table and the components from the getset table, both
// entered when the class is made, before the plain bindings; moving each of
// the later members to the end in turn puts `dot` back between
// `length_squared` and `cross`. The descriptors stay the same objects.
void order_members(nb::handle cls, std::initializer_list<const char *> names) {
    nb::object members = cls.attr("__dict__");
    for (const char *name : names) {
        nb::object member = members[name];
        nb::delattr(cls, name);
        nb::setattr(cls, name, member);
    }
}

}  // namespace

void bind_vectors(nb::module_ &m) {
    using namespace nb::literals;

    make_fallbacks<Vec3>();
    // pooled: released instances are kept for reuse, so an operator's result
    // costs no allocation and no instance-map update
    nb::class_<Vec3> vec3(m, "Vec3", nb::type_slots(vec_slots<Vec3>), nb::pooled());
    finish_class<Vec3>(vec3);
    vec3.def(nb::init<>())
        .def(nb::init<double, double, double>(), "x"_a, "y"_a, "z"_a)
        .def_prop_ro("length", [](const Vec3 &a) { return length(a); })
        .def_prop_ro("length_squared", [](const Vec3 &a) { return length_squared(a); })
        .def("cross", [](const Vec3 &a, const Vec3 &b) { return cross(a, b); }, "other"_a)
        .def("normalized", [](const Vec3 &a) { return normalized(a); })
        .def("angle", [](const Vec3 &a, const Vec3 &b) { return angle(a, b); }, "other"_a)
        .def("__len__", [](const Vec3 &) { return 3; })
        .def("__getitem__", &vec3_item)
        .def("__iter__", [](const Vec3 &v) { return nb::iter(nb::make_tuple(v.x, v.y, v.z)); })
        .def("__repr__", [](const Vec3 &v) { return repr_vec(v); });
    order_members(vec3, {"dot", "cross", "normalized", "angle"});

    make_fallbacks<Vec2>();
    nb::class_<Vec2> vec2(m, "Vec2", nb::type_slots(vec_slots<Vec2>), nb::pooled());
    finish_class<Vec2>(vec2);
    vec2.def(nb::init<>())
        .def(nb::init<double, double>(), "x"_a, "y"_a)
        .def_prop_ro("length", [](const Vec2 &a) { return length(a); })
        .def_prop_ro("length_squared", [](const Vec2 &a) { return length_squared(a); })
        .def("cross", [](const Vec2 &a, const Vec2 &b) { return cross(a, b); }, "other"_a)
        .def("normalized", [](const Vec2 &a) { return normalized(a); })
        .def("__len__", [](const Vec2 &) { return 2; })
        .def("__getitem__", &vec2_item)
        .def("__iter__", [](const Vec2 &v) { return nb::iter(nb::make_tuple(v.x, v.y)); })
        .def("__repr__", [](const Vec2 &v) { return repr_vec(v); });
    order_members(vec2, {"dot", "cross", "normalized"});

    // No constructor: boxes come from the scene. min/max are views that keep
    // the box alive, so writing box.min.x changes the box.
    nb::class_<AABB>(m, "AABB")
        .def_prop_ro(
            "min", [](AABB &b) -> Vec3 & { return b.min; }, nb::rv_policy::reference_internal)
        .def_prop_ro(
            "max", [](AABB &b) -> Vec3 & { return b.max; }, nb::rv_policy::reference_internal);
}

}  // namespace brennolex
