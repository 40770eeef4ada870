// MeshCore construction, topology attachment, checked element reads and the
// element queries that need no Python (Newell vector, edge corners, fan walk).
#include "topology/topology.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "math/vec_ops.hpp"

namespace brennolex {
namespace topo {

// Always throws: it sets a Python IndexError and then throws nb::python_error, which passes that
// pending error to Python. The [[noreturn]] helpers below depend on this.
void raise_index_error(const std::string &msg) {
    PyErr_SetString(PyExc_IndexError, msg.c_str());
    throw nb::python_error();
}

namespace {

std::string num(int64_t v) { return std::to_string(v); }

// Message shape, e.g. "vertex_indices[4] = 9 is out of range for 8 vertices".
[[noreturn]] void out_of_range(const char *array, int64_t pos, int64_t value, int64_t limit,
                               const char *unit) {
    raise_index_error(std::string(array) + "[" + num(pos) + "] = " + num(value) +
                      " is out of range for " + num(limit) + " " + unit);
}

// Message shape, e.g. "corner 5 has no entry in corner_normals (3 entries)".
[[noreturn]] void missing_entry(const char *what, int64_t index, const char *array, int64_t len) {
    raise_index_error(std::string(what) + " " + num(index) + " has no entry in " + array + " (" +
                      num(len) + " entries)");
}

// Slice [offsets[i], offsets[i+1]) of a flat array; both offsets checked.
IndexSlice flat_slice(const char *what, int64_t i, const int32_t *offsets, int64_t offsets_len,
                      const char *offsets_name, const int32_t *flat, int64_t flat_len,
                      const char *flat_name) {
    // The slice also reads offsets[i + 1], so an offsets array of length L serves entries 0
    // through L - 2.
    if (i < 0 || i + 1 >= offsets_len) missing_entry(what, i, offsets_name, offsets_len);
    const int64_t a = offsets[i], b = offsets[i + 1];
    const std::string unit = std::string("entries of ") + flat_name;
    // An offset equal to flat_len is allowed and gives an empty slice at the end of the flat
    // array.
    if (a < 0 || a > flat_len) out_of_range(offsets_name, i, a, flat_len, unit.c_str());
    if (b < 0 || b > flat_len) out_of_range(offsets_name, i + 1, b, flat_len, unit.c_str());
    IndexSlice s;
    s.ptr = flat + a;
    // Descending offsets give an empty slice instead of a negative length: a = 5, b = 3 gives len
    // 0.
    s.len = b > a ? b - a : 0;
    return s;
}

}  // namespace

// Input that is already int32 passes at once. Any other input must equal the converted array
// `read` element by element; any difference raises ValueError naming `what`.
void check_index_values(nb::handle given, nb::handle read, const char *what) {
    nb::module_ np = nb::module_::import_("numpy");
    nb::object given_arr = np.attr("asarray")(given);
    if (given_arr.attr("dtype").equal(np.attr("dtype")("int32"))) return;
    if (!nb::cast<bool>(np.attr("array_equal")(given_arr, np.attr("asarray")(read))))
        throw nb::value_error((std::string(what) + " holds values that are not int32 integers").c_str());
}

// Arrays, pointers and counts are copied member by member, but every proxy cache starts as null
// slots of the source's sizes. The copy therefore creates its own proxies instead of returning the
// source's live Python objects.
MeshCore::MeshCore(const MeshCore &o)
    : positions_arr(o.positions_arr),
      vertex_indices_arr(o.vertex_indices_arr),
      face_offsets_arr(o.face_offsets_arr),
      corner_normals_arr(o.corner_normals_arr),
      face_material_arr(o.face_material_arr),
      positions(o.positions),
      vertex_indices(o.vertex_indices),
      face_offsets(o.face_offsets),
      corner_normals(o.corner_normals),
      face_material(o.face_material),
      vertex_count(o.vertex_count),
      corner_count(o.corner_count),
      face_count(o.face_count),
      owner_key(o.owner_key),
      corner_normals_rows(o.corner_normals_rows),
      face_material_len(o.face_material_len),
      corner_face(o.corner_face),
      has_topology(o.has_topology),
      topology_refs(o.topology_refs),
      edges(o.edges),
      corner_edge(o.corner_edge),
      edge_faces_flat(o.edge_faces_flat),
      edge_faces_offsets(o.edge_faces_offsets),
      vert_edges_flat(o.vert_edges_flat),
      vert_edges_offsets(o.vert_edges_offsets),
      vert_faces_flat(o.vert_faces_flat),
      vert_faces_offsets(o.vert_faces_offsets),
      edge_count(o.edge_count),
      corner_edge_len(o.corner_edge_len),
      edge_faces_flat_len(o.edge_faces_flat_len),
      edge_faces_offsets_len(o.edge_faces_offsets_len),
      vert_edges_flat_len(o.vert_edges_flat_len),
      vert_edges_offsets_len(o.vert_edges_offsets_len),
      vert_faces_flat_len(o.vert_faces_flat_len),
      vert_faces_offsets_len(o.vert_faces_offsets_len),
      face_proxies(o.face_proxies.size(), nullptr),
      edge_proxies(o.edge_proxies.size(), nullptr),
      vertex_proxies(o.vertex_proxies.size(), nullptr),
      corner_proxies(o.corner_proxies.size(), nullptr) {}

void MeshCore::init(nb::handle positions_in, nb::handle vertex_indices_in,
                    nb::handle face_offsets_in, nb::handle corner_normals_in,
                    nb::handle face_material_in, int64_t owner_key_in) {
    // All three required arrays are converted and checked before any member is assigned, so a
    // failing conversion or an empty face_offsets leaves the core unchanged.
    F64x3 pos = convert_array<F64x3>(positions_in);
    I32v vi = convert_index_array<I32v>(vertex_indices_in, "vertex_indices");
    I32v fo = convert_index_array<I32v>(face_offsets_in, "face_offsets");
    // An empty offsets array would give a face count of -1; an array of length 1 means zero faces.
    if (fo.shape(0) == 0) throw std::invalid_argument("face_offsets must have length F+1");

    positions_arr = std::move(pos);
    vertex_indices_arr = std::move(vi);
    face_offsets_arr = std::move(fo);
    positions = positions_arr.data();
    vertex_indices = vertex_indices_arr.data();
    face_offsets = face_offsets_arr.data();
    vertex_count = static_cast<int64_t>(positions_arr.shape(0));
    corner_count = static_cast<int64_t>(vertex_indices_arr.shape(0));
    // For example, offsets [0, 3, 7] give 2 faces, with corners 0..2 and 3..6.
    face_count = static_cast<int64_t>(face_offsets_arr.shape(0)) - 1;

    // These optional arrays are read only when given, and their row counts bound every later
    // corner_normal and material call.
    if (!corner_normals_in.is_none()) {
        corner_normals_arr = convert_array<F64x3>(corner_normals_in);
        corner_normals = corner_normals_arr.data();
        corner_normals_rows = static_cast<int64_t>(corner_normals_arr.shape(0));
    }
    if (!face_material_in.is_none()) {
        face_material_arr = convert_index_array<I32v>(face_material_in, "face_material");
        face_material = face_material_arr.data();
        face_material_len = static_cast<int64_t>(face_material_arr.shape(0));
    }
    owner_key = owner_key_in;

    // Face of every corner. Offsets outside [0, N] are clipped to it, so broken
    // offsets can leave corners at face 0 but never write outside the array.
    corner_face.assign(static_cast<size_t>(corner_count), 0);
    for (int64_t f = 0; f < face_count; ++f) {
        int32_t c = face_offsets[f];
        const int32_t end = face_offsets[f + 1];
        if (c < 0) c = 0;
        // Where face ranges overlap, the later face wins; end is also capped at corner_count.
        for (; c < end && c < corner_count; ++c) corner_face[static_cast<size_t>(c)] = static_cast<int32_t>(f);
    }

    // One null slot per element; get_proxy fills a slot when it creates a proxy.
    face_proxies.assign(static_cast<size_t>(face_count), nullptr);
    vertex_proxies.assign(static_cast<size_t>(vertex_count), nullptr);
    corner_proxies.assign(static_cast<size_t>(corner_count), nullptr);
}

void MeshCore::attach(nb::handle edges_in, nb::handle corner_edge_in, nb::handle ef_flat,
                      nb::handle ef_off, nb::handle ve_flat, nb::handle ve_off,
                      nb::handle vf_flat, nb::handle vf_off) {
    // The new arrays are converted into a separate object first, so a failing conversion leaves
    // the previous topology attached.
    auto t = std::make_unique<TopologyArrays>();
    t->edges = convert_index_array<I32x2>(edges_in, "edges");
    t->corner_edge = convert_index_array<I32v>(corner_edge_in, "corner_edge");
    t->edge_faces_flat = convert_index_array<I32v>(ef_flat, "edge_faces_flat");
    t->edge_faces_offsets = convert_index_array<I32v>(ef_off, "edge_faces_offsets");
    t->vert_edges_flat = convert_index_array<I32v>(ve_flat, "vert_edges_flat");
    t->vert_edges_offsets = convert_index_array<I32v>(ve_off, "vert_edges_offsets");
    t->vert_faces_flat = convert_index_array<I32v>(vf_flat, "vert_faces_flat");
    t->vert_faces_offsets = convert_index_array<I32v>(vf_off, "vert_faces_offsets");

    TopologyArrays *raw = t.get();
    // If building the capsule throws, the unique_ptr still frees the arrays. Only after it
    // succeeds does release hand ownership to the capsule's deleter.
    nb::capsule cap(raw, [](void *p) noexcept { delete static_cast<TopologyArrays *>(p); });
    t.release();

    auto len = [](const I32v &a) { return static_cast<int64_t>(a.shape(0)); };
    // The raw pointers below stay valid while topology_refs holds this capsule. Replacing it drops
    // the reference to the previous capsule.
    topology_refs = std::move(cap);
    edges = raw->edges.data();
    corner_edge = raw->corner_edge.data();
    edge_faces_flat = raw->edge_faces_flat.data();
    edge_faces_offsets = raw->edge_faces_offsets.data();
    vert_edges_flat = raw->vert_edges_flat.data();
    vert_edges_offsets = raw->vert_edges_offsets.data();
    vert_faces_flat = raw->vert_faces_flat.data();
    vert_faces_offsets = raw->vert_faces_offsets.data();
    // edges has two columns, so its row count is the edge count and edge e is read at 2e and 2e +
    // 1.
    edge_count = static_cast<int64_t>(raw->edges.shape(0));
    corner_edge_len = len(raw->corner_edge);
    edge_faces_flat_len = len(raw->edge_faces_flat);
    edge_faces_offsets_len = len(raw->edge_faces_offsets);
    vert_edges_flat_len = len(raw->vert_edges_flat);
    vert_edges_offsets_len = len(raw->vert_edges_offsets);
    vert_faces_flat_len = len(raw->vert_faces_flat);
    vert_faces_offsets_len = len(raw->vert_faces_offsets);

    // Every edge slot is reset to null; older edge proxies clear a slot only while it still points
    // at them.
    edge_proxies.assign(static_cast<size_t>(edge_count), nullptr);
    // Set last, so ensure_topology sees true only after every topology field is filled.
    has_topology = true;
}

// ---- checked reads ---------------------------------------------------------

void MeshCore::check_vertex(int64_t v, const char *what) const {
    if (v < 0 || v >= vertex_count)
        raise_index_error(std::string(what) + " " + num(v) + " is out of range for " +
                          num(vertex_count) + " vertices");
}

Vec3 MeshCore::position(int64_t v) const {
    check_vertex(v, "vertex index");
    // Positions are rows of three doubles; vertex v starts at 3v.
    const double *p = positions + 3 * v;
    return Vec3{p[0], p[1], p[2]};
}

int32_t MeshCore::vertex_of_corner(int64_t c) const {
    if (c < 0 || c >= corner_count)
        raise_index_error("corner index " + num(c) + " is out of range for " + num(corner_count) +
                          " corners");
    const int32_t v = vertex_indices[c];
    // The stored vertex index is checked as well, since vertex_indices holds caller data.
    if (v < 0 || v >= vertex_count) out_of_range("vertex_indices", c, v, vertex_count, "vertices");
    return v;
}

int32_t MeshCore::face_of_corner(int64_t c) const {
    if (c < 0 || c >= corner_count)
        raise_index_error("corner index " + num(c) + " is out of range for " + num(corner_count) +
                          " corners");
    // The face comes from the table built in init, so broken offsets can leave a corner at face 0.
    return corner_face[static_cast<size_t>(c)];
}

std::pair<int64_t, int64_t> MeshCore::face_span_raw(int64_t f) const {
    if (f < 0 || f >= face_count)
        raise_index_error("face index " + num(f) + " is out of range for " + num(face_count) +
                          " faces");
    // The offsets are not checked here, and the returned count may be negative.
    const int64_t s = face_offsets[f];
    return {s, static_cast<int64_t>(face_offsets[f + 1]) - s};
}

std::pair<int64_t, int64_t> MeshCore::face_range(int64_t f) const {
    auto [s, n] = face_span_raw(f);
    const int64_t e = s + n;
    // Both ends must lie in [0, corner_count], and a negative length becomes 0: offsets 4 then 2
    // give (4, 0).
    if (s < 0 || s > corner_count) out_of_range("face_offsets", f, s, corner_count, "corners");
    if (e < 0 || e > corner_count) out_of_range("face_offsets", f + 1, e, corner_count, "corners");
    return {s, n > 0 ? n : 0};
}

namespace {
[[noreturn]] void outside_face(int64_t c, int64_t f) {
    raise_index_error("corner " + num(c) + " lies outside the corners of its face " + num(f));
}
}  // namespace

int64_t MeshCore::next_corner(int64_t c) const {
    const int64_t f = face_of_corner(c);
    auto [s, n] = face_range(f);
    // Overlapping or clipped offsets can name a face whose range does not hold c.
    if (c < s || c >= s + n) outside_face(c, f);
    // Wraps within the face: for corners 3..6, next of 6 is 3 and prev of 3 is 6.
    return c + 1 < s + n ? c + 1 : s;
}

int64_t MeshCore::prev_corner(int64_t c) const {
    const int64_t f = face_of_corner(c);
    auto [s, n] = face_range(f);
    if (c < s || c >= s + n) outside_face(c, f);
    return c > s ? c - 1 : s + n - 1;
}

Vec3 MeshCore::corner_normal(int64_t c) const {
    if (c < 0 || c >= corner_normals_rows)
        missing_entry("corner", c, "corner_normals", corner_normals_rows);
    const double *p = corner_normals + 3 * c;
    return Vec3{p[0], p[1], p[2]};
}

int32_t MeshCore::material(int64_t f) const {
    if (f < 0 || f >= face_material_len) missing_entry("face", f, "face_material", face_material_len);
    return face_material[f];
}

std::pair<int32_t, int32_t> MeshCore::edge_ends(int64_t e) const {
    if (e < 0 || e >= edge_count)
        raise_index_error("edge index " + num(e) + " is out of range for " + num(edge_count) +
                          " edges");
    return {edges[2 * e], edges[2 * e + 1]};
}

int32_t MeshCore::edge_of_corner(int64_t c) const {
    if (c < 0 || c >= corner_edge_len) missing_entry("corner", c, "corner_edge", corner_edge_len);
    return corner_edge[c];
}

IndexSlice MeshCore::edge_faces(int64_t e) const {
    return flat_slice("edge", e, edge_faces_offsets, edge_faces_offsets_len, "edge_faces_offsets",
                      edge_faces_flat, edge_faces_flat_len, "edge_faces_flat");
}

IndexSlice MeshCore::vert_edges(int64_t v) const {
    return flat_slice("vertex", v, vert_edges_offsets, vert_edges_offsets_len, "vert_edges_offsets",
                      vert_edges_flat, vert_edges_flat_len, "vert_edges_flat");
}

IndexSlice MeshCore::vert_faces(int64_t v) const {
    return flat_slice("vertex", v, vert_faces_offsets, vert_faces_offsets_len, "vert_faces_offsets",
                      vert_faces_flat, vert_faces_flat_len, "vert_faces_flat");
}

void ensure_topology(MeshCore &core, nb::handle mesh_obj) {
    // Reading the mesh's "topology" attribute is expected to call attach; the value itself is
    // discarded, and only has_topology is checked afterwards.
    if (core.has_topology) return;
    nb::object ignored = mesh_obj.attr("topology");
    (void)ignored;
    if (!core.has_topology) throw std::runtime_error("mesh.topology did not attach native topology");
}

// ---- element queries -------------------------------------------------------

Vec3 newell(const MeshCore &core, int64_t f) {
    // Sums the Newell terms over every edge of the face, closing the loop from the last corner
    // back to the first. For the square (0,0), (1,0), (1,1), (0,1) in order, only the third term
    // counts: nz = (1 - 0)(1 + 1) = 2, which is twice the area.
    auto [s, n] = core.face_range(f);
    double nx = 0.0, ny = 0.0, nz = 0.0;
    for (int64_t c = s; c < s + n; ++c) {
        const int64_t cn = c + 1 < s + n ? c + 1 : s;
        const Vec3 p = core.position(core.vertex_of_corner(c));
        const Vec3 q = core.position(core.vertex_of_corner(cn));
        nx += (p.y - q.y) * (p.z + q.z);
        ny += (p.z - q.z) * (p.x + q.x);
        nz += (p.x - q.x) * (p.y + q.y);
    }
    return Vec3{nx, ny, nz};
}

double face_area(const MeshCore &core, int64_t f) {
    auto [s, n] = core.face_range(f);
    (void)s;
    // A face with fewer than three corners encloses no area.
    if (n < 3) return 0.0;
    const Vec3 nv = newell(core, f);
    // Half the length of the Newell vector: the unit square above gives 0.5 * 2 = 1.
    return 0.5 * std::sqrt((nv.x * nv.x + nv.y * nv.y) + nv.z * nv.z);
}

Vec3 face_normal(const MeshCore &core, int64_t f) {
    const Vec3 nv = newell(core, f);
    const double l = std::sqrt((nv.x * nv.x + nv.y * nv.y) + nv.z * nv.z);
    // A degenerate face returns the zero vector instead of dividing by zero.
    if (l > 0.0) return Vec3{nv.x / l, nv.y / l, nv.z / l};
    return Vec3{0.0, 0.0, 0.0};
}

Vec3 face_centroid(const MeshCore &core, int64_t f) {
    auto [s, n] = core.face_range(f);
    double x = 0.0, y = 0.0, z = 0.0;
    for (int64_t c = s; c < s + n; ++c) {
        const Vec3 p = core.position(core.vertex_of_corner(c));
        x += p.x;
        y += p.y;
        z += p.z;
    }
    // A face with no corners gives 0 / 0, so NaN in each component.
    const double d = static_cast<double>(n);
    return Vec3{x / d, y / d, z / d};
}

// Gathers the corners, across every face listed for e, whose corner_edge is e. At most two are
// stored, repeats of a stored corner are skipped, and count keeps rising past two for edges used
// more often.
EdgeCorners edge_corners(const MeshCore &core, int64_t e) {
    EdgeCorners r;
    int stored = 0;
    const IndexSlice faces = core.edge_faces(e);
    for (int64_t i = 0; i < faces.len; ++i) {
        auto [s, n] = core.face_range(faces.ptr[i]);
        for (int64_t c = s; c < s + n; ++c) {
            if (core.edge_of_corner(c) != e) continue;
            bool seen = false;
            for (int j = 0; j < stored; ++j) seen = seen || r.c[j] == c;
            if (seen) continue;
            if (stored < 2) r.c[stored++] = c;
            ++r.count;
        }
    }
    return r;
}

bool edge_is_contiguous(const MeshCore &core, int64_t e) {
    // Requires exactly two faces and two corners. A corner's edge runs from it to its next corner,
    // so two faces that traverse the edge in opposite directions place their corners at different
    // vertices; the same direction puts both corners at one vertex.
    if (core.edge_faces(e).len != 2) return false;
    const EdgeCorners ec = edge_corners(core, e);
    if (ec.count != 2) return false;
    return core.vertex_of_corner(ec.c[0]) != core.vertex_of_corner(ec.c[1]);
}

bool vertex_is_manifold(const MeshCore &core, int64_t v) {
    const IndexSlice vedges = core.vert_edges(v);
    // A vertex with no edges is not manifold.
    if (vedges.len == 0) return false;

    int boundary = 0;
    int64_t start = -1;
    for (int64_t i = 0; i < vedges.len; ++i) {
        const int64_t e = vedges.ptr[i];
        const int64_t k = core.edge_faces(e).len;
        // Each edge at v must have one or two faces, and at most two may be boundary edges.
        if (k == 0 || k > 2) return false;
        if (k == 1) {
            if (boundary == 2) return false;
            ++boundary;
            // A boundary edge is the start so that an open fan is walked from one of its ends.
            start = e;
        }
    }

    // total counts every corner at v over its faces; a single fan must visit all of them.
    int64_t total = 0;
    const IndexSlice vfaces = core.vert_faces(v);
    for (int64_t i = 0; i < vfaces.len; ++i) {
        auto [s, n] = core.face_range(vfaces.ptr[i]);
        for (int64_t c = s; c < s + n; ++c)
            if (core.vertex_of_corner(c) == v) ++total;
    }

    // A closed fan can start at any of its edges.
    if (boundary == 0) start = vedges.ptr[0];

    const EdgeCorners first = edge_corners(core, start);
    if (first.count < 1) return false;
    int64_t c0 = first.c[0];
    // The stored corner may lie at the edge's other end; its next corner is then the one at v.
    if (core.vertex_of_corner(c0) != v) c0 = core.next_corner(c0);

    int64_t cur = c0, came = start, visited = 0;
    do {
        ++visited;
        // A fan visits each corner at v once; going past that count means the
        // data is inconsistent and the walk could turn without end.
        if (visited > total) return false;
        const int64_t out = core.edge_of_corner(cur);
        const int64_t p = core.prev_corner(cur);
        const int64_t in = core.edge_of_corner(p);
        int64_t next;
        // At corner cur, two edges meet v: out runs from cur to its next corner, and in runs from
        // the previous corner to cur. The walk leaves by whichever one it did not arrive on.
        if (out == came)
            next = in;
        else if (in == came)
            next = out;
        else
            break;
        // A boundary or non-manifold edge ends the walk, as at the end of an open fan.
        if (core.edge_faces(next).len != 2) break;
        const EdgeCorners ec = edge_corners(core, next);
        if (ec.count != 2) break;
        // here is this face's corner on edge next, and other is the matching corner in the
        // neighboring face, moved to v when it sits at the far end.
        const int64_t here = out == next ? cur : p;
        int64_t other = ec.c[0] == here ? ec.c[1] : ec.c[0];
        if (core.vertex_of_corner(other) != v) other = core.next_corner(other);
        cur = other;
        came = next;
    } while (cur != c0);
    // Manifold only when one fan reaches every corner at v; for example, two closed fans joined at
    // v leave the second fan's corners unvisited.
    return visited == total;
}

std::vector<int32_t> vertex_link_verts(const MeshCore &core, int64_t v) {
    const IndexSlice vedges = core.vert_edges(v);
    std::vector<int32_t> out;
    out.reserve(static_cast<size_t>(vedges.len));
    for (int64_t i = 0; i < vedges.len; ++i) {
        auto [a, b] = core.edge_ends(vedges.ptr[i]);
        out.push_back(a != v ? a : b);
    }
    // Sorting and unique remove repeats, so several edges to one neighbor give a single entry.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace topo
}  // namespace brennolex
