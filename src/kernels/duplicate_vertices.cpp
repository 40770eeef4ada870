// Duplicate vertices: every vertex with a lower-numbered vertex within the
// merge distance.
//
// Finite vertices are hashed into a uniform grid of cubic cells at least eight
// merge distances wide, so the ball around a vertex touches one to eight cells.
// Inside a cell vertices are kept in ascending order, and a vertex looks for
// lower-numbered partners only until the first one within reach: a pile of
// coincident vertices costs one distance test per vertex. The distance test is
// exact (exact_predicates.hpp).
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <nanobind/ndarray.h>

#include "cell_table.hpp"
#include "exact_predicates.hpp"
#include "kernels.hpp"

namespace brennolex::kernels {

namespace {

using Positions = nb::ndarray<const double, nb::shape<-1, 3>, nb::c_contig, nb::device::cpu>;
using IndexArray = nb::ndarray<nb::numpy, std::int32_t, nb::shape<-1>>;

constexpr std::int64_t kAxisCells = std::int64_t(1) << 21;  // cells per axis, so a key packs into 63 bits

IndexArray to_numpy(const std::vector<std::int32_t> &values) {
    std::unique_ptr<std::int32_t[]> data(new std::int32_t[values.empty() ? 1 : values.size()]);
    std::copy(values.begin(), values.end(), data.get());
    nb::capsule owner(data.get(), [](void *p) noexcept { delete[] static_cast<std::int32_t *>(p); });
    std::int32_t *raw = data.release();
    return IndexArray(raw, {values.size()}, owner);
}

struct Grid {
    double origin[3];
    double inv_cell;

