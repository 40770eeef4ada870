#include "spatial/kdtree.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace brennolex {

namespace {

// Coordinates up to 2^1020 in magnitude keep every span, midpoint and
// bounding box the splitter computes finite.
constexpr double kTreeCoordLimit = 0x1p1020;

// Nonzero coordinates below 2^-1000 in magnitude can differ by a few subnormal
// steps only. The splitter picks its cut dimension among those whose span
// exceeds (1 - 1e-5) times the largest span, a product that rounds back to the
// span itself when that is a small subnormal; then no dimension qualifies, the
// cut leaves one side empty and the build recurses until the stack overflows.
// Above this bound two distinct coordinates differ by at least 2^-1052, far
// from that rounding.
constexpr double kTreeCoordTiny = 0x1p-1000;

inline bool tiny_nonzero(double v) { return v != 0.0 && std::fabs(v) < kTreeCoordTiny; }

inline std::uint64_t key_bits(double v) {
    v += 0.0;  // -0.0 and +0.0 are one position
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

inline std::uint64_t position_hash(const double *p) {
    std::uint64_t h = key_bits(p[0]) * 0x9e3779b97f4a7c15ull;
    h ^= key_bits(p[1]) * 0xc2b2ae3d27d4eb4full;
    h ^= key_bits(p[2]) * 0x165667b19e3779f9ull;
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 32;
    return h;
}

inline bool by_distance_then_index(const KDTree::Neighbor &a, const KDTree::Neighbor &b) {
    if (a.second < b.second) return true;
    if (b.second < a.second) return false;
    return a.first < b.first;
}

// Result buffers of up to this many entries live on the stack.
constexpr std::uint32_t kStackResults = 32;

}  // namespace

KDTree::KDTree(std::vector<double> &&coords) : coords_(std::move(coords)) {
    const std::size_t n = coords_.size() / 3;
    // Slots are stored as slot + 1 in the position table, so keep one value spare.
    if (n >= std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("KDTree: too many points for 32-bit point indices");

    // Classify the points and give every distinct indexable position a slot.
    std::size_t cap = 16;
    while (cap < 2 * n) cap <<= 1;
    std::vector<std::uint32_t> table(cap, 0);  // slot + 1, 0 = empty
    std::vector<std::uint32_t> slot_of(n, std::numeric_limits<std::uint32_t>::max());
    std::vector<std::uint32_t> representative;
    representative.reserve(n);
    bool dropped = false;
    const double *c = coords_.data();
    for (std::size_t i = 0; i < n; ++i) {
        const double *p = c + 3 * i;
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) {
            dropped = true;  // at a NaN or infinite distance from every query
            continue;
        }
        if (std::fabs(p[0]) > kTreeCoordLimit || std::fabs(p[1]) > kTreeCoordLimit ||
            std::fabs(p[2]) > kTreeCoordLimit || tiny_nonzero(p[0]) || tiny_nonzero(p[1]) ||
            tiny_nonzero(p[2])) {
            far_points_.push_back(static_cast<std::uint32_t>(i));
            continue;
        }
        std::size_t h = static_cast<std::size_t>(position_hash(p)) & (cap - 1);
        for (;;) {
            const std::uint32_t e = table[h];
            if (e == 0) {
                table[h] = static_cast<std::uint32_t>(representative.size()) + 1;
                slot_of[i] = static_cast<std::uint32_t>(representative.size());
                representative.push_back(static_cast<std::uint32_t>(i));
                break;
            }
            const double *r = c + 3 * static_cast<std::size_t>(representative[e - 1]);
            if (r[0] == p[0] && r[1] == p[1] && r[2] == p[2]) {
                slot_of[i] = e - 1;
                break;
            }
            h = (h + 1) & (cap - 1);
        }
    }
    std::vector<std::uint32_t>().swap(table);

    const std::size_t slots = representative.size();
    grouped_ = dropped || !far_points_.empty() || slots != n;
    if (grouped_) {
        tree_coords_.resize(3 * slots);
        for (std::size_t s = 0; s < slots; ++s) {
            const double *p = c + 3 * static_cast<std::size_t>(representative[s]);
            tree_coords_[3 * s] = p[0];
            tree_coords_[3 * s + 1] = p[1];
            tree_coords_[3 * s + 2] = p[2];
        }
        // Counting sort of the input positions by slot, ascending within a slot.
        group_offsets_.assign(slots + 1, 0);
        for (std::size_t i = 0; i < n; ++i)
            if (slot_of[i] != std::numeric_limits<std::uint32_t>::max()) ++group_offsets_[slot_of[i] + 1];
        for (std::size_t s = 0; s < slots; ++s) group_offsets_[s + 1] += group_offsets_[s];
        group_members_.resize(group_offsets_[slots]);
        std::vector<std::uint32_t> fill(group_offsets_.begin(), group_offsets_.end() - 1);
        for (std::size_t i = 0; i < n; ++i)
            if (slot_of[i] != std::numeric_limits<std::uint32_t>::max())
                group_members_[fill[slot_of[i]]++] = static_cast<std::uint32_t>(i);
        adaptor_.coords = &tree_coords_;
    } else {
        adaptor_.coords = &coords_;
    }

    // leaf_max_size 10, no flags (built inside the constructor), one build thread.
    search_index_ = std::make_unique<Index>(
        3, adaptor_,
        nanoflann::KDTreeSingleIndexAdaptorParams(10, nanoflann::KDTreeSingleIndexAdaptorFlags::None,
                                                  1));
}

double KDTree::point_dist2(const double *q, std::uint32_t original) const {
    // Same accumulation as the tree's metric.
    const double *p = coords_.data() + 3 * static_cast<std::size_t>(original);
    double result = 0.0;
    for (int d = 0; d < 3; ++d) {
        const double diff = q[d] - p[d];
        result += diff * diff;
    }
    return result;
}

std::vector<KDTree::Neighbor> KDTree::nearest(const Vec3 &q, std::uint32_t n) const {
    const std::size_t points = size();
    const std::uint32_t k =
        static_cast<std::uint32_t>(std::min<std::size_t>(static_cast<std::size_t>(n), points));
    std::vector<Neighbor> out;
    if (k == 0) return out;

    const double query[3] = {q.x, q.y, q.z};
    const std::size_t tree_points = adaptor_.kdtree_get_point_count();
    const std::uint32_t kt =
        static_cast<std::uint32_t>(std::min<std::size_t>(static_cast<std::size_t>(k), tree_points));
    if (kt > 0) {
        std::uint32_t stack_indices[kStackResults];
        double stack_dists[kStackResults];
        std::vector<std::uint32_t> heap_indices;
        std::vector<double> heap_dists;
        std::uint32_t *indices = stack_indices;
        double *dists = stack_dists;
        if (kt > kStackResults) {
            heap_indices.resize(kt);
            heap_dists.resize(kt);
            indices = heap_indices.data();
            dists = heap_dists.data();
        }
        nanoflann::KNNResultSet<double, std::uint32_t, std::uint32_t> result(kt);
        result.init(indices, dists);
        search_index_->findNeighbors(result, query, nanoflann::SearchParameters(0.0f));
        const std::uint32_t found = result.size();
        if (!grouped_) {
            out.reserve(found);
            for (std::uint32_t i = 0; i < found; ++i) out.emplace_back(indices[i], dists[i]);
        } else {
            out.reserve(k);
            for (std::uint32_t i = 0; i < found && out.size() < k; ++i) {
                const std::uint32_t s = indices[i];
                for (std::uint32_t j = group_offsets_[s]; j < group_offsets_[s + 1] && out.size() < k; ++j)
                    out.emplace_back(group_members_[j], dists[i]);
            }
        }
    }

    if (!far_points_.empty()) {
        for (std::uint32_t idx : far_points_) {
            const double d2 = point_dist2(query, idx);
            if (d2 < DBL_MAX) out.emplace_back(idx, d2);
        }
        // Tree results come first among equal distances.
        std::stable_sort(out.begin(), out.end(),
                         [](const Neighbor &a, const Neighbor &b) { return a.second < b.second; });
        if (out.size() > k) out.resize(k);
    }
    return out;
}

std::vector<KDTree::Neighbor> KDTree::within(const Vec3 &q, double radius) const {
    std::vector<Neighbor> out;
    if (size() == 0) return out;

    const double r2 = radius * radius;
    const double query[3] = {q.x, q.y, q.z};
    if (adaptor_.kdtree_get_point_count() > 0) {
        std::vector<Neighbor> matches;
        matches.reserve(kStackResults);
        // Collects every point whose squared distance is strictly below r2.
        nanoflann::RadiusResultSet<double, std::uint32_t> result(r2, matches);
        search_index_->findNeighbors(result, query, nanoflann::SearchParameters(0.0f));
        if (!grouped_) {
            out.swap(matches);
        } else {
            for (const Neighbor &mt : matches)
                for (std::uint32_t j = group_offsets_[mt.first]; j < group_offsets_[mt.first + 1]; ++j)
                    out.emplace_back(group_members_[j], mt.second);
        }
    }
    for (std::uint32_t idx : far_points_) {
        const double d2 = point_dist2(query, idx);
        if (d2 < r2) out.emplace_back(idx, d2);
    }
    std::sort(out.begin(), out.end(), by_distance_then_index);
    return out;
}

}  // namespace brennolex
