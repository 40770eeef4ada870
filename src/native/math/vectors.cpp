/*
 * Implements the Vec3/Vec2 helpers beyond plain arithmetic. The angle comes from atan2 of the
 * cross product's length and the dot product. Hashes run 64-bit FNV-1a over each double's bytes
 * and combine components by shift and xor. Text is printf "%f" per value, used by the reprs here
 * and by repr_quat in the Python bindings.
 */
#include "math/vectors.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "math/vec_ops.hpp"

namespace brennolex {

double angle(const Vec3 &a, const Vec3 &b) {
    if (length_squared(a) == 0.0 || length_squared(b) == 0.0)
        throw std::invalid_argument("Vec3.angle: zero-length vector");
    const Vec3 c = cross(a, b);
    // This is the same grouping as length_squared, so s equals length(c) to the bit. For a=(1,0,0)
    // and b=(0,1,0): s=1, d=0, and the result is pi/2.
    const double s = std::sqrt((c.x * c.x + c.y * c.y) + c.z * c.z);
    const double d = dot(a, b);
    return std::atan2(s, d);
}

uint64_t hash_double(double d) {
    if (d == 0.0) d = 0.0;  // -0.0 hashes as +0.0
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    uint64_t h = 0xcbf29ce484222325ull;
    for (int i = 0; i < 8; ++i) {
        // The byte order comes from shifting the integer value, not from memory order, so the hash
        // is the same on any host endianness.
        h ^= (bits >> (8 * i)) & 0xffu;  // least significant byte first
        h *= 0x100000001b3ull;
    }
    return h;
}

uint64_t hash_vec(const Vec3 &v) {
    uint64_t h = hash_double(v.z);
    // Shift-then-xor means z's hash is shifted twice, y's once and x's not at all. Equal values in
    // different slots therefore feed in differently.
    h = (h << 1) ^ hash_double(v.y);
    h = (h << 1) ^ hash_double(v.x);
    return h;
}

uint64_t hash_vec(const Vec2 &v) { return (hash_double(v.y) << 1) ^ hash_double(v.x); }

std::string format_f(double d) {
    char buf[64];
    const int n = std::snprintf(buf, sizeof buf, "%f", d);
    if (n < 0) return std::string();
    // snprintf returns the full length it needed. If that is under 64 the text is already complete
    // in buf.
    if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
    // Large magnitudes print every integer digit (up to ~309 of them).
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(&out[0], out.size(), "%f", d);
    // The second snprintf wrote n characters plus a terminating NUL into n+1 bytes. The resize
    // drops the NUL.
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string repr_vec(const Vec3 &v) {
    return "Vec3(" + format_f(v.x) + ", " + format_f(v.y) + ", " + format_f(v.z) + ")";
}

std::string repr_vec(const Vec2 &v) { return "Vec2(" + format_f(v.x) + ", " + format_f(v.y) + ")"; }

}  // namespace brennolex
