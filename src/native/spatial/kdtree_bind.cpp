/*
 * Exposes KDTree to Python as the class "KDTree": the constructor reads an iterable of 3D items
 * into a flat x, y, z vector and builds the tree directly in the instance's storage. The query
 * methods call nearest or within and turn each Neighbor into an (index, distance) tuple. The tree
 * stores squared distances, so the square root is taken here. find returns one tuple or None;
 * find_n and find_range return lists in the tree's order, nearest first.
 */
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include "geometry/vec_items.hpp"
#include "module/module.hpp"
#include "spatial/kdtree.hpp"

namespace brennolex {

namespace {

// (index, distance) as a new tuple; null with a Python error set on failure.
PyObject *new_neighbor_tuple(const KDTree::Neighbor &r) {
    PyObject *t = PyTuple_New(2);
    if (!t) return nullptr;
    PyObject *i = PyLong_FromUnsignedLong(r.first);
    if (!i) {
        Py_DECREF(t);
        return nullptr;
    }
    PyTuple_SetItem(t, 0, i);  // steals
    // If this fails, Py_DECREF(t) also releases the index object, which the tuple already owns.
    PyObject *d = PyFloat_FromDouble(std::sqrt(r.second));
    if (!d) {
        Py_DECREF(t);
        return nullptr;
    }
    PyTuple_SetItem(t, 1, d);
    return t;
}

nb::object neighbor_tuple(const KDTree::Neighbor &r) {
    PyObject *t = new_neighbor_tuple(r);
    if (!t) throw nb::python_error();
    return nb::steal(t);
}

nb::list neighbor_list(const std::vector<KDTree::Neighbor> &found) {
    PyObject *list = PyList_New(static_cast<Py_ssize_t>(found.size()));
    if (!list) throw nb::python_error();
    // The list is owned by `out` before it is filled, so a throw partway through frees the list
    // and every tuple already stored in it.
    nb::list out = nb::steal<nb::list>(list);
    for (std::size_t i = 0; i < found.size(); ++i) {
        PyObject *t = new_neighbor_tuple(found[i]);
        if (!t) throw nb::python_error();
        PyList_SetItem(list, static_cast<Py_ssize_t>(i), t);  // steals
    }
    return out;
}

}  // namespace

void bind_kdtree(nb::module_ &m) {
    using namespace nb::literals;

    nb::class_<KDTree>(m, "KDTree")
        .def(
            "__init__",
            [](KDTree *self, nb::iterable points) {
                std::vector<double> coords;
                // Only exact lists and tuples are measured in advance; other iterables may have no
                // length and grow the vector as they are read.
                if (PyList_CheckExact(points.ptr()) || PyTuple_CheckExact(points.ptr()))
                    coords.reserve(3 * nb::len(points));
                for_each_vec3_item(points, [&](const Vec3 &v) {
                    coords.push_back(v.x);
                    coords.push_back(v.y);
                    coords.push_back(v.z);
                });
                // The iteration runs Python code, which may have called __init__ on
                // this same object; that tree is in use now and must not be replaced
                // in its storage.
                nb::object obj = nb::find(self);
                if (obj.is_valid() && nb::inst_ready(obj))
                    throw nb::type_error(
                        "KDTree.__init__: the object was initialized again while this call ran");
                // Built in place: the index keeps the address of the tree's own data.
                new (self) KDTree(std::move(coords));
            },
            "points"_a)
        .def("__len__", &KDTree::size)
        .def(
            "find",
            [](const KDTree &t, const Vec3 &co) -> nb::object {
                // The result is empty only when no point can be found: an empty tree, or one whose
                // points are all at an infinite or NaN distance.
                const std::vector<KDTree::Neighbor> found = t.nearest(co, 1);
                if (found.empty()) return nb::none();
                return neighbor_tuple(found[0]);
            },
            "co"_a)
        .def(
            "find_n",
            [](const KDTree &t, const Vec3 &co, std::uint32_t n) -> nb::list {
                return neighbor_list(t.nearest(co, n));
            },
            "co"_a, "n"_a)
        .def(
            "find_range",
            [](const KDTree &t, const Vec3 &co, double radius) -> nb::list {
                // within squares the radius, so a negative radius acts like its absolute value.
                return neighbor_list(t.within(co, radius));
            },
            "co"_a, "radius"_a);
}

}  // namespace brennolex
