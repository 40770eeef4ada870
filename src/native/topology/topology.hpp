// Mesh topology core: the arrays a mesh object hands over, the face of every
// corner, the per-kind proxy caches, and bounds-checked reads of single
// elements.
//
// The mesh object is expected to keep its arrays consistent (offsets
// non-decreasing and ending at the length of their flat array, every index in
// range). Nothing here trusts that: every read checks the position it reads
// and every index value it follows, and raises IndexError naming the array and
// the bad value instead of leaving an array. Arrays that are read in place can
// be written by Python at any time, so these checks run on each access rather
// than once at construction.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "math/types.hpp"

namespace brennolex {

namespace nb = nanobind;

namespace topo {

using F64x3 = nb::ndarray<const double, nb::shape<-1, 3>, nb::c_contig, nb::device::cpu>;
using F64x2 = nb::ndarray<const double, nb::shape<-1, 2>, nb::c_contig, nb::device::cpu>;
using I32x2 = nb::ndarray<const int32_t, nb::shape<-1, 2>, nb::c_contig, nb::device::cpu>;
using I32v = nb::ndarray<const int32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

enum Kind : int { KFace = 0, KEdge = 1, KVertex = 2, KCorner = 3 };

// Raise IndexError with the given text as a pending Python error, so that it
// travels unchanged through every path (iteration included).
[[noreturn]] void raise_index_error(const std::string &msg);

// Convert an argument through the n-dimensional array conversion (implicit
// conversion on). A Python error raised by the conversion propagates; any
// other rejection is the binding layer's cast error ("bad cast").
template <typename Arr> Arr convert_array(nb::handle obj) {
    Arr out;
    if (!nb::try_cast(obj, out, true)) {
        if (PyErr_Occurred()) throw nb::python_error();
        throw nb::cast_error();
    }
    return out;
}

// An index array of another element type is read through an int32 copy, and
// the cast that makes it wraps values outside the int32 range and drops
// fractions (2**32 + 1 becomes 1, 1.9 becomes 1): the copy would select other
// elements than the ones given. Raise ValueError naming `what` unless every
// value read equals the value given.
void check_index_values(nb::handle given, nb::handle read, const char *what);

template <typename Arr> Arr convert_index_array(nb::handle obj, const char *what) {
    Arr out;
    if (nb::try_cast(obj, out, false)) return out;  // read in place, nothing converted
    PyErr_Clear();
    out = convert_array<Arr>(obj);
    check_index_values(obj, nb::cast(out), what);
    return out;
}

// A run of int32 values inside one of the core's arrays.
struct IndexSlice {
    const int32_t *ptr = nullptr;
    int64_t len = 0;
};

// The eight adjacency arrays, kept together so that a view over any of them can
// keep exactly that generation alive (a later attach_topology replaces them).
struct TopologyArrays {
    I32x2 edges;
    I32v corner_edge, edge_faces_flat, edge_faces_offsets, vert_edges_flat, vert_edges_offsets,
        vert_faces_flat, vert_faces_offsets;
};

struct MeshCore {
    // constructor arrays (the last two may be empty)
    F64x3 positions_arr;
    I32v vertex_indices_arr;
    I32v face_offsets_arr;
    F64x3 corner_normals_arr;
    I32v face_material_arr;

    const double *positions = nullptr;
    const int32_t *vertex_indices = nullptr;
    const int32_t *face_offsets = nullptr;
    const double *corner_normals = nullptr;
    const int32_t *face_material = nullptr;

    int64_t vertex_count = 0, corner_count = 0, face_count = 0, owner_key = 0;
    int64_t corner_normals_rows = 0, face_material_len = 0;

    std::vector<int32_t> corner_face;

    bool has_topology = false;
    // Python capsule owning the current TopologyArrays; views over topology
    // memory hold it as their owner.
    nb::object topology_refs;

    const int32_t *edges = nullptr, *corner_edge = nullptr, *edge_faces_flat = nullptr,
                  *edge_faces_offsets = nullptr, *vert_edges_flat = nullptr,
                  *vert_edges_offsets = nullptr, *vert_faces_flat = nullptr,
                  *vert_faces_offsets = nullptr;
    int64_t edge_count = 0;
    int64_t corner_edge_len = 0, edge_faces_flat_len = 0, edge_faces_offsets_len = 0,
            vert_edges_flat_len = 0, vert_edges_offsets_len = 0, vert_faces_flat_len = 0,
            vert_faces_offsets_len = 0;

