// meshoptimizer's EXT_meshopt_compression codecs and filters for the glTF
// writer, and the version of the meshoptimizer compiled in.
//
// The functions whose names start with an underscore are meshoptimizer's own
// decoders, bound for the tests that read compressed output back; the
// package itself never decodes.
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <meshoptimizer.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kernels.hpp"
#include "mesh_input.hpp"
#include "part_builder.hpp"

namespace brennolex::kernels {
namespace {

using BytesIn = nb::ndarray<const uint8_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using U32In = nb::ndarray<const uint32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using F32In = nb::ndarray<const float, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

nb::bytes as_bytes(const std::vector<unsigned char> &buffer, size_t size) {
    return nb::bytes(reinterpret_cast<const char *>(buffer.data()), size);
}

// (count, stride) bytes: vertex data as EXT_meshopt_compression's ATTRIBUTES mode.
nb::bytes encode_vertices(BytesIn vertices, int level) {
    const size_t count = vertices.shape(0), stride = vertices.shape(1);
    // meshoptimizer's vertex codec works on whole 4-byte words of at most 256 bytes per vertex, so
    // other strides are refused here as a ValueError before anything reaches the library.
    if (stride == 0 || stride % 4 != 0 || stride > 256)
        throw nb::value_error("the vertex stride must be a multiple of 4 between 4 and 256 bytes");
    if (level < 0 || level > 3) throw nb::value_error("level must be 0 to 3");
    // The buffer is sized to meshoptimizer's worst case for this count and stride, so the encoder
    // cannot run out of room; as_bytes then trims it to the size actually written.
    std::vector<unsigned char> buffer(meshopt_encodeVertexBufferBound(count, stride));
    // level is the compression level checked above; the Python default is 2.
    const size_t size = meshopt_encodeVertexBufferLevel(buffer.data(), buffer.size(), vertices.data(), count, stride, level, 1);
    // meshoptimizer returns 0 when encoding does not fit the buffer, which the bound above is
    // meant to rule out.
    if (size == 0) throw std::runtime_error("vertex encoding failed");
    return as_bytes(buffer, size);
}

// Every index must be below vertex_count, because the index bound and the codec are both computed
// from that count: with vertex_count 3, an index of 3 raises.
void check_indices(const U32In &indices, size_t vertex_count) {
    const uint32_t *p = indices.data();
    for (size_t i = 0; i < indices.shape(0); ++i)
        if (p[i] >= vertex_count) throw nb::value_error("an index is out of range for the vertex count");
}

// A triangle list as EXT_meshopt_compression's TRIANGLES mode.
nb::bytes encode_triangles(U32In indices, size_t vertex_count) {
    const size_t count = indices.shape(0);
    // A list of 7 indices raises here; an empty list passes and encodes to a short header-only
    // stream.
    if (count % 3 != 0) throw nb::value_error("a triangle list has a multiple of 3 indices");
    check_indices(indices, vertex_count);
    std::vector<unsigned char> buffer(meshopt_encodeIndexBufferBound(count, vertex_count));
    const size_t size = meshopt_encodeIndexBuffer(buffer.data(), buffer.size(), indices.data(), count);
    if (size == 0) throw std::runtime_error("index encoding failed");
    return as_bytes(buffer, size);
}

// Unit vectors (x, y, z, w) in the octahedral filter's form: (count, 4) int8
// for bits <= 8 (stride 4), else int16 (stride 8). w is kept (a tangent's sign).
nb::object encode_filter_oct(F32In values, int bits) {
    // The input must be exactly four floats per vector, so w travels with x, y and z even when it
    // is only a sign.
    if (values.shape(1) != 4) throw nb::value_error("the octahedral filter takes (count, 4) float32 values");
    if (bits < 2 || bits > 16) throw nb::value_error("the octahedral filter takes 2 to 16 bits");
    const size_t count = values.shape(0);
    const float *p = values.data();
    // NaN or infinity in any of the count * 4 values raises before meshoptimizer sees it.
    for (size_t i = 0; i < count * 4; ++i)
        if (!std::isfinite(p[i])) throw nb::value_error("the octahedral filter takes finite values only");
    // Up to 8 bits fit int8, so each vector takes 4 bytes; 9 to 16 bits need int16 and 8 bytes,
    // and the stride passed to the encoder matches that choice.
    if (bits <= 8) {
        OutArray<int8_t> out(count, 4);
        // With count 0 nothing is encoded, but OutArray still allocates one item, so release()
        // returns a valid empty (0, 4) array.
        if (count) meshopt_encodeFilterOct(out.data.get(), count, 4, bits, values.data());
        return nb::cast(out.release());
    }
    OutArray<int16_t> out(count, 4);
    if (count) meshopt_encodeFilterOct(out.data.get(), count, 8, bits, values.data());
    return nb::cast(out.release());
}

// Floats in the exponential filter's form (8-bit exponent, bits-bit mantissa),
// one exponent for each component of all the vectors.
nb::object encode_filter_exp(F32In values, int bits) {
    // The mantissa takes 1 to 24 bits, at most the precision a float32 carries.
    if (bits < 1 || bits > 24) throw nb::value_error("the exponential filter takes 1 to 24 bits");
    const size_t count = values.shape(0), components = values.shape(1);
    // The component count is capped at 64, so one encoded row is at most 64 * 4 = 256 bytes.
    if (components == 0 || components > 64) throw nb::value_error("the exponential filter takes 1 to 64 components");
    const float *p = values.data();
    for (size_t i = 0; i < count * components; ++i)
        if (!std::isfinite(p[i])) throw nb::value_error("the exponential filter takes finite values only");
    OutArray<uint32_t> out(count, components);
    // Each output value is a uint32, so the stride is components * 4 bytes: (10, 3) values give a
    // 12-byte stride and 30 words.
    if (count)
        meshopt_encodeFilterExp(out.data.get(), count, components * 4, bits, p, meshopt_EncodeExpSharedComponent);
    return nb::cast(out.release());
}

// ---- meshoptimizer's decoders, for the tests -------------------------------------------------

nb::bytes decode_vertex_buffer(nb::bytes data, size_t count, size_t stride) {
    // The same stride rule as encode_vertices, so any buffer the encoder accepts can be decoded
    // back.
    if (stride == 0 || stride % 4 != 0 || stride > 256) throw nb::value_error("bad stride");
    // The output holds count * stride bytes; a nonzero return code raises with that code in the
    // message.
    std::vector<unsigned char> out(count * stride);
    const int rc = meshopt_decodeVertexBuffer(out.data(), count, stride, reinterpret_cast<const unsigned char *>(data.c_str()),
                                              data.size());
    if (rc != 0) throw std::runtime_error("meshopt_decodeVertexBuffer failed: " + std::to_string(rc));
    return as_bytes(out, out.size());
}

// With sequence, any index count is accepted; a triangle list needs a multiple of 3, as in
// encode_triangles.
nb::bytes decode_index(nb::bytes data, size_t count, size_t index_size, bool sequence) {
    if (index_size != 2 && index_size != 4) throw nb::value_error("index_size must be 2 or 4");
    if (!sequence && count % 3 != 0) throw nb::value_error("a triangle list has a multiple of 3 indices");
    std::vector<unsigned char> out(count * index_size);
    const auto *in = reinterpret_cast<const unsigned char *>(data.c_str());
    // index_size 2 gives uint16 indices in the returned bytes and 4 gives uint32.
    const int rc = sequence ? meshopt_decodeIndexSequence(out.data(), count, index_size, in, data.size())
                            : meshopt_decodeIndexBuffer(out.data(), count, index_size, in, data.size());
    if (rc != 0) throw std::runtime_error("meshopt index decoding failed: " + std::to_string(rc));
    return as_bytes(out, out.size());
}

nb::bytes decode_filter(const std::string &filter, nb::bytes data, size_t count, size_t stride) {
    // count 5 at stride 8 needs exactly 40 bytes; any other length raises.
    if (data.size() != count * stride) throw nb::value_error("data does not hold count * stride bytes");
    // The filter decoders work in place, so they run on a copy and the caller's bytes are left
    // untouched; the memcpy is skipped when the input is empty.
    std::vector<unsigned char> out(data.size());
    if (!out.empty()) std::memcpy(out.data(), data.c_str(), out.size());
    // Each filter has its own stride rule: octahedral and colour take 4 or 8, quaternion only 8,
    // and exponential any nonzero multiple of 4.
    if (filter == "OCTAHEDRAL") {
        if (stride != 4 && stride != 8) throw nb::value_error("bad stride");
        meshopt_decodeFilterOct(out.data(), count, stride);
    } else if (filter == "QUATERNION") {
        if (stride != 8) throw nb::value_error("bad stride");
        meshopt_decodeFilterQuat(out.data(), count, stride);
    } else if (filter == "EXPONENTIAL") {
        if (stride == 0 || stride % 4 != 0) throw nb::value_error("bad stride");
        meshopt_decodeFilterExp(out.data(), count, stride);
    } else if (filter == "COLOR") {
        if (stride != 4 && stride != 8) throw nb::value_error("bad stride");
        meshopt_decodeFilterColor(out.data(), count, stride);
    } else {
        // A filter name outside these four raises rather than returning the input unchanged.
        throw nb::value_error(("unknown filter " + filter).c_str());
    }
    return as_bytes(out, out.size());
}

// The export reader's welder over any list of (count, k) float32 streams:
// (remap, welded vertex count).
nb::tuple weld(nb::list arrays) {
    // Each array becomes a Float32 VertexStream with components = shape(1); no names are set,
    // since the welder compares bytes only.
    std::vector<VertexStream> streams;
    size_t count = 0;
    for (size_t i = 0; i < nb::len(arrays); ++i) {
        F32In a = nb::cast<F32In>(arrays[i]);
        // The first array sets the corner count that every later one must match; 1 to 64
        // components keeps each item within 256 bytes.
        if (i == 0) count = a.shape(0);
        if (a.shape(0) != count || a.shape(1) == 0 || a.shape(1) > 64) throw nb::value_error("streams must agree in length");
        VertexStream s;
        s.components = a.shape(1);
        // resize zero-fills the bytes before the copy overwrites them, so the stream's length is
        // exactly count * item_size().
        s.resize(count);
        if (count) std::memcpy(s.bytes.data(), a.data(), s.bytes.size());
        streams.push_back(std::move(s));
    }
    // cols 0 makes remap a 1-D (count,) array.
    OutArray<uint32_t> remap(count, 0);
    // An empty list leaves count at 0, and weld_streams returns 0 at once, giving an empty remap
    // and 0.
    const size_t unique = weld_streams(streams, count, remap.data.get());
    return nb::make_tuple(nb::cast(remap.release()), unique);
}

}  // namespace

void bind_meshopt_codec(nb::module_ &m) {
    // The version of the compiled-in meshoptimizer as "major.minor[.patch]", from
    // MESHOPTIMIZER_VERSION.
    m.attr("meshoptimizer_version") = meshoptimizer_version();
    m.def("meshopt_encode_vertices", &encode_vertices, nb::arg("vertices"), nb::arg("level") = 2,
          "(count, stride) uint8 vertex data, encoded for EXT_meshopt_compression (ATTRIBUTES).");
    m.def("meshopt_encode_triangles", &encode_triangles, nb::arg("indices"), nb::arg("vertex_count"),
          "A uint32 triangle list, encoded for EXT_meshopt_compression (TRIANGLES).");
    m.def("meshopt_encode_filter_oct", &encode_filter_oct, nb::arg("values"), nb::arg("bits"),
          "(count, 4) float32 unit vectors (w kept) in the OCTAHEDRAL filter's form: int8 (bits <= 8) or int16.");
    m.def("meshopt_encode_filter_exp", &encode_filter_exp, nb::arg("values"), nb::arg("bits"),
          "(count, k) finite float32 values in the EXPONENTIAL filter's form (uint32), an exponent per component.");
    // The underscore names are bound only for the tests, which read encoded output back and check
    // the welder.
    m.def("_weld_streams", &weld, nb::arg("streams"), "Private, for tests: the export reader's welder.");
    m.def("_meshopt_decode_vertex_buffer", &decode_vertex_buffer, nb::arg("data"), nb::arg("count"), nb::arg("stride"),
          "Private, for tests: meshopt_decodeVertexBuffer.");
    m.def("_meshopt_decode_index", &decode_index, nb::arg("data"), nb::arg("count"), nb::arg("index_size"),
          nb::arg("sequence"), "Private, for tests: meshopt_decodeIndexBuffer (or ...Sequence when sequence).");
    m.def("_meshopt_decode_filter", &decode_filter, nb::arg("filter"), nb::arg("data"), nb::arg("count"),
          nb::arg("stride"), "Private, for tests: meshopt_decodeFilter{Oct,Quat,Exp,Color} on a copy of data.");
}

}  // namespace brennolex::kernels
