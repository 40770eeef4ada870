// Declarations shared by the registration step of the tool kernels module.
//
// The kernels serve the command-line tools (checks, pictures). Each kernel
// lives in its own file, knows nothing of rules or reports, and binds itself
// through one bind_* function that module.cpp calls. The kernels take and
// return numpy arrays.
#pragma once

#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace brennolex::kernels {

// One line per kernel file.
void bind_duplicate_vertices(nb::module_ &m);  // duplicate_vertices.cpp
void bind_export_reader(nb::module_ &m);        // export_reader.cpp: a scene file as plain data for the converters
void bind_face_measures(nb::module_ &m);       // face_measures.cpp: Newell vectors, distinct vertices, UV areas
void bind_meshopt_codec(nb::module_ &m);       // meshopt_codec.cpp: EXT_meshopt_compression codecs, meshoptimizer's version
void bind_load_error(nb::module_ &m);          // load_error.cpp: why a file does not load, from ufbx's error stack
void bind_rasterize(nb::module_ &m);           // rasterize.cpp: faces, outlines and 2D fills into an RGB image
void bind_topology(nb::module_ &m);            // topology.cpp: edges, adjacency lists, fans
void bind_uv_overlap(nb::module_ &m);          // uv_overlap.cpp
void bind_uv_padding(nb::module_ &m);          // uv_padding.cpp: the gaps between UV shells in texture pixels
void bind_uv_shells(nb::module_ &m);           // uv_shells.cpp: UV shells and the shells stacked on each other

}  // namespace brennolex::kernels
