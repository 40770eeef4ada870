// Mesh adjacency from corners and faces: the edge numbering, the per-edge and
// per-vertex lists the topology layer reads, and the corner fans around every
// vertex. brennolex.mesh.compute_topology and vertex_fan_counts are these.
//
// Conventions (the same as the Python mesh object documents):
// * edges are numbered in ascending order of their (lower vertex, higher
//   vertex) pair and stored in the direction of the first corner using them;
// * corner_edge[c] joins the vertex of corner c and that of its successor;
// * each per-edge and per-vertex list is ascending and holds an item once.
//
// Every input is checked before anything is read through it: offsets must
// start at 0, never decrease and end at the corner count, vertex numbers must
// lie in [0, vertex_count), edge numbers in [0, num_edges).
#include <nanobind/stl/tuple.h>

#include <algorithm>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "kernels.hpp"
#include "mesh_input.hpp"

namespace brennolex::kernels {

namespace {

// Successor of every corner within its face, and the face of every corner.
void corner_links(const MeshInput &m, std::vector<int32_t> &next, std::vector<int32_t> &face) {
    next.resize(static_cast<size_t>(m.N));
    face.resize(static_cast<size_t>(m.N));
    for (int64_t f = 0; f < m.F; ++f) {
        const int32_t b = m.fo[f], e = m.fo[f + 1];
        for (int32_t c = b; c < e; ++c) {
            face[c] = static_cast<int32_t>(f);
            next[c] = c + 1 < e ? c + 1 : b;
        }
    }
}

using I32Out = OutArray<int32_t>::Array;
using Topology = std::tuple<I32Out, I32Out, I32Out, I32Out, I32Out, I32Out, I32Out, I32Out>;

// The edges of a mesh: the corners grouped by undirected edge.
struct EdgeBuild {
    std::vector<int32_t> next, face;  // successor and face of every corner
    std::vector<int32_t> order;       // corners sorted by (lower, higher) vertex, ties in corner order
    std::vector<int32_t> first;       // lowest corner of every edge
    OutArray<int32_t> corner_edge;
    OutArray<int32_t> edges{0, 2};

