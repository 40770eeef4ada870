#include "spatial/kdtree.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace brennolex {

KDTree::KDTree(std::vector<double> &&coords) : coords_(std::move(coords)) {
    if (coords_.size() / 3 > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("KDTree: too many points for 32-bit point indices");
    adaptor_.coords = &coords_;
    // leaf_max_size 10, no flags (build inside the constructor), one build thread.
    search_index_ = std::make_unique<Index>(
        3, adaptor_,
        nanoflann::KDTreeSingleIndexAdaptorParams(10, nanoflann::KDTreeSingleIndexAdaptorFlags::None,
                                                  1));
}

std::vector<KDTree::Neighbor> KDTree::nearest(const Vec3 &q, std::uint32_t n) const {
    const std::size_t points = size();
    const std::uint32_t k =
        static_cast<std::uint32_t>(std::min<std::size_t>(static_cast<std::size_t>(n), points));
    std::vector<Neighbor> out;
    if (k == 0) return out;

    std::vector<std::uint32_t> indices(k);
    std::vector<double> dists(k);
    nanoflann::KNNResultSet<double, std::uint32_t, std::uint32_t> result(k);
    result.init(indices.data(), dists.data());
    const double query[3] = {q.x, q.y, q.z};
    search_index_->findNeighbors(result, query, nanoflann::SearchParameters(0.0f));

    const std::uint32_t found = result.size();
    out.reserve(found);
    for (std::uint32_t i = 0; i < found; ++i) out.push_back(Neighbor{indices[i], dists[i]});
    return out;
}

std::vector<KDTree::Neighbor> KDTree::within(const Vec3 &q, double radius) const {
    std::vector<Neighbor> out;
    if (size() == 0) return out;

    const double r2 = radius * radius;
    std::vector<nanoflann::ResultItem<std::uint32_t, double>> matches;
    // Collects every point whose squared distance is strictly below r2.
    nanoflann::RadiusResultSet<double, std::uint32_t> result(r2, matches);
    const double query[3] = {q.x, q.y, q.z};
    search_index_->findNeighbors(result, query, nanoflann::SearchParameters(0.0f));

    out.reserve(matches.size());
    for (const auto &m : matches) out.push_back(Neighbor{m.first, m.second});
    std::sort(out.begin(), out.end(),
              [](const Neighbor &a, const Neighbor &b) { return a.dist2 < b.dist2; });
    return out;
}

}  // namespace brennolex
