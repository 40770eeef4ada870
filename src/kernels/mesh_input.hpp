// Input checking and output arrays shared by the mesh kernels.
//
// A mesh reaches a kernel as a vertex count, (N,) int32 vertex_indices and
// (F+1,) int32 face_offsets. check_mesh() checks every invariant the kernels
// rely on before anything is read through an index, so no later loop can
// leave an array, whatever a caller passes.
#pragma once

#include <nanobind/ndarray.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "kernels.hpp"

namespace brennolex::kernels {

using I32In = nb::ndarray<const int32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// A new numpy array that owns its buffer: (rows,) when cols is 0, else
// (rows, cols). Results are read-only: callers keep them as made.
template <typename T>
struct OutArray {
    using Array = nb::ndarray<nb::numpy, const T, nb::c_contig>;
    std::unique_ptr<T[]> data;
    size_t rows = 0, cols = 0;

    static size_t items(size_t r, size_t c) { return r * (c ? c : 1); }
    OutArray(size_t r, size_t c) : data(new T[items(r, c) ? items(r, c) : 1]), rows(r), cols(c) {}
    T &operator[](size_t i) { return data[i]; }

    Array release() {
        T *p = data.get();
        nb::capsule owner(p, [](void *q) noexcept { delete[] static_cast<T *>(q); });
        data.release();
        if (cols == 0) return Array(p, {rows}, owner);
        return Array(p, {rows, cols}, owner);
    }
};

struct MeshInput {
    int64_t V = 0, N = 0, F = 0;
    const int32_t *vi = nullptr;
    const int32_t *fo = nullptr;
};

// Offsets start at 0, never decrease and end at the corner count; the corner
// count fits the int32 adjacency arrays.
inline void check_offsets(MeshInput &m, const I32In &face_offsets) {
    if (m.N > kInt32Max / 2) throw nb::value_error("too many corners for 32-bit adjacency arrays");
    if (face_offsets.shape(0) < 1) throw nb::value_error("face_offsets must have length F+1 (at least one entry)");
    m.F = static_cast<int64_t>(face_offsets.shape(0)) - 1;
    m.fo = face_offsets.data();
    if (m.fo[0] != 0) throw nb::value_error("face_offsets[0] must be 0");
    for (int64_t f = 0; f < m.F; ++f)
        if (m.fo[f + 1] < m.fo[f])
            throw nb::value_error(
                ("face_offsets must be non-decreasing (at index " + std::to_string(f + 1) + ")").c_str());
    if (m.fo[m.F] != m.N)
        throw nb::value_error(("face_offsets must end at the corner count " + std::to_string(m.N)).c_str());
}

inline MeshInput check_mesh(int64_t vertex_count, const I32In &vertex_indices, const I32In &face_offsets) {
    MeshInput m;
    if (vertex_count < 0 || vertex_count > kInt32Max)
        throw nb::value_error(
            ("vertex_count must be in [0, 2**31 - 1], got " + std::to_string(vertex_count)).c_str());
    m.V = vertex_count;
    m.N = static_cast<int64_t>(vertex_indices.shape(0));
    m.vi = vertex_indices.data();
    check_offsets(m, face_offsets);
    for (int64_t c = 0; c < m.N; ++c)
        if (m.vi[c] < 0 || m.vi[c] >= m.V)
            throw nb::value_error(("vertex_indices[" + std::to_string(c) + "] = " + std::to_string(m.vi[c]) +
                                   " is out of range for " + std::to_string(m.V) + " vertices")
                                      .c_str());
    return m;
}

}  // namespace brennolex::kernels
