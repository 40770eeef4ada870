// Per-face measures of a polygon mesh in one pass over the corners: Newell
// vectors of the faces, the number of distinct vertices of every face, and
// the signed area and [0, 1] range of every face in one UV set.
#include <nanobind/stl/tuple.h>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <vector>

#include "kernels.hpp"
#include "mesh_input.hpp"

namespace brennolex::kernels {

namespace {

using F64x3In = nb::ndarray<const double, nb::shape<-1, 3>, nb::c_contig, nb::device::cpu>;
using F64x2In = nb::ndarray<const double, nb::shape<-1, 2>, nb::c_contig, nb::device::cpu>;

// Each face's Newell vector points along its normal and is twice as long as its area; for the
// counter-clockwise unit square (0,0,0), (1,0,0), (1,1,0), (0,1,0) the z terms are 0, 0, 2 and 0,
// giving (0, 0, 2).
OutArray<double>::Array newell_vectors(const F64x3In &positions, const I32In &vertex_indices,
                                       const I32In &face_offsets) {
    const MeshInput m = check_mesh(static_cast<int64_t>(positions.shape(0)), vertex_indices, face_offsets);
    const double *p = positions.data();
    OutArray<double> out(static_cast<size_t>(m.F), 3);
    {
        // The loops below touch only raw buffers and no Python objects, so other Python threads
        // may run while they do.
        nb::gil_scoped_release unlocked;
        // Each face's terms are summed from 0.0 in corner order, as Face.normal does.
        for (int64_t f = 0; f < m.F; ++f) {
            // Face f owns corners fo[f] up to fo[f + 1], so the offsets hold one more entry than
            // there are faces.
            const int32_t b = m.fo[f], e = m.fo[f + 1];
            double nx = 0.0, ny = 0.0, nz = 0.0;
            for (int32_t c = b; c < e; ++c) {
                const double *a = p + 3 * static_cast<size_t>(m.vi[c]);
                // The last corner pairs with the first, so the polygon is closed without repeating
                // a vertex.
                const double *q = p + 3 * static_cast<size_t>(m.vi[c + 1 < e ? c + 1 : b]);
                nx += (a[1] - q[1]) * (a[2] + q[2]);
                ny += (a[2] - q[2]) * (a[0] + q[0]);
                nz += (a[0] - q[0]) * (a[1] + q[1]);
            }
            out[3 * f] = nx;
            out[3 * f + 1] = ny;
            out[3 * f + 2] = nz;
        }
    }
    return out.release();
}

OutArray<int32_t>::Array face_distinct_vertex_counts(int64_t vertex_count, const I32In &vertex_indices,
                                                     const I32In &face_offsets) {
    const MeshInput m = check_mesh(vertex_count, vertex_indices, face_offsets);
    OutArray<int32_t> out(static_cast<size_t>(m.F), 0);
    {
        nb::gil_scoped_release unlocked;
        std::vector<int32_t> scratch;
        for (int64_t f = 0; f < m.F; ++f) {
            const int32_t b = m.fo[f], e = m.fo[f + 1];
            int32_t distinct = 0;
            // Small faces are compared pairwise with no allocation. Larger faces are sorted in a
            // scratch vector that keeps its capacity from face to face. For corners 3, 5, 3, 7,
            // the repeated 3 is seen once, giving 3.
            if (e - b <= 16) {
                for (int32_t c = b; c < e; ++c) {
                    bool seen = false;
                    for (int32_t d = b; d < c && !seen; ++d) seen = m.vi[d] == m.vi[c];
                    distinct += !seen;
                }
            } else {
                scratch.assign(m.vi + b, m.vi + e);
                std::sort(scratch.begin(), scratch.end());
                // std::unique only moves the repeated values to the back, so the distinct count is
                // the length up to the iterator it returns.
                distinct = static_cast<int32_t>(std::unique(scratch.begin(), scratch.end()) - scratch.begin());
            }
            out[f] = distinct;
        }
    }
    return out.release();
}

std::tuple<OutArray<double>::Array, OutArray<bool>::Array> uv_face_measures(const F64x2In &uv,
                                                                             const I32In &face_offsets,
                                                                             double range_tolerance) {
    // The negated test also rejects a NaN tolerance, which fails every comparison.
    if (!(range_tolerance >= 0.0)) throw nb::value_error("range_tolerance must be >= 0");
    const double lo = -range_tolerance, hi = 1.0 + range_tolerance;
    MeshInput m;
    // UVs come per corner with no index array, so the row count of uv is what the offsets are
    // checked against.
    m.N = static_cast<int64_t>(uv.shape(0));
    check_offsets(m, face_offsets);
    const double *t = uv.data();
    OutArray<double> area(static_cast<size_t>(m.F), 0);
    OutArray<bool> outside(static_cast<size_t>(m.F), 0);
    {
        nb::gil_scoped_release unlocked;
        for (int64_t f = 0; f < m.F; ++f) {
            const int32_t b = m.fo[f], e = m.fo[f + 1];
            double twice = 0.0;
            bool out = false;
            for (int32_t c = b; c < e; ++c) {
                // Corners index the UV rows directly, not through vertex indices as in
                // newell_vectors.
                const double *a = t + 2 * static_cast<size_t>(c);
                const double *q = t + 2 * static_cast<size_t>(c + 1 < e ? c + 1 : b);
                // Shoelace sum: for the unit square (0,0), (1,0), (1,1), (0,1) the terms are 0, 1,
                // 1 and 0, so twice is 2 and the area is 1. A clockwise order gives -1.
                twice += a[0] * q[1] - q[0] * a[1];
                // The comparisons are negated, so a NaN coordinate counts as outside the range.
                out |= !(a[0] >= lo && a[0] <= hi && a[1] >= lo && a[1] <= hi);
            }
            area[f] = 0.5 * twice;
            outside[f] = out;
        }
    }
    return {area.release(), outside.release()};
}

std::tuple<OutArray<bool>::Array, OutArray<double>::Array> vertex_bounds(const F64x3In &positions) {
    const size_t V = positions.shape(0);
    const double *p = positions.data();
    OutArray<bool> nonfinite(V, 0);
    // The box has two rows of three: row 0 holds the minimum and row 1 the maximum, written flat
    // at box[i] and box[3 + i].
    OutArray<double> box(2, 3);
    {
        nb::gil_scoped_release unlocked;
        double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
        bool any = false;
        for (size_t v = 0; v < V; ++v) {
            const double *q = p + 3 * v;
            const bool ok = std::isfinite(q[0]) && std::isfinite(q[1]) && std::isfinite(q[2]);
            nonfinite[v] = !ok;
            if (!ok) continue;
            for (int i = 0; i < 3; ++i) {
                // Until a finite vertex has been seen, the first one overwrites the zero seeds, so
                // the zeros never reach the result.
                if (!any || q[i] < lo[i]) lo[i] = q[i];
                if (!any || q[i] > hi[i]) hi[i] = q[i];
            }
            any = true;
        }
        for (int i = 0; i < 3; ++i) {
            // With no vertices, or none with all three coordinates finite, both rows are NaN.
            box[i] = any ? lo[i] : std::nan("");
            box[3 + i] = any ? hi[i] : std::nan("");
        }
    }
    return {nonfinite.release(), box.release()};
}

}  // namespace

void bind_face_measures(nb::module_ &m) {
    m.def("newell_vectors", &newell_vectors, nb::arg("positions"), nb::arg("vertex_indices"),
          nb::arg("face_offsets"),
          "(F, 3) float64 Newell vector of every face, each face's terms summed from 0.0 in corner order.");
    m.def("face_distinct_vertex_counts", &face_distinct_vertex_counts, nb::arg("vertex_count"),
          nb::arg("vertex_indices"), nb::arg("face_offsets"),
          "(F,) int32 number of distinct vertices of every face.");
    m.def("vertex_bounds", &vertex_bounds, nb::arg("positions"),
          "((V,) bool vertices with a NaN or infinite coordinate, (2, 3) float64 minimum and maximum of the "
          "other vertices, NaN when there is none).");
    // range_tolerance defaults to 0.0, so by default only UVs within [0, 1] count as inside.
    m.def("uv_face_measures", &uv_face_measures, nb::arg("uv"), nb::arg("face_offsets"),
          nb::arg("range_tolerance") = 0.0,
          "((F,) float64 signed UV area, positive when counter-clockwise; (F,) bool some corner UV "
          "outside [-range_tolerance, 1 + range_tolerance], NaN included) of one UV set given per corner.");
}

}  // namespace brennolex::kernels
