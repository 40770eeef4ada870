// Static k-d tree over 3D points, backed by nanoflann.
//
// The index refers to the adaptor and the adaptor to the tree's coordinate
// array by address, so a KDTree is built in its final place (its constructor
// builds the index) and is never copied or moved afterwards.
//
// nanoflann's splitter assumes it can always cut a node in two: a node whose
// points all sit at one position (more than leaf_max_size copies of a point)
// makes it recurse without end or read past its index array, and so do
// coordinates whose spans overflow or are NaN. The tree therefore indexes
// each distinct position once, over points with moderate finite coordinates;
// copies of a position are expanded from a side table, and the rare points
// with huge or tiny nonzero (below 2^-1000) coordinates are checked one by
// one. Points with a NaN or infinite
// coordinate are at an infinite or NaN distance from every query, so they are
// never found and are left out. Answers are the same as those of a tree over
// every point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <nanoflann.hpp>

#include "math/types.hpp"

namespace brennolex {

class KDTree {
public:
    // Dataset view that nanoflann reads: point i is coords[3i .. 3i+2].
    struct Adaptor {
        const std::vector<double> *coords = nullptr;

        std::size_t kdtree_get_point_count() const { return coords->size() / 3; }
        double kdtree_get_pt(std::uint32_t idx, std::size_t dim) const {
            return (*coords)[3 * static_cast<std::size_t>(idx) + dim];
        }
        // No precomputed bounding box: nanoflann computes it from the points.
        template <class BBox>
        bool kdtree_get_bbox(BBox &) const {
            return false;
        }
    };

    using Distance = nanoflann::L2_Simple_Adaptor<double, Adaptor, double, std::uint32_t>;
    using Index = nanoflann::KDTreeSingleIndexAdaptor<Distance, Adaptor, 3, std::uint32_t>;

    // A found point: `first` is its position in the input, `second` its
    // squared Euclidean distance to the query.
    using Neighbor = nanoflann::ResultItem<std::uint32_t, double>;

    // Takes x, y, z of every point, three values per point, and builds the
    // index at once on the calling thread. Throws std::length_error when the
    // point count does not fit the 32-bit point index.
    explicit KDTree(std::vector<double> &&coords);

    KDTree(const KDTree &) = delete;
    KDTree &operator=(const KDTree &) = delete;
    KDTree(KDTree &&) = delete;
    KDTree &operator=(KDTree &&) = delete;

    std::size_t size() const { return coords_.size() / 3; }

    // Up to n nearest points, nearest first. Buffers are sized by
    // min(n, size()); points at an infinite or NaN distance are never found.
    std::vector<Neighbor> nearest(const Vec3 &q, std::uint32_t n) const;

    // Every point strictly closer than |radius|, sorted by distance.
    std::vector<Neighbor> within(const Vec3 &q, double radius) const;

private:
    double point_dist2(const double *q, std::uint32_t original) const;

    std::vector<double> coords_;  // every point, in input order

    // Distinct indexable positions. When `grouped_` is false the tree reads
    // coords_ directly and a tree slot is the input position itself.
    bool grouped_ = false;
    std::vector<double> tree_coords_;
    std::vector<std::uint32_t> group_offsets_;  // slot s owns members[offsets[s] .. offsets[s+1])
    std::vector<std::uint32_t> group_members_;  // input positions, ascending within a slot
    std::vector<std::uint32_t> far_points_;     // finite points with huge or tiny coordinates

    Adaptor adaptor_;
    std::unique_ptr<Index> search_index_;
};

}  // namespace brennolex
