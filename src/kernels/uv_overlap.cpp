// UV overlap: the faces whose UV area overlaps another face of the same UV set.
//
// Faces are cut into counter-clockwise triangles (quads along an inner
// diagonal, larger polygons with earcut), leaving out triangles without area
// and faces whose signed area is exactly zero. The broad phase is a hierarchy
// of uniform grids: a triangle lives on the level whose cells are at least as
// wide as its bounding box, in the one cell holding its box's lower corner, so
// each triangle is stored once and memory stays linear whatever the layout. A
// triangle meets candidates in the few cells around it on its own level and on
// every coarser level. The narrow phase is a strict separating-axis test on the
// triangle edges with exact orientations, so triangles that only share an edge
// or a corner never overlap.
//
// Two filters leave overlaps out. With min_area > 0, two faces overlap only
// when the area they share is at least min_area times the smaller one's area
// (floating-point noise on a shared edge is no overlap). With
// shell and stack numbers, faces of two different shells stacked on each
// other (the same stack number) do not count either.
//
// Only faces are reported, which bounds the work on stacked layouts: a triangle
// of a face already known to overlap stops looking on its own level, and it
// looks at coarser cells only for triangles of faces not yet known, which it
// moves behind the others as it passes them. Overlaps that the filters leave
// out bring none of that: shells stacked many times over cost work quadratic
// in the number of copies.
//
// What stays expensive: many long, thin triangles whose boxes share cells
// without overlapping (a fan of slivers around one point, thousands of
// full-width strips) cost work quadratic in the population of those cells.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <mapbox/earcut.hpp>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>

#include "cell_table.hpp"
#include "exact_predicates.hpp"
#include "kernels.hpp"

namespace brennolex::kernels {

namespace {

using CornerUVs = nb::ndarray<const double, nb::shape<-1, 2>, nb::c_contig, nb::device::cpu>;
using AnyIndexArray = nb::ndarray<nb::ro, nb::ndim<1>, nb::device::cpu>;
using FaceMask = nb::ndarray<nb::numpy, bool, nb::shape<-1>>;

// ---- input ------------------------------------------------------------------

template <typename T>
void read_offsets(const AnyIndexArray &a, std::vector<std::int64_t> &out) {
    const T *base = static_cast<const T *>(a.data());
    const std::int64_t stride = a.stride(0);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const T v = base[std::int64_t(i) * stride];
        if constexpr (std::is_unsigned_v<T>) {
            if (v > T(std::numeric_limits<std::int64_t>::max()))
                throw nb::value_error(("face_offsets[" + std::to_string(i) + "] is out of range").c_str());
        }
        out[i] = static_cast<std::int64_t>(v);
    }
}

std::vector<std::int64_t> checked_offsets(const AnyIndexArray &a, std::size_t corners) {
    const nb::dlpack::dtype dt = a.dtype();
    const std::size_t n = a.shape(0);
    std::vector<std::int64_t> off(n);
    if (dt == nb::dtype<std::int32_t>()) read_offsets<std::int32_t>(a, off);
    else if (dt == nb::dtype<std::int64_t>()) read_offsets<std::int64_t>(a, off);
    else if (dt == nb::dtype<std::uint32_t>()) read_offsets<std::uint32_t>(a, off);
    else if (dt == nb::dtype<std::uint64_t>()) read_offsets<std::uint64_t>(a, off);
    else throw nb::type_error("face_offsets must be an int32 or int64 array");
    if (n == 0) throw nb::value_error("face_offsets is empty: it needs F+1 entries, starting with 0");
    if (off[0] != 0)
        throw nb::value_error(("face_offsets must start at 0, got " + std::to_string(off[0])).c_str());
    for (std::size_t i = 1; i < n; ++i)
        if (off[i] < off[i - 1])
            throw nb::value_error(("face_offsets decreases at index " + std::to_string(i) + " (" +
                                   std::to_string(off[i - 1]) + " then " + std::to_string(off[i]) + ")")
                                      .c_str());
    if (std::uint64_t(off[n - 1]) != corners)
        throw nb::value_error(("face_offsets must end at the number of UV corners (" + std::to_string(corners) +
                               "), got " + std::to_string(off[n - 1]))
                                  .c_str());
    return off;
}

// ---- triangles --------------------------------------------------------------

struct Triangle {
    std::uint32_t corner[3];  // counter-clockwise
    std::uint32_t face;
};

// Rings up to this many corners are checked for a zero area exactly.
constexpr std::uint32_t kMaxExactRing = 32;

class Triangulator {
public:
    explicit Triangulator(const double *uv) : uv_(uv) {}

