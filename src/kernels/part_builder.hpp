// Triangulated, welded parts for the glTF writer, built with meshoptimizer.
//
// A part starts as per-corner vertex streams (positions first, then normals,
// UV sets, colours, and whatever else a caller adds: skin weights, morph
// deltas) and a triangle list over those corners. build_part() welds the
// corners whose values agree to the bit in every stream, then optionally
// adds tangents, simplifies and orders the result for the vertex cache and
// vertex fetch. Values are only ever copied, never recomputed, so the
// geometry that comes out is bit-exact with what went in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace brennolex::kernels {

// One per-vertex attribute: `count` items of `components` values each.
struct VertexStream {
    enum Kind : char { Float32 = 'f', Uint16 = 'H', Uint8 = 'B' };
    std::string name;                  // the key of the part dict it becomes (e.g. "normals", "uv1")
    Kind kind = Float32;
    size_t components = 0;
    std::vector<unsigned char> bytes;  // count * item_size(), zero-initialised (padding takes part in welding)

    size_t item_size() const;
    size_t count() const { return item_size() ? bytes.size() / item_size() : 0; }
    void resize(size_t count) { bytes.assign(count * item_size(), 0); }
    float *floats() { return reinterpret_cast<float *>(bytes.data()); }
    const float *floats() const { return reinterpret_cast<const float *>(bytes.data()); }
};

struct PartOptions {
    // Triangle order: for the GPU's vertex cache (Cache), for compression
    // (Strip: meshoptimizer's strip-like order, which its index codec and the
    // vertex codec after it take best), or as in the source (Source). The
    // vertices follow the triangles (vertex fetch order) unless Source.
    enum class Order { Cache, Strip, Source };
    Order order = Order::Cache;
    int tangent_uv = -1;           // UV stream (index into the "uvs" streams) for tangents, -1: none
    double simplify_ratio = 1.0;   // target share of the triangles, 1: no simplification
    double simplify_error = 0.0;   // largest deviation, relative to simplify_scale
    double simplify_scale = 1.0;   // the size of the whole mesh the part belongs to
};

struct PartResult {
    std::vector<VertexStream> streams;   // welded vertices, the input streams in their order (+ "tangents")
    std::vector<uint32_t> indices;       // 3 per triangle
    size_t source_triangles = 0;
    double error = 0.0;                  // deviation of the simplified part, relative to simplify_scale
};

// Welds the corners of `streams` (all with the same count; the first one is
// float32 positions, the next float32 normals when tangents are asked for,
// then the UV sets named uv0, uv1, ...) over `triangles` (3 corner indices
// each, every one < count), and applies `options`. The streams are consumed.
PartResult build_part(std::vector<VertexStream> streams, std::vector<uint32_t> triangles, const PartOptions &options);

// Welding alone: remap[corner] = welded vertex, in first-use order; returns
// the number of welded vertices. Any number of streams, each item <= 256 bytes.
size_t weld_streams(const std::vector<VertexStream> &streams, size_t count, uint32_t *remap);

// "major.minor[.patch]" of the meshoptimizer compiled in.
std::string meshoptimizer_version();

}  // namespace brennolex::kernels
