// The read-only scene model over one loaded ufbx scene: load, Scene,
// SceneSettings, Node, Mesh and Material.
//
// Every handle holds the scene's shared holder by value, so a handle keeps its
// scene alive by itself and can never point into freed memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <ufbx.h>

#include "math/types.hpp"
#include "module/enums.hpp"
#include "scene/holder.hpp"

namespace brennolex {

struct Material {
    HolderPtr holder;
    const ufbx_material *material_ptr = nullptr;

    std::string name() const;
};

// A buffer the mesh filled, handed over to whoever exposes it.
template <typename T>
struct OwnedBuffer {
    std::unique_ptr<T[]> data;
    size_t rows = 0;
};

struct Mesh {
    HolderPtr holder;
    const ufbx_mesh *mesh_ptr = nullptr;

    size_t num_vertices() const { return mesh_ptr->num_vertices; }
    size_t num_indices() const { return mesh_ptr->num_indices; }
    size_t num_faces() const { return mesh_ptr->num_faces; }
    std::vector<std::string> uv_channel_names() const;
    std::optional<AABB> local_aabb() const;

    // Copy-backed data: a fresh buffer each call.
    OwnedBuffer<uint32_t> face_offsets() const;                     // F + 1 values
    OwnedBuffer<double> corner_uvs(size_t uv_channel_index) const;  // N rows of 2
    std::optional<OwnedBuffer<double>> corner_normals() const;      // N rows of 3
};

struct Node {
    HolderPtr holder;
    const ufbx_node *node_ptr = nullptr;

    std::string name() const;
    uint32_t element_id() const { return node_ptr->element_id; }
    NodeType node_type() const;
    Mat4 matrix_local() const;
    Mat4 matrix_geometry() const;
    Mat4 matrix_world() const;
    Mat4 matrix_world_geometry() const;
    Mat4 matrix_world_canonical() const;
    Mat4 matrix_world_geometry_canonical() const;
    std::vector<Material> materials() const;
    std::optional<Mesh> mesh() const;
    std::vector<Node> children() const;
};

struct SceneSettings {
    HolderPtr holder;

    double unit_meters() const;
    Axis axis_up() const;
    Axis axis_front() const;
    Axis axis_right() const;
};

struct Scene {
    HolderPtr holder;

    Node root() const;
    SceneSettings settings() const { return SceneSettings{holder}; }
    uint32_t version() const { return holder->scene_ptr->metadata.version; }
};

// A target_axes text load() does not know. The message may hold NUL
// characters (the text is repeated exactly as given), so it is kept whole
// beside the what() text, which stops at the first NUL.
struct UnknownTargetAxes : std::runtime_error {
    std::string message;
    explicit UnknownTargetAxes(const std::string &text)
        : std::runtime_error("unknown target_axes: " + text), message("unknown target_axes: " + text) {}
};

// Parse one file. target_axes is "raw", "" or "z_up_right_handed";
// target_unit_meters > 0 asks for unit scaling.
Scene load(const std::string &path, const std::string &target_axes, double target_unit_meters);

// Helpers shared with the binding layer and the tests of the math glue.
Mat4 mat4_from_ufbx(const ufbx_matrix &m);
Axis axis_from_ufbx(int value);
Mat4 canonical_conversion(const ufbx_scene_settings &settings);

}  // namespace brennolex