    // Appends the face's triangles with area, counter-clockwise.
    void add_face(std::uint32_t face, std::uint32_t first, std::uint32_t count, std::vector<Triangle> &out) {
        for (std::uint32_t k = 0; k < count; ++k)
            if (!std::isfinite(x(first + k)) || !std::isfinite(y(first + k))) return;
        if (count == 3) {
            add(face, first, first + 1, first + 2, out);
            return;
        }
        if (count == 4) {
            // A simple quad splits along a diagonal that has the other two corners
            // on opposite sides; when 0-2 is not one, 1-3 is (at a reflex corner).
            const int o1 = orient(first, first + 2, first + 1), o3 = orient(first, first + 2, first + 3);
            if (o1 * o3 < 0) {
                add(face, first, first + 1, first + 2, out);
                add(face, first, first + 2, first + 3, out);
            } else {
                // Halves winding opposite ways: a folded or self-crossing quad,
                // which has no area when they cancel exactly.
                if (orient(first + 1, first + 2, first + 3) * orient(first + 1, first + 3, first) < 0 &&
                    zero_area(first, count))
                    return;
                add(face, first + 1, first + 2, first + 3, out);
                add(face, first + 1, first + 3, first, out);
            }
            return;
        }
        if (count <= kMaxExactRing && zero_area(first, count)) return;
        add_earcut(face, first, count, out);
    }

private:
    double x(std::uint32_t c) const { return uv_[2 * std::size_t(c)]; }
    double y(std::uint32_t c) const { return uv_[2 * std::size_t(c) + 1]; }

    int orient(std::uint32_t a, std::uint32_t b, std::uint32_t c) const {
        return orient2d(x(a), y(a), x(b), y(b), x(c), y(c));
    }

    void add(std::uint32_t face, std::uint32_t a, std::uint32_t b, std::uint32_t c, std::vector<Triangle> &out) {
        const int o = orient(a, b, c);
        if (o > 0) out.push_back({{a, b, c}, face});
        else if (o < 0) out.push_back({{a, c, b}, face});
    }

    // Whether the ring's signed (shoelace) area is exactly zero.
    bool zero_area(std::uint32_t first, std::uint32_t count) const {
        ProductTerm terms[2 * kMaxExactRing];
        for (std::uint32_t k = 0; k < count; ++k) {
            const std::uint32_t a = first + k, b = first + (k + 1) % count;
            terms[2 * k] = {x(a), y(b), 0, false};
            terms[2 * k + 1] = {x(b), y(a), 0, true};
        }
        return exact_sign_of_sum(terms, int(2 * count)) == 0;
    }

