// Declarations shared by the registration step of the tool kernels module.
//
// The kernels serve the command-line tools (checks, pictures). Each kernel
// lives in its own file, takes and returns numpy arrays, knows nothing of
// rules or reports, and binds itself through one bind_* function that
// module.cpp calls.
#pragma once

#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace brennolex::kernels {

// One line per kernel file, e.g.
// void bind_uv_overlap(nb::module_ &m);
void bind_topology(nb::module_ &m);
void bind_face_measures(nb::module_ &m);

}  // namespace brennolex::kernels
