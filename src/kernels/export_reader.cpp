// The export reader: a scene file read through ufbx into plain data for the
// converters (brennolex.export.reader turns the dict into an ExportScene).
//
// ufbx does the reading: axis and unit conversion into the target space
// (geometry modified, so no root transform is left over), geometry transforms
// and pivots resolved, n-gons triangulated (concave ones too). Each mesh comes
// in the one layout the writer asks for: welded, triangulated parts per
// material for glTF (welded, ordered, simplified and given tangents with
// meshoptimizer, part_builder.cpp), or polygons over the mesh's points for USD.
// Faces no writer can take are dropped and counted. Missing normals are
// generated here with ufbx's routines, after the geometry is in the target
// space (see generate_normals).
//
// Every index read from the scene is checked against the array it indexes,
// whatever the file held. Memory is bounded by ufbx's allocator limit; the
// arrays made here are a fixed multiple of the scene's own.
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <ufbx.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <numeric>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <meshoptimizer.h>

#include "export_rig.hpp"
#include "kernels.hpp"
#include "load_error.hpp"
#include "mesh_input.hpp"
#include "part_builder.hpp"

namespace brennolex::kernels {
namespace {

struct SceneOwner {
    ufbx_scene *scene = nullptr;
    ~SceneOwner() {
        if (scene != nullptr) ufbx_free_scene(scene);
    }
};

nb::str text(const ufbx_string &s) {
    nb::object value = nb::steal(PyUnicode_DecodeUTF8(s.data, static_cast<Py_ssize_t>(s.length), "replace"));
    if (!value.is_valid()) throw nb::python_error();
    return nb::borrow<nb::str>(value);
}

nb::object fs_text(const char *data, size_t size) {
    nb::object value = nb::steal(PyUnicode_DecodeFSDefaultAndSize(data, static_cast<Py_ssize_t>(size)));
    if (!value.is_valid()) throw nb::python_error();
    return value;
}

// The permission asked of Python for every file ufbx wants to open besides
// the main one (an OBJ's .mtl libraries): one rule for these and textures.
struct OpenContext {
    nb::object permitted;   // callable(path: str) -> bool
    std::vector<std::pair<std::string, std::string>> refused;   // (what the file is, its path)
    bool failed = false;
};

bool open_external(void *user, ufbx_stream *stream, const char *path, size_t path_len,
                   const ufbx_open_file_info *info) {
    auto *ctx = static_cast<OpenContext *>(user);
    if (info != nullptr && info->type == UFBX_OPEN_FILE_MAIN_MODEL)
        return ufbx_open_file(stream, path, path_len, nullptr, nullptr);
    bool allowed = false;
    // No C++ exception may cross ufbx's C frames.
    try {
        nb::object name = fs_text(path, path_len);
        allowed = nb::cast<bool>(ctx->permitted(name));
        if (!allowed) {
            const char *kind = info == nullptr ? "file"
                               : info->type == UFBX_OPEN_FILE_OBJ_MTL ? "material library"
                               : info->type == UFBX_OPEN_FILE_GEOMETRY_CACHE ? "geometry cache" : "file";
            ctx->refused.emplace_back(kind, std::string(path, path_len));
        }
    } catch (...) {
        ctx->failed = true;
        PyErr_Clear();
        return false;
    }
    return allowed && ufbx_open_file(stream, path, path_len, nullptr, nullptr);
}

ufbx_coordinate_axes target_axes(const std::string &up) {
    if (up == "y") return ufbx_axes_right_handed_y_up;
    if (up == "z") return ufbx_axes_right_handed_z_up;
    throw nb::value_error(("up must be 'y' or 'z', got '" + up + "'").c_str());
}

const char *axis_name(ufbx_coordinate_axis a) {
    switch (a) {
        case UFBX_COORDINATE_AXIS_POSITIVE_X: return "+X";
        case UFBX_COORDINATE_AXIS_NEGATIVE_X: return "-X";
        case UFBX_COORDINATE_AXIS_POSITIVE_Y: return "+Y";
        case UFBX_COORDINATE_AXIS_NEGATIVE_Y: return "-Y";
        case UFBX_COORDINATE_AXIS_POSITIVE_Z: return "+Z";
        case UFBX_COORDINATE_AXIS_NEGATIVE_Z: return "-Z";
        default: return nullptr;
    }
}

// Finite, and still finite as the float32 the writers store.
bool finite3(const ufbx_vec3 &v) {
    const double limit = static_cast<double>(std::numeric_limits<float>::max());
    return std::fabs(v.x) <= limit && std::fabs(v.y) <= limit && std::fabs(v.z) <= limit;
}

// A texture reference as the writers need it: the file texture's index, the
// UV set's name and ufbx's UV-to-texture matrix (2x3, row-major).
nb::object texture_ref(const ufbx_material_map &map) {
    const ufbx_texture *tex = map.texture;
    if (tex == nullptr || !map.texture_enabled) return nb::none();
    // A layered or procedural texture: its first image stands for it; "images"
    // says how many it has, so that the reader can say what was left out.
    size_t images = 1;
    if (tex->type != UFBX_TEXTURE_FILE) {
        images = tex->file_textures.count;
        if (images == 0) return nb::none();
        tex = tex->file_textures.data[0];
    }
    nb::dict ref;
    ref["images"] = images;
    ref["texture"] = tex->typed_id;
    ref["uv_set"] = text(tex->uv_set);
    if (tex->has_uv_transform) {
        const ufbx_matrix &m = tex->uv_to_texture;
        nb::list rows;
        rows.append(nb::make_tuple(m.m00, m.m01, m.m03));
        rows.append(nb::make_tuple(m.m10, m.m11, m.m13));
        ref["uv_to_texture"] = rows;
    } else {
        ref["uv_to_texture"] = nb::none();
    }
    return ref;
}

nb::dict material_dict(const ufbx_material *mat, bool fbx) {
    const ufbx_material_pbr_maps &p = mat->pbr;
    nb::dict d;
    d["name"] = text(mat->name);
    // A base colour the file does not declare is its format's default, not
    // ufbx's zero: FBX's DiffuseColor of 0.8 grey (the FbxSurfaceLambert
    // template's; a declared DiffuseFactor still scales it), white for an
    // OBJ material (a missing .mtl, or no Kd), as glTF's default.
    const double undeclared = fbx ? 0.8 : 1.0;
    const ufbx_vec4 c = p.base_color.has_value ? p.base_color.value_vec4
                                               : ufbx_vec4{undeclared, undeclared, undeclared, 1.0};
    double factor = p.base_factor.has_value ? p.base_factor.value_real : 1.0;
    if (!std::isfinite(factor)) factor = 1.0;
    d["base_color"] = nb::make_tuple(c.x * factor, c.y * factor, c.z * factor,
                                     p.base_color.has_value && p.base_color.value_components >= 4 ? c.w : 1.0);
    d["base_color_texture"] = texture_ref(p.base_color);
    // A value the file does not give is None: the writers' defaults apply.
    auto scalar = [](const ufbx_material_map &map) -> nb::object {
        return map.has_value ? nb::cast(map.value_real) : nb::none();
    };
    d["metallic"] = scalar(p.metalness);
    d["metallic_texture"] = texture_ref(p.metalness);
    d["roughness"] = scalar(p.roughness);
    d["roughness_texture"] = texture_ref(p.roughness);
    d["normal_texture"] = texture_ref(p.normal_map);
    const ufbx_vec3 &e = p.emission_color.value_vec3;
    double ef = p.emission_factor.value_real;
    if (!p.emission_factor.has_value && !p.emission_color.has_value) ef = 0.0;
    d["emissive"] = nb::make_tuple(e.x * ef, e.y * ef, e.z * ef);
    d["emissive_texture"] = texture_ref(p.emission_color);
    d["opacity"] = p.opacity.has_value ? p.opacity.value_real : 1.0;
    d["opacity_texture"] = texture_ref(p.opacity);
    d["double_sided"] = mat->features.double_sided.enabled;
    return d;
}

nb::dict texture_dict(const ufbx_texture *tex) {
    nb::dict d;
    d["name"] = text(tex->name);
    d["relative_filename"] = fs_text(tex->raw_relative_filename.data ? static_cast<const char *>(tex->raw_relative_filename.data) : "",
                                     tex->raw_relative_filename.size);
    d["absolute_filename"] = fs_text(tex->raw_absolute_filename.data ? static_cast<const char *>(tex->raw_absolute_filename.data) : "",
                                     tex->raw_absolute_filename.size);
    if (tex->content.size > 0 && tex->content.data != nullptr)
        d["content"] = nb::bytes(static_cast<const char *>(tex->content.data), tex->content.size);
    else
        d["content"] = nb::none();
    return d;
}

template <typename T>
nb::object release(OutArray<T> &a) {
    return nb::cast(a.release());
}

struct MeshExport {
    nb::dict data;
    size_t triangles = 0;          // as written
    size_t source_triangles = 0;   // before simplification (when parts were built)
    double error = 0.0;            // the simplifier's largest deviation, relative to the mesh's size
};

// What the writer asks of the reader.
struct ExportRequest {
    bool triangles = true;   // welded, triangulated parts (glTF); false: polygons (USD)
    PartOptions part;        // vertex order and simplification
    std::map<int32_t, std::string> tangent_uv_set;   // normal-mapped material -> its UV set's name
};

struct BuiltPart {
    int32_t material;
    PartResult result;
};

template <typename T>
nb::object stream_array(VertexStream &s) {
    const size_t count = s.count();
    OutArray<T> a(count, s.components);
    if (count > 0) std::memcpy(a.data.get(), s.bytes.data(), s.bytes.size());
    std::vector<unsigned char>().swap(s.bytes);
    return release(a);
}

// The polygon layout of a mesh into its dict: points, face counts, vertex
// indices and materials, and the per-corner normals, UV sets and colours.
void store_polygons(nb::dict &d, OutArray<float> &points, OutArray<int32_t> &face_counts,
                    OutArray<int32_t> &face_indices, OutArray<int32_t> &face_materials, OutArray<float> &normals,
                    std::vector<OutArray<float>> &uvs, OutArray<float> *colors) {
    d["points"] = release(points);
    d["face_counts"] = release(face_counts);
    d["face_indices"] = release(face_indices);
    d["face_materials"] = release(face_materials);
    d["normals"] = release(normals);
    nb::list uv_list;
    for (OutArray<float> &uv : uvs) uv_list.append(release(uv));
    d["uvs"] = uv_list;
    d["colors"] = colors ? release(*colors) : nb::none();
}

nb::object release_stream(VertexStream &s) {
    switch (s.kind) {
        case VertexStream::Uint16: return stream_array<uint16_t>(s);
        case VertexStream::Uint8: return stream_array<uint8_t>(s);
        default: return stream_array<float>(s);
    }
}

// Simplified parts as polygons (triangles) over points: vertices at the same
// position, in any part, are one point; the attributes stay per corner.
size_t polygons_of_parts(const std::vector<BuiltPart> &built, size_t uv_count, bool has_color, nb::dict &d) {
    size_t vertices = 0, corners = 0;
    for (const BuiltPart &bp : built) {
        vertices += bp.result.streams[0].count();
        corners += bp.result.indices.size();
    }
    std::vector<float> positions(vertices * 3);
    {
        size_t at = 0;
        for (const BuiltPart &bp : built) {
            const std::vector<unsigned char> &b = bp.result.streams[0].bytes;
            if (!b.empty()) std::memcpy(&positions[at], b.data(), b.size());
            at += b.size() / sizeof(float);
        }
    }
    std::vector<uint32_t> same(vertices), point_of(vertices, ~0u);
    if (vertices > 0) meshopt_generatePositionRemap(same.data(), positions.data(), vertices, 12);
    size_t points_count = 0;
    for (size_t v = 0; v < vertices; ++v)
        if (same[v] == v) point_of[v] = static_cast<uint32_t>(points_count++);
    OutArray<float> points(points_count, 3);
    for (size_t v = 0; v < vertices; ++v) {
        point_of[v] = point_of[same[v]];
        if (same[v] == v) std::memcpy(&points[3 * point_of[v]], &positions[3 * v], 3 * sizeof(float));
    }
    const size_t faces = corners / 3;
    OutArray<int32_t> face_counts(faces, 0), face_materials(faces, 0), face_indices(corners, 0);
    OutArray<float> normals(corners, 3), colors(has_color ? corners : 0, 4);
    std::vector<OutArray<float>> uvs;
    uvs.reserve(uv_count);
    for (size_t s = 0; s < uv_count; ++s) uvs.emplace_back(corners, 2);
    size_t c = 0, base = 0;
    for (const BuiltPart &bp : built) {
        const std::vector<VertexStream> &streams = bp.result.streams;
        auto named = [&](const std::string &name) -> const float * {
            for (const VertexStream &s : streams)
                if (s.name == name) return s.floats();
            return nullptr;
        };
        const float *nrm = named("normals"), *col = named("colors");
        std::vector<const float *> uv(uv_count);
        for (size_t s = 0; s < uv_count; ++s) uv[s] = named("uv" + std::to_string(s));
        for (size_t k = 0; k < bp.result.indices.size(); ++k, ++c) {
            const uint32_t v = bp.result.indices[k];
            face_indices[c] = static_cast<int32_t>(point_of[base + v]);
            for (int a = 0; a < 3; ++a) normals[3 * c + a] = nrm ? nrm[3 * v + a] : 0.0f;
            for (size_t s = 0; s < uv_count; ++s)
                for (int a = 0; a < 2; ++a) uvs[s][2 * c + a] = uv[s] ? uv[s][2 * v + a] : 0.0f;
            if (has_color)
                for (int a = 0; a < 4; ++a) colors[4 * c + a] = col ? col[4 * v + a] : 1.0f;
            if (k % 3 == 0) {
                face_counts[c / 3] = 3;
                face_materials[c / 3] = bp.material;
            }
        }
        base += streams[0].count();
    }
    store_polygons(d, points, face_counts, face_indices, face_materials, normals, uvs, has_color ? &colors : nullptr);
    return faces;
}

// One mesh with the material of every slot already chosen (the instance's
// materials), as polygons and as welded triangulated parts.
// Normals for a mesh whose file gives none, as ufbx's generate_missing_normals
// makes them: an edge is smooth only where the file's edge or face smoothing
// says so, every other edge is hard. When no smoothing flag is set every corner
// keeps its own face's normal, so the mapping is one normal per corner and the
// edge topology (which sorts every corner, most of the time of a large mesh)
// is built only for a mesh that has smooth edges.
struct GeneratedNormals {
    std::vector<uint32_t> indices;
    std::vector<ufbx_vec3> values;
};

bool any_set(const ufbx_bool_list &flags) {
    for (size_t i = 0; i < flags.count; ++i)
        if (flags.data[i]) return true;
    return false;
}

ufbx_vertex_vec3 generate_normals(const ufbx_mesh *mesh, GeneratedNormals &out, uint64_t max_memory) {
    const size_t n = mesh->num_indices;
    const bool smooth = any_set(mesh->edge_smoothing) || any_set(mesh->face_smoothing);
    // Bounded like ufbx's own generation was: the arrays count against the limit.
    const uint64_t bytes = static_cast<uint64_t>(n) * (sizeof(uint32_t) + sizeof(ufbx_vec3) +
                                                        (smooth ? sizeof(ufbx_topo_edge) : 0));
    if (max_memory > 0 && bytes > max_memory)
        throw std::runtime_error("memory limit of " + std::to_string(max_memory) +
                                 " bytes exceeded while generating normals");
    out.indices.resize(n);
    size_t count = n;
    if (smooth) {
        std::vector<ufbx_topo_edge> topo(n);
        ufbx_compute_topology(mesh, topo.data(), n);
        count = ufbx_generate_normal_mapping(mesh, topo.data(), n, out.indices.data(), n, false);
    } else {
        std::iota(out.indices.begin(), out.indices.end(), uint32_t{0});
    }
    out.values.resize(count);
    if (count > 0)
        ufbx_compute_normals(mesh, &mesh->vertex_position, out.indices.data(), n, out.values.data(), count);
    ufbx_vertex_vec3 v = {};
    v.exists = true;
    v.values.data = out.values.data();
    v.values.count = out.values.size();
    v.indices.data = out.indices.data();
    v.indices.count = out.indices.size();
    v.value_reals = 3;
    return v;
}

// Normals of unit length at every corner. A face of no area (its corners on
// one line) has no direction, and ufbx gives its corners zero normals, as a
// file may give zero or non-finite ones: such a corner takes the mean of the
// good normals of the other corners at its vertex, its neighbours; a corner
// without any takes +Y (its face draws nothing, any direction will do). The
// mesh's own normals are used as they are when every one is good; otherwise
// the fixed set is made in `out`, which the returned normals point into.
struct UnitNormals {
    std::vector<uint32_t> indices;
    std::vector<ufbx_vec3> values;
};

ufbx_vertex_vec3 unit_normals(const ufbx_mesh *mesh, const ufbx_vertex_vec3 &nrm, UnitNormals &out,
                              uint64_t max_memory) {
    const size_t n = mesh->num_indices;
    auto unit = [](ufbx_vec3 v, ufbx_vec3 &u) -> bool {
        const double len = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
        if (!std::isfinite(len) || !(len > 1e-12)) return false;
        u = {v.x / len, v.y / len, v.z / len};
        return true;
    };
    auto good_at = [&](size_t corner, ufbx_vec3 &u) -> bool {
        if (!nrm.exists || corner >= nrm.indices.count || nrm.indices.data[corner] >= nrm.values.count) return false;
        return unit(nrm.values.data[nrm.indices.data[corner]], u);
    };
    bool all_good = nrm.exists && nrm.indices.count >= n;
    ufbx_vec3 u;
    for (size_t c = 0; c < n && all_good; ++c) {
        all_good = good_at(c, u);
        if (all_good) {
            const ufbx_vec3 v = nrm.values.data[nrm.indices.data[c]];
            all_good = std::fabs(v.x * v.x + v.y * v.y + v.z * v.z - 1.0) < 1e-6;
        }
    }
    if (all_good) return nrm;
    const size_t V = mesh->num_vertices;
    const uint64_t bytes = static_cast<uint64_t>(n) * (sizeof(uint32_t) + sizeof(ufbx_vec3)) +
                           static_cast<uint64_t>(V) * sizeof(ufbx_vec3);
    if (max_memory > 0 && bytes > max_memory)
        throw std::runtime_error("memory limit of " + std::to_string(max_memory) +
                                 " bytes exceeded while mending normals");
    std::vector<ufbx_vec3> around(V, ufbx_vec3{0.0, 0.0, 0.0});
    for (size_t c = 0; c < n; ++c) {
        const uint32_t v = c < mesh->vertex_indices.count ? mesh->vertex_indices.data[c] : UINT32_MAX;
        if (v < V && good_at(c, u)) {
            around[v].x += u.x;
            around[v].y += u.y;
            around[v].z += u.z;
        }
    }
    out.indices.resize(n);
    out.values.resize(n);
    for (size_t c = 0; c < n; ++c) {
        out.indices[c] = static_cast<uint32_t>(c);
        if (good_at(c, u)) {
            out.values[c] = u;
            continue;
        }
        const uint32_t v = c < mesh->vertex_indices.count ? mesh->vertex_indices.data[c] : UINT32_MAX;
        if (!(v < V && unit(around[v], out.values[c]))) out.values[c] = ufbx_vec3{0.0, 1.0, 0.0};
    }
    ufbx_vertex_vec3 fixed = {};
    fixed.exists = true;
    fixed.values.data = out.values.data();
    fixed.values.count = out.values.size();
    fixed.indices.data = out.indices.data();
    fixed.indices.count = out.indices.size();
    fixed.value_reals = 3;
    return fixed;
}

MeshExport export_mesh(const ufbx_mesh *mesh, const std::vector<int32_t> &slot_material, const ExportRequest &request,
                       uint64_t max_memory, const std::vector<RigStream> &rig_streams, std::vector<std::string> &warnings) {
    const size_t F = mesh->faces.count;
    const size_t V = mesh->vertices.count;
    const ufbx_vertex_vec3 &pos = mesh->vertex_position;
    GeneratedNormals generated;
    const ufbx_vertex_vec3 made = mesh->vertex_normal.exists ? mesh->vertex_normal
                                                             : generate_normals(mesh, generated, max_memory);
    UnitNormals mended;
    const ufbx_vertex_vec3 nrm = unit_normals(mesh, made, mended, max_memory);
    const ufbx_vertex_vec4 &col = mesh->vertex_color;
    const size_t uv_count = mesh->uv_sets.count;
    const size_t total_corners = mesh->vertex_indices.count;

    auto position_at = [&](size_t corner, ufbx_vec3 &out) -> bool {
        if (corner >= pos.indices.count) return false;
        uint32_t k = pos.indices.data[corner];
        if (k >= pos.values.count) return false;
        out = pos.values.data[k];
        return true;
    };

    // Which faces are kept: three distinct vertices at least, every position finite.
    std::vector<uint8_t> keep(F, 0);
    size_t dropped = 0, kept_corners = 0, kept_faces = 0;
    std::vector<uint32_t> distinct;
    for (size_t f = 0; f < F; ++f) {
        const ufbx_face face = mesh->faces.data[f];
        bool ok = face.num_indices >= 3 && face.index_begin <= total_corners &&
                  face.num_indices <= total_corners - face.index_begin;
        if (ok) {
            distinct.clear();
            for (uint32_t k = 0; k < face.num_indices && ok; ++k) {
                const size_t corner = face.index_begin + k;
                ufbx_vec3 p;
                if (!position_at(corner, p) || !finite3(p)) ok = false;
                const uint32_t vi = mesh->vertex_indices.data[corner];
                if (vi >= V) ok = false;
                if (distinct.size() < 3) {
                    bool seen = false;
                    for (uint32_t d : distinct) seen = seen || d == vi;
                    if (!seen) distinct.push_back(vi);
                }
            }
            ok = ok && distinct.size() >= 3;
        }
        if (ok) {
            keep[f] = 1;
            ++kept_faces;
            kept_corners += face.num_indices;
        } else {
            ++dropped;
        }
    }

    const bool has_color = col.exists && col.values.count > 0;
    auto material_of = [&](size_t f) -> int32_t {
        if (f >= mesh->face_material.count) return slot_material.empty() ? -1 : slot_material[0];
        const uint32_t slot = mesh->face_material.data[f];
        return slot < slot_material.size() ? slot_material[slot] : -1;
    };
    // The attributes of one corner as float32, each read through checked indices
    // (uvs[s] and colour may be null; a missing value is zero, a missing colour white).
    auto corner_values = [&](size_t corner, float *normal, float *const *uv_out, size_t uv_at, float *colour) {
        ufbx_vec3 n = {0.0, 0.0, 0.0};
        if (nrm.exists && corner < nrm.indices.count && nrm.indices.data[corner] < nrm.values.count)
            n = nrm.values.data[nrm.indices.data[corner]];
        normal[0] = static_cast<float>(n.x);
        normal[1] = static_cast<float>(n.y);
        normal[2] = static_cast<float>(n.z);
        for (size_t s = 0; s < uv_count; ++s) {
            const ufbx_vertex_vec2 &uv = mesh->uv_sets.data[s].vertex_uv;
            ufbx_vec2 t = {0.0, 0.0};
            if (uv.exists && corner < uv.indices.count && uv.indices.data[corner] < uv.values.count)
                t = uv.values.data[uv.indices.data[corner]];
            uv_out[s][2 * uv_at] = static_cast<float>(t.x);
            uv_out[s][2 * uv_at + 1] = static_cast<float>(t.y);
        }
        if (colour != nullptr) {
            ufbx_vec4 k4 = {1.0, 1.0, 1.0, 1.0};
            if (corner < col.indices.count && col.indices.data[corner] < col.values.count)
                k4 = col.values.data[col.indices.data[corner]];
            colour[0] = static_cast<float>(k4.x);
            colour[1] = static_cast<float>(k4.y);
            colour[2] = static_cast<float>(k4.z);
            colour[3] = static_cast<float>(k4.w);
        }
    };

    // The layout the writer asked for: welded, triangulated parts (glTF), or
    // polygons over the mesh's points (USD). A simplified mesh is made of
    // parts first; for polygons they become triangles over shared points.
    // A mesh with a skin or blend shapes is not simplified: the simplifier
    // weighs positions and surface attributes only, and would move vertices
    // whose weights and deltas then no longer belong to them.
    bool simplify = request.part.simplify_ratio < 1.0 || request.part.simplify_error > 0.0;
    if (simplify && !rig_streams.empty()) {
        simplify = false;
        // Named as the file names it, or by its first node when it has no name of its own.
        ufbx_string name = mesh->name;
        if (name.length == 0 && mesh->instances.count > 0) name = mesh->instances.data[0]->name;
        warnings.push_back("mesh '" + std::string(name.data, name.length) + "' not simplified: it has a skin or blend shapes");
    }
    nb::list parts;
    size_t triangles = 0;
    MeshExport out;
    std::vector<BuiltPart> built;
    if (request.triangles || simplify) {
        std::vector<int32_t> part_materials;
        std::map<int32_t, size_t> part_of_material;
        std::vector<std::vector<uint32_t>> part_faces;
        for (size_t f = 0; f < F; ++f) {
            if (!keep[f]) continue;
            const int32_t m = material_of(f);
            auto it = part_of_material.find(m);
            if (it == part_of_material.end()) {
                it = part_of_material.emplace(m, part_materials.size()).first;
                part_materials.push_back(m);
                part_faces.emplace_back();
            }
            part_faces[it->second].push_back(static_cast<uint32_t>(f));
        }
        // The simplifier's error is relative to the whole mesh's size (its largest extent).
        PartOptions options = request.part;
        if (!simplify) {
            options.simplify_ratio = 1.0;
            options.simplify_error = 0.0;
        } else {
            double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
            for (size_t f = 0; f < F; ++f) {
                if (!keep[f]) continue;
                const ufbx_face face = mesh->faces.data[f];
                for (uint32_t k = 0; k < face.num_indices; ++k) {
                    ufbx_vec3 p = {0.0, 0.0, 0.0};
                    position_at(face.index_begin + k, p);
                    const double c[3] = {static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z)};
                    for (int a = 0; a < 3; ++a) {
                        lo[a] = std::min(lo[a], c[a]);
                        hi[a] = std::max(hi[a], c[a]);
                    }
                }
            }
            double extent = 0.0;
            for (int a = 0; a < 3; ++a)
                if (hi[a] >= lo[a]) extent = std::max(extent, hi[a] - lo[a]);
            options.simplify_scale = extent > 0.0 ? extent : 1.0;
        }

        std::vector<uint32_t> tri(mesh->max_face_triangles * 3 + 3);
        for (size_t pi = 0; pi < part_materials.size(); ++pi) {
            const std::vector<uint32_t> &faces = part_faces[pi];
            size_t n = 0, tri_count = 0;
            for (uint32_t f : faces) {
                n += mesh->faces.data[f].num_indices;
                tri_count += mesh->faces.data[f].num_indices - 2;
            }
            // The part's corners, one stream per attribute.
            std::vector<VertexStream> streams;
            streams.reserve(3 + uv_count + rig_streams.size());
            auto add_stream = [&](const std::string &name, size_t components) -> float * {
                VertexStream s;
                s.name = name;
                s.components = components;
                s.resize(n);
                streams.push_back(std::move(s));
                return streams.back().floats();
            };
            float *p3 = add_stream("positions", 3);
            float *n3 = add_stream("normals", 3);
            std::vector<float *> t2_rows(uv_count);
            for (size_t s = 0; s < uv_count; ++s) t2_rows[s] = add_stream("uv" + std::to_string(s), 2);
            float *c4 = has_color ? add_stream("colors", 4) : nullptr;
            // Skin weights and blend-shape deltas, per point in the file, go
            // per corner like the rest, so they are welded and reordered with it.
            const size_t first_rig = streams.size();
            for (const RigStream &rs : rig_streams) add_stream(rs.name, rs.components);
            std::vector<uint32_t> corners(3 * tri_count, 0);
            size_t at = 0, t = 0;
            for (uint32_t f : faces) {
                const ufbx_face face = mesh->faces.data[f];
                const size_t first = at;
                for (uint32_t k = 0; k < face.num_indices; ++k, ++at) {
                    const size_t corner = face.index_begin + k;
                    ufbx_vec3 p = {0.0, 0.0, 0.0};
                    position_at(corner, p);   // a kept face's corners all have one
                    p3[3 * at] = static_cast<float>(p.x);
                    p3[3 * at + 1] = static_cast<float>(p.y);
                    p3[3 * at + 2] = static_cast<float>(p.z);
                    corner_values(corner, &n3[3 * at], t2_rows.data(), at, c4 != nullptr ? &c4[4 * at] : nullptr);
                    const size_t vi = mesh->vertex_indices.data[corner];   // < V on a kept face
                    for (size_t e = 0; e < rig_streams.size(); ++e) {
                        const size_t k = rig_streams[e].components;
                        if (vi * k + k <= rig_streams[e].values.size())
                            std::memcpy(streams[first_rig + e].floats() + at * k, &rig_streams[e].values[vi * k], k * sizeof(float));
                    }
                }
                // ufbx makes num_indices - 2 triangles of every face it is given;
                // a shortfall is left as the face's first corner (degenerate
                // triangles, valid indices) so the count stays exact.
                const uint32_t made = ufbx_triangulate_face(tri.data(), tri.size(), mesh, face);
                const size_t end = t + 3 * (face.num_indices - 2);
                for (uint32_t k = 0; k < 3 * made && t < end; ++k) {
                    const uint32_t c = tri[k];
                    const uint32_t local = c >= face.index_begin && c - face.index_begin < face.num_indices ? c - face.index_begin : 0;
                    corners[t++] = static_cast<uint32_t>(first + local);
                }
                while (t < end) corners[t++] = static_cast<uint32_t>(first);
            }
            PartOptions part_options = options;
            part_options.tangent_uv = -1;
            auto wants = request.tangent_uv_set.find(part_materials[pi]);
            if (wants != request.tangent_uv_set.end() && uv_count > 0) {
                part_options.tangent_uv = 0;
                for (size_t s = 0; s < uv_count; ++s) {
                    const ufbx_string &name = mesh->uv_sets.data[s].name;
                    if (!wants->second.empty() && std::string(name.data, name.length) == wants->second)
                        part_options.tangent_uv = static_cast<int>(s);
                }
            }
            PartResult r = build_part(std::move(streams), std::move(corners), part_options);
            out.source_triangles += r.source_triangles;
            out.error = std::max(out.error, r.error);
            built.push_back({part_materials[pi], std::move(r)});
        }
    }