    void add_earcut(std::uint32_t face, std::uint32_t first, std::uint32_t count, std::vector<Triangle> &out) {
        // earcut hashes coordinates to integers through (v - min) * (32767 / extent):
        // hand it the ring scaled into [0, 1] so that is always defined. Only the
        // indices it returns are used; areas come from the original UVs.
        double big = 0.0;
        for (std::uint32_t k = 0; k < count; ++k)
            big = std::max({big, std::fabs(x(first + k)), std::fabs(y(first + k))});
        if (big == 0.0) return;
        int e = 0;
        std::frexp(big, &e);
        ring_.resize(count);
        double lo[2] = {HUGE_VAL, HUGE_VAL};
        for (std::uint32_t k = 0; k < count; ++k) {
            ring_[k] = {std::ldexp(x(first + k), -e), std::ldexp(y(first + k), -e)};
            lo[0] = std::min(lo[0], ring_[k][0]);
            lo[1] = std::min(lo[1], ring_[k][1]);
        }
        double extent = 0.0;
        for (auto &p : ring_) {
            p[0] -= lo[0];
            p[1] -= lo[1];
            extent = std::max({extent, p[0], p[1]});
        }
        if (extent == 0.0) {
            // The scaled ring collapsed (subnormal UVs): fan the original corners.
            for (std::uint32_t k = 1; k + 1 < count; ++k) add(face, first, first + k, first + k + 1, out);
            return;
        }
        std::frexp(extent, &e);
        for (auto &p : ring_) p = {std::ldexp(p[0], -e), std::ldexp(p[1], -e)};
        polygon_.resize(1);
        polygon_[0].swap(ring_);
        const std::vector<std::uint32_t> tris = mapbox::earcut<std::uint32_t>(polygon_);
        polygon_[0].swap(ring_);
        for (std::size_t t = 0; t + 2 < tris.size(); t += 3) {
            if (tris[t] >= count || tris[t + 1] >= count || tris[t + 2] >= count) continue;
            add(face, first + tris[t], first + tris[t + 1], first + tris[t + 2], out);
        }
    }

    const double *uv_;
    std::vector<std::array<double, 2>> ring_;
    std::vector<std::vector<std::array<double, 2>>> polygon_;
};

// ---- broad phase ------------------------------------------------------------

// A triangle as the grid holds it: its bounding box and corners.
struct Record {
    double x0, y0, x1, y1;
    std::uint32_t corner[3];
    std::uint32_t face;
};

constexpr int kLevels = 31;                                   // levels below the coarsest
constexpr std::int64_t kMaxCell = (std::int64_t(1) << 31) - 1;  // cells per axis and level

struct Level {
    int exponent = 0;        // cells are 2^exponent wide (in scaled units)
    double inv_cell = 0.0;   // 2^-exponent, or 0 when that is not a normal double
    double origin[2] = {HUGE_VAL, HUGE_VAL};
    double top[2] = {-HUGE_VAL, -HUGE_VAL};
    std::int64_t cells_x = 0, cells_y = 0;
    std::int64_t span_x = 0, span_y = 0;  // widest box, in cells
    std::size_t first = 0, count = 0;      // its records
    bool dense = false;
    std::unique_ptr<CellTable> table;      // when not dense
    std::vector<std::uint32_t> start;      // per cell, into the records (+1 sentinel)
    std::vector<std::uint32_t> live_end;   // per cell: records before it may belong to unflagged faces

    // Monotone in v.
    std::int64_t cell(double v, int axis) const {
        double t = v - origin[axis];
        t = inv_cell != 0.0 ? t * inv_cell : std::ldexp(t, -exponent);
        t = std::floor(t);
        if (!(t >= 0.0)) t = 0.0;
        if (t > double(kMaxCell)) t = double(kMaxCell);
        return static_cast<std::int64_t>(t);
    }

    // Cell number of (cx, cy), or CellTable::kMissing.
    std::uint32_t find(std::int64_t cx, std::int64_t cy) const {
        if (dense) return static_cast<std::uint32_t>(cy * cells_x + cx);
        return table->find((std::uint64_t(cy) << 32) | std::uint64_t(cx));
    }
};

// What makes an overlap of two triangles count (see the top of the file).
struct OverlapFilter {
    double min_area = 0.0;                  // relative to the smaller face's area
    const double *face_area = nullptr;      // (F,) when min_area > 0
    const std::uint32_t *tri_corners = nullptr;  // 3 per triangle, in face order, when min_area > 0
    const std::size_t *face_first = nullptr;     // (F+1,) each face's first triangle
    const std::int32_t *shell = nullptr;    // (F,) or null
    const std::int32_t *stack = nullptr;    // (F,) or null

