// The gaps between UV shells, in pixels of the texture they are painted with.
//
// Two shells closer than the padding bleed into each other once the texture is
// filtered down its mip levels. Each face's UV sides are scaled to pixels
// (u by the texture's width, v by its height); a side that two faces of one
// shell share, at the same UV coordinates, lies inside the shell and is left
// out. The remaining sides go into a grid of square cells, each side into
// every cell its bounding box grown by the padding touches, so that two sides
// closer than the padding always share a cell (the one holding the nearer
// point of the second side). Sides of different shells in one cell are then
// measured: the distance between two segments. Shells whose sides cross
// overlap, which the uv-overlap rule reports: they are no pair here. Shells that
// touch, a corner of one on a corner of the other at the same coordinates,
// are one island of the texture (a seam folded or mirrored), not neighbours:
// their pair is left out.
//
// The grid's cells are at least the padding wide, and wider when a layout's
// sides would otherwise fill more than kMaxEntriesPerSide cells each on average.
#include <nanobind/ndarray.h>
#include <nanobind/stl/tuple.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kernels.hpp"
#include "mesh_input.hpp"

namespace brennolex::kernels {

namespace {

using F64x2In = nb::ndarray<const double, nb::shape<-1, 2>, nb::c_contig, nb::device::cpu>;

constexpr double kMaxEntriesPerSide = 16.0;
constexpr int64_t kMaxCellsPerAxis = int64_t(1) << 20;
constexpr size_t kMaxShellsAtPoint = 64;
constexpr double kFarthest = 1e15;   // pixels from the origin
// Side pairs measured at most (about a second): a layout of many shells
// packed far closer than the padding stops there, with what it found so far.
constexpr uint64_t kMaxMeasured = uint64_t(1) << 27;

struct Seg {
    double ax, ay, bx, by;
    int32_t shell, face;
};

double point_seg2(double px, double py, const Seg &s) {
    const double dx = s.bx - s.ax, dy = s.by - s.ay;
    const double len2 = dx * dx + dy * dy;
    double t = len2 > 0.0 ? ((px - s.ax) * dx + (py - s.ay) * dy) / len2 : 0.0;
    t = std::clamp(t, 0.0, 1.0);
    const double ex = s.ax + t * dx - px, ey = s.ay + t * dy - py;
    return ex * ex + ey * ey;
}

double cross(double ax, double ay, double bx, double by, double cx, double cy) {
    return (bx - ax) * (cy - ay) - (by - ay) * (cx - ax);
}

bool cross_each_other(const Seg &p, const Seg &q) {
    const double d1 = cross(q.ax, q.ay, q.bx, q.by, p.ax, p.ay);
    const double d2 = cross(q.ax, q.ay, q.bx, q.by, p.bx, p.by);
    const double d3 = cross(p.ax, p.ay, p.bx, p.by, q.ax, q.ay);
    const double d4 = cross(p.ax, p.ay, p.bx, p.by, q.bx, q.by);
    return ((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0));
}

// Squared distance between two segments.
double seg_seg2(const Seg &p, const Seg &q) {
    if (cross_each_other(p, q)) return 0.0;
    return std::min(std::min(point_seg2(p.ax, p.ay, q), point_seg2(p.bx, p.by, q)),
                    std::min(point_seg2(q.ax, q.ay, p), point_seg2(q.bx, q.by, p)));
}

std::tuple<OutArray<int32_t>::Array, OutArray<double>::Array, OutArray<bool>::Array, bool> uv_shell_gaps(
    const F64x2In &uv, const I32In &face_offsets, const I32In &shell, double scale_u, double scale_v,
    double padding) {
    MeshInput m;
    m.N = static_cast<int64_t>(uv.shape(0));
    check_offsets(m, face_offsets);
    if (static_cast<int64_t>(shell.shape(0)) != m.F) throw nb::value_error("shell must have one entry per face");
    if (!(scale_u > 0.0) || !(scale_v > 0.0) || !std::isfinite(scale_u) || !std::isfinite(scale_v))
        throw nb::value_error("scale_u and scale_v must be finite numbers > 0");
    if (!(padding >= 0.0) || !std::isfinite(padding)) throw nb::value_error("padding must be a finite number >= 0");
    const double *t = uv.data();
    const int32_t *sh = shell.data();
    const size_t F = static_cast<size_t>(m.F);

    std::vector<std::pair<int32_t, int32_t>> pairs;   // (shell a, shell b), a < b
    std::vector<double> gaps;
    bool complete = true;
    OutArray<bool> near(F, 0);
    std::fill(near.data.get(), near.data.get() + (F ? F : 1), false);
    {
        nb::gil_scoped_release unlocked;
        // Fewer than two shells: no pair to measure.
        int32_t first_shell = -1;
        bool several = false;
        for (size_t f = 0; f < F && !several; ++f) {
            if (sh[f] < 0) continue;
            if (first_shell < 0) first_shell = sh[f];
            else several = sh[f] != first_shell;
        }
        std::vector<Seg> segs, outline;
        if (several) {
            // The sides of every face in a shell, in pixels, each with its ends in a fixed order.
            segs.reserve(static_cast<size_t>(m.N));
            for (size_t f = 0; f < F; ++f) {
                if (sh[f] < 0) continue;
                const int32_t begin = m.fo[f], end = m.fo[f + 1];
                if (end - begin < 2) continue;
                for (int32_t c = begin; c < end; ++c) {
                    const int32_t d = c + 1 < end ? c + 1 : begin;
                    Seg s{t[2 * c] * scale_u, t[2 * c + 1] * scale_v, t[2 * d] * scale_u, t[2 * d + 1] * scale_v,
                          sh[f], static_cast<int32_t>(f)};
                    // Not finite, or so far out that no grid reaches it: no texture holds it.
                    if (!(std::fabs(s.ax) <= kFarthest) || !(std::fabs(s.ay) <= kFarthest) ||
                        !(std::fabs(s.bx) <= kFarthest) || !(std::fabs(s.by) <= kFarthest))
                        continue;
                    if (std::make_pair(s.bx, s.by) < std::make_pair(s.ax, s.ay)) {
                        std::swap(s.ax, s.bx);
                        std::swap(s.ay, s.by);
                    }
                    segs.push_back(s);
                }
            }
        }
        // Sides that two faces of one shell share lie inside it: found by a
        // hash of the side's shell and ends, equal keys compared in full.
        auto same = [](const Seg &a, const Seg &b) {
            return a.shell == b.shell && a.ax == b.ax && a.ay == b.ay && a.bx == b.bx && a.by == b.by;
        };
        auto bits = [](double v) {
            uint64_t u;
            v = v == 0.0 ? 0.0 : v;   // -0.0 and 0.0 alike
            std::memcpy(&u, &v, sizeof u);
            return u;
        };
        std::vector<std::pair<uint64_t, uint32_t>> keyed(segs.size());
        for (size_t i = 0; i < segs.size(); ++i) {
            const Seg &g = segs[i];
            uint64_t h = static_cast<uint64_t>(static_cast<uint32_t>(g.shell)) * 0x9e3779b97f4a7c15ull;
            for (double v : {g.ax, g.ay, g.bx, g.by}) {
                h ^= bits(v) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
                h *= 0xff51afd7ed558ccdull;
                h ^= h >> 33;
            }
            keyed[i] = {h, static_cast<uint32_t>(i)};
        }
        // Equal sides end up next to each other: by hash, then (on a tie) by the side itself.
        auto key = [&](uint32_t i) {
            const Seg &g = segs[i];
            return std::make_tuple(g.shell, g.ax, g.ay, g.bx, g.by);
        };
        std::sort(keyed.begin(), keyed.end(), [&](const auto &a, const auto &b) {
            if (a.first != b.first) return a.first < b.first;
            return key(a.second) < key(b.second);
        });
        std::vector<uint8_t> shared(segs.size(), 0);
        for (size_t i = 0; i < keyed.size();) {
            size_t j = i + 1;
            while (j < keyed.size() && keyed[j].first == keyed[i].first &&
                   same(segs[keyed[j].second], segs[keyed[i].second]))
                ++j;
            if (j - i > 1)
                for (size_t a = i; a < j; ++a) shared[keyed[a].second] = 1;
            i = j;
        }
        keyed.clear();
        keyed.shrink_to_fit();
        for (size_t i = 0; i < segs.size(); ++i)
            if (!shared[i]) outline.push_back(segs[i]);
        segs.clear();
        segs.shrink_to_fit();

        if (!outline.empty()) {
            double lo[2] = {outline[0].ax, outline[0].ay}, hi[2] = {lo[0], lo[1]};
            for (const Seg &s : outline) {
                lo[0] = std::min({lo[0], s.ax, s.bx});
                lo[1] = std::min({lo[1], s.ay, s.by});
                hi[0] = std::max({hi[0], s.ax, s.bx});
                hi[1] = std::max({hi[1], s.ay, s.by});
            }
            lo[0] -= padding;
            lo[1] -= padding;
            const double extent = std::max(hi[0] - lo[0], hi[1] - lo[1]) + padding;
            double cell = std::max({padding, extent / static_cast<double>(kMaxCellsPerAxis), 1e-300});
            // Cells of a side: its box grown by the padding, in cell numbers.
            auto range = [&](const Seg &s, double size, int64_t out[4]) {
                out[0] = static_cast<int64_t>(std::floor((std::min(s.ax, s.bx) - padding - lo[0]) / size));
                out[1] = static_cast<int64_t>(std::floor((std::min(s.ay, s.by) - padding - lo[1]) / size));
                out[2] = static_cast<int64_t>(std::floor((std::max(s.ax, s.bx) + padding - lo[0]) / size));
                out[3] = static_cast<int64_t>(std::floor((std::max(s.ay, s.by) + padding - lo[1]) / size));
            };
            const double budget = kMaxEntriesPerSide * static_cast<double>(outline.size());
            for (;;) {
                double total = 0.0;
                int64_t r[4];
                for (const Seg &s : outline) {
                    range(s, cell, r);
                    total += static_cast<double>(r[2] - r[0] + 1) * static_cast<double>(r[3] - r[1] + 1);
                }
                if (total <= budget || cell >= extent) break;
                cell *= 2.0;
            }
            const int64_t per_axis = static_cast<int64_t>(std::floor(extent / cell)) + 3;
            std::vector<std::pair<int64_t, int32_t>> entries;   // (cell, side)
            for (size_t i = 0; i < outline.size(); ++i) {
                int64_t r[4];
                range(outline[i], cell, r);
                for (int64_t y = std::max<int64_t>(r[1], 0); y <= std::min(r[3], per_axis - 1); ++y)
                    for (int64_t x = std::max<int64_t>(r[0], 0); x <= std::min(r[2], per_axis - 1); ++x)
                        entries.emplace_back(y * per_axis + x, static_cast<int32_t>(i));
            }
            std::sort(entries.begin(), entries.end());
            // Shells that touch: a corner of one at the same coordinates as a corner of the other.
            auto pair_key = [](int32_t a, int32_t b) {
                return (static_cast<uint64_t>(static_cast<uint32_t>(std::min(a, b))) << 32) |
                       static_cast<uint32_t>(std::max(a, b));
            };
            std::vector<std::tuple<double, double, int32_t>> ends;
            ends.reserve(2 * outline.size());
            for (const Seg &g : outline) {
                ends.emplace_back(g.ax, g.ay, g.shell);
                ends.emplace_back(g.bx, g.by, g.shell);
            }
            std::sort(ends.begin(), ends.end());
            std::unordered_set<uint64_t> touching;
            std::vector<int32_t> at_point;
            for (size_t i = 0; i < ends.size();) {
                size_t j = i + 1;
                while (j < ends.size() && std::get<0>(ends[j]) == std::get<0>(ends[i]) &&
                       std::get<1>(ends[j]) == std::get<1>(ends[i]))
                    ++j;
                // The distinct shells at this point (sorted): each pair of them touches
                // (of the first kMaxShellsAtPoint, a bound against a point shared by thousands).
                at_point.clear();
                for (size_t a = i; a < j && at_point.size() < kMaxShellsAtPoint; ++a)
                    if (at_point.empty() || at_point.back() != std::get<2>(ends[a])) at_point.push_back(std::get<2>(ends[a]));
                for (size_t a = 0; a < at_point.size(); ++a)
                    for (size_t b = a + 1; b < at_point.size(); ++b) touching.insert(pair_key(at_point[a], at_point[b]));
                i = j;
            }
            ends.clear();
            ends.shrink_to_fit();

            const double limit2 = padding * padding;
            // Two passes over the cells: the first finds each close pair's smallest
            // distance and the pairs that cross (an overlap, the uv-overlap rule's
            // to report, not a gap); the second marks the faces of the pairs kept.
            std::unordered_map<uint64_t, double> closest;   // pair -> smallest d^2
            std::unordered_set<uint64_t> crossing;
            uint64_t measured = 0;
            size_t scanned = entries.size();
            for (size_t i = 0; i < entries.size();) {
                size_t j = i + 1;
                while (j < entries.size() && entries[j].first == entries[i].first) ++j;
                measured += static_cast<uint64_t>(j - i) * static_cast<uint64_t>(j - i - 1) / 2;
                if (measured > kMaxMeasured) {
                    complete = false;
                    scanned = i;
                    break;
                }
                for (size_t a = i; a < j; ++a) {
                    const Seg &p = outline[static_cast<size_t>(entries[a].second)];
                    for (size_t b = a + 1; b < j; ++b) {
                        const Seg &q = outline[static_cast<size_t>(entries[b].second)];
                        if (p.shell == q.shell) continue;
                        const double d2 = seg_seg2(p, q);
                        if (!(d2 < limit2)) continue;
                        const uint64_t k = pair_key(p.shell, q.shell);
                        if (touching.count(k)) continue;
                        if (cross_each_other(p, q)) crossing.insert(k);
                        auto [it, added] = closest.emplace(k, d2);
                        if (!added && d2 < it->second) it->second = d2;
                    }
                }
                i = j;
            }
            for (uint64_t k : crossing) closest.erase(k);
            if (!closest.empty()) {
                for (size_t i = 0; i < scanned;) {
                    size_t j = i + 1;
                    while (j < scanned && entries[j].first == entries[i].first) ++j;
                    for (size_t a = i; a < j; ++a) {
                        const Seg &p = outline[static_cast<size_t>(entries[a].second)];
                        for (size_t b = a + 1; b < j; ++b) {
                            const Seg &q = outline[static_cast<size_t>(entries[b].second)];
                            if (p.shell == q.shell || (near[static_cast<size_t>(p.face)] && near[static_cast<size_t>(q.face)]))
                                continue;
                            if (!closest.count(pair_key(p.shell, q.shell)) || !(seg_seg2(p, q) < limit2)) continue;
                            near[static_cast<size_t>(p.face)] = true;
                            near[static_cast<size_t>(q.face)] = true;
                        }
                    }
                    i = j;
                }
            }
            std::vector<std::pair<uint64_t, double>> sorted(closest.begin(), closest.end());
            std::sort(sorted.begin(), sorted.end());
            for (const auto &[k, d2] : sorted) {
                pairs.emplace_back(static_cast<int32_t>(k >> 32), static_cast<int32_t>(k & 0xffffffffu));
                gaps.push_back(std::sqrt(d2));
            }
        }
    }
    OutArray<int32_t> pair_out(pairs.size(), 2);
    OutArray<double> gap_out(gaps.size(), 0);
    for (size_t i = 0; i < pairs.size(); ++i) {
        pair_out[2 * i] = pairs[i].first;
        pair_out[2 * i + 1] = pairs[i].second;
        gap_out[i] = gaps[i];
    }
    return {pair_out.release(), gap_out.release(), near.release(), complete};
}

}  // namespace

void bind_uv_padding(nb::module_ &m) {
    m.def("uv_shell_gaps", &uv_shell_gaps, nb::arg("uv"), nb::arg("face_offsets"), nb::arg("shell"),
          nb::arg("scale_u"), nb::arg("scale_v"), nb::arg("padding"),
          "Pairs of UV shells closer than padding pixels: ((k, 2) int32 shells a < b, ascending; (k,) float64\n"
          "their smallest distance in pixels; (F,) bool faces with a side that close to another shell; False\n"
          "when the layout was too dense to measure in full, and the pairs are those found before it stopped).\n"
          "Shells that share a UV corner are one island, and shells whose sides cross overlap: neither is a pair.\n"
          "uv: (N, 2) float64 per-corner UVs; shell: (F,) int32 shell of every face, -1 to leave it out;\n"
          "scale_u, scale_v: pixels per UV unit (the texture's width and height).");
}

}  // namespace brennolex::kernels
