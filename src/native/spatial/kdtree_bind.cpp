#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include "geometry/vec_items.hpp"
#include "module/module.hpp"
#include "spatial/kdtree.hpp"

namespace brennolex {

namespace {

nb::object neighbor_tuple(const KDTree::Neighbor &r) {
    return nb::make_tuple(r.index, std::sqrt(r.dist2));
}

nb::list neighbor_list(const std::vector<KDTree::Neighbor> &found) {
    nb::list out;
    for (const KDTree::Neighbor &r : found) out.append(neighbor_tuple(r));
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
                if (PyList_Check(points.ptr()) || PyTuple_Check(points.ptr()))
                    coords.reserve(3 * nb::len(points));
                for_each_vec3_item(points, [&](const Vec3 &v) {
                    coords.push_back(v.x);
                    coords.push_back(v.y);
                    coords.push_back(v.z);
                });
                // Built in place: the index keeps the address of the tree's own data.
                new (self) KDTree(std::move(coords));
            },
            "points"_a)
        .def("__len__", &KDTree::size)
        .def(
            "find",
            [](const KDTree &t, const Vec3 &co) -> nb::object {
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
                return neighbor_list(t.within(co, radius));
            },
            "co"_a, "radius"_a);
}

}  // namespace brennolex