    bool stacked(std::uint32_t a, std::uint32_t b) const {
        return stack != nullptr && stack[a] >= 0 && stack[a] == stack[b] && shell[a] != shell[b];
    }
};

// Area of the intersection of two counter-clockwise triangles: q clipped by
// each of p's edges in turn.
double shared_area(const double *p, const double *q) {
    double poly[2][2 * 9];  // a triangle clipped by three half-planes has at most 6 corners
    int n = 3;
    for (int k = 0; k < 6; ++k) poly[0][k] = q[k];
    int cur = 0;
    for (int i = 0; i < 3 && n > 0; ++i) {
        const int j = (i + 1) % 3;
        const double ax = p[2 * i], ay = p[2 * i + 1], ex = p[2 * j] - ax, ey = p[2 * j + 1] - ay;
        const double *in = poly[cur];
        double *out = poly[1 - cur];
        int m = 0;
        for (int k = 0; k < n; ++k) {
            const int l = (k + 1) % n;
            const double sx = in[2 * k], sy = in[2 * k + 1], tx = in[2 * l], ty = in[2 * l + 1];
            const double ds = ex * (sy - ay) - ey * (sx - ax), dt = ex * (ty - ay) - ey * (tx - ax);
            if (ds >= 0.0 && m < 9) {
                out[2 * m] = sx;
                out[2 * m + 1] = sy;
                ++m;
            }
            if (((ds >= 0.0) != (dt >= 0.0)) && m < 9) {
                const double t = ds / (ds - dt);
                out[2 * m] = sx + t * (tx - sx);
                out[2 * m + 1] = sy + t * (ty - sy);
                ++m;
            }
        }
        n = m;
        cur = 1 - cur;
    }
    double twice = 0.0;
    const double *r = poly[cur];
    for (int k = 0; k < n; ++k) {
        const int l = (k + 1) % n;
        twice += r[2 * k] * r[2 * l + 1] - r[2 * l] * r[2 * k + 1];
    }
    return 0.5 * std::fabs(twice);
}

class OverlapFinder {
public:
    OverlapFinder(const double *uv, std::vector<std::uint8_t> &flag, const OverlapFilter &filter)
        : uv_(uv), flag_(flag), filter_(filter) {}

    void run(std::vector<Triangle> &&tris) {
        if (tris.size() < 2) return;
        build(tris);
        std::vector<Triangle>().swap(tris);  // the records hold all that is needed
        for (int l = kLevels - 1; l >= 0; --l) {
            const Level &level = levels_[l];
            for (std::size_t i = level.first; i < level.first + level.count; ++i) query(l, i);
        }
    }

private:
    double sx(double v) const { return v * scale_; }

    Record record_of(const Triangle &t) const {
        Record r;
        r.corner[0] = t.corner[0];
        r.corner[1] = t.corner[1];
        r.corner[2] = t.corner[2];
        r.face = t.face;
        const double *a = uv_ + 2 * std::size_t(t.corner[0]);
        const double *b = uv_ + 2 * std::size_t(t.corner[1]);
        const double *c = uv_ + 2 * std::size_t(t.corner[2]);
        r.x0 = std::min({a[0], b[0], c[0]});
        r.x1 = std::max({a[0], b[0], c[0]});
        r.y0 = std::min({a[1], b[1], c[1]});
        r.y1 = std::max({a[1], b[1], c[1]});
        return r;
    }

