// Vec3/Vec2 operations beyond the shared arithmetic: angle, hashing and text.
#pragma once

#include <cstdint>
#include <string>

#include "math/types.hpp"

namespace brennolex {

// Angle in [0, pi] as atan2(|a x b|, a . b); throws std::invalid_argument
// "Vec3.angle: zero-length vector" when either squared length is exactly 0.
double angle(const Vec3 &a, const Vec3 &b);

// 64-bit FNV-1a over the little-endian bytes of d, with -0.0 folded to +0.0.
uint64_t hash_double(double d);
uint64_t hash_vec(const Vec3 &v);
uint64_t hash_vec(const Vec2 &v);

// printf "%f" of one value, and the reprs built from it.
std::string format_f(double d);
std::string repr_vec(const Vec3 &v);
std::string repr_vec(const Vec2 &v);

}  // namespace brennolex