    nb::dict &d = out.data;
    d["name"] = text(mesh->name);
    nb::list uv_names;
    for (size_t s = 0; s < uv_count; ++s) uv_names.append(text(mesh->uv_sets.data[s].name));
    d["uv_names"] = uv_names;
    if (request.triangles) {
        for (BuiltPart &bp : built) {
            nb::dict part;
            part["material"] = bp.material;
            part["tangents"] = nb::none();
            part["colors"] = nb::none();
            nb::list part_uvs;
            nb::dict part_streams;   // the rig's streams, under their own names
            for (VertexStream &s : bp.result.streams) {
                bool rigged = false;
                for (const RigStream &rs : rig_streams) rigged = rigged || rs.name == s.name;
                nb::object array = release_stream(s);
                if (rigged)
                    part_streams[s.name.c_str()] = array;
                else if (s.name.rfind("uv", 0) == 0 && s.kind == VertexStream::Float32 && s.components == 2)
                    part_uvs.append(array);
                else
                    part[s.name.c_str()] = array;
            }
            part["uvs"] = part_uvs;
            part["streams"] = part_streams;
            OutArray<uint32_t> indices(bp.result.indices.size(), 0);
            if (!bp.result.indices.empty())
                std::memcpy(indices.data.get(), bp.result.indices.data(), bp.result.indices.size() * sizeof(uint32_t));
            triangles += bp.result.indices.size() / 3;
            part["indices"] = release(indices);
            parts.append(part);
            bp.result = PartResult();
        }
        for (const char *key : {"points", "face_counts", "face_indices", "face_materials", "normals", "colors"})
            d[key] = nb::none();
        d["uvs"] = nb::list();
    } else if (simplify) {
        triangles = polygons_of_parts(built, uv_count, has_color, d);
    } else {
        // The polygons: points, counts, vertex indices, per-corner attributes.
        OutArray<float> points(V, 3);
        for (size_t v = 0; v < V; ++v) {
            // A point float32 cannot hold is used by dropped faces only: stored as the origin.
            const ufbx_vec3 p = finite3(mesh->vertices.data[v]) ? mesh->vertices.data[v] : ufbx_vec3{0.0, 0.0, 0.0};
            points[3 * v] = static_cast<float>(p.x);
            points[3 * v + 1] = static_cast<float>(p.y);
            points[3 * v + 2] = static_cast<float>(p.z);
        }
        OutArray<int32_t> face_counts(kept_faces, 0), face_materials(kept_faces, 0), face_indices(kept_corners, 0);
        OutArray<float> normals(kept_corners, 3);
        std::vector<OutArray<float>> uvs;
        uvs.reserve(uv_count);
        std::vector<float *> uv_rows(uv_count);
        for (size_t s = 0; s < uv_count; ++s) {
            uvs.emplace_back(kept_corners, 2);
            uv_rows[s] = uvs[s].data.get();
        }
        OutArray<float> colors(has_color ? kept_corners : 0, 4);
        {
            size_t fo = 0, c = 0;
            for (size_t f = 0; f < F; ++f) {
                if (!keep[f]) continue;
                const ufbx_face face = mesh->faces.data[f];
                face_counts[fo] = static_cast<int32_t>(face.num_indices);
                face_materials[fo] = material_of(f);
                for (uint32_t k = 0; k < face.num_indices; ++k, ++c) {
                    const size_t corner = face.index_begin + k;
                    face_indices[c] = static_cast<int32_t>(mesh->vertex_indices.data[corner]);
                    corner_values(corner, &normals[3 * c], uv_rows.data(), c, has_color ? &colors[4 * c] : nullptr);
                }
                ++fo;
            }
        }
        store_polygons(d, points, face_counts, face_indices, face_materials, normals, uvs,
                       has_color ? &colors : nullptr);
        triangles = kept_corners - 2 * kept_faces;
    }
    d["parts"] = parts;
    d["dropped_faces"] = dropped;
    if (dropped > 0) {
        std::string name(mesh->name.data, mesh->name.length);
        warnings.push_back("mesh '" + name + "': " + std::to_string(dropped) +
                           " face(s) dropped (fewer than 3 distinct vertices, or a position that is not finite)");
    }
    out.triangles = triangles;
    if (built.empty()) out.source_triangles = triangles;   // polygons, not simplified: all kept
    return out;
}

nb::dict read_export(nb::bytes path_bytes, const std::string &up, double meters_per_unit, nb::object permitted,
                     uint64_t max_memory, bool animation, uint32_t max_influences, double anim_rate,
                     double anim_tolerance, uint32_t nurbs_resolution, const std::string &layout,
                     const std::string &order, bool tangents, double simplify_ratio, double simplify_error) {
    if (nurbs_resolution > 256) throw nb::value_error("nurbs_resolution must be at most 256");
    if (max_influences != 4 && max_influences != 8) throw nb::value_error("max_influences must be 4 or 8");
    if (!(anim_rate >= 0.0) || !std::isfinite(anim_rate)) throw nb::value_error("anim_rate must be 0 or a positive number");
    if (!(anim_tolerance > 0.0) || !std::isfinite(anim_tolerance)) throw nb::value_error("anim_tolerance must be a positive number");
    RigOptions rig;
    rig.animation = animation;
    rig.max_influences = max_influences;
    rig.anim_rate = anim_rate;
    rig.anim_tolerance = anim_tolerance;
    const std::string path(path_bytes.c_str(), path_bytes.size());   // as the file system names it
    if (path.find('\0') != std::string::npos) throw nb::value_error("path contains a null character");
    if (!(meters_per_unit > 0.0) || !std::isfinite(meters_per_unit))
        throw nb::value_error("meters_per_unit must be a positive finite number");
    ExportRequest request;
    if (layout != "triangles" && layout != "polygons")
        throw nb::value_error(("layout must be 'triangles' or 'polygons', got '" + layout + "'").c_str());
    if (!(simplify_ratio >= 0.0 && simplify_ratio <= 1.0))
        throw nb::value_error("simplify_ratio must be in [0, 1]");
    if (!(simplify_error >= 0.0) || !std::isfinite(simplify_error))
        throw nb::value_error("simplify_error must be a finite number >= 0");
    request.triangles = layout == "triangles";
    if (order == "cache") request.part.order = PartOptions::Order::Cache;
    else if (order == "strip") request.part.order = PartOptions::Order::Strip;
    else if (order == "source") request.part.order = PartOptions::Order::Source;
    else throw nb::value_error(("order must be 'cache', 'strip' or 'source', got '" + order + "'").c_str());
    request.part.simplify_ratio = simplify_ratio;
    request.part.simplify_error = simplify_error;
    OpenContext ctx;
    ctx.permitted = permitted;

    ufbx_load_opts opts = {};
    opts.target_axes = target_axes(up);
    opts.target_unit_meters = meters_per_unit;
    opts.space_conversion = UFBX_SPACE_CONVERSION_MODIFY_GEOMETRY;
    opts.geometry_transform_handling = UFBX_GEOMETRY_TRANSFORM_HANDLING_MODIFY_GEOMETRY;
    opts.inherit_mode_handling = UFBX_INHERIT_MODE_HANDLING_COMPENSATE;
    opts.pivot_handling = UFBX_PIVOT_HANDLING_RETAIN;
    opts.normalize_normals = true;
    opts.obj_unit_meters = 1.0;
    opts.obj_axes = ufbx_axes_right_handed_y_up;
    opts.obj_search_mtl_by_filename = true;
    opts.load_external_files = true;
    opts.ignore_missing_external_files = true;
    opts.open_file_cb.fn = &open_external;
    opts.open_file_cb.user = &ctx;
    opts.skip_mesh_parts = true;   // the parts are made here, with the instance's materials
    if (max_memory > 0) {
        opts.temp_allocator.memory_limit = static_cast<size_t>(max_memory);
        opts.result_allocator.memory_limit = static_cast<size_t>(max_memory);
    }

    ufbx_error error;
    SceneOwner owner;
    owner.scene = ufbx_load_file_len(path.data(), path.size(), &opts, &error);
    if (ctx.failed) throw std::runtime_error("the external file permission check failed");
    if (owner.scene == nullptr) {
        // An allocation the system refused (the worker's memory cap) is a
        // MemoryError in Python, told by its type rather than by its message.
        if (error.type == UFBX_ERROR_OUT_OF_MEMORY) throw std::bad_alloc();
        std::string message;
        if (error.type == UFBX_ERROR_OUT_OF_MEMORY) {
            throw std::bad_alloc();   // the process's cap refused an allocation: MemoryError, by its type
        } else if (error.type == UFBX_ERROR_MEMORY_LIMIT) {
            message = "memory limit of " + std::to_string(max_memory) + " bytes exceeded while reading the file";
        } else {
            message = plain_load_error(error);   // worded as check words a load error
        }
        throw std::runtime_error(message);
    }
    const ufbx_scene *scene = owner.scene;
    std::vector<std::string> warnings;

    // Materials and textures, indexed as ufbx lists them.
    nb::list materials, textures;
    const bool fbx_file = scene->metadata.file_format != UFBX_FILE_FORMAT_OBJ;
    for (size_t i = 0; i < scene->materials.count; ++i)
        materials.append(material_dict(scene->materials.data[i], fbx_file));
    // Tangents go with the glTF parts of normal-mapped materials, from the normal map's UV set.
    for (size_t i = 0; i < scene->materials.count && tangents && request.triangles; ++i) {
        const ufbx_material_map &map = scene->materials.data[i]->pbr.normal_map;
        nb::object ref = texture_ref(map);
        if (ref.is_none()) continue;
        const ufbx_texture *tex = map.texture->type == UFBX_TEXTURE_FILE ? map.texture : map.texture->file_textures.data[0];
        request.tangent_uv_set[static_cast<int32_t>(i)] = std::string(tex->uv_set.data, tex->uv_set.length);
    }
    for (size_t i = 0; i < scene->textures.count; ++i) textures.append(texture_dict(scene->textures.data[i]));

    // Nodes depth first from the root, parents before children. The root is
    // left out when it carries nothing (its transform is the identity once
    // the space conversion is in the geometry).
    nb::list nodes, meshes;
    std::map<std::pair<uint32_t, std::vector<int32_t>>, int32_t> mesh_index;
    std::vector<std::pair<const ufbx_node *, int32_t>> stack;
    std::vector<int32_t> node_out(scene->nodes.count, -1);   // ufbx typed id -> written node
    double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    const ufbx_node *root = scene->root_node;
    size_t triangles = 0;
    if (root != nullptr) {
        const ufbx_transform &rt = root->local_transform;
        const bool identity = rt.translation.x == 0 && rt.translation.y == 0 && rt.translation.z == 0 &&
                              rt.rotation.x == 0 && rt.rotation.y == 0 && rt.rotation.z == 0 && rt.rotation.w == 1 &&
                              rt.scale.x == 1 && rt.scale.y == 1 && rt.scale.z == 1;
        if (identity && root->mesh == nullptr) {
            for (size_t i = root->children.count; i-- > 0;) stack.emplace_back(root->children.data[i], -1);
        } else {
            stack.emplace_back(root, -1);
        }
    }
    size_t source_triangles = 0;
    double simplified_error = 0.0;
    size_t visited = 0, surfaces = 0;
    while (!stack.empty()) {
        auto [node, parent] = stack.back();
        stack.pop_back();
        if (++visited > scene->nodes.count + 1) throw std::runtime_error("the node hierarchy is not a tree");
        int32_t mesh_id = -1;
        // A NURBS surface is tessellated by ufbx into a mesh of its own (freed below).
        std::unique_ptr<ufbx_mesh, void (*)(ufbx_mesh *)> tessellated(nullptr, [](ufbx_mesh *m) { ufbx_free_mesh(m); });
        if (node->mesh == nullptr && node->attrib_type == UFBX_ELEMENT_NURBS_SURFACE && node->attrib != nullptr) {
            const ufbx_nurbs_surface *surface = reinterpret_cast<const ufbx_nurbs_surface *>(node->attrib);
            ufbx_tessellate_surface_opts topts = {};
            topts.span_subdivision_u = topts.span_subdivision_v = nurbs_resolution;   // 0: ufbx's default
            if (max_memory > 0) {
                topts.temp_allocator.memory_limit = static_cast<size_t>(max_memory);
                topts.result_allocator.memory_limit = static_cast<size_t>(max_memory);
            }
            ufbx_error terr;
            tessellated.reset(ufbx_tessellate_nurbs_surface(surface, &topts, &terr));
            if (tessellated == nullptr) {
                if (terr.type == UFBX_ERROR_MEMORY_LIMIT)
                    throw std::runtime_error("memory limit of " + std::to_string(max_memory) + " bytes exceeded while tessellating a NURBS surface");
                warnings.push_back("NURBS surface '" + std::string(surface->name.data, surface->name.length) +
                                   "' not converted: " + std::string(terr.description.data, terr.description.length));
            } else {
                ++surfaces;
            }
        }
        if (node->mesh != nullptr || tessellated != nullptr) {
            const ufbx_mesh *mesh = node->mesh != nullptr ? node->mesh : tessellated.get();
            const ufbx_material_list &mats = node->materials.count > 0 ? node->materials : mesh->materials;
            std::vector<int32_t> slots;
            slots.reserve(mats.count);
            for (size_t k = 0; k < mats.count; ++k)
                slots.push_back(mats.data[k] != nullptr ? static_cast<int32_t>(mats.data[k]->typed_id) : -1);
            // A tessellated surface is its own mesh (ufbx numbers it apart from the scene's).
            auto key = std::make_pair(tessellated != nullptr ? UINT32_MAX - static_cast<uint32_t>(surfaces) : mesh->typed_id, slots);
            auto it = mesh_index.find(key);
            if (it == mesh_index.end()) {
                std::vector<RigStream> vertex_streams;
                nb::object skin = export_skin(mesh, node, rig, vertex_streams, warnings);
                nb::object morphs = export_morphs(mesh, vertex_streams, max_memory, warnings);
                MeshExport exported = export_mesh(mesh, slots, request, max_memory, vertex_streams, warnings);
                exported.data["skin"] = skin;
                exported.data["morphs"] = morphs;
                // The same streams per point, for writers that keep the polygons (USD).
                nb::dict per_point;
                for (const RigStream &vs : vertex_streams) {
                    OutArray<float> a(mesh->vertices.count, vs.components);
                    if (!vs.values.empty()) std::memcpy(a.data.get(), vs.values.data(), vs.values.size() * sizeof(float));
                    per_point[vs.name.c_str()] = release(a);
                }
                exported.data["point_streams"] = per_point;
                triangles += exported.triangles;
                source_triangles += exported.source_triangles;
                simplified_error = std::max(simplified_error, exported.error);
                it = mesh_index.emplace(key, static_cast<int32_t>(nb::len(meshes))).first;
                meshes.append(exported.data);
            }
            mesh_id = it->second;
            // The scene's size: the rest pose's world bounds of every instance.
            for (size_t v = 0; v < mesh->vertices.count; ++v) {
                const ufbx_vec3 p = ufbx_transform_position(&node->geometry_to_world, mesh->vertices.data[v]);
                const double c[3] = {p.x, p.y, p.z};
                for (int a = 0; a < 3; ++a)
                    if (std::isfinite(c[a])) lo[a] = std::min(lo[a], c[a]), hi[a] = std::max(hi[a], c[a]);
            }
        }
        const ufbx_transform &t = node->local_transform;
        nb::dict d;
        d["name"] = text(node->name);
        d["parent"] = parent;
        d["translation"] = nb::make_tuple(t.translation.x, t.translation.y, t.translation.z);
        d["rotation"] = nb::make_tuple(t.rotation.x, t.rotation.y, t.rotation.z, t.rotation.w);
        d["scale"] = nb::make_tuple(t.scale.x, t.scale.y, t.scale.z);
        d["mesh"] = mesh_id;
        d["camera"] = export_camera(node->camera);
        d["light"] = export_light(node->light, warnings);
        d["lines"] = export_lines(node, nurbs_resolution, max_memory, warnings);
        const int32_t self = static_cast<int32_t>(nb::len(nodes));
        if (node->typed_id < node_out.size()) node_out[node->typed_id] = self;
        nodes.append(d);
        for (size_t i = node->children.count; i-- > 0;) stack.emplace_back(node->children.data[i], self);
    }

    // What the file holds that no writer converts yet.
    auto not_converted = [&](size_t count, const char *what) {
        if (count > 0) warnings.push_back(std::string("not converted: ") + std::to_string(count) + " " + what);
    };
    // Skins: joints as written nodes (a joint the hierarchy does not reach drops the skin).
    for (nb::handle m : meshes) {
        nb::dict md = nb::borrow<nb::dict>(m);
        if (md["skin"].is_none()) continue;
        nb::dict skin = nb::borrow<nb::dict>(md["skin"]);
        nb::list joints;
        bool complete = true;
        for (nb::handle id : nb::borrow<nb::list>(skin["joint_ids"])) {
            const uint32_t typed = nb::cast<uint32_t>(id);
            const int32_t out = typed < node_out.size() ? node_out[typed] : -1;
            complete = complete && out >= 0;
            joints.append(out);
        }
        if (!complete) {
            warnings.push_back("mesh '" + nb::cast<std::string>(md["name"]) + "': its skin names a bone outside the node hierarchy; written without skinning");
            md["skin"] = nb::none();
            continue;
        }
        skin["joints"] = joints;
    }
    double scene_size = 0.0;
    for (int a = 0; a < 3; ++a)
        if (hi[a] >= lo[a]) scene_size += (hi[a] - lo[a]) * (hi[a] - lo[a]);
    scene_size = std::sqrt(scene_size);
    nb::list takes;
    if (rig.animation && scene->anim_curves.count > 0)
        takes = export_takes(scene, node_out, rig, scene_size, max_memory, warnings);
    not_converted(scene->constraints.count, "constraint(s) (the takes hold what they did to the nodes)");
    for (size_t i = 0; i < scene->cache_deformers.count; ++i) {
        const ufbx_cache_deformer *cache = scene->cache_deformers.data[i];
        std::string file = cache->file != nullptr ? std::string(cache->file->relative_filename.data, cache->file->relative_filename.length) : "";
        if (file.empty() && cache->file != nullptr) file.assign(cache->file->absolute_filename.data, cache->file->absolute_filename.length);
        warnings.push_back("not converted: vertex cache '" + std::string(cache->name.data, cache->name.length) + "'" +
                           (file.empty() ? std::string() : " (" + file + ")"));
    }
    for (size_t i = 0; i < scene->metadata.warnings.count; ++i) {
        const ufbx_warning &w = scene->metadata.warnings.data[i];
        if (w.type == UFBX_WARNING_MISSING_EXTERNAL_FILE) continue;   // reported with the refused ones below
        std::string line(w.description.data, w.description.length);
        if (w.count > 1) line += " (" + std::to_string(w.count) + " times)";
        warnings.push_back(line);
    }
    nb::list missing_files;
    for (size_t i = 0; i < scene->metadata.warnings.count; ++i) {
        const ufbx_warning &w = scene->metadata.warnings.data[i];
        if (w.type == UFBX_WARNING_MISSING_EXTERNAL_FILE) missing_files.append(text(w.description));
    }
    nb::list refused;
    for (const auto &[kind, name] : ctx.refused) refused.append(nb::make_tuple(kind, fs_text(name.data(), name.size())));

    nb::dict out;
    out["nodes"] = nodes;
    out["meshes"] = meshes;
    out["materials"] = materials;
    out["textures"] = textures;
    out["triangles"] = triangles;
    out["takes"] = takes;
    out["frame_rate"] = scene->settings.frames_per_second;
    out["scene_size"] = scene_size;
    if (simplify_ratio < 1.0 || simplify_error > 0.0) {
        nb::dict simplified;
        simplified["source_triangles"] = source_triangles;
        simplified["triangles"] = triangles;
        simplified["error"] = simplified_error;
        out["simplified"] = simplified;
    } else {
        out["simplified"] = nb::none();
    }
    const ufbx_scene_settings &s = scene->settings;
    // The unit and axes the file itself declares (ufbx fills in FBX's
    // defaults, centimetres, for a file that declares none).
    auto declares = [&](const char *name) {
        for (size_t i = 0; i < s.props.props.count; ++i)
            if (s.props.props.data[i].name.length == std::strlen(name) &&
                std::memcmp(s.props.props.data[i].name.data, name, s.props.props.data[i].name.length) == 0)
                return true;
        return false;
    };
    const bool fbx = scene->metadata.file_format != UFBX_FILE_FORMAT_OBJ;
    out["unit_meters"] = fbx && s.unit_meters > 0.0 ? nb::cast(s.unit_meters) : nb::none();
    out["unit_declared"] = fbx && declares("UnitScaleFactor");
    out["axes_declared"] = fbx && declares("UpAxis") && declares("FrontAxis") && declares("CoordAxis");
    const char *axes[3] = {axis_name(s.axes.up), axis_name(s.axes.front), axis_name(s.axes.right)};
    if (axes[0] && axes[1] && axes[2] && fbx) {
        nb::dict a;
        a["up"] = axes[0];
        a["front"] = axes[1];
        a["right"] = axes[2];
        out["axes"] = a;
    } else {
        out["axes"] = nb::none();
    }
    out["file_format"] = scene->metadata.file_format == UFBX_FILE_FORMAT_OBJ ? "obj" : "fbx";
    out["file_version"] = scene->metadata.version;
    out["images"] = scene->videos.count;   // the images the file names, used by a material or not
    nb::list warning_list;
    for (const std::string &w : warnings) warning_list.append(nb::str(w.data(), w.size()));
    out["warnings"] = warning_list;
    out["refused_files"] = refused;
    out["missing_files"] = missing_files;
    return out;
}

// What check needs of a file's materials and textures, without its geometry:
// every material's texture references (map name -> texture index, and the
// base colour's UV set), every file texture's stored names and embedded
// content, and the material numbers of every node, depth first in file order
// (the order in which the checks walk the nodes of the scene loader).
nb::dict read_material_textures(nb::bytes path_bytes, nb::object permitted, uint64_t max_memory) {
    const std::string path(path_bytes.c_str(), path_bytes.size());
    if (path.find('\0') != std::string::npos) throw nb::value_error("path contains a null character");
    OpenContext ctx;
    ctx.permitted = permitted;

    ufbx_load_opts opts = {};
    opts.ignore_geometry = true;
    opts.ignore_animation = true;
    opts.obj_search_mtl_by_filename = true;
    opts.load_external_files = true;
    opts.ignore_missing_external_files = true;
    opts.open_file_cb.fn = &open_external;
    opts.open_file_cb.user = &ctx;
    if (max_memory > 0) {
        opts.temp_allocator.memory_limit = static_cast<size_t>(max_memory);
        opts.result_allocator.memory_limit = static_cast<size_t>(max_memory);
    }
    ufbx_error error;
    SceneOwner owner;
    owner.scene = ufbx_load_file_len(path.data(), path.size(), &opts, &error);
    if (ctx.failed) throw std::runtime_error("the external file permission check failed");
    if (owner.scene == nullptr)
        throw std::runtime_error("cannot read the file: " + std::string(error.description.data, error.description.length));
    const ufbx_scene *scene = owner.scene;

    auto file_texture = [](const ufbx_material_map &map) -> const ufbx_texture * {
        const ufbx_texture *tex = map.texture;
        if (tex == nullptr || !map.texture_enabled) return nullptr;
        if (tex->type != UFBX_TEXTURE_FILE) {
            if (tex->file_textures.count == 0) return nullptr;
            tex = tex->file_textures.data[0];
        }
        return tex;
    };
    nb::list materials;
    for (size_t i = 0; i < scene->materials.count; ++i) {
        const ufbx_material *mat = scene->materials.data[i];
        const ufbx_material_pbr_maps &p = mat->pbr;
        const std::pair<const char *, const ufbx_material_map *> maps[] = {
            {"base_color", &p.base_color}, {"metallic", &p.metalness}, {"roughness", &p.roughness},
            {"normal", &p.normal_map}, {"emissive", &p.emission_color}, {"opacity", &p.opacity}};
        nb::dict refs;
        for (const auto &[name, map] : maps) {
            const ufbx_texture *tex = file_texture(*map);
            if (tex != nullptr && tex->typed_id < scene->textures.count) refs[name] = tex->typed_id;
        }
        const ufbx_texture *base = file_texture(p.base_color);
        nb::dict d;
        d["name"] = text(mat->name);
        d["maps"] = refs;
        d["uv_set"] = base != nullptr ? nb::object(text(base->uv_set)) : nb::object(nb::none());
        materials.append(d);
    }
    nb::list textures;
    for (size_t i = 0; i < scene->textures.count; ++i) textures.append(texture_dict(scene->textures.data[i]));

    nb::list nodes;
    std::vector<const ufbx_node *> stack;
    if (scene->root_node != nullptr) stack.push_back(scene->root_node);
    size_t visited = 0;
    while (!stack.empty()) {
        const ufbx_node *node = stack.back();
        stack.pop_back();
        if (++visited > scene->nodes.count + 1) throw std::runtime_error("the node hierarchy is not a tree");
        nb::list slots;
        for (size_t k = 0; k < node->materials.count; ++k) {
            const ufbx_material *m = node->materials.data[k];
            slots.append(m != nullptr && m->typed_id < scene->materials.count ? static_cast<int64_t>(m->typed_id) : -1);
        }
        nodes.append(nb::make_tuple(text(node->name), slots));
        for (size_t i = node->children.count; i-- > 0;) stack.push_back(node->children.data[i]);
    }
    nb::list refused;
    for (const auto &[kind, name] : ctx.refused) refused.append(nb::make_tuple(kind, fs_text(name.data(), name.size())));
    nb::dict out;
    out["materials"] = materials;
    out["textures"] = textures;
    out["nodes"] = nodes;
    out["refused_files"] = refused;
    return out;
}

}  // namespace