    // Boxes are worked out again in each pass rather than kept: the records in
    // grid order are the only per-triangle copy that lives on.
    void build(const std::vector<Triangle> &tris) {
        const std::size_t n = tris.size();
        double g0[2] = {HUGE_VAL, HUGE_VAL}, g1[2] = {-HUGE_VAL, -HUGE_VAL};
        for (std::size_t i = 0; i < n; ++i) {
            const Record r = record_of(tris[i]);
            g0[0] = std::min(g0[0], r.x0);
            g0[1] = std::min(g0[1], r.y0);
            g1[0] = std::max(g1[0], r.x1);
            g1[1] = std::max(g1[1], r.y1);
        }
        // Grid arithmetic runs on scaled coordinates whose differences stay finite.
        scale_ = std::isfinite(g1[0] - g0[0]) && std::isfinite(g1[1] - g0[1]) ? 1.0 : 0.25;
        const double global = std::max(sx(g1[0]) - sx(g0[0]), sx(g1[1]) - sx(g0[1]));
        int top = 0;
        std::frexp(global, &top);  // global < 2^top
        const int bottom = top - (kLevels - 1);

        std::vector<std::uint8_t> level_of(n);
        for (std::size_t i = 0; i < n; ++i) {
            const Record r = record_of(tris[i]);
            const double extent = std::max(sx(r.x1) - sx(r.x0), sx(r.y1) - sx(r.y0));
            int e = bottom;
            if (extent > 0.0) std::frexp(extent, &e);  // extent < 2^e
            e = std::clamp(e, bottom, top);
            level_of[i] = static_cast<std::uint8_t>(e - bottom);
            Level &lv = levels_[e - bottom];
            lv.count++;
            lv.origin[0] = std::min(lv.origin[0], sx(r.x0));
            lv.origin[1] = std::min(lv.origin[1], sx(r.y0));
            lv.top[0] = std::max(lv.top[0], sx(r.x1));
            lv.top[1] = std::max(lv.top[1], sx(r.y1));
        }
        std::size_t first = 0;
        for (int l = 0; l < kLevels; ++l) {
            Level &lv = levels_[l];
            lv.exponent = bottom + l;
            const double inv = std::ldexp(1.0, -lv.exponent);
            lv.inv_cell = std::isnormal(inv) ? inv : 0.0;
            lv.first = first;
            first += lv.count;
            if (lv.count) {
                lv.cells_x = lv.cell(lv.top[0], 0) + 1;
                lv.cells_y = lv.cell(lv.top[1], 1) + 1;
            }
        }

        // Cell of each record's lower corner, and the widest box per level.
        std::vector<std::uint64_t> key(n);
        for (std::size_t i = 0; i < n; ++i) {
            Level &lv = levels_[level_of[i]];
            const Record r = record_of(tris[i]);
            const std::int64_t cx = lv.cell(sx(r.x0), 0), cy = lv.cell(sx(r.y0), 1);
            lv.span_x = std::max(lv.span_x, lv.cell(sx(r.x1), 0) - cx);
            lv.span_y = std::max(lv.span_y, lv.cell(sx(r.y1), 1) - cy);
            key[i] = (std::uint64_t(cy) << 32) | std::uint64_t(cx);
        }

        // Records ordered by level, then cell.
        std::vector<std::uint32_t> order(n);
        {
            std::vector<std::size_t> fill(kLevels);
            for (int l = 0; l < kLevels; ++l) fill[l] = levels_[l].first;
            for (std::size_t i = 0; i < n; ++i) order[fill[level_of[i]]++] = static_cast<std::uint32_t>(i);
        }
        records_.resize(n);
        for (int l = 0; l < kLevels; ++l) {
            Level &lv = levels_[l];
            if (!lv.count) continue;
            std::uint32_t *ids = order.data() + lv.first;
            const std::size_t cnt = lv.count;
            const double cells = double(lv.cells_x) * double(lv.cells_y);
            // Dense when the cell table stays within a few entries per record (and cell
            // numbers fit 32 bits); a hash of the occupied cells otherwise.
            lv.dense = cells <= 4.0 * double(cnt) + 4096.0 && cells < 0x1p31;
            if (lv.dense) {
                const std::size_t nc = static_cast<std::size_t>(lv.cells_x * lv.cells_y);
                lv.start.assign(nc + 1, 0);
                for (std::size_t k = 0; k < cnt; ++k) {
                    const std::uint64_t kk = key[ids[k]];
                    lv.start[(kk >> 32) * std::uint64_t(lv.cells_x) + (kk & 0xffffffffu) + 1]++;
                }
                for (std::size_t c = 0; c < nc; ++c) lv.start[c + 1] += lv.start[c];
                std::vector<std::uint32_t> pos(lv.start.begin(), lv.start.end() - 1);
                for (std::size_t k = 0; k < cnt; ++k) {
                    const std::uint64_t kk = key[ids[k]];
                    const std::size_t c = (kk >> 32) * std::uint64_t(lv.cells_x) + (kk & 0xffffffffu);
                    records_[lv.first + pos[c]++] = record_of(tris[ids[k]]);
                }
            } else {
                std::sort(ids, ids + cnt, [&](std::uint32_t a, std::uint32_t b) {
                    return key[a] != key[b] ? key[a] < key[b] : a < b;
                });
                std::size_t cells_used = 0;
                for (std::size_t k = 0; k < cnt; ++k)
                    if (k == 0 || key[ids[k]] != key[ids[k - 1]]) cells_used++;
                lv.table = std::make_unique<CellTable>(cells_used);
                lv.start.clear();
                for (std::size_t k = 0; k < cnt; ++k) {
                    if (k == 0 || key[ids[k]] != key[ids[k - 1]]) {
                        lv.table->insert(key[ids[k]], static_cast<std::uint32_t>(lv.start.size()));
                        lv.start.push_back(static_cast<std::uint32_t>(k));
                    }
                    records_[lv.first + k] = record_of(tris[ids[k]]);
                }
                lv.start.push_back(static_cast<std::uint32_t>(cnt));
            }
            lv.live_end.assign(lv.start.begin() + 1, lv.start.end());
        }
    }

