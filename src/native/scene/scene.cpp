// Loading a file and reading the scene model out of ufbx's structures.
#include "scene/scene.hpp"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace brennolex {

namespace {

// Built from the explicit length, so names with embedded NUL bytes stay whole; a null data pointer
// is read from the empty literal instead.
std::string to_std(const ufbx_string &s) { return std::string(s.data ? s.data : "", s.length); }

// Allocate count * per_row values, refusing sizes whose byte count overflows.
template <typename T>
std::unique_ptr<T[]> allocate_rows(size_t rows, size_t per_row) {
    const size_t limit = std::numeric_limits<size_t>::max() / sizeof(T);
    // For double the limit is SIZE_MAX / 8 elements, and rows * per_row must not exceed it;
    // per_row 0 skips the test because the product is 0.
    if (per_row != 0 && rows > limit / per_row) throw std::bad_alloc();
    // Elements of arithmetic types start uninitialised, so each caller writes every value it hands
    // out.
    return std::unique_ptr<T[]>(new T[rows * per_row]);
}

// C x M with every element summed left to right from 0.0.
Mat4 multiply(const Mat4 &c, const Mat4 &m) {
    // Mat4 is row-major here: row i, column j sits at m[4 * i + j], so each p entry is row i of c
    // times column j of m.
    Mat4 p;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            double s = 0.0;
            s = s + c.m[4 * i + 0] * m.m[0 + j];
            s = s + c.m[4 * i + 1] * m.m[4 + j];
            s = s + c.m[4 * i + 2] * m.m[8 + j];
            s = s + c.m[4 * i + 3] * m.m[12 + j];
            p.m[4 * i + j] = s;
        }
    }
    return p;
}

struct AxisVector {
    double x, y, z;
};

// Takes the ufbx axis numbering 0..5; anything else throws, so a canonical matrix is never built
// from an unknown axis.
AxisVector axis_vector(int value) {
    switch (value) {
        case 0: return {1.0, 0.0, 0.0};
        case 1: return {-1.0, 0.0, 0.0};
        case 2: return {0.0, 1.0, 0.0};
        case 3: return {0.0, -1.0, 0.0};
        case 4: return {0.0, 0.0, 1.0};
        case 5: return {0.0, 0.0, -1.0};
        default: throw std::runtime_error("scene declares an unknown coordinate axis");
    }
}

// Copy one per-corner vertex attribute (values[indices[c]]) into rows of
// `width` doubles. Every index is checked against the value list: the index
// lists can alias arrays handed out writable (vertex_indices()), so they are
// not trusted.
template <typename V, size_t W>
void gather_corners(double *out, size_t corners, const ufbx_uint32_list &indices, const V *values,
                    size_t num_values, const char *what) {
    // A short index list is rejected before any index is read.
    if (indices.count < corners) throw std::out_of_range(std::string(what) + ": index list shorter than the corners");
    for (size_t c = 0; c < corners; ++c) {
        const uint32_t ix = indices.data[c];
        // Example: with 3 values, index 3 at corner 7 throws "...: value index 3 at corner 7 is
        // out of range for 3 values".
        if (ix >= num_values) {
            throw std::out_of_range(std::string(what) + ": value index " + std::to_string(ix) + " at corner " +
                                    std::to_string(c) + " is out of range for " + std::to_string(num_values) +
                                    " values");
        }
        const V &v = values[ix];
        // Corner c fills out[W * c] through out[W * c + W - 1].
        for (size_t k = 0; k < W; ++k) out[W * c + k] = v.v[k];
    }
}

}  // namespace

// ---- load ----------------------------------------------------------------

Scene load(const std::string &path, const std::string &target_axes, double target_unit_meters) {
    ufbx_load_opts opts;
    // Zeroing gives every option not set below its zero value, which ufbx reads as the default.
    std::memset(&opts, 0, sizeof(opts));
    // Animation and embedded content are skipped at parse time.
    opts.ignore_animation = true;
    opts.ignore_embedded = true;

    // Right +X, up +Z, front -Y; ufbx converts the scene to these axes while loading.
    if (target_axes == "z_up_right_handed") {
        opts.target_axes.right = UFBX_COORDINATE_AXIS_POSITIVE_X;
        opts.target_axes.up = UFBX_COORDINATE_AXIS_POSITIVE_Z;
        opts.target_axes.front = UFBX_COORDINATE_AXIS_NEGATIVE_Y;
    } else if (target_axes == "raw" || target_axes.empty()) {
        // no axis conversion
    } else {
        // Thrown before the file is opened; load_checked turns it into a Python RuntimeError with
        // the whole text.
        throw UnknownTargetAxes(target_axes);
    }
    // Zero, negative and NaN all fail this test and leave unit scaling off.
    if (target_unit_meters > 0.0) opts.target_unit_meters = target_unit_meters;

    ufbx_error error;
    std::memset(&error, 0, sizeof(error));
    // On failure ufbx returns null and fills error.
    ufbx_scene *scene = ufbx_load_file(path.c_str(), &opts, &error);
    if (!scene) {
        char buf[512];
        ufbx_format_error(buf, sizeof(buf), &error);
        // A long message is cut to 511 characters; the last byte is forced to the terminator.
        buf[sizeof(buf) - 1] = '\0';
        throw std::runtime_error(std::string("ufbx_load_file failed: ") + buf);
    }
    HolderPtr holder;
    // If make_shared throws, no holder owns the scene yet, so it is freed here; from then on the
    // holder's destructor frees it.
    try {
        holder = std::make_shared<SceneHolder>(scene);
    } catch (...) {
        ufbx_free_scene(scene);
        throw;
    }
    return Scene{std::move(holder)};
}