    // Monotone in v: a larger coordinate never gets a smaller cell.
    std::int64_t cell(double v, int axis) const {
        double t = std::floor((v - origin[axis]) * inv_cell);
        if (!(t >= 0.0)) t = 0.0;
        if (t > double(kAxisCells - 1)) t = double(kAxisCells - 1);
        return static_cast<std::int64_t>(t);
    }
};

std::uint64_t pack(std::int64_t cx, std::int64_t cy, std::int64_t cz) {
    return std::uint64_t(cx) | (std::uint64_t(cy) << 21) | (std::uint64_t(cz) << 42);
}

std::vector<std::int32_t> find_duplicates(const double *pos, std::size_t count, double merge_distance) {
    std::vector<std::uint32_t> finite;
    finite.reserve(count);
    double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    for (std::size_t v = 0; v < count; ++v) {
        const double *p = pos + 3 * v;
        if (!(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]))) continue;
        finite.push_back(static_cast<std::uint32_t>(v));
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], p[k]);
            hi[k] = std::max(hi[k], p[k]);
        }
    }
    std::vector<std::int32_t> result;
    if (finite.size() < 2) return result;
    if (std::isinf(merge_distance)) {
        // Every finite vertex is within reach of the first one.
        for (std::size_t i = 1; i < finite.size(); ++i) result.push_back(static_cast<std::int32_t>(finite[i]));
        return result;
    }

    // The grid works on coordinates scaled by a power of two small enough that
    // a coordinate plus or minus the merge distance, and eight merge distances,
    // stay finite. Cells are at least 8 merge distances wide, so the reach of a
    // vertex spans at most two cells per axis, and few enough per axis for the key.
    double largest = 0.0;
    for (int k = 0; k < 3; ++k) largest = std::max({largest, std::fabs(lo[k]), std::fabs(hi[k])});
    const bool unscaled = largest <= DBL_MAX / 32 && merge_distance <= DBL_MAX / 32;
    const double scale = unscaled ? 1.0 : 0x1p-8;
    const double reach = merge_distance * scale;
    double extent = 0.0;
    for (int k = 0; k < 3; ++k) extent = std::max(extent, hi[k] * scale - lo[k] * scale);
    const double cell = std::max({8.0 * reach, extent * 0x1p-20, 0x1p-1000});
    const Grid grid{{lo[0] * scale, lo[1] * scale, lo[2] * scale}, 1.0 / cell};
    // Unscaled, rounding is monotone and the cells of x - d and x + d bound every
    // partner exactly; scaling may round subnormal values, so widen by a cell.
    const std::int64_t widen = unscaled ? 0 : 1;

    struct Entry {
        std::uint64_t key;
        std::uint32_t vertex;
        bool operator<(const Entry &o) const { return key != o.key ? key < o.key : vertex < o.vertex; }
    };
    std::vector<Entry> entries(finite.size());
    for (std::size_t i = 0; i < finite.size(); ++i) {
        const double *p = pos + 3 * std::size_t(finite[i]);
        entries[i] = {pack(grid.cell(p[0] * scale, 0), grid.cell(p[1] * scale, 1), grid.cell(p[2] * scale, 2)),
                      finite[i]};
    }
    std::sort(entries.begin(), entries.end());

    std::vector<std::uint32_t> cell_start;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (i == 0 || entries[i].key != entries[i - 1].key) cell_start.push_back(static_cast<std::uint32_t>(i));
    const std::size_t cells = cell_start.size();
    cell_start.push_back(static_cast<std::uint32_t>(entries.size()));
    CellTable table(cells);
    for (std::size_t c = 0; c < cells; ++c) table.insert(entries[cell_start[c]].key, static_cast<std::uint32_t>(c));

    std::vector<std::uint8_t> duplicate(count, 0);
    for (const Entry &e : entries) {
        const std::uint32_t v = e.vertex;
        const double *p = pos + 3 * std::size_t(v);
        std::int64_t c0[3], c1[3];
        for (int k = 0; k < 3; ++k) {
            c0[k] = std::max<std::int64_t>(0, grid.cell(p[k] * scale - reach, k) - widen);
            c1[k] = std::min<std::int64_t>(kAxisCells - 1, grid.cell(p[k] * scale + reach, k) + widen);
        }
        bool found = false;
        for (std::int64_t cz = c0[2]; cz <= c1[2] && !found; ++cz)
            for (std::int64_t cy = c0[1]; cy <= c1[1] && !found; ++cy)
                for (std::int64_t cx = c0[0]; cx <= c1[0] && !found; ++cx) {
                    const std::uint32_t c = table.find(pack(cx, cy, cz));
                    if (c == CellTable::kMissing) continue;
                    for (std::uint32_t j = cell_start[c]; j < cell_start[c + 1]; ++j) {
                        const std::uint32_t u = entries[j].vertex;
                        if (u >= v) break;  // ascending inside the cell
                        if (within_distance(pos + 3 * std::size_t(u), p, merge_distance)) {
                            found = true;
                            break;
                        }
                    }
                }
        duplicate[v] = found;
    }
    for (std::size_t v = 0; v < count; ++v)
        if (duplicate[v]) result.push_back(static_cast<std::int32_t>(v));
    return result;
}

IndexArray duplicate_vertices(Positions positions, double merge_distance) {
    if (std::isnan(merge_distance) || merge_distance < 0.0)
        throw nb::value_error(("merge_distance must be a number >= 0, got " + std::to_string(merge_distance)).c_str());
    const std::size_t count = positions.shape(0);
    if (count > std::size_t(std::numeric_limits<std::int32_t>::max()))
        throw nb::value_error("positions: too many vertices for int32 vertex numbers");
    return to_numpy(find_duplicates(positions.data(), count, merge_distance));
}

}  // namespace

void bind_duplicate_vertices(nb::module_ &m) {
    m.def("duplicate_vertices", &duplicate_vertices, nb::arg("positions"), nb::arg("merge_distance"),
          "Ascending int32 numbers of the vertices v that have a vertex u < v within Euclidean\n"
          "distance <= merge_distance. positions: (V, 3) float64. Vertices with a non-finite\n"
          "coordinate never match; merge_distance 0 means exact coincidence.");
}

}  // namespace brennolex::kernels
