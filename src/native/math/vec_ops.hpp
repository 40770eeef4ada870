// Vector operations shared by every subsystem. Sums run left to right in the
// order written, each product rounded on its own (the math sources are
// compiled with -ffp-contract=off), so results are reproducible to the bit.
#pragma once

#include <cmath>

#include "math/types.hpp"

namespace brennolex {

inline double length_squared(const Vec3 &a) { return (a.x * a.x + a.y * a.y) + a.z * a.z; }
inline double length(const Vec3 &a) { return std::sqrt(length_squared(a)); }
inline double dot(const Vec3 &a, const Vec3 &b) { return (a.x * b.x + a.y * b.y) + a.z * b.z; }
inline Vec3 cross(const Vec3 &a, const Vec3 &b) {
    return Vec3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
// Zero or NaN length gives the zero vector; otherwise one division per component.
inline Vec3 normalized(const Vec3 &a) {
    const double l = length(a);
    if (l > 0.0) return Vec3{a.x / l, a.y / l, a.z / l};
    return Vec3{0.0, 0.0, 0.0};
}

inline double length_squared(const Vec2 &a) { return a.x * a.x + a.y * a.y; }
inline double length(const Vec2 &a) { return std::sqrt(length_squared(a)); }
inline double dot(const Vec2 &a, const Vec2 &b) { return a.x * b.x + a.y * b.y; }
inline double cross(const Vec2 &a, const Vec2 &b) { return a.x * b.y - a.y * b.x; }
inline Vec2 normalized(const Vec2 &a) {
    const double l = length(a);
    if (l > 0.0) return Vec2{a.x / l, a.y / l};
    return Vec2{0.0, 0.0};
}

// Componentwise arithmetic. Negation flips the sign bit (0.0 becomes -0.0).
inline Vec3 add(const Vec3 &a, const Vec3 &b) { return Vec3{a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 sub(const Vec3 &a, const Vec3 &b) { return Vec3{a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 neg(const Vec3 &a) { return Vec3{-a.x, -a.y, -a.z}; }
inline Vec3 mul(const Vec3 &a, double s) { return Vec3{a.x * s, a.y * s, a.z * s}; }
inline Vec3 div(const Vec3 &a, double s) { return Vec3{a.x / s, a.y / s, a.z / s}; }
inline bool equal(const Vec3 &a, const Vec3 &b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

inline Vec2 add(const Vec2 &a, const Vec2 &b) { return Vec2{a.x + b.x, a.y + b.y}; }
inline Vec2 sub(const Vec2 &a, const Vec2 &b) { return Vec2{a.x - b.x, a.y - b.y}; }
inline Vec2 neg(const Vec2 &a) { return Vec2{-a.x, -a.y}; }
inline Vec2 mul(const Vec2 &a, double s) { return Vec2{a.x * s, a.y * s}; }
inline Vec2 div(const Vec2 &a, double s) { return Vec2{a.x / s, a.y / s}; }
inline bool equal(const Vec2 &a, const Vec2 &b) { return a.x == b.x && a.y == b.y; }

}  // namespace brennolex
