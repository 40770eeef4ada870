// Mat4 operations: sixteen doubles, row-major, for column vectors (element
// 4*row + col; translation in elements 3, 7 and 11). Every sum runs left to
// right in the order written with each product rounded on its own.
#pragma once

#include "math/types.hpp"

namespace brennolex {

Mat4 mat4_identity();

// A @ B with self on the left; all sixteen elements, bottom row included.
Mat4 mat4_mul(const Mat4 &a, const Mat4 &b);

// Point transform: upper 3x4 block times (p, 1); row 3 ignored, no division by w.
Vec3 transform_point(const Mat4 &m, const Vec3 &p);

// Upper-left 3x3 block times v; translation does not apply.
Vec3 transform_direction(const Mat4 &m, const Vec3 &v);

// Inverse of the affine map (3x3 block plus translation); the bottom row of
// the input is ignored and the result's is (0, 0, 0, 1). Throws
// std::runtime_error "matrix is not invertible" when the 3x3 determinant is
// exactly zero.
Mat4 inverse(const Mat4 &m);

// n times the inverse-transpose of the 3x3 block, normalised (zero or NaN
// length gives the zero vector). Throws like inverse().
Vec3 transform_normal(const Mat4 &m, const Vec3 &n);

// Split into translation, rotation, scale and shear (Gram-Schmidt over the
// columns X, Y, Z; a negative handedness goes to the X scale).
Transform decompose(const Mat4 &m);

}  // namespace brennolex