    // The record's corners, counter-clockwise: x0 y0 x1 y1 x2 y2.
    void corners(const Record &r, double *out) const {
        for (int k = 0; k < 3; ++k) {
            out[2 * k] = uv_[2 * std::size_t(r.corner[k])];
            out[2 * k + 1] = uv_[2 * std::size_t(r.corner[k]) + 1];
        }
    }

    // Some side of p's edges holds all of q: no common interior.
    static bool separated_by_edges_of(const double *p, const double *q) {
        for (int i = 0; i < 3; ++i) {
            const int j = (i + 1) % 3;
            const double ax = p[2 * i], ay = p[2 * i + 1], bx = p[2 * j], by = p[2 * j + 1];
            if (orient2d(ax, ay, bx, by, q[0], q[1]) <= 0 && orient2d(ax, ay, bx, by, q[2], q[3]) <= 0 &&
                orient2d(ax, ay, bx, by, q[4], q[5]) <= 0)
                return true;
        }
        return false;
    }

    bool overlaps(const Record &a, const Record &b) const {
        if (!(a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1)) return false;
        if (filter_.stacked(a.face, b.face)) return false;
        double p[6], q[6];
        corners(a, p);
        corners(b, q);
        if (separated_by_edges_of(p, q) || separated_by_edges_of(q, p)) return false;
        if (filter_.min_area <= 0.0) return true;
        const double enough = filter_.min_area * std::min(filter_.face_area[a.face], filter_.face_area[b.face]);
        if (shared_area(p, q) >= enough) return true;
        return face_shared_area(a.face, b.face) >= enough;
    }

    // The area two faces share: the sum over pairs of their triangles (the
    // triangles of one face never overlap each other).
    double face_shared_area(std::uint32_t f, std::uint32_t g) const {
        const std::uint32_t *tc = filter_.tri_corners;
        double sum = 0.0, p[6], q[6];
        for (std::size_t i = filter_.face_first[f]; i < filter_.face_first[f + 1]; ++i) {
            corners_of(tc + 3 * i, p);
            for (std::size_t j = filter_.face_first[g]; j < filter_.face_first[g + 1]; ++j) {
                corners_of(tc + 3 * j, q);
                sum += shared_area(p, q);
            }
        }
        return sum;
    }

