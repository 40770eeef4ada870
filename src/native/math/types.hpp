// Plain value types shared across subsystems.
#pragma once

namespace brennolex {

struct Vec3 {
    double x = 0.0, y = 0.0, z = 0.0;
};

struct Vec2 {
    double x = 0.0, y = 0.0;
};

struct Quat {
    double x = 0.0, y = 0.0, z = 0.0, w = 1.0;
};

struct Transform {
    Vec3 translation;
    Quat rotation;
    Vec3 scale;
    Vec3 shear;
};

// Sixteen values, row-major, for column vectors: element 4*row + col.
struct Mat4 {
    double m[16] = {0.0};
};

struct AABB {
    Vec3 min;
    Vec3 max;
};

}  // namespace brennolex