// ---- conversions ---------------------------------------------------------

Mat4 mat4_from_ufbx(const ufbx_matrix &m) {
    Mat4 r;
    // ufbx_matrix is read as 4 columns of 3 (v[3 * col + row]); column 3 lands in m[3], m[7] and
    // m[11].
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 4; ++col) r.m[4 * row + col] = m.v[3 * col + row];
    // ufbx stores no bottom row, so the affine row 0 0 0 1 is filled in.
    r.m[12] = 0.0;
    r.m[13] = 0.0;
    r.m[14] = 0.0;
    r.m[15] = 1.0;
    return r;
}

// Out-of-range values map to Unknown rather than throwing, unlike axis_vector.
Axis axis_from_ufbx(int value) {
    if (value >= 0 && value <= 5) return static_cast<Axis>(value);
    return Axis::Unknown;
}

// Rows are s * right, -s * front and s * up, so the file's front becomes -Y. Example: up +Y, front
// +Z, right +X, unit_meters 0.01; the file point (0, 100, 0) maps to (0, 0, 1), one meter along Z.
Mat4 canonical_conversion(const ufbx_scene_settings &settings) {
    const AxisVector r = axis_vector(static_cast<int>(settings.axes.right));
    const AxisVector u = axis_vector(static_cast<int>(settings.axes.up));
    const AxisVector f = axis_vector(static_cast<int>(settings.axes.front));
    const double s = settings.unit_meters;
    Mat4 c;
    c.m[0] = s * r.x;
    c.m[1] = s * r.y;
    c.m[2] = s * r.z;
    c.m[3] = 0.0;
    c.m[4] = -s * f.x;
    c.m[5] = -s * f.y;
    c.m[6] = -s * f.z;
    c.m[7] = 0.0;
    c.m[8] = s * u.x;
    c.m[9] = s * u.y;
    c.m[10] = s * u.z;
    c.m[11] = 0.0;
    c.m[12] = 0.0;
    c.m[13] = 0.0;
    c.m[14] = 0.0;
    c.m[15] = 1.0;
    return c;
}

// ---- SceneSettings, Scene ------------------------------------------------

double SceneSettings::unit_meters() const { return holder->scene_ptr->settings.unit_meters; }
// An unrecognised axis value reads as Axis::Unknown.
Axis SceneSettings::axis_up() const { return axis_from_ufbx(holder->scene_ptr->settings.axes.up); }
Axis SceneSettings::axis_front() const { return axis_from_ufbx(holder->scene_ptr->settings.axes.front); }
Axis SceneSettings::axis_right() const { return axis_from_ufbx(holder->scene_ptr->settings.axes.right); }

// The node copies the holder, so it keeps the scene alive by itself.
Node Scene::root() const { return Node{holder, holder->scene_ptr->root_node}; }

// ---- Node ----------------------------------------------------------------

std::string Node::name() const { return to_std(node_ptr->name); }

// Both no attribute (UNKNOWN) and EMPTY read as Group; NODE and every type not listed read as
// Other.
NodeType Node::node_type() const {
    switch (node_ptr->attrib_type) {
        case UFBX_ELEMENT_UNKNOWN: return NodeType::Group;
        case UFBX_ELEMENT_NODE: return NodeType::Other;
        case UFBX_ELEMENT_MESH: return NodeType::Mesh;
        case UFBX_ELEMENT_LIGHT: return NodeType::Light;
        case UFBX_ELEMENT_CAMERA: return NodeType::Camera;
        case UFBX_ELEMENT_BONE: return NodeType::Bone;
        case UFBX_ELEMENT_EMPTY: return NodeType::Group;
        default: return NodeType::Other;
    }
}

// Each matrix getter only converts the layout of a matrix ufbx already stores.
Mat4 Node::matrix_local() const { return mat4_from_ufbx(node_ptr->node_to_parent); }
Mat4 Node::matrix_geometry() const { return mat4_from_ufbx(node_ptr->geometry_to_node); }
Mat4 Node::matrix_world() const { return mat4_from_ufbx(node_ptr->node_to_world); }
Mat4 Node::matrix_world_geometry() const { return mat4_from_ufbx(node_ptr->geometry_to_world); }

// C is recomputed on each call and applied on the left, after node_to_world; it throws when the
// scene's axes fall outside 0..5.
Mat4 Node::matrix_world_canonical() const {
    const Mat4 c = canonical_conversion(holder->scene_ptr->settings);
    return multiply(c, mat4_from_ufbx(node_ptr->node_to_world));
}