    void corners_of(const std::uint32_t *corner, double *out) const {
        for (int k = 0; k < 3; ++k) {
            out[2 * k] = uv_[2 * std::size_t(corner[k])];
            out[2 * k + 1] = uv_[2 * std::size_t(corner[k]) + 1];
        }
    }

    // Tests records [i, end) of a cell against a, stopping at the first overlap.
    // Returns true on an overlap (both faces flagged).
    bool scan_all(const Record &a, std::size_t from, std::size_t to) {
        for (std::size_t j = from; j < to; ++j) {
            const Record &b = records_[j];
            if (b.face == a.face) continue;
            if (overlaps(a, b)) {
                flag_[a.face] = 1;
                flag_[b.face] = 1;
                return true;
            }
        }
        return false;
    }

    // a's face is flagged: test only records of unflagged faces, moving flagged
    // ones behind the cell's live end.
    void scan_live(const Record &a, std::size_t from, std::uint32_t &live_end) {
        std::size_t j = from;
        while (j < live_end) {
            Record &b = records_[j];
            if (flag_[b.face] || (b.face != a.face && overlaps(a, b))) {
                flag_[b.face] = 1;
                std::swap(b, records_[live_end - 1]);
                --live_end;
                continue;
            }
            ++j;
        }
    }

    void query(int l, std::size_t i) {
        const Record a = records_[i];
        for (int m = l; m < kLevels; ++m) {
            Level &lv = levels_[m];
            if (!lv.count) continue;
            const bool own = m == l;
            if (own && flag_[a.face]) continue;
            const std::int64_t x0 = std::max<std::int64_t>(0, lv.cell(sx(a.x0), 0) - lv.span_x);
            const std::int64_t x1 = std::min<std::int64_t>(lv.cells_x - 1, lv.cell(sx(a.x1), 0));
            const std::int64_t y0 = std::max<std::int64_t>(0, lv.cell(sx(a.y0), 1) - lv.span_y);
            const std::int64_t y1 = std::min<std::int64_t>(lv.cells_y - 1, lv.cell(sx(a.y1), 1));
            for (std::int64_t cy = y0; cy <= y1; ++cy)
                for (std::int64_t cx = x0; cx <= x1; ++cx) {
                    const std::uint32_t c = lv.find(cx, cy);
                    if (c == CellTable::kMissing) continue;
                    const std::size_t from = lv.first + lv.start[c];
                    if (own) {
                        // a's face is unflagged here: stop on its level at the first overlap.
                        if (scan_all(a, from, lv.first + lv.start[c + 1])) goto next_level;
                        continue;
                    }
                    std::uint32_t live = static_cast<std::uint32_t>(lv.first + lv.live_end[c]);
                    if (!flag_[a.face]) scan_all(a, from, lv.first + lv.start[c + 1]);
                    if (flag_[a.face]) {
                        scan_live(a, from, live);
                        lv.live_end[c] = static_cast<std::uint32_t>(live - lv.first);
                    }
                }
        next_level:;
        }
    }

