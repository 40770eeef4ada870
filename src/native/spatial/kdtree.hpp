// Static k-d tree over 3D points, backed by nanoflann.
//
// The index refers to the adaptor and the adaptor to `coords` by address, so
// a KDTree is built in its final place (its constructor builds the index) and
// is never copied or moved afterwards.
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

    struct Neighbor {
        std::uint32_t index;
        double dist2;  // squared Euclidean distance
    };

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
    std::vector<double> coords_;
    Adaptor adaptor_;
    std::unique_ptr<Index> search_index_;
};

}  // namespace brennolex
