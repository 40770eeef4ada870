// Declarations shared by the module's registration step.
//
// Every subsystem binds its classes and functions through one bind_* function;
// module.cpp calls them in the fixed registration order. Keep this header
// free of binding details so that subsystems can include it cheaply.
#pragma once

#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace brennolex {

void bind_enums(nb::module_ &m);       // Axis, NodeType
void bind_vectors(nb::module_ &m);     // Vec3, Vec2, AABB
void bind_kdtree(nb::module_ &m);      // KDTree
void bind_topology(nb::module_ &m);    // MeshCore, Face..Corner, iterators and collections, UVChannel
void bind_transforms(nb::module_ &m);  // Quat, Transform, Mat4
void bind_scene(nb::module_ &m);       // Material, Mesh, Node, SceneSettings, Scene, load
void bind_geometry(nb::module_ &m);    // polygon measures, 2D tests, triangulation

}  // namespace brennolex