    explicit EdgeBuild(size_t n) : corner_edge(n, 0) {}
};

// Runs without the GIL; m has been checked.
void build_edges(const MeshInput &m, EdgeBuild &b) {
    const size_t N = static_cast<size_t>(m.N), V = static_cast<size_t>(m.V);
    const int32_t *vi = m.vi;
    corner_links(m, b.next, b.face);
    std::vector<int32_t> lo(N), hi(N);
    for (size_t c = 0; c < N; ++c) {
        const int32_t x = vi[c], y = vi[b.next[c]];
        lo[c] = x < y ? x : y;
        hi[c] = x < y ? y : x;
    }
    // A stable counting sort by the lower vertex, then each (small) bucket
    // sorted by the higher vertex, stably.
    std::vector<int32_t> start(V + 1, 0);
    for (size_t c = 0; c < N; ++c) ++start[lo[c] + 1];
    for (size_t v = 0; v < V; ++v) start[v + 1] += start[v];
    b.order.resize(N);
    std::vector<int32_t> &order = b.order;
    for (size_t c = 0; c < N; ++c) order[start[lo[c]]++] = static_cast<int32_t>(c);
    // start[v] is now the end of bucket v.
    size_t begin = 0;
    for (size_t v = 0; v < V; ++v) {
        const size_t end = static_cast<size_t>(start[v]);
        if (end - begin > 32) {
            std::stable_sort(order.begin() + begin, order.begin() + end,
                             [&](int32_t x, int32_t y) { return hi[x] < hi[y]; });
        } else {
            for (size_t k = begin + 1; k < end; ++k) {  // insertion sort keeps ties in order
                const int32_t c = order[k];
                const int32_t h = hi[c];
                size_t j = k;
                while (j > begin && hi[order[j - 1]] > h) {
                    order[j] = order[j - 1];
                    --j;
                }
                order[j] = c;
            }
        }
        begin = end;
    }
    b.first.reserve(N / 2 + 1);
    for (size_t k = 0; k < N; ++k) {
        const int32_t c = order[k];
        if (k == 0 || lo[c] != lo[order[k - 1]] || hi[c] != hi[order[k - 1]]) b.first.push_back(c);
        b.corner_edge[c] = static_cast<int32_t>(b.first.size() - 1);
    }
    const size_t E = b.first.size();
    b.edges = OutArray<int32_t>(E, 2);
    for (size_t e = 0; e < E; ++e) {
        b.edges[2 * e] = vi[b.first[e]];
        b.edges[2 * e + 1] = vi[b.next[b.first[e]]];
    }
}

std::tuple<I32Out, I32Out> mesh_edges(int64_t vertex_count, const I32In &vertex_indices,
                                      const I32In &face_offsets) {
    const MeshInput m = check_mesh(vertex_count, vertex_indices, face_offsets);
    EdgeBuild b(static_cast<size_t>(m.N));
    {
        nb::gil_scoped_release unlocked;
        build_edges(m, b);
    }
    return {b.edges.release(), b.corner_edge.release()};
}

Topology mesh_topology(int64_t vertex_count, const I32In &vertex_indices, const I32In &face_offsets) {
    const MeshInput m = check_mesh(vertex_count, vertex_indices, face_offsets);
    const size_t N = static_cast<size_t>(m.N), V = static_cast<size_t>(m.V);
    const int32_t *vi = m.vi;
    EdgeBuild b(N);
    {
        nb::gil_scoped_release unlocked;
        build_edges(m, b);
    }
    const size_t E = b.first.size();
    const std::vector<int32_t> &order = b.order, &face = b.face;
    OutArray<int32_t> &corner_edge = b.corner_edge, &edges = b.edges;

    // Edge -> faces: the sorted corners of an edge are in face order; a face
    // using the edge twice is listed once.
    auto new_edge_face = [&](size_t k) {
        const int32_t c = order[k];
        return k == 0 || corner_edge[order[k - 1]] != corner_edge[c] || face[order[k - 1]] != face[c];
    };
    OutArray<int32_t> ef_off(E + 1, 0), ve_off(V + 1, 0), vf_off(V + 1, 0);
    std::vector<int32_t> last_face;
    size_t ef_count = 0, ve_count = 0, vf_count = 0;
    {
        nb::gil_scoped_release unlocked;
        for (size_t e = 0; e <= E; ++e) ef_off[e] = 0;
        for (size_t k = 0; k < N; ++k)
            if (new_edge_face(k)) ++ef_off[corner_edge[order[k]] + 1];
        for (size_t e = 0; e < E; ++e) ef_off[e + 1] += ef_off[e];
        ef_count = static_cast<size_t>(ef_off[E]);

        // Vertex -> edges: both ends of every edge in edge order, a loop edge once.
        for (size_t v = 0; v <= V; ++v) ve_off[v] = 0;
        for (size_t e = 0; e < E; ++e) {
            ++ve_off[edges[2 * e] + 1];
            if (edges[2 * e + 1] != edges[2 * e]) ++ve_off[edges[2 * e + 1] + 1];
        }
        for (size_t v = 0; v < V; ++v) ve_off[v + 1] += ve_off[v];
        ve_count = static_cast<size_t>(ve_off[V]);

        // Vertex -> faces: corners in corner order (so faces ascending); a face
        // with two corners at the vertex is listed once.
        last_face.assign(V, -1);
        for (size_t v = 0; v <= V; ++v) vf_off[v] = 0;
        for (size_t c = 0; c < N; ++c) {
            const int32_t v = vi[c];
            if (last_face[v] != face[c]) {
                last_face[v] = face[c];
                ++vf_off[v + 1];
            }
        }
        for (size_t v = 0; v < V; ++v) vf_off[v + 1] += vf_off[v];
        vf_count = static_cast<size_t>(vf_off[V]);
    }
    OutArray<int32_t> ef(ef_count, 0), ve(ve_count, 0), vf(vf_count, 0);
    {
        nb::gil_scoped_release unlocked;
        size_t w = 0;
        for (size_t k = 0; k < N; ++k)
            if (new_edge_face(k)) ef[w++] = face[order[k]];
        std::vector<int32_t> pos(ve_off.data.get(), ve_off.data.get() + V);
        for (size_t e = 0; e < E; ++e) {
            ve[pos[edges[2 * e]]++] = static_cast<int32_t>(e);
            if (edges[2 * e + 1] != edges[2 * e]) ve[pos[edges[2 * e + 1]]++] = static_cast<int32_t>(e);
        }
        pos.assign(vf_off.data.get(), vf_off.data.get() + V);
        std::fill(last_face.begin(), last_face.end(), -1);
        for (size_t c = 0; c < N; ++c) {
            const int32_t v = vi[c];
            if (last_face[v] != face[c]) {
                last_face[v] = face[c];
                vf[pos[v]++] = face[c];
            }
        }
    }
    return {edges.release(), corner_edge.release(), ef.release(), ef_off.release(),
            ve.release(), ve_off.release(), vf.release(), vf_off.release()};
}

// Union-find over corners with path halving.
int32_t find_root(std::vector<int32_t> &parent, int32_t x) {
    while (parent[x] != x) {
        parent[x] = parent[parent[x]];
        x = parent[x];
    }
    return x;
}

I32Out vertex_fan_counts(int64_t vertex_count, const I32In &vertex_indices, const I32In &face_offsets,
                         const I32In &corner_edge, int64_t num_edges) {
    const MeshInput m = check_mesh(vertex_count, vertex_indices, face_offsets);
    const size_t N = static_cast<size_t>(m.N), V = static_cast<size_t>(m.V);
    if (static_cast<int64_t>(corner_edge.shape(0)) != m.N)
        throw nb::value_error("corner_edge must have one entry per corner");
    if (num_edges < 0 || num_edges > m.N) throw nb::value_error("num_edges must be in [0, corner count]");
    const int32_t *ce = corner_edge.data();
    for (size_t c = 0; c < N; ++c)
        if (ce[c] < 0 || ce[c] >= num_edges)
            throw nb::value_error(("corner_edge[" + std::to_string(c) + "] = " + std::to_string(ce[c]) +
                                   " is out of range for " + std::to_string(num_edges) + " edges").c_str());
    const int32_t *vi = m.vi;
    OutArray<int32_t> fans(V, 0);
    {
        nb::gil_scoped_release unlocked;
        std::vector<int32_t> next, face;
        corner_links(m, next, face);
        const size_t E = static_cast<size_t>(num_edges);
        std::vector<uint8_t> sides(E, 0);
        std::vector<int32_t> c0(E, -1), c1(E, -1);
        for (size_t c = 0; c < N; ++c) {
            const int32_t e = ce[c];
            if (sides[e] == 0) c0[e] = static_cast<int32_t>(c);
            else if (sides[e] == 1) c1[e] = static_cast<int32_t>(c);
            if (sides[e] < 3) ++sides[e];
        }
        std::vector<int32_t> parent(N);
        for (size_t c = 0; c < N; ++c) parent[c] = static_cast<int32_t>(c);
        // Every corner starts as a fan of its own; each union of two fans at
        // a vertex leaves one fan fewer there.
        for (size_t v = 0; v < V; ++v) fans[v] = 0;
        for (size_t c = 0; c < N; ++c) ++fans[vi[c]];
        auto join = [&](int32_t u, int32_t w) {
            if (vi[u] != vi[w]) return;  // only corners at the same vertex are linked
            int32_t a = find_root(parent, u), b = find_root(parent, w);
            if (a == b) return;
            parent[a < b ? b : a] = a < b ? a : b;
            --fans[vi[u]];
        };
        // Two corners at a vertex share a fan when they are joined across an
        // edge with exactly two corners, in two different faces.
        for (size_t e = 0; e < E; ++e) {
            if (sides[e] != 2) continue;
            const int32_t a = c0[e], b = c1[e];
            if (face[a] == face[b]) continue;
            if (vi[a] == vi[b]) {
                join(a, b);
                join(next[a], next[b]);
            } else {
                join(a, next[b]);
                join(next[a], b);
            }
        }
    }
    return fans.release();
}

// Per edge: the number of face sides (corners) on it, and how many of them
// run like its first side (start at the same vertex).
std::tuple<I32Out, I32Out> edge_side_counts(const I32In &vertex_indices, const I32In &corner_edge,
                                            int64_t num_edges) {
    const int64_t N = static_cast<int64_t>(vertex_indices.shape(0));
    if (static_cast<int64_t>(corner_edge.shape(0)) != N)
        throw nb::value_error("corner_edge must have one entry per corner");
    if (num_edges < 0 || num_edges > N) throw nb::value_error("num_edges must be in [0, corner count]");
    const int32_t *vi = vertex_indices.data();
    const int32_t *ce = corner_edge.data();
    for (int64_t c = 0; c < N; ++c)
        if (ce[c] < 0 || ce[c] >= num_edges)
            throw nb::value_error(("corner_edge[" + std::to_string(c) + "] = " + std::to_string(ce[c]) +
                                   " is out of range for " + std::to_string(num_edges) + " edges").c_str());
    const size_t E = static_cast<size_t>(num_edges);
    OutArray<int32_t> sides(E, 0), forward(E, 0);
    {
        nb::gil_scoped_release unlocked;
        std::vector<int32_t> first_start(E, 0);
        for (size_t e = 0; e < E; ++e) sides[e] = forward[e] = 0;
        for (int64_t c = 0; c < N; ++c) {
            const int32_t e = ce[c];
            if (sides[e]++ == 0) first_start[e] = vi[c];
            forward[e] += vi[c] == first_start[e];
        }
    }
    return {sides.release(), forward.release()};
}

}  // namespace

void bind_topology(nb::module_ &m) {
    m.def("mesh_edges", &mesh_edges, nb::arg("vertex_count"), nb::arg("vertex_indices"), nb::arg("face_offsets"),
          "(edges (E, 2), corner_edge (N,)) of a polygon mesh, int32, numbered and directed as in "
          "mesh_topology: the first two of its arrays, without the per-edge and per-vertex lists.");
    m.def("mesh_topology", &mesh_topology, nb::arg("vertex_count"), nb::arg("vertex_indices"),
          nb::arg("face_offsets"),
          "The eight adjacency arrays (int32) of a polygon mesh: edges (E, 2), corner_edge, "
          "edge_faces_flat, edge_faces_offsets, vert_edges_flat, vert_edges_offsets, vert_faces_flat, "
          "vert_faces_offsets. Raises ValueError for offsets or vertex numbers that break the mesh invariants.");
    m.def("vertex_fan_counts", &vertex_fan_counts, nb::arg("vertex_count"), nb::arg("vertex_indices"),
          nb::arg("face_offsets"), nb::arg("corner_edge"), nb::arg("num_edges"),
          "(V,) int32 number of separate corner fans around each vertex: corners at a vertex share a fan "
          "when joined across edges with exactly two corners in two different faces.");
    m.def("edge_side_counts", &edge_side_counts, nb::arg("vertex_indices"), nb::arg("corner_edge"),
          nb::arg("num_edges"),
          "((E,) int32 face sides on every edge, (E,) int32 sides that start at the same vertex as the "
          "edge's first side).");
}

}  // namespace brennolex::kernels
