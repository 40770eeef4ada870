// Welding, tangents, simplification and vertex order of one part, through
// meshoptimizer (see part_builder.hpp).
#include "part_builder.hpp"

#include <meshoptimizer.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>

namespace brennolex::kernels {

namespace {

constexpr size_t kMaxItemBytes = 256;      // meshoptimizer's limit for one vertex of one stream
constexpr size_t kMaxWeldStreams = 16;     // meshoptimizer's limit of streams for one remap
constexpr size_t kMaxSimplifyAttributes = 32;

// Normal, UV and colour weights against position in the simplifier's error.
constexpr float kNormalWeight = 0.5f;
constexpr float kUvWeight = 1.0f;
constexpr float kColorWeight = 1.0f;

const VertexStream *find_stream(const std::vector<VertexStream> &streams, const std::string &name) {
    for (const VertexStream &s : streams)
        if (s.name == name) return &s;
    return nullptr;
}

// Every stream as `remap` says: new[remap[i]] = old[i] for the items remap
// keeps (~0u drops an item); `count` items become `new_count`.
void remap_streams(std::vector<VertexStream> &streams, size_t count, const uint32_t *remap, size_t new_count) {
    for (VertexStream &s : streams) {
        std::vector<unsigned char> out(new_count * s.item_size(), 0);
        if (count > 0 && new_count > 0) meshopt_remapVertexBuffer(out.data(), s.bytes.data(), count, s.item_size(), remap);
        s.bytes.swap(out);
    }
}

// The streams as one item per triangle corner (for per-corner tangents).
void deindex_streams(std::vector<VertexStream> &streams, const std::vector<uint32_t> &corners) {
    for (VertexStream &s : streams) {
        const size_t size = s.item_size();
        std::vector<unsigned char> out(corners.size() * size);
        for (size_t i = 0; i < corners.size(); ++i)
            std::memcpy(&out[i * size], &s.bytes[static_cast<size_t>(corners[i]) * size], size);
        s.bytes.swap(out);
    }
}

}  // namespace

size_t VertexStream::item_size() const {
    switch (kind) {
        case Float32: return 4 * components;
        case Uint16: return 2 * components;
        case Uint8: return components;
    }
    return 0;
}

std::string meshoptimizer_version() {
    const int v = MESHOPTIMIZER_VERSION;   // major * 1000 + minor * 10 + patch
    std::string out = std::to_string(v / 1000) + "." + std::to_string(v % 1000 / 10);
    if (v % 10) out += "." + std::to_string(v % 10);
    return out;
}

size_t weld_streams(const std::vector<VertexStream> &streams, size_t count, uint32_t *remap) {
    if (count == 0) return 0;
    // meshoptimizer hashes up to 16 streams of up to 256 bytes at once. More
    // are welded in rounds: each round after the first carries the previous
    // round's vertex ids as one more stream, so the last remap separates
    // exactly the corners that differ in any stream.
    std::vector<meshopt_Stream> pending;
    for (const VertexStream &s : streams) {
        const size_t size = s.item_size();
        if (size == 0 || s.bytes.size() != count * size) throw std::logic_error("weld: a stream has the wrong length");
        for (size_t at = 0; at < size; at += kMaxItemBytes)
            pending.push_back({s.bytes.data() + at, std::min(kMaxItemBytes, size - at), size});
    }
    std::vector<uint32_t> carried;
    size_t unique = count, next = 0;
    bool first = true;
    while (next < pending.size() || first) {
        std::vector<meshopt_Stream> round;
        if (!first) round.push_back({carried.data(), sizeof(uint32_t), sizeof(uint32_t)});
        while (next < pending.size() && round.size() < kMaxWeldStreams) round.push_back(pending[next++]);
        if (round.empty()) break;
        unique = meshopt_generateVertexRemapMulti(remap, nullptr, count, count, round.data(), round.size());
        if (next < pending.size()) carried.assign(remap, remap + count);
        first = false;
    }
    return unique;
}

PartResult build_part(std::vector<VertexStream> streams, std::vector<uint32_t> triangles, const PartOptions &options) {
    PartResult out;
    if (streams.empty() || streams[0].kind != VertexStream::Float32 || streams[0].components != 3)
        throw std::logic_error("build_part: the first stream must be float32 positions");
    size_t count = streams[0].count();
    for (const VertexStream &s : streams)
        if (s.item_size() == 0 || s.item_size() > kMaxItemBytes || s.count() != count)
            throw std::logic_error("build_part: stream '" + s.name + "' does not fit the part");
    for (uint32_t c : triangles)
        if (c >= count) throw std::logic_error("build_part: a triangle names a corner the part lacks");
    out.source_triangles = triangles.size() / 3;
    triangles.resize(out.source_triangles * 3);

    // Tangents are one per triangle corner: the streams follow, one item a
    // triangle corner, and the tangents are welded with the rest.
    const VertexStream *normals = find_stream(streams, "normals");
    const VertexStream *uv = options.tangent_uv >= 0 ? find_stream(streams, "uv" + std::to_string(options.tangent_uv)) : nullptr;
    if (uv != nullptr && normals != nullptr && !triangles.empty()) {
        VertexStream tangents;
        tangents.name = "tangents";
        tangents.components = 4;
        tangents.resize(triangles.size());
        meshopt_generateTangents(tangents.floats(), triangles.data(), triangles.size(), streams[0].floats(), count,
                                 12, normals->floats(), normals->item_size(), uv->floats(), uv->item_size(),
                                 meshopt_TangentCompatible);
        deindex_streams(streams, triangles);
        streams.push_back(std::move(tangents));
        count = triangles.size();
        std::iota(triangles.begin(), triangles.end(), uint32_t{0});
    }

    // Weld: corners equal to the bit in every stream become one vertex.
    std::vector<uint32_t> remap(count);
    size_t vertices = weld_streams(streams, count, remap.data());
    remap_streams(streams, count, remap.data(), vertices);
    for (uint32_t &c : triangles) c = remap[c];
    std::vector<uint32_t>().swap(remap);

    if (options.simplify_ratio < 1.0 || options.simplify_error > 0.0) {
        const float *positions = streams[0].floats();
        // Attributes the simplifier weighs, packed per vertex.
        std::vector<float> weights;
        std::vector<std::pair<const VertexStream *, float>> weighed;
        for (const VertexStream &s : streams) {
            float w = s.name == "normals" ? kNormalWeight : s.name.rfind("uv", 0) == 0 ? kUvWeight
                    : s.name == "colors" ? kColorWeight : 0.0f;
            if (w == 0.0f || s.kind != VertexStream::Float32 || weights.size() + s.components > kMaxSimplifyAttributes) continue;
            weighed.emplace_back(&s, w);
            weights.insert(weights.end(), s.components, w);
        }
        const size_t stride = weights.size();
        std::vector<float> attributes(std::max<size_t>(vertices * stride, 1));
        for (size_t v = 0; v < vertices; ++v) {
            float *row = &attributes[v * stride];
            for (auto &[s, w] : weighed) {
                // A value the file gives as NaN or infinite weighs as 0.
                const float *from = s->floats() + v * s->components;
                for (size_t c = 0; c < s->components; ++c) *row++ = std::isfinite(from[c]) ? from[c] : 0.0f;
            }
        }
        // Attribute seams (vertices split by a UV, normal or colour at one
        // position) stay where they are, as do open borders (material borders
        // included: every material is a part of its own).
        std::vector<uint32_t> same(vertices);
        if (vertices > 0) meshopt_generatePositionRemap(same.data(), positions, vertices, 12);
        std::vector<uint32_t> sharing(vertices, 0);
        for (size_t v = 0; v < vertices; ++v) ++sharing[same[v]];
        std::vector<unsigned char> lock(vertices, 0);
        for (size_t v = 0; v < vertices; ++v)
            if (sharing[same[v]] > 1) lock[v] = meshopt_SimplifyVertex_Lock;
        std::vector<uint32_t>().swap(same);
        std::vector<uint32_t>().swap(sharing);

        const double ratio = std::clamp(options.simplify_ratio, 0.0, 1.0);
        const size_t target = static_cast<size_t>(std::floor(static_cast<double>(out.source_triangles) * ratio)) * 3;
        const double scale = options.simplify_scale > 0.0 && std::isfinite(options.simplify_scale) ? options.simplify_scale : 1.0;
        const float limit = options.simplify_error > 0.0 ? static_cast<float>(options.simplify_error * scale) : FLT_MAX;
        std::vector<uint32_t> simplified(triangles.size());
        float error = 0.0f;
        size_t kept = 0;
        if (!triangles.empty())
            kept = meshopt_simplifyWithAttributes(simplified.data(), triangles.data(), triangles.size(), positions, vertices,
                                                  12, attributes.data(), stride * sizeof(float), weights.data(), stride,
                                                  lock.data(), target, limit,
                                                  meshopt_SimplifyLockBorder | meshopt_SimplifyErrorAbsolute, &error);
        simplified.resize(kept);
        triangles.swap(simplified);
        out.error = static_cast<double>(error) / scale;
        // The vertices the kept triangles use, in the order of first use.
        std::vector<uint32_t> used(vertices);
        const size_t n = meshopt_optimizeVertexFetchRemap(used.data(), triangles.data(), triangles.size(), vertices);
        meshopt_remapIndexBuffer(triangles.data(), triangles.data(), triangles.size(), used.data());
        remap_streams(streams, vertices, used.data(), n);
        vertices = n;
    }

    if (options.order != PartOptions::Order::Source && !triangles.empty()) {
        if (options.order == PartOptions::Order::Strip)
            meshopt_optimizeVertexCacheStrip(triangles.data(), triangles.data(), triangles.size(), vertices);
        else
            meshopt_optimizeVertexCache(triangles.data(), triangles.data(), triangles.size(), vertices);
        std::vector<uint32_t> order(vertices);
        const size_t n = meshopt_optimizeVertexFetchRemap(order.data(), triangles.data(), triangles.size(), vertices);
        meshopt_remapIndexBuffer(triangles.data(), triangles.data(), triangles.size(), order.data());
        remap_streams(streams, vertices, order.data(), n);
    }
    out.streams = std::move(streams);
    out.indices = std::move(triangles);
    return out;
}

}  // namespace brennolex::kernels