Mat4 Node::matrix_world_geometry_canonical() const {
    const Mat4 c = canonical_conversion(holder->scene_ptr->settings);
    return multiply(c, mat4_from_ufbx(node_ptr->geometry_to_world));
}

// Each Material holds its own copy of the holder.
std::vector<Material> Node::materials() const {
    std::vector<Material> out;
    out.reserve(node_ptr->materials.count);
    for (size_t i = 0; i < node_ptr->materials.count; ++i) out.push_back(Material{holder, node_ptr->materials.data[i]});
    return out;
}

// A node with no mesh yields None in Python.
std::optional<Mesh> Node::mesh() const {
    if (!node_ptr->mesh) return std::nullopt;
    return Mesh{holder, node_ptr->mesh};
}

std::vector<Node> Node::children() const {
    std::vector<Node> out;
    out.reserve(node_ptr->children.count);
    for (size_t i = 0; i < node_ptr->children.count; ++i) out.push_back(Node{holder, node_ptr->children.data[i]});
    return out;
}

// ---- Material, Mesh ------------------------------------------------------

std::string Material::name() const { return to_std(material_ptr->name); }

// Names follow uv_sets order, so position i here is the uv_channel_index corner_uvs takes.
std::vector<std::string> Mesh::uv_channel_names() const {
    std::vector<std::string> out;
    out.reserve(mesh_ptr->uv_sets.count);
    for (size_t i = 0; i < mesh_ptr->uv_sets.count; ++i) out.push_back(to_std(mesh_ptr->uv_sets.data[i].name));
    return out;
}

std::optional<AABB> Mesh::local_aabb() const {
    const ufbx_vec3_list &v = mesh_ptr->vertices;
    // No vertices gives None rather than an empty or inverted box.
    if (mesh_ptr->num_vertices == 0 || v.count == 0 || !v.data) return std::nullopt;
    double lo[3] = {v.data[0].x, v.data[0].y, v.data[0].z};
    double hi[3] = {lo[0], lo[1], lo[2]};
    // Runs over the list's count, seeded from vertex 0.
    for (size_t i = 1; i < v.count; ++i) {
        const double p[3] = {v.data[i].x, v.data[i].y, v.data[i].z};
        for (int k = 0; k < 3; ++k) {
            if (lo[k] > p[k]) lo[k] = p[k];
            if (p[k] > hi[k]) hi[k] = p[k];
        }
    }
    AABB box;
    box.min = Vec3{lo[0], lo[1], lo[2]};
    box.max = Vec3{hi[0], hi[1], hi[2]};
    return box;
}

OwnedBuffer<uint32_t> Mesh::face_offsets() const {
    const size_t faces = mesh_ptr->num_faces;
    // Checked before faces.data is read.
    if (faces > mesh_ptr->faces.count) throw std::runtime_error("face_offsets: face list shorter than num_faces");
    // Prefix sums over corner counts: faces with 3, 4 and 3 corners give 0, 3, 7, 10.
    OwnedBuffer<uint32_t> out{allocate_rows<uint32_t>(faces + 1, 1), faces + 1};
    uint32_t total = 0;
    for (size_t i = 0; i < faces; ++i) {
        out.data[i] = total;
        total += mesh_ptr->faces.data[i].num_indices;
    }
    out.data[faces] = total;
    return out;
}

OwnedBuffer<double> Mesh::corner_uvs(size_t uv_channel_index) const {
    // Checked before the channel is read.
    if (uv_channel_index >= mesh_ptr->uv_sets.count) throw std::out_of_range("uv channel index out of range");
    const size_t n = mesh_ptr->num_indices;
    OwnedBuffer<double> out{allocate_rows<double>(n, 2), n};
    const ufbx_vertex_vec2 &s = mesh_ptr->uv_sets.data[uv_channel_index].vertex_uv;
    // A missing or empty channel yields n rows of zeros rather than None.
    if (s.exists && s.values.data && s.indices.data) {
        gather_corners<ufbx_vec2, 2>(out.data.get(), n, s.indices, s.values.data, s.values.count, "corner_uvs");
    } else {
        for (size_t i = 0; i < 2 * n; ++i) out.data[i] = 0.0;
    }
    return out;
}

std::optional<OwnedBuffer<double>> Mesh::corner_normals() const {
    const ufbx_vertex_vec3 &s = mesh_ptr->vertex_normal;
    // Without normals this returns nullopt, not zeros, unlike corner_uvs.
    if (!(s.exists && s.values.data && s.indices.data)) return std::nullopt;
    const size_t n = mesh_ptr->num_indices;
    // rows holds the row count n; the buffer holds 3 * n doubles.
    OwnedBuffer<double> out{allocate_rows<double>(n, 3), n};
    gather_corners<ufbx_vec3, 3>(out.data.get(), n, s.indices, s.values.data, s.values.count, "corner_normals");
    return out;
}

}  // namespace brennolex