void bind_export_reader(nb::module_ &m) {
    m.def("read_export", &read_export, nb::arg("path"), nb::arg("up"), nb::arg("meters_per_unit"),
          nb::arg("permitted"), nb::arg("max_memory"), nb::arg("animation") = true, nb::arg("max_influences") = 4,
          nb::arg("anim_rate") = 0.0, nb::arg("anim_tolerance") = 1e-4, nb::arg("nurbs_resolution") = 0,
          nb::arg("layout") = "triangles", nb::arg("order") = "cache", nb::arg("tangents") = true,
          nb::arg("simplify_ratio") = 1.0, nb::arg("simplify_error") = 0.0,
          "A scene file (path: its file-system bytes) as plain data for the converters (a dict of nodes, meshes, materials, textures "
          "and warnings), in the target space: Y-up or Z-up, right-handed, meters_per_unit metres a unit. "
          "permitted(path) says whether a file the scene names may be opened. max_memory 0 is no limit. "
          "layout 'triangles': welded, triangulated parts per material (order 'cache': for the vertex cache, 'strip': "
          "for compression, each then in vertex fetch order; 'source': as in the file; "
          "with tangents for normal-mapped materials when tangents); 'polygons': polygons over the mesh's points. "
          "simplify_ratio < 1 or simplify_error > 0 simplifies every mesh (error relative to the mesh's size).");
    m.def("read_material_textures", &read_material_textures, nb::arg("path"), nb::arg("permitted"), nb::arg("max_memory"),
          "A scene file's materials and textures without its geometry, for the checks: a dict of materials (name, maps: "
          "map name -> texture index, uv_set of the base colour), textures (as read_export gives them), nodes "
          "((name, [material index or -1]) depth first in file order) and refused_files ((what the file is, its path) each). max_memory 0 is no limit.");
}

}  // namespace brennolex::kernels
