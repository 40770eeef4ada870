// Python bindings of the scene model: Material, Mesh, Node, SceneSettings,
// Scene and load.
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "module/module.hpp"
#include "scene/scene.hpp"

namespace brennolex {

namespace {

// C-contiguous numpy arrays; -1 in a shape accepts any number of rows.
template <typename T, typename Shape>
using NpArray = nb::ndarray<nb::numpy, T, Shape, nb::c_contig>;

using F64x3 = NpArray<double, nb::shape<-1, 3>>;
using F64x2 = NpArray<double, nb::shape<-1, 2>>;
using U32x1 = NpArray<uint32_t, nb::shape<-1>>;
using U32x2 = NpArray<uint32_t, nb::shape<-1, 2>>;

// An owner for arrays that point straight into the scene: a heap copy of the
// mesh's holder, released when the last array built on it goes.
nb::capsule scene_owner(const HolderPtr &holder) {
    // The capsule's deleter drops this one holder copy; if the capsule cannot be made, the copy is
    // deleted here before the rethrow.
    auto *copy = new HolderPtr(holder);
    try {
        return nb::capsule(copy, [](void *p) noexcept { delete static_cast<HolderPtr *>(p); });
    } catch (...) {
        delete copy;
        throw;
    }
}

// An owner for a buffer the mesh filled: freed with delete[] with the array.
template <typename T>
nb::capsule buffer_owner(std::unique_ptr<T[]> &data) {
    nb::capsule owner(data.get(), [](void *p) noexcept { delete[] static_cast<T *>(p); });
    // Released only after the capsule exists, so a throwing capsule constructor leaves the
    // unique_ptr still freeing the data.
    data.release();  // the capsule owns it from here on
    return owner;
}

// ufbx's empty lists may carry a null pointer; numpy wants an address even for
// zero rows, and any non-null address is fine when nothing is read from it.
template <typename T>
T *nonnull(T *p) {
    // One static per element type; with zero rows it is never read.
    static T dummy{};
    return p ? p : &dummy;
}

F64x3 positions(const Mesh &mesh) {
    const ufbx_vec3_list &v = mesh.mesh_ptr->vertices;
    static_assert(sizeof(ufbx_vec3) == 3 * sizeof(double), "ufbx_vec3 must be three doubles");
    // The vec3 list is viewed as count rows of 3 doubles, which the static_assert makes valid; the
    // capsule keeps the scene alive.
    double *data = v.data ? &v.data[0].x : nullptr;
    return F64x3(nonnull(data), {v.count, 3}, scene_owner(mesh.holder));
}

U32x1 vertex_indices(const Mesh &mesh) {
    const ufbx_uint32_list &ix = mesh.mesh_ptr->vertex_indices;
    // The array is writable and aliases the scene's index list; writes through it reach the lists
    // gather_corners reads, which is why it checks every index.
    return U32x1(nonnull(ix.data), {ix.count}, scene_owner(mesh.holder));
}

U32x1 face_offsets(const Mesh &mesh) {
    OwnedBuffer<uint32_t> buf = mesh.face_offsets();
    // The pointer is taken first because buffer_owner leaves buf.data null.
    uint32_t *data = buf.data.get();
    nb::capsule owner = buffer_owner(buf.data);
    return U32x1(data, {buf.rows}, owner);
}

F64x2 corner_uvs(const Mesh &mesh, size_t uv_channel_index) {
    OwnedBuffer<double> buf = mesh.corner_uvs(uv_channel_index);
    double *data = buf.data.get();
    // The capsule frees the buffer with delete[] when numpy drops the array.
    nb::capsule owner = buffer_owner(buf.data);
    return F64x2(data, {buf.rows, 2}, owner);
}

std::optional<F64x3> corner_normals(const Mesh &mesh) {
    std::optional<OwnedBuffer<double>> buf = mesh.corner_normals();
    if (!buf) return std::nullopt;
    double *data = buf->data.get();
    nb::capsule owner = buffer_owner(buf->data);
    // Three doubles per corner, matching allocate_rows(n, 3).
    return F64x3(data, {buf->rows, 3}, owner);
}

std::optional<U32x1> face_material(const Mesh &mesh) {
    const ufbx_uint32_list &fm = mesh.mesh_ptr->face_material;
    // A mesh without per-face materials yields None.
    if (!fm.data || fm.count == 0) return std::nullopt;
    return U32x1(fm.data, {fm.count}, scene_owner(mesh.holder));
}

std::optional<U32x2> raw_edges(const Mesh &mesh) {
    const ufbx_mesh *m = mesh.mesh_ptr;
    if (m->num_edges == 0 || !m->edges.data) return std::nullopt;
    static_assert(sizeof(ufbx_edge) == 2 * sizeof(uint32_t), "ufbx_edge must be two uint32");
    // Never describe more rows than the edge list holds.
    const size_t rows = m->num_edges < m->edges.count ? m->num_edges : m->edges.count;
    // Each ufbx_edge is two uint32 (static_assert), so the address of the first edge's a is the
    // base of a rows x 2 array.
    return U32x2(&m->edges.data[0].a, {rows, 2}, scene_owner(mesh.holder));
}

// Only UnknownTargetAxes is handled here; other exceptions go to nanobind's translators unchanged.
Scene load_checked(const std::string &path, const std::string &target_axes, double target_unit_meters) {
    try {
        return load(path, target_axes, target_unit_meters);
    } catch (const UnknownTargetAxes &e) {
        // Raise with the whole text, NUL characters included.
        PyObject *text = PyUnicode_FromStringAndSize(e.message.data(), (Py_ssize_t)e.message.size());
        // If the string cannot be made, its error is already set, and python_error carries it.
        if (!text) throw nb::python_error();
        // PyErr_SetObject takes its own reference, so the local one is dropped next.
        PyErr_SetObject(PyExc_RuntimeError, text);
        Py_DECREF(text);
        throw nb::python_error();
    }
}

}  // namespace

void bind_scene(nb::module_ &m) {
    // Each class below is registered on m in the order bound here.
    nb::class_<Material>(m, "Material").def_prop_ro("name", &Material::name);

    // Array methods call the wrappers above, not Mesh's own members, so results arrive as numpy
    // arrays.
    nb::class_<Mesh>(m, "Mesh")
        .def_prop_ro("num_vertices", &Mesh::num_vertices)
        .def_prop_ro("num_indices", &Mesh::num_indices)
        .def_prop_ro("num_faces", &Mesh::num_faces)
        .def_prop_ro("uv_channel_names", &Mesh::uv_channel_names)
        .def("local_aabb", &Mesh::local_aabb)
        .def("positions", &positions, "Zero-copy (V, 3) float64 numpy array of local vertex positions.")
        .def("vertex_indices", &vertex_indices,
             "Zero-copy (num_indices,) uint32 numpy array mapping each polygon corner to a vertex.")
        .def("face_offsets", &face_offsets,
             "(F+1,) uint32 numpy array; face i's corners are vertex_indices[offsets[i]:offsets[i+1]].")
        .def("corner_uvs", &corner_uvs, nb::arg("uv_channel_index"),
             "(num_corners, 2) float64 numpy array of per-corner UVs for the given uv set.")
        .def("corner_normals", &corner_normals,
             "(num_corners, 3) float64 per-corner normals, or None if the mesh has no normals.")
        .def("face_material", &face_material,
             "Zero-copy (F,) uint32 per-face material index, or None if unavailable.")
        .def("raw_edges", &raw_edges,
             "Zero-copy (E, 2) uint32 edges as (corner_a, corner_b) pairs, or None if the file didn't carry "
             "them.");

    nb::class_<Node>(m, "Node")
        .def_prop_ro("name", &Node::name)
        .def_prop_ro("element_id", &Node::element_id,
                     "Deterministic per-file element id assigned in file order. Stable across reloads of "
                     "identical bytes with the same parser build.")
        .def_prop_ro("node_type", &Node::node_type)
        .def("matrix_local", &Node::matrix_local)
        .def("matrix_geometry", &Node::matrix_geometry)
        .def("matrix_world", &Node::matrix_world)
        .def("matrix_world_geometry", &Node::matrix_world_geometry)
        .def("matrix_world_canonical", &Node::matrix_world_canonical)
        .def("matrix_world_geometry_canonical", &Node::matrix_world_geometry_canonical)
        .def_prop_ro("materials", &Node::materials)
        .def_prop_ro("mesh", &Node::mesh)
        .def_prop_ro("children", &Node::children);

    nb::class_<SceneSettings>(m, "SceneSettings")
        .def_prop_ro("unit_meters", &SceneSettings::unit_meters)
        .def_prop_ro("axis_up", &SceneSettings::axis_up)
        .def_prop_ro("axis_front", &SceneSettings::axis_front)
        .def_prop_ro("axis_right", &SceneSettings::axis_right);

    nb::class_<Scene>(m, "Scene")
        .def_prop_ro("root", &Scene::root)
        .def_prop_ro("settings", &Scene::settings)
        .def_prop_ro("version", &Scene::version);

    // Defaults "raw" and 0.0 make load(path) keep the file's axes and units.
    m.def("load", &load_checked, nb::arg("path"), nb::arg("target_axes") = "raw", nb::arg("target_unit_meters") = 0.0,
          "Load an FBX file. target_axes: 'raw' or 'z_up_right_handed'. target_unit_meters: 0 = keep file "
          "units, >0 = target unit scale.");
}

}  // namespace brennolex