    // borrowed pointers to live proxies, one cache per kind
    std::vector<PyObject *> face_proxies, edge_proxies, vertex_proxies, corner_proxies;

    MeshCore() = default;
    MeshCore(MeshCore &&) = default;
    MeshCore &operator=(MeshCore &&) = default;
    // A copy shares the arrays but starts with empty caches: cache slots belong
    // to the one core their proxies point at.
    MeshCore(const MeshCore &o);

    void init(nb::handle positions, nb::handle vertex_indices, nb::handle face_offsets,
              nb::handle corner_normals, nb::handle face_material, int64_t owner_key);
    void attach(nb::handle edges, nb::handle corner_edge, nb::handle edge_faces_flat,
                nb::handle edge_faces_offsets, nb::handle vert_edges_flat,
                nb::handle vert_edges_offsets, nb::handle vert_faces_flat,
                nb::handle vert_faces_offsets);

    std::vector<PyObject *> &cache(int kind) {
        switch (kind) {
            case KFace: return face_proxies;
            case KEdge: return edge_proxies;
            case KVertex: return vertex_proxies;
            default: return corner_proxies;
        }
    }
    int64_t universe(int kind) const {
        switch (kind) {
            case KFace: return face_count;
            case KEdge: return edge_count;
            case KVertex: return vertex_count;
            default: return corner_count;
        }
    }

    // ---- checked single-element reads -------------------------------------
    void check_vertex(int64_t v, const char *what) const;
    Vec3 position(int64_t v) const;
    int32_t vertex_of_corner(int64_t c) const;
    int32_t face_of_corner(int64_t c) const;
    // Start of face f and its corner count as stored (may be negative when the
    // offsets decrease); only offsets are read.
    std::pair<int64_t, int64_t> face_span_raw(int64_t f) const;
    // Corners of face f as [start, start+count), both ends checked against the
    // corner count; a face whose end lies below its start is empty.
    std::pair<int64_t, int64_t> face_range(int64_t f) const;
    // successor / predecessor of corner c within the face that owns it
    int64_t next_corner(int64_t c) const;
    int64_t prev_corner(int64_t c) const;
    bool has_normals() const { return corner_normals != nullptr; }
    Vec3 corner_normal(int64_t c) const;
    int32_t material(int64_t f) const;

    // topology reads (the caller has made sure topology is attached)
    std::pair<int32_t, int32_t> edge_ends(int64_t e) const;
    int32_t edge_of_corner(int64_t c) const;
    IndexSlice edge_faces(int64_t e) const;
    IndexSlice vert_edges(int64_t v) const;
    IndexSlice vert_faces(int64_t v) const;
};

// Run the ensure-topology step: read mesh_obj.topology when the core has none
// yet, and fail when that did not attach any.
void ensure_topology(MeshCore &core, nb::handle mesh_obj);

// ---- element queries (no Python involved) -----------------------------------
Vec3 newell(const MeshCore &core, int64_t f);
double face_area(const MeshCore &core, int64_t f);
Vec3 face_normal(const MeshCore &core, int64_t f);
Vec3 face_centroid(const MeshCore &core, int64_t f);

struct EdgeCorners {
    int64_t count = 0;
    int64_t c[2] = {-1, -1};
};
EdgeCorners edge_corners(const MeshCore &core, int64_t e);
bool edge_is_contiguous(const MeshCore &core, int64_t e);
bool vertex_is_manifold(const MeshCore &core, int64_t v);
std::vector<int32_t> vertex_link_verts(const MeshCore &core, int64_t v);

// Element hash of a proxy.
inline int64_t element_hash(int64_t owner_key, int kind, int32_t index) {
    const uint64_t key = static_cast<uint64_t>(owner_key);
    const uint64_t k = static_cast<uint64_t>(kind);
    const uint32_t mixed = static_cast<uint32_t>(static_cast<uint32_t>(4u * key + k) * 0x9E3779B1u) ^
                           static_cast<uint32_t>(index);
    return static_cast<int64_t>((key << 34) | (k << 32) | static_cast<uint64_t>(mixed));
}

}  // namespace topo
}  // namespace brennolex
