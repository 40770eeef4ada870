// UV shells, and the shells that lie exactly on another one.
//
// A shell is a set of faces joined through shared UV edges: two faces join
// across a mesh edge (a side between two different vertices) when both have
// the same UV at each of its two vertices and both wind the same way in UV
// space. The last condition splits a layout folded onto itself along a seam,
// as a mirrored half laid on the other half is, into its two halves. Faces
// without UV area, or with a UV that is not finite, belong to no shell.
//
// Two shells are stacked when they have as many faces and every face of one
// has a face of the other with as many corners, each corner of either within
// the tolerance of a corner of the other (the same face or its mirror image).
// Stacked shells form stacks (a shell on a shell on a shell is one stack).
// Candidates are shells with equal face counts and bounding boxes within the
// tolerance; each shell is compared with the first shells of the stacks seen
// so far among them (at most kMaxLookBack), so layouts of many equal shells
// cost time linear in their number.
#include <nanobind/ndarray.h>
#include <nanobind/stl/tuple.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <tuple>
#include <utility>
#include <vector>

#include "kernels.hpp"
#include "mesh_input.hpp"

namespace brennolex::kernels {

namespace {

using F64x2In = nb::ndarray<const double, nb::shape<-1, 2>, nb::c_contig, nb::device::cpu>;

constexpr std::size_t kMaxSidesCompared = 32;  // per side, on an edge of many sides
constexpr std::size_t kMaxLookBack = 64;       // stacks a shell is compared with

int32_t find_root(std::vector<int32_t> &parent, int32_t x) {
    while (parent[x] != x) {
        parent[x] = parent[parent[x]];
        x = parent[x];
    }
    return x;
}

void join(std::vector<int32_t> &parent, int32_t a, int32_t b) {
    a = find_root(parent, a);
    b = find_root(parent, b);
    if (a != b) parent[a < b ? b : a] = a < b ? a : b;
}

struct Side {
    int32_t lo, hi;  // its vertices, lo < hi
    int32_t at_lo, at_hi;  // its corners at those vertices
    int32_t face;
};

struct ShellBox {
    double x0 = HUGE_VAL, y0 = HUGE_VAL, x1 = -HUGE_VAL, y1 = -HUGE_VAL;
};

class Shells {
public:
    Shells(const MeshInput &m, const double *uv) : m_(m), uv_(uv) {}

    void run(double tolerance, int32_t *shell_out, int32_t *stack_out) {
        const size_t F = static_cast<size_t>(m_.F);
        signs();
        std::vector<int32_t> parent(F);
        std::iota(parent.begin(), parent.end(), 0);
        join_across_edges(parent);
        // Shell numbers in order of their first face.
        std::vector<int32_t> number(F, -1);
        num_shells_ = 0;
        for (size_t f = 0; f < F; ++f) {
            if (sign_[f] == 0) {
                shell_out[f] = -1;
                continue;
            }
            const int32_t r = find_root(parent, static_cast<int32_t>(f));
            if (number[r] < 0) number[r] = num_shells_++;
            shell_out[f] = number[r];
        }
        shell_ = shell_out;
        std::vector<int32_t> stack_of_shell = stacks(tolerance);
        for (size_t f = 0; f < F; ++f) stack_out[f] = shell_out[f] < 0 ? -1 : stack_of_shell[shell_out[f]];
    }

private:
    double u(int32_t c) const { return uv_[2 * static_cast<size_t>(c)]; }
    double v(int32_t c) const { return uv_[2 * static_cast<size_t>(c) + 1]; }

    void signs() {
        const size_t F = static_cast<size_t>(m_.F);
        sign_.assign(F, 0);
        for (size_t f = 0; f < F; ++f) {
            const int32_t b = m_.fo[f], e = m_.fo[f + 1];
            if (e - b < 3) continue;
            double twice = 0.0;
            bool finite = true;
            for (int32_t c = b; c < e; ++c) {
                const int32_t d = c + 1 < e ? c + 1 : b;
                finite &= std::isfinite(u(c)) && std::isfinite(v(c));
                twice += u(c) * v(d) - u(d) * v(c);
            }
            if (finite && std::isfinite(twice)) sign_[f] = (twice > 0.0) - (twice < 0.0);
        }
    }

