// The rig side of the export reader: skins, blend shapes and baked takes.
//
// A mesh's skin weights and blend-shape deltas are per-vertex values; the
// reader gathers them per corner and welds them with the other attribute
// streams (export_reader.cpp), so a welded vertex never merges two vertices
// that move differently.
#pragma once

#include <ufbx.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kernels.hpp"

namespace brennolex::kernels {

// Values per mesh vertex (ufbx_mesh.vertices[] order), `components` floats each.
struct RigStream {
    std::string name;
    uint32_t components = 0;
    std::vector<float> values;   // vertices * components
};

struct RigOptions {
    bool animation = true;
    uint32_t max_influences = 4;   // 4 or 8
    double anim_rate = 0.0;        // 0: the file's frame rate
    double anim_tolerance = 1e-4;  // relative to the scene's size
};

// The skin of a mesh: its joint streams (joints0/weights0, and joints1/weights1
// with 8 influences) appended to `streams`, and a dict with the joints (ufbx
// node typed ids, mapped to output nodes by the caller) and the inverse bind
// matrices; None when the mesh has no skin.
nb::object export_skin(const ufbx_mesh *mesh, const ufbx_node *instance, const RigOptions &opts,
                       std::vector<RigStream> &streams, std::vector<std::string> &warnings);

// The blend shapes of a mesh as morph targets: one position-delta stream per
// target (and a normal-delta stream when the file has them), and a dict
// naming the targets, their channels and default weights; None without any.
nb::object export_morphs(const ufbx_mesh *mesh, std::vector<RigStream> &streams, uint64_t max_memory,
                         std::vector<std::string> &warnings);

// Every take baked with ufbx_bake_anim (nodes by ufbx typed id mapped through
// node_out, -1 for a node that is not written; blend channels by element id).
nb::list export_takes(const ufbx_scene *scene, const std::vector<int32_t> &node_out, const RigOptions &opts,
                      double scene_size, uint64_t max_memory, std::vector<std::string> &warnings);

}  // namespace brennolex::kernels

namespace brennolex::kernels {

// A camera or a light attached to a node (distances in the target unit, as
// ufbx scales them), or None for a node without one.
nb::object export_camera(const ufbx_camera *camera);
nb::object export_light(const ufbx_light *light, std::vector<std::string> &warnings);

}  // namespace brennolex::kernels

namespace brennolex::kernels {

// A node's curve (a line curve, or a NURBS curve tessellated by ufbx with
// `resolution` segments a span, 0 for ufbx's default) as line segments:
// float32 points (P, 3) and uint32 index pairs (2 S,); None for a node without one.
nb::object export_lines(const ufbx_node *node, uint32_t resolution, uint64_t max_memory,
                        std::vector<std::string> &warnings);

}  // namespace brennolex::kernels
