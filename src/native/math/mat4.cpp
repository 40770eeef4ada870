/*
 * Row-major 4x4 matrix arithmetic in the column-vector convention: element (row, col) is m[4 * row
 * + col], and the translation sits in m[3], m[7] and m[11]. inverse treats its input as affine,
 * and transform_normal relies on it. decompose splits the upper 3x3 into scale, shear and a
 * rotation quaternion by Gram-Schmidt on its columns.
 */
#include "math/mat4.hpp"

#include <cmath>
#include <stdexcept>

#include "math/vec_ops.hpp"

namespace brennolex {

Mat4 mat4_identity() {
    Mat4 r;
    r.m[0] = r.m[5] = r.m[10] = r.m[15] = 1.0;
    return r;
}

Mat4 mat4_mul(const Mat4 &a, const Mat4 &b) {
    Mat4 r;
    for (int row = 0; row < 4; ++row) {
        for (int col = 0; col < 4; ++col) {
            double s = 0.0;  // +0.0 start: 0.0 + (-0.0) is +0.0
            // The result is r = a · b, so transforming by the product applies b first, then a.
            for (int k = 0; k < 4; ++k) s = s + a.m[4 * row + k] * b.m[4 * k + col];
            r.m[4 * row + col] = s;
        }
    }
    return r;
}

Vec3 transform_point(const Mat4 &mat, const Vec3 &p) {
    const double *m = mat.m;
    return Vec3{((m[0] * p.x + m[1] * p.y) + m[2] * p.z) + m[3],
                ((m[4] * p.x + m[5] * p.y) + m[6] * p.z) + m[7],
                ((m[8] * p.x + m[9] * p.y) + m[10] * p.z) + m[11]};
}

Vec3 transform_direction(const Mat4 &mat, const Vec3 &v) {
    const double *m = mat.m;
    return Vec3{(m[0] * v.x + m[1] * v.y) + m[2] * v.z,
                (m[4] * v.x + m[5] * v.y) + m[6] * v.z,
                (m[8] * v.x + m[9] * v.y) + m[10] * v.z};
}

Mat4 inverse(const Mat4 &mat) {
    const double *m = mat.m;
    // Only the upper-left 3x3 enters the determinant and the inverse. The input's bottom row is
    // never read, and the output's is set to 0, 0, 0, 1. Only an exactly zero determinant throws.
    const double det = ((m[5] * m[10] - m[9] * m[6]) * m[0] - (m[10] * m[4] - m[8] * m[6]) * m[1]) +
                       (m[9] * m[4] - m[8] * m[5]) * m[2];
    if (det == 0.0) throw std::runtime_error("matrix is not invertible");
    Mat4 out;
    double *r = out.m;
    r[0] = (m[5] * m[10] - m[9] * m[6]) / det;
    r[1] = (m[9] * m[2] - m[10] * m[1]) / det;
    r[2] = (m[6] * m[1] - m[5] * m[2]) / det;
    r[4] = (m[8] * m[6] - m[10] * m[4]) / det;
    r[5] = (m[10] * m[0] - m[8] * m[2]) / det;
    r[6] = (m[4] * m[2] - m[6] * m[0]) / det;
    r[8] = (m[9] * m[4] - m[8] * m[5]) / det;
    r[9] = (m[8] * m[1] - m[9] * m[0]) / det;
    r[10] = (m[5] * m[0] - m[4] * m[1]) / det;
    // The inverse translation is minus the new 3x3 inverse times the original translation.
    r[3] = -((r[0] * m[3] + r[1] * m[7]) + r[2] * m[11]);
    r[7] = -((r[4] * m[3] + r[5] * m[7]) + r[6] * m[11]);
    r[11] = -((r[8] * m[3] + r[9] * m[7]) + r[10] * m[11]);
    r[12] = r[13] = r[14] = 0.0;
    r[15] = 1.0;
    return out;
}

Vec3 transform_normal(const Mat4 &mat, const Vec3 &n) {
    const Mat4 inv = inverse(mat);
    const double *i = inv.m;
    // Reading inv by columns multiplies by the transpose of its 3x3, which keeps normals
    // perpendicular under non-uniform scale. Translation has no effect, and a singular matrix
    // throws from inverse.
    const Vec3 t{(i[0] * n.x + i[4] * n.y) + i[8] * n.z,
                 (i[1] * n.x + i[5] * n.y) + i[9] * n.z,
                 (i[2] * n.x + i[6] * n.y) + i[10] * n.z};
    return normalized(t);
}

Transform decompose(const Mat4 &mat) {
    const double *m = mat.m;
    Transform t;
    t.translation = Vec3{0.0, 0.0, 0.0};
    t.rotation = Quat{0.0, 0.0, 0.0, 1.0};
    t.scale = Vec3{0.0, 0.0, 0.0};
    t.shear = Vec3{0.0, 0.0, 0.0};

    t.translation = Vec3{m[3], m[7], m[11]};

    Vec3 c0{m[0], m[4], m[8]};
    Vec3 c1{m[1], m[5], m[9]};
    Vec3 c2{m[2], m[6], m[10]};
    // The columns are the images of the axes, so their lengths are the scales. If any scale is
    // zero, the function returns with the identity rotation and zero shear.
    double sx = length(c0);
    double sy = length(c1);
    double sz = length(c2);
    if (sx == 0.0 || sy == 0.0 || sz == 0.0) {
        t.scale = Vec3{sx, sy, sz};
        return t;
    }

    Vec3 u0{c0.x / sx, c0.y / sx, c0.z / sx};

    double k01 = (c1.x * u0.x + c1.y * u0.y) + c1.z * u0.z;
    c1 = Vec3{c1.x - u0.x * k01, c1.y - u0.y * k01, c1.z - u0.z * k01};
    sy = length(c1);
    // Shear is stored relative to the orthogonalized scale. For columns (1,0,0), (0.5,1,0),
    // (0,0,1): k01 = 0.5, c1 becomes (0,1,0) and sy = 1, so the first shear is 0.5.
    k01 = k01 / sy;
    const Vec3 u1{c1.x / sy, c1.y / sy, c1.z / sy};

    double k02 = (c2.x * u0.x + c2.y * u0.y) + c2.z * u0.z;
    c2 = Vec3{c2.x - u0.x * k02, c2.y - u0.y * k02, c2.z - u0.z * k02};
    double k12 = (u1.x * c2.x + u1.y * c2.y) + u1.z * c2.z;
    c2 = Vec3{c2.x - u1.x * k12, c2.y - u1.y * k12, c2.z - u1.z * k12};
    sz = length(c2);
    k12 = k12 / sz;
    k02 = k02 / sz;
    const Vec3 u2{c2.x / sz, c2.y / sz, c2.z / sz};

    // Handedness: a mirrored basis puts its sign on the X axis.
    const double hand = (u0.y * u1.z - u1.y * u0.z) * u2.x + (u1.x * u0.z - u0.x * u1.z) * u2.y +
                        (u0.x * u1.y - u1.x * u0.y) * u2.z;
    // hand is the determinant of u0, u1, u2. When it is negative, the mirror moves into sx, so the
    // rotation keeps determinant +1.
    if (hand < 0.0) {
        sx = -sx;
        u0 = neg(u0);
    }

    // Rotation matrix with columns u0, u1, u2: R(i, j) is component i of u_j.
    const double r00 = u0.x, r10 = u0.y, r20 = u0.z;
    const double r01 = u1.x, r11 = u1.y, r21 = u1.z;
    const double r02 = u2.x, r12 = u2.y, r22 = u2.z;
    const double trace = (r00 + r11) + r22;
    Quat q;
    // The branch follows the largest of the trace and the diagonal entries, keeping s away from
    // zero. For the identity, trace 3 gives root 2 and s 4, so w = 1 and x = y = z = 0.
    if (trace > 0.0) {
        const double root = std::sqrt(trace + 1.0);
        const double s = root + root;
        q.w = 0.25 * s;
        q.x = (r21 - r12) / s;
        q.y = (r02 - r20) / s;
        q.z = (r10 - r01) / s;
    } else if (r00 > r11 && r00 > r22) {
        const double root = std::sqrt(((r00 + 1.0) - r11) - r22);
        const double s = root + root;
        q.x = 0.25 * s;
        q.y = (r10 + r01) / s;
        q.z = (r20 + r02) / s;
        q.w = (r21 - r12) / s;
    } else if (r11 > r22) {
        const double root = std::sqrt(((r11 + 1.0) - r00) - r22);
        const double s = root + root;
        q.x = (r01 + r10) / s;
        q.y = 0.25 * s;
        q.z = (r12 + r21) / s;
        q.w = (r02 - r20) / s;
    } else {
        const double root = std::sqrt(((r22 + 1.0) - r00) - r11);
        const double s = root + root;
        q.x = (r02 + r20) / s;
        q.y = (r12 + r21) / s;
        q.z = 0.25 * s;
        q.w = (r10 - r01) / s;
    }

    t.rotation = q;
    t.scale = Vec3{sx, sy, sz};
    t.shear = Vec3{k01, k02, k12};
    return t;
}

}  // namespace brennolex