    const double *uv_;
    std::vector<std::uint8_t> &flag_;
    const OverlapFilter &filter_;
    double scale_ = 1.0;
    std::array<Level, kLevels> levels_;
    std::vector<Record> records_;
};

using FaceNumbers = nb::ndarray<const std::int32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

FaceMask uv_overlap_faces(CornerUVs uv, AnyIndexArray face_offsets, double min_area,
                          std::optional<FaceNumbers> shell, std::optional<FaceNumbers> stack) {
    const std::size_t corners = uv.shape(0);
    if (corners > std::numeric_limits<std::uint32_t>::max() - 1)
        throw nb::value_error("uv: too many corners (at most 2^32 - 2)");
    const std::vector<std::int64_t> off = checked_offsets(face_offsets, corners);
    const std::size_t faces = off.size() - 1;
    const double *data = uv.data();
    if (!(min_area >= 0.0) || !std::isfinite(min_area)) throw nb::value_error("min_area must be a finite number >= 0");
    if (shell.has_value() != stack.has_value()) throw nb::value_error("shell and stack go together");
    OverlapFilter filter;
    filter.min_area = min_area;
    if (shell) {
        if (shell->shape(0) != faces || stack->shape(0) != faces)
            throw nb::value_error("shell and stack need one number per face");
        filter.shell = shell->data();
        filter.stack = stack->data();
    }

    std::vector<Triangle> tris;
    tris.reserve(corners);
    Triangulator triangulator(data);
    for (std::size_t f = 0; f < faces; ++f) {
        const std::int64_t count = off[f + 1] - off[f];
        if (count < 3) continue;
        triangulator.add_face(static_cast<std::uint32_t>(f), static_cast<std::uint32_t>(off[f]),
                              static_cast<std::uint32_t>(count), tris);
    }
    std::vector<double> face_area;
    std::vector<std::uint32_t> tri_corners;
    std::vector<std::size_t> face_first;
    if (min_area > 0.0) {
        // The triangles come in face order: each face's are a run.
        face_area.assign(faces, 0.0);
        face_first.assign(faces + 1, 0);
        tri_corners.resize(3 * tris.size());
        for (std::size_t i = 0; i < tris.size(); ++i) {
            const Triangle &t = tris[i];
            const double *a = data + 2 * std::size_t(t.corner[0]), *b = data + 2 * std::size_t(t.corner[1]),
                         *c = data + 2 * std::size_t(t.corner[2]);
            face_area[t.face] += 0.5 * std::fabs((b[0] - a[0]) * (c[1] - a[1]) - (c[0] - a[0]) * (b[1] - a[1]));
            face_first[t.face + 1]++;
            for (int k = 0; k < 3; ++k) tri_corners[3 * i + k] = t.corner[k];
        }
        for (std::size_t f = 0; f < faces; ++f) face_first[f + 1] += face_first[f];
        filter.face_area = face_area.data();
        filter.tri_corners = tri_corners.data();
        filter.face_first = face_first.data();
    }
    std::vector<std::uint8_t> flag(faces, 0);
    {
        nb::gil_scoped_release unlocked;
        OverlapFinder finder(data, flag, filter);
        finder.run(std::move(tris));
    }
    std::unique_ptr<bool[]> out(new bool[faces ? faces : 1]);
    for (std::size_t f = 0; f < faces; ++f) out[f] = flag[f] != 0;
    nb::capsule owner(out.get(), [](void *p) noexcept { delete[] static_cast<bool *>(p); });
    bool *raw = out.release();
    return FaceMask(raw, {faces}, owner);
}

}  // namespace

void bind_uv_overlap(nb::module_ &m) {
    m.def("uv_overlap_faces", &uv_overlap_faces, nb::arg("uv"), nb::arg("face_offsets"),
          nb::arg("min_area") = 0.0, nb::arg("shell") = nb::none(), nb::arg("stack") = nb::none(),
          "(F,) bool: True for each face whose UV area overlaps another face's by more than\n"
          "touching. uv: (N, 2) float64 per-corner UVs of one UV set; face_offsets: (F+1,)\n"
          "int32 or int64, face i owning corners offsets[i] .. offsets[i+1]-1.\n"
          "min_area: two faces overlap only when they share at least this much of the smaller\n"
          "one's area. shell, stack: (F,) int32 shell and stack numbers (uv_shell_stacks);\n"
          "faces of different shells with the same stack number >= 0 never overlap.");
}

}  // namespace brennolex::kernels
