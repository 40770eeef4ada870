// Curves for the export reader: a line curve as it is, a NURBS curve
// tessellated by ufbx (ufbx_tessellate_nurbs_curve), both as line segments
// between consecutive points of each of the curve's segments. Every index is
// checked against the array it indexes.
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "export_rig.hpp"
#include "mesh_input.hpp"

namespace brennolex::kernels {

nb::object export_lines(const ufbx_node *node, uint32_t resolution, uint64_t max_memory,
                        std::vector<std::string> &warnings) {
    if (node == nullptr || node->attrib == nullptr) return nb::none();
    const ufbx_line_curve *line = nullptr;
    // Owns the tessellated curve so that ufbx frees it on every way out, the throw included; for a
    // line curve it stays null and the file's own curve is read.
    std::unique_ptr<ufbx_line_curve, void (*)(ufbx_line_curve *)> tessellated(nullptr, [](ufbx_line_curve *c) {
        ufbx_free_line_curve(c);
    });
    if (node->attrib_type == UFBX_ELEMENT_LINE_CURVE) {
        line = reinterpret_cast<const ufbx_line_curve *>(node->attrib);
    } else if (node->attrib_type == UFBX_ELEMENT_NURBS_CURVE) {
        const ufbx_nurbs_curve *curve = reinterpret_cast<const ufbx_nurbs_curve *>(node->attrib);
        ufbx_tessellate_curve_opts opts = {};
        opts.span_subdivision = resolution;
        // A max_memory of 0 leaves ufbx's own allocator limits in place.
        if (max_memory > 0) {
            opts.temp_allocator.memory_limit = static_cast<size_t>(max_memory);
            opts.result_allocator.memory_limit = static_cast<size_t>(max_memory);
        }
        ufbx_error error;
        tessellated.reset(ufbx_tessellate_nurbs_curve(curve, &opts, &error));
        // A memory-limit failure aborts the whole read; any other tessellation failure only drops
        // this curve with a warning and returns None.
        if (tessellated == nullptr) {
            if (error.type == UFBX_ERROR_MEMORY_LIMIT)
                throw std::runtime_error("memory limit of " + std::to_string(max_memory) + " bytes exceeded while tessellating a curve");
            warnings.push_back("curve '" + std::string(curve->name.data, curve->name.length) + "' not converted: " +
                               std::string(error.description.data, error.description.length));
            return nb::none();
        }
        line = tessellated.get();
    } else {
        return nb::none();
    }

    const size_t P = line->control_points.count;
    const size_t I = line->point_indices.count;
    const double limit = static_cast<double>(std::numeric_limits<float>::max());
    std::vector<uint32_t> pairs;
    for (size_t s = 0; s < line->segments.count; ++s) {
        const ufbx_line_segment seg = line->segments.data[s];
        // A segment starting past the index array, or with fewer than two indices, cannot give a
        // line and is skipped.
        if (seg.index_begin >= I || seg.num_indices < 2) continue;
        // Clamped to the index array: with I = 10, index_begin 8 and num_indices 5, end is 10 and
        // only the pair of indices 8 and 9 is read.
        const size_t end = std::min<size_t>(I, static_cast<size_t>(seg.index_begin) + seg.num_indices);
        for (size_t k = seg.index_begin; k + 1 < end; ++k) {
            const uint32_t a = line->point_indices.data[k], b = line->point_indices.data[k + 1];
            // Only this pair is skipped, not the segment: an index past the control points, or a
            // point repeated in a row, gives no line.
            if (a >= P || b >= P || a == b) continue;
            pairs.push_back(a);
            pairs.push_back(b);
        }
    }
    OutArray<float> points(P, 3);
    for (size_t p = 0; p < P; ++p) {
        const ufbx_vec3 v = line->control_points.data[p];
        // A coordinate that float32 cannot hold, or that is not finite, puts the whole point at
        // the origin; pairs using it are kept.
        const bool ok = std::fabs(v.x) <= limit && std::fabs(v.y) <= limit && std::fabs(v.z) <= limit;
        points[3 * p] = ok ? static_cast<float>(v.x) : 0.0f;
        points[3 * p + 1] = ok ? static_cast<float>(v.y) : 0.0f;
        points[3 * p + 2] = ok ? static_cast<float>(v.z) : 0.0f;
    }
    // Flat list of endpoint pairs, so its length is always even (two entries per kept line).
    OutArray<uint32_t> indices(pairs.size(), 0);
    for (size_t i = 0; i < pairs.size(); ++i) indices[i] = pairs[i];
    nb::dict d;
    d["points"] = points.release();
    d["indices"] = indices.release();
    return d;
}

}  // namespace brennolex::kernels