    void join_across_edges(std::vector<int32_t> &parent) {
        std::vector<Side> sides;
        sides.reserve(static_cast<size_t>(m_.N));
        for (int64_t f = 0; f < m_.F; ++f) {
            if (sign_[f] == 0) continue;
            const int32_t b = m_.fo[f], e = m_.fo[f + 1];
            for (int32_t c = b; c < e; ++c) {
                const int32_t d = c + 1 < e ? c + 1 : b;
                const int32_t x = m_.vi[c], y = m_.vi[d];
                if (x == y) continue;
                sides.push_back(x < y ? Side{x, y, c, d, static_cast<int32_t>(f)}
                                      : Side{y, x, d, c, static_cast<int32_t>(f)});
            }
        }
        std::sort(sides.begin(), sides.end(), [](const Side &a, const Side &b) {
            return a.lo != b.lo ? a.lo < b.lo : a.hi != b.hi ? a.hi < b.hi : a.face < b.face;
        });
        auto same_uv = [&](int32_t c, int32_t d) { return u(c) == u(d) && v(c) == v(d); };
        for (size_t i = 0; i < sides.size();) {
            size_t end = i + 1;
            while (end < sides.size() && sides[end].lo == sides[i].lo && sides[end].hi == sides[i].hi) ++end;
            for (size_t a = i; a < end; ++a)
                for (size_t b = a + 1; b < end && b <= a + kMaxSidesCompared; ++b) {
                    const Side &s = sides[a], &t = sides[b];
                    if (s.face != t.face && sign_[s.face] == sign_[t.face] && same_uv(s.at_lo, t.at_lo) &&
                        same_uv(s.at_hi, t.at_hi))
                        join(parent, s.face, t.face);
                }
            i = end;
        }
    }

    // ---- stacks -------------------------------------------------------------

    std::vector<int32_t> stacks(double tolerance) {
        const size_t S = static_cast<size_t>(num_shells_);
        std::vector<int32_t> out(S, -1);
        if (S < 2) return out;
        // The faces of every shell, and its bounding box.
        start_.assign(S + 1, 0);
        for (int64_t f = 0; f < m_.F; ++f)
            if (shell_[f] >= 0) ++start_[shell_[f] + 1];
        for (size_t s = 0; s < S; ++s) start_[s + 1] += start_[s];
        faces_.assign(static_cast<size_t>(start_[S]), 0);
        std::vector<int32_t> fill(start_.begin(), start_.end() - 1);
        std::vector<ShellBox> box(S);
        ShellBox all;
        for (int64_t f = 0; f < m_.F; ++f) {
            const int32_t s = shell_[f];
            if (s < 0) continue;
            faces_[fill[s]++] = static_cast<int32_t>(f);
            for (int32_t c = m_.fo[f]; c < m_.fo[f + 1]; ++c) {
                ShellBox &b = box[s];
                b.x0 = std::min(b.x0, u(c));
                b.y0 = std::min(b.y0, v(c));
                b.x1 = std::max(b.x1, u(c));
                b.y1 = std::max(b.y1, v(c));
            }
        }
        for (const ShellBox &b : box) {
            all.x0 = std::min(all.x0, b.x0);
            all.y0 = std::min(all.y0, b.y0);
            all.x1 = std::max(all.x1, b.x1);
            all.y1 = std::max(all.y1, b.y1);
        }
        const double extent = std::max(all.x1 - all.x0, all.y1 - all.y0);
        if (!(extent > 0.0) || !std::isfinite(extent)) return out;
        tol_ = tolerance * extent;
        cell_ = std::max(tol_, std::ldexp(extent, -30));
        origin_[0] = all.x0;
        origin_[1] = all.y0;

        auto count = [&](size_t s) { return start_[s + 1] - start_[s]; };
        std::vector<int32_t> order(S);
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
            return count(a) != count(b) ? count(a) < count(b) : box[a].x0 != box[b].x0 ? box[a].x0 < box[b].x0 : a < b;
        });
        std::vector<int32_t> parent(S);
        std::iota(parent.begin(), parent.end(), 0);
        std::vector<int32_t> firsts;  // the first shell of each stack, in sweep order
        size_t window = 0;            // firsts before it are out of reach
        for (size_t k = 0; k < S; ++k) {
            const int32_t t = order[k];
            while (window < firsts.size() &&
                   (count(firsts[window]) != count(t) || box[t].x0 - box[firsts[window]].x0 > tol_))
                ++window;
            bool placed = false;
            const size_t from = firsts.size() - std::min(firsts.size() - window, kMaxLookBack);
            for (size_t i = from; i < firsts.size() && !placed; ++i) {
                const int32_t s = firsts[i];
                const ShellBox &a = box[s], &b = box[t];
                if (std::fabs(a.x0 - b.x0) > tol_ || std::fabs(a.y0 - b.y0) > tol_ || std::fabs(a.x1 - b.x1) > tol_ ||
                    std::fabs(a.y1 - b.y1) > tol_)
                    continue;
                if (lies_on(s, t)) {
                    parent[t] = s;
                    placed = true;
                }
            }
            if (!placed) firsts.push_back(t);
        }
        // Stack numbers for stacks of two shells or more, in order of their first face.
        std::vector<int32_t> size(S, 0);
        for (size_t s = 0; s < S; ++s) ++size[find_root(parent, static_cast<int32_t>(s))];
        std::vector<int32_t> number(S, -1);
        int32_t next = 0;
        for (size_t s = 0; s < S; ++s) {  // shells are numbered in order of their first face
            const int32_t r = find_root(parent, static_cast<int32_t>(s));
            if (size[r] < 2) continue;
            if (number[r] < 0) number[r] = next++;
            out[s] = number[r];
        }
        return out;
    }

    uint64_t cell_key(double x, double y) const {
        auto cell = [&](double t, int axis) {
            double q = std::floor((t - origin_[axis]) / cell_);
            if (!(q >= 0.0)) q = 0.0;
            if (q > 2147483647.0) q = 2147483647.0;
            return static_cast<uint64_t>(q);
        };
        return (cell(x, 0) << 32) | cell(y, 1);
    }

    void centroid(int32_t f, double &x, double &y) const {
        const int32_t b = m_.fo[f], e = m_.fo[f + 1];
        x = y = 0.0;
        for (int32_t c = b; c < e; ++c) {
            x += u(c);
            y += v(c);
        }
        x /= (e - b);
        y /= (e - b);
    }

    bool near(int32_t c, int32_t d) const { return std::fabs(u(c) - u(d)) <= tol_ && std::fabs(v(c) - v(d)) <= tol_; }

    // Every corner of each face within the tolerance of a corner of the other.
    bool same_face(int32_t f, int32_t g) const {
        const int32_t fb = m_.fo[f], fe = m_.fo[f + 1], gb = m_.fo[g], ge = m_.fo[g + 1];
        if (fe - fb != ge - gb) return false;
        for (int pass = 0; pass < 2; ++pass) {
            const int32_t ab = pass ? gb : fb, ae = pass ? ge : fe, bb = pass ? fb : gb, be = pass ? fe : ge;
            for (int32_t c = ab; c < ae; ++c) {
                bool found = false;
                for (int32_t d = bb; d < be && !found; ++d) found = near(c, d);
                if (!found) return false;
            }
        }
        return true;
    }

    // Whether shell t lies on shell s: a face of t for every face of s.
    bool lies_on(int32_t s, int32_t t) {
        keyed_.clear();
        for (int32_t i = start_[t]; i < start_[t + 1]; ++i) {
            double x, y;
            centroid(faces_[i], x, y);
            keyed_.push_back({cell_key(x, y), faces_[i]});
        }
        std::sort(keyed_.begin(), keyed_.end());
        used_.assign(keyed_.size(), 0);
        for (int32_t i = start_[s]; i < start_[s + 1]; ++i) {
            const int32_t f = faces_[i];
            double x, y;
            centroid(f, x, y);
            bool found = false;
            for (int dy = -1; dy <= 1 && !found; ++dy)
                for (int dx = -1; dx <= 1 && !found; ++dx) {
                    const uint64_t key = cell_key(x + dx * cell_, y + dy * cell_);
                    auto it = std::lower_bound(keyed_.begin(), keyed_.end(), std::make_pair(key, INT32_MIN));
                    for (; it != keyed_.end() && it->first == key && !found; ++it) {
                        const size_t at = static_cast<size_t>(it - keyed_.begin());
                        if (!used_[at] && same_face(f, it->second)) {
                            used_[at] = 1;
                            found = true;
                        }
                    }
                }
            if (!found) return false;
        }
        return true;
    }

    const MeshInput &m_;
    const double *uv_;
    std::vector<int8_t> sign_;
    int32_t *shell_ = nullptr;
    int32_t num_shells_ = 0;
    std::vector<int32_t> start_, faces_;
    std::vector<std::pair<uint64_t, int32_t>> keyed_;
    std::vector<uint8_t> used_;
    double tol_ = 0.0, cell_ = 1.0, origin_[2] = {0.0, 0.0};
};

std::tuple<OutArray<int32_t>::Array, OutArray<int32_t>::Array> uv_shell_stacks(
    const F64x2In &uv, int64_t vertex_count, const I32In &vertex_indices, const I32In &face_offsets,
    double tolerance) {
    const MeshInput m = check_mesh(vertex_count, vertex_indices, face_offsets);
    if (static_cast<int64_t>(uv.shape(0)) != m.N) throw nb::value_error("uv must have one row per corner");
    if (!(tolerance >= 0.0) || !std::isfinite(tolerance))
        throw nb::value_error("tolerance must be a finite number >= 0");
    const size_t F = static_cast<size_t>(m.F);
    OutArray<int32_t> shell(F, 0), stack(F, 0);
    {
        nb::gil_scoped_release unlocked;
        Shells(m, uv.data()).run(tolerance, shell.data.get(), stack.data.get());
    }
    return {shell.release(), stack.release()};
}

}  // namespace

void bind_uv_shells(nb::module_ &m) {
    m.def("uv_shell_stacks", &uv_shell_stacks, nb::arg("uv"), nb::arg("vertex_count"), nb::arg("vertex_indices"),
          nb::arg("face_offsets"), nb::arg("tolerance"),
          "((F,) int32 UV shell of every face, -1 for a face without UV area; (F,) int32 stack of the face's\n"
          "shell, -1 when it lies on no other shell). uv: (N, 2) float64 per-corner UVs; tolerance: how far\n"
          "corners of stacked shells may lie apart, relative to the larger side of the UV bounds.");
}

}  // namespace brennolex::kernels
