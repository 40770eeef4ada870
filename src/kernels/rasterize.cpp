// The rasterizer behind the pictures: flat-shaded polygon faces into an RGB
// image with a depth buffer, polygon outlines as one-pixel lines, and 2D
// polygon fills for UV layouts.
//
// Every kernel draws into a caller-owned image (uint8, (H, W, 3), C order),
// so several meshes and their outlines go into one frame without copies.
// Pixel space: x grows to the right, y downwards, and the centre of pixel
// (column i, row j) is (i + 0.5, j + 0.5); for 3D points depth is the third
// coordinate, smaller is nearer. 3D points come with an affine transform
// (3 x 4, column vectors) into pixel space that the kernels apply on the fly,
// so a mesh's own vertex array is drawn without a transformed copy.
//
// Faces are polygons in the usual flat layout: face f owns the corners
// face_offsets[f] .. face_offsets[f + 1] - 1, and corner c is the point
// vertex_indices[c] (or point c itself when vertex_indices is None). All
// arrays are checked in full before the first pixel is written, so a bad
// argument raises and leaves the image as it was. Points that are not finite,
// or lie further than kGuard pixels from the origin, make their face (or
// outline segment) be skipped; every write is clamped to the image.
//
// Results are exact functions of the input: triangles are scan-converted with
// integer edge functions on a 1/256-pixel grid and a top-left fill rule, so
// triangles that share an edge neither leave a gap nor cover a pixel twice.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <mapbox/earcut.hpp>
#include <nanobind/ndarray.h>
#include <nanobind/stl/array.h>
#include <nanobind/stl/optional.h>

#include "kernels.hpp"

namespace brennolex::kernels {

namespace {

using Image = nb::ndarray<std::uint8_t, nb::ndim<3>, nb::c_contig, nb::device::cpu>;
using Depth = nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Points3 = nb::ndarray<const double, nb::shape<-1, 3>, nb::c_contig, nb::device::cpu>;
using Points2 = nb::ndarray<const double, nb::shape<-1, 2>, nb::c_contig, nb::device::cpu>;
using Colors = nb::ndarray<const std::uint8_t, nb::shape<-1, 3>, nb::c_contig, nb::device::cpu>;
using AnyIndex = nb::ndarray<nb::ro, nb::ndim<1>, nb::device::cpu>;
using Matrix34 = nb::ndarray<const double, nb::shape<3, 4>, nb::c_contig, nb::device::cpu>;
using TextureIn = nb::ndarray<const std::uint8_t, nb::ndim<3>, nb::c_contig, nb::device::cpu>;

// Largest image side the kernels accept.
constexpr std::size_t kMaxSide = 32768;
// Points further than this many pixels from the origin are not drawn. It keeps
// the fixed-point edge functions far from overflow: coordinates stay below
// 2^28 in 1/256 pixels, so every product stays below 2^58.
constexpr double kGuard = 1048576.0;
// Largest depth magnitude accepted.
constexpr double kDepthGuard = 1e15;
constexpr int kSubBits = 8;
constexpr std::int64_t kSub = std::int64_t{1} << kSubBits;
constexpr std::int64_t kHalf = kSub / 2;

[[noreturn]] void value_error(const std::string &msg) { throw nb::value_error(msg.c_str()); }
[[noreturn]] void index_error(const std::string &msg) { throw nb::index_error(msg.c_str()); }
[[noreturn]] void type_error(const std::string &msg) { throw nb::type_error(msg.c_str()); }

// A read-only view of a 1D integer array of any of the four usual integer
// types, or the identity (element i is i) when the caller passed None.
class IndexView {
public:
    IndexView(const AnyIndex *arr, const char *name, std::size_t identity_size) : name_(name) {
        if (arr == nullptr || !arr->is_valid()) {
            identity_ = true;
            size_ = identity_size;
            return;
        }
        const nb::dlpack::dtype dt = arr->dtype();
        if (dt == nb::dtype<std::int32_t>()) kind_ = Kind::I32;
        else if (dt == nb::dtype<std::uint32_t>()) kind_ = Kind::U32;
        else if (dt == nb::dtype<std::int64_t>()) kind_ = Kind::I64;
        else if (dt == nb::dtype<std::uint64_t>()) kind_ = Kind::U64;
        else type_error(std::string(name) + " must be an array of int32, uint32, int64 or uint64");
        data_ = static_cast<const unsigned char *>(arr->data());
        size_ = arr->shape(0);
        stride_ = arr->stride(0) * static_cast<std::int64_t>(arr->itemsize());
    }

    std::size_t size() const { return size_; }
    const char *name() const { return name_; }

    // The value at i (i < size()); a uint64 value beyond int64 reads as -1.
    std::int64_t operator[](std::size_t i) const {
        if (identity_) return static_cast<std::int64_t>(i);
        const unsigned char *p = data_ + static_cast<std::int64_t>(i) * stride_;
        switch (kind_) {
            case Kind::I32: { std::int32_t v; std::memcpy(&v, p, sizeof v); return v; }
            case Kind::U32: { std::uint32_t v; std::memcpy(&v, p, sizeof v); return v; }
            case Kind::I64: { std::int64_t v; std::memcpy(&v, p, sizeof v); return v; }
            case Kind::U64: {
                std::uint64_t v;
                std::memcpy(&v, p, sizeof v);
                return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                           ? -1 : static_cast<std::int64_t>(v);
            }
        }
        return -1;
    }

private:
    enum class Kind { I32, U32, I64, U64 };
    const char *name_;
    const unsigned char *data_ = nullptr;
    std::int64_t stride_ = 0;
    std::size_t size_ = 0;
    Kind kind_ = Kind::I64;
    bool identity_ = false;
};

struct Frame {
    std::uint8_t *rgb;
    double *depth;  // may be null
    std::int64_t width, height;
};

Frame check_frame(Image &image, Depth *depth) {
    if (image.shape(2) != 3) value_error("image must have shape (height, width, 3)");
    const std::size_t h = image.shape(0), w = image.shape(1);
    if (h == 0 || w == 0 || h > kMaxSide || w > kMaxSide)
        value_error("image sides must be between 1 and " + std::to_string(kMaxSide) + " pixels, not " +
                    std::to_string(h) + " x " + std::to_string(w));
    double *d = nullptr;
    if (depth != nullptr && depth->is_valid()) {
        if (depth->shape(0) != h || depth->shape(1) != w)
            value_error("depth must have the image's height and width");
        d = depth->data();
    }
    return Frame{image.data(), d, static_cast<std::int64_t>(w), static_cast<std::int64_t>(h)};
}

// Checks face_offsets against the corner count and every corner's point index
// against the point count. Returns the face count.
std::size_t check_faces(const IndexView &offsets, const IndexView &corners, std::size_t num_points) {
    if (offsets.size() == 0) value_error("face_offsets must hold at least one entry (F + 1 for F faces)");
    const std::int64_t num_corners = static_cast<std::int64_t>(corners.size());
    std::int64_t prev = offsets[0];
    if (prev < 0 || prev > num_corners)
        value_error("face_offsets[0] = " + std::to_string(prev) + " lies outside the " +
                    std::to_string(num_corners) + " corners");
    for (std::size_t i = 1; i < offsets.size(); ++i) {
        const std::int64_t cur = offsets[i];
        if (cur < prev || cur > num_corners)
            value_error("face_offsets[" + std::to_string(i) + "] = " + std::to_string(cur) +
                        " must lie between face_offsets[" + std::to_string(i - 1) + "] = " +
                        std::to_string(prev) + " and the corner count " + std::to_string(num_corners));
        prev = cur;
    }
    const std::int64_t first = offsets[0], last = offsets[offsets.size() - 1];
    const std::int64_t np = static_cast<std::int64_t>(num_points);
    for (std::int64_t c = first; c < last; ++c) {
        const std::int64_t v = corners[static_cast<std::size_t>(c)];
        if (v < 0 || v >= np)
            index_error(std::string(corners.name()) + "[" + std::to_string(c) + "] = " + std::to_string(v) +
                        " is out of range for " + std::to_string(num_points) + " points");
    }
    return offsets.size() - 1;
}

// Checks that face_palette (None: every face takes entry 0) has one entry per
// face, each naming a row of the palette.
void check_palette(const Colors &palette, const IndexView *face_palette_or_null, std::size_t num_faces) {
    const std::size_t rows = palette.shape(0);
    if (rows == 0) value_error("palette must hold at least one colour");
    if (face_palette_or_null == nullptr) return;
    const IndexView &face_palette = *face_palette_or_null;
    if (face_palette.size() != num_faces)
        value_error("face_palette must have one entry per face: " + std::to_string(num_faces) + ", not " +
                    std::to_string(face_palette.size()));
    for (std::size_t f = 0; f < num_faces; ++f) {
        const std::int64_t k = face_palette[f];
        if (k < 0 || k >= static_cast<std::int64_t>(rows))
            index_error("face_palette[" + std::to_string(f) + "] = " + std::to_string(k) + " is out of range for " +
                        std::to_string(rows) + " palette colours");
    }
}

std::array<std::uint8_t, 3> check_color(const std::array<int, 3> &c) {
    std::array<std::uint8_t, 3> out{};
    for (int k = 0; k < 3; ++k) {
        if (c[k] < 0 || c[k] > 255) value_error("color components must lie in 0..255");
        out[k] = static_cast<std::uint8_t>(c[k]);
    }
    return out;
}

// A 3 x 4 affine transform, row-major, applied to column vectors.
struct Affine {
    double m[12];

    void apply(const double *p, double *out) const {
        for (int r = 0; r < 3; ++r)
            out[r] = ((m[4 * r] * p[0] + m[4 * r + 1] * p[1]) + m[4 * r + 2] * p[2]) + m[4 * r + 3];
    }
};

Affine check_transform(const Matrix34 &t) {
    Affine a{};
    for (int k = 0; k < 12; ++k) {
        a.m[k] = t.data()[k];
        if (!std::isfinite(a.m[k])) value_error("transform must be finite");
    }
    return a;
}

bool drawable_xy(double x, double y) {
    return std::isfinite(x) && std::isfinite(y) && std::fabs(x) <= kGuard && std::fabs(y) <= kGuard;
}

bool drawable_xyz(const double *p) {
    return drawable_xy(p[0], p[1]) && std::isfinite(p[2]) && std::fabs(p[2]) <= kDepthGuard;
}

// floor(v * 256 + 0.5) for |v| <= kGuard, without a library call.
std::int64_t to_fixed(double v) {
    const double x = v * double(kSub) + 0.5;
    std::int64_t t = static_cast<std::int64_t>(x);
    return t - (static_cast<double>(t) > x ? 1 : 0);
}

// floor(a / 256) and ceil(a / 256); the shift of a negative value rounds
// towards minus infinity (arithmetic shift, as C++20 defines it and GCC does).
std::int64_t floor_sub(std::int64_t a) { return a >> kSubBits; }
std::int64_t ceil_sub(std::int64_t a) { return -((-a) >> kSubBits); }

// Whether edge a -> b of a triangle of positive area (see fill_triangle) is a
// top or a left edge; pixel centres exactly on such an edge are covered.
bool top_left(std::int64_t dx, std::int64_t dy) { return dy < 0 || (dy == 0 && dx > 0); }

// Scan-converts one triangle with depth test into the frame; paint(b0, b1,
// b2, out) writes the colour of a covered pixel whose centre has the
// barycentric weights b0, b1, b2 of p0, p1, p2.
template <class Paint>
void fill_triangle_with(const Frame &fr, const double *p0, const double *p1, const double *p2, Paint &&paint) {
    std::int64_t x0 = to_fixed(p0[0]), y0 = to_fixed(p0[1]);
    std::int64_t x1 = to_fixed(p1[0]), y1 = to_fixed(p1[1]);
    std::int64_t x2 = to_fixed(p2[0]), y2 = to_fixed(p2[1]);
    double z0 = p0[2], z1 = p1[2], z2 = p2[2];
    // E_ab(P) = (b - a) x (P - a); area = E_01(p2).
    std::int64_t area = (x1 - x0) * (y2 - y0) - (y1 - y0) * (x2 - x0);
    if (area == 0) return;
    const bool swapped = area < 0;
    if (swapped) {
        std::swap(x1, x2);
        std::swap(y1, y2);
        std::swap(z1, z2);
        area = -area;
    }
    const std::int64_t min_x = std::min({x0, x1, x2}), max_x = std::max({x0, x1, x2});
    const std::int64_t min_y = std::min({y0, y1, y2}), max_y = std::max({y0, y1, y2});
    // Pixels whose centre i * 256 + 128 lies in [min, max].
    const std::int64_t px0 = std::max<std::int64_t>(0, ceil_sub(min_x - kHalf));
    const std::int64_t px1 = std::min<std::int64_t>(fr.width - 1, floor_sub(max_x - kHalf));
    const std::int64_t py0 = std::max<std::int64_t>(0, ceil_sub(min_y - kHalf));
    const std::int64_t py1 = std::min<std::int64_t>(fr.height - 1, floor_sub(max_y - kHalf));
    if (px0 > px1 || py0 > py1) return;

    // Edge functions at the first pixel centre, and their steps per pixel.
    // w0 weighs p0 (edge 1 -> 2), w1 weighs p1 (edge 2 -> 0), w2 weighs p2 (edge 0 -> 1).
    const std::int64_t cx = px0 * kSub + kHalf, cy = py0 * kSub + kHalf;
    auto edge = [](std::int64_t ax, std::int64_t ay, std::int64_t bx, std::int64_t by, std::int64_t x,
                   std::int64_t y) { return (bx - ax) * (y - ay) - (by - ay) * (x - ax); };
    std::int64_t row0 = edge(x1, y1, x2, y2, cx, cy);
    std::int64_t row1 = edge(x2, y2, x0, y0, cx, cy);
    std::int64_t row2 = edge(x0, y0, x1, y1, cx, cy);
    const std::int64_t sx0 = -(y2 - y1) * kSub, sy0 = (x2 - x1) * kSub;
    const std::int64_t sx1 = -(y0 - y2) * kSub, sy1 = (x0 - x2) * kSub;
    const std::int64_t sx2 = -(y1 - y0) * kSub, sy2 = (x1 - x0) * kSub;
    const std::int64_t bias0 = top_left(x2 - x1, y2 - y1) ? 0 : -1;
    const std::int64_t bias1 = top_left(x0 - x2, y0 - y2) ? 0 : -1;
    const std::int64_t bias2 = top_left(x1 - x0, y1 - y0) ? 0 : -1;
    const double inv_area = 1.0 / static_cast<double>(area);
    const double dz1 = (z1 - z0) * inv_area, dz2 = (z2 - z0) * inv_area;

    for (std::int64_t py = py0; py <= py1; ++py) {
        std::int64_t w0 = row0, w1 = row1, w2 = row2;
        const std::int64_t base = py * fr.width;
        for (std::int64_t px = px0; px <= px1; ++px) {
            if (((w0 + bias0) | (w1 + bias1) | (w2 + bias2)) >= 0) {
                const double z = z0 + static_cast<double>(w1) * dz1 + static_cast<double>(w2) * dz2;
                double &d = fr.depth[base + px];
                if (z < d) {
                    d = z;
                    const double b1 = static_cast<double>(w1) * inv_area, b2 = static_cast<double>(w2) * inv_area;
                    paint(1.0 - b1 - b2, swapped ? b2 : b1, swapped ? b1 : b2, fr.rgb + 3 * (base + px));
                }
            }
            w0 += sx0;
            w1 += sx1;
            w2 += sx2;
        }
        row0 += sy0;
        row1 += sy1;
        row2 += sy2;
    }
}

void fill_triangle(const Frame &fr, const double *p0, const double *p1, const double *p2,
                   const std::uint8_t *color) {
    const std::uint8_t r = color[0], g = color[1], b = color[2];
    fill_triangle_with(fr, p0, p1, p2, [=](double, double, double, std::uint8_t *out) {
        out[0] = r;
        out[1] = g;
        out[2] = b;
    });
}

// Writes the pixel-space points of corners [begin, end) to out (x, y, z per
// corner); false when one of them cannot be drawn.
bool gather_face(const double *points, const Affine &to_pixels, const IndexView &corners, std::int64_t begin,
                 std::int64_t end, double *out) {
    for (std::int64_t c = begin; c < end; ++c, out += 3) {
        to_pixels.apply(points + 3 * corners[static_cast<std::size_t>(c)], out);
        if (!drawable_xyz(out)) return false;
    }
    return true;
}

// Newell normal of a closed polygon of n points (x, y, z each).
std::array<double, 3> newell(const double *pts, std::size_t n) {
    double nx = 0.0, ny = 0.0, nz = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double *a = pts + 3 * i;
        const double *b = i + 1 < n ? a + 3 : pts;
        nx += (a[1] - b[1]) * (a[2] + b[2]);
        ny += (a[2] - b[2]) * (a[0] + b[0]);
        nz += (a[0] - b[0]) * (a[1] + b[1]);
    }
    return {nx, ny, nz};
}

std::array<double, 3> tri_normal(const double *a, const double *b, const double *c) {
    const double ux = b[0] - a[0], uy = b[1] - a[1], uz = b[2] - a[2];
    const double vx = c[0] - a[0], vy = c[1] - a[1], vz = c[2] - a[2];
    return {uy * vz - uz * vy, uz * vx - ux * vz, ux * vy - uy * vx};
}

double dot3(const std::array<double, 3> &a, const std::array<double, 3> &b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// earcut reads a ring of 2D points; the hashing it uses above this many points
// maps coordinates to integers and needs a finite, non-tiny extent.
constexpr std::size_t kEarcutHashingThreshold = 80;

bool earcut_hashing_defined(const std::vector<std::array<double, 2>> &ring) {
    double min_x = ring[0][0], max_x = min_x, min_y = ring[0][1], max_y = min_y;
    for (const auto &p : ring) {
        min_x = std::min(min_x, p[0]);
        max_x = std::max(max_x, p[0]);
        min_y = std::min(min_y, p[1]);
        max_y = std::max(max_y, p[1]);
    }
    const double extent = std::max(max_x - min_x, max_y - min_y);
    return extent == 0.0 || std::isfinite(32767.0 / extent);
}

// Triangulates a polygon of n >= 5 points (concave ones too) in the plane it
// mostly lies in, and appends corner triples to tris.
void triangulate_ngon(const double *pts, std::size_t n, const std::array<double, 3> &normal,
                      std::vector<std::array<double, 2>> &ring, std::vector<std::uint32_t> &tris) {
    // Drop the coordinate along which the normal is largest.
    const double ax = std::fabs(normal[0]), ay = std::fabs(normal[1]), az = std::fabs(normal[2]);
    int u = 0, v = 1;
    if (ax >= ay && ax >= az && ax > 0.0) { u = 1; v = 2; }
    else if (ay >= az && ay > ax) { u = 2; v = 0; }
    ring.clear();
    for (std::size_t i = 0; i < n; ++i) ring.push_back({pts[3 * i + u], pts[3 * i + v]});
    if (n > kEarcutHashingThreshold && !earcut_hashing_defined(ring)) return;
    std::vector<std::vector<std::array<double, 2>>> polygon(1);
    polygon[0].swap(ring);
    std::vector<std::uint32_t> idx = mapbox::earcut<std::uint32_t>(polygon);
    polygon[0].swap(ring);
    for (std::size_t k = 0; k + 2 < idx.size(); k += 3) {
        if (idx[k] >= n || idx[k + 1] >= n || idx[k + 2] >= n) continue;
        tris.push_back(idx[k]);
        tris.push_back(idx[k + 1]);
        tris.push_back(idx[k + 2]);
    }
}

// The shade of a face: ambient + (1 - ambient) * max(0, n . l), n its normal
// turned towards the viewer (depth grows away from the viewer).
double face_shade(const std::array<double, 3> &normal, const std::array<double, 3> &l, double ambient) {
    double shade = ambient;
    const double len = std::sqrt(dot3(normal, normal));
    if (len > 0.0 && std::isfinite(len)) {
        double lit = dot3(normal, l) / len;
        if (normal[2] > 0.0) lit = -lit;
        if (lit > 0.0) shade = ambient + (1.0 - ambient) * std::min(lit, 1.0);
    }
    return shade;
}

std::array<double, 3> unit_light(const std::array<double, 3> &light) {
    const double light_len = std::sqrt(dot3(light, light));
    if (!(light_len > 0.0) || !std::isfinite(light_len)) value_error("light must be a finite, non-zero vector");
    return {light[0] / light_len, light[1] / light_len, light[2] / light_len};
}

// Splits every drawable face into triangles and hands each to
// draw(face, shade, p, a, b, c): the face's pixel-space points p and the
// triangle's corners a, b, c as numbers within the face.
template <class Draw>
void for_each_face_triangle(const Affine &to_pixels, const double *pts_all, const IndexView &corners,
                            const IndexView &offsets, std::size_t num_faces, const std::array<double, 3> &l,
                            double ambient, Draw &&draw) {
    double small[12];
    std::vector<double> large;
    std::vector<std::array<double, 2>> ring;
    std::vector<std::uint32_t> tris;
    for (std::size_t f = 0; f < num_faces; ++f) {
        const std::int64_t begin = offsets[f], end = offsets[f + 1];
        const std::size_t n = static_cast<std::size_t>(end - begin);
        if (n < 3) continue;
        double *p = small;
        if (n > 4) {
            large.resize(3 * n);
            p = large.data();
        }
        if (!gather_face(pts_all, to_pixels, corners, begin, end, p)) continue;
        const std::array<double, 3> normal = newell(p, n);
        const double shade = face_shade(normal, l, ambient);
        if (n == 3) {
            draw(f, shade, p, 0, 1, 2);
        } else if (n == 4) {
            // Split along the diagonal 0-2 unless one of its halves turns
            // against the face (a concave quad whose reflex corner is 1 or 3).
            if (dot3(tri_normal(p, p + 3, p + 6), normal) >= 0.0 && dot3(tri_normal(p, p + 6, p + 9), normal) >= 0.0) {
                draw(f, shade, p, 0, 1, 2);
                draw(f, shade, p, 0, 2, 3);
            } else {
                draw(f, shade, p, 1, 2, 3);
                draw(f, shade, p, 1, 3, 0);
            }
        } else {
            tris.clear();
            triangulate_ngon(p, n, normal, ring, tris);
            for (std::size_t k = 0; k + 2 < tris.size(); k += 3) draw(f, shade, p, tris[k], tris[k + 1], tris[k + 2]);
        }
    }
}

// shade lies in [0, 1]: round half up by truncation of a non-negative value.
std::uint8_t shaded(double base, double shade) {
    return static_cast<std::uint8_t>(std::min(255.0, std::max(0.0, base * shade + 0.5)));
}

void draw_shaded_faces(Image image, Depth depth, Points3 points, Matrix34 transform,
                       std::optional<AnyIndex> vertex_indices, AnyIndex face_offsets, Colors palette,
                       std::optional<AnyIndex> face_palette, std::array<double, 3> light, double ambient) {
    const Frame fr = check_frame(image, &depth);
    const Affine to_pixels = check_transform(transform);
    const std::size_t num_points = points.shape(0);
    const IndexView corners(vertex_indices ? &*vertex_indices : nullptr, "vertex_indices", num_points);
    const IndexView offsets(&face_offsets, "face_offsets", 0);
    const std::size_t num_faces = check_faces(offsets, corners, num_points);
    // Without face_palette every face takes palette row 0.
    const bool one_colour = !face_palette;
    const IndexView palette_of(face_palette ? &*face_palette : nullptr, "face_palette", num_faces);
    check_palette(palette, one_colour ? nullptr : &palette_of, num_faces);
    if (!(ambient >= 0.0 && ambient <= 1.0)) value_error("ambient must lie in [0, 1]");
    const std::array<double, 3> l = unit_light(light);
    const std::uint8_t *colors = palette.data();
    std::size_t last_face = num_faces;
    std::uint8_t color[3] = {0, 0, 0};
    for_each_face_triangle(to_pixels, points.data(), corners, offsets, num_faces, l, ambient,
                           [&](std::size_t f, double shade, const double *p, std::size_t a, std::size_t b,
                               std::size_t c) {
        if (f != last_face) {
            const std::uint8_t *base = colors + 3 * (one_colour ? 0 : palette_of[f]);
            for (int k = 0; k < 3; ++k) color[k] = shaded(double(base[k]), shade);
            last_face = f;
        }
        fill_triangle(fr, p + 3 * a, p + 3 * b, p + 3 * c, color);
    });
}

// A texture as the textured faces sample it: (H, W, 3 or 4) uint8, rows from
// the top, bilinear between texel centres, repeated beyond [0, 1).
struct Texture {
    const std::uint8_t *data;
    std::int64_t width, height, channels;

    // The colour at (u, v), v up, into out[3]; false for a UV that is not finite.
    bool sample(double u, double v, double out[3]) const {
        if (!std::isfinite(u) || !std::isfinite(v)) return false;
        u -= std::floor(u);
        v -= std::floor(v);
        const double x = u * double(width) - 0.5, y = (1.0 - v) * double(height) - 0.5;
        const double fx0 = std::floor(x), fy0 = std::floor(y);
        const double tx = x - fx0, ty = y - fy0;
        auto wrap = [](std::int64_t i, std::int64_t n) { i %= n; return i < 0 ? i + n : i; };
        const std::int64_t x0 = wrap(static_cast<std::int64_t>(fx0), width), x1 = wrap(x0 + 1, width);
        const std::int64_t y0 = wrap(static_cast<std::int64_t>(fy0), height), y1 = wrap(y0 + 1, height);
        const std::uint8_t *t00 = data + channels * (y0 * width + x0), *t01 = data + channels * (y0 * width + x1);
        const std::uint8_t *t10 = data + channels * (y1 * width + x0), *t11 = data + channels * (y1 * width + x1);
        for (int k = 0; k < 3; ++k) {
            const double top = double(t00[k]) + (double(t01[k]) - double(t00[k])) * tx;
            const double bottom = double(t10[k]) + (double(t11[k]) - double(t10[k])) * tx;
            out[k] = top + (bottom - top) * ty;
        }
        return true;
    }
};

void draw_textured_faces(Image image, Depth depth, Points3 points, Matrix34 transform,
                         std::optional<AnyIndex> vertex_indices, AnyIndex face_offsets, Points2 uvs,
                         TextureIn texture, std::array<int, 3> fallback, std::array<double, 3> light,
                         double ambient) {
    const Frame fr = check_frame(image, &depth);
    if (fr.depth == nullptr) value_error("depth must be given");
    const Affine to_pixels = check_transform(transform);
    const std::size_t num_points = points.shape(0);
    const IndexView corners(vertex_indices ? &*vertex_indices : nullptr, "vertex_indices", num_points);
    const IndexView offsets(&face_offsets, "face_offsets", 0);
    const std::size_t num_faces = check_faces(offsets, corners, num_points);
    if (uvs.shape(0) != corners.size())
        value_error("uvs must have one row per corner: " + std::to_string(corners.size()) + ", not " +
                    std::to_string(uvs.shape(0)));
    const std::size_t th = texture.shape(0), tw = texture.shape(1), tc = texture.shape(2);
    if (th == 0 || tw == 0 || th > kMaxSide || tw > kMaxSide || (tc != 3 && tc != 4))
        value_error("texture must have shape (height, width, 3 or 4), sides between 1 and " +
                    std::to_string(kMaxSide));
    const std::array<std::uint8_t, 3> grey = check_color(fallback);
    if (!(ambient >= 0.0 && ambient <= 1.0)) value_error("ambient must lie in [0, 1]");
    const std::array<double, 3> l = unit_light(light);
    const Texture tex{texture.data(), static_cast<std::int64_t>(tw), static_cast<std::int64_t>(th),
                      static_cast<std::int64_t>(tc)};
    const double *uv = uvs.data();
    for_each_face_triangle(to_pixels, points.data(), corners, offsets, num_faces, l, ambient,
                           [&](std::size_t f, double shade, const double *p, std::size_t a, std::size_t b,
                               std::size_t c) {
        const std::int64_t begin = offsets[f];
        const double *ua = uv + 2 * (begin + static_cast<std::int64_t>(a));
        const double *ub = uv + 2 * (begin + static_cast<std::int64_t>(b));
        const double *uc = uv + 2 * (begin + static_cast<std::int64_t>(c));
        fill_triangle_with(fr, p + 3 * a, p + 3 * b, p + 3 * c,
                           [&](double b0, double b1, double b2, std::uint8_t *out) {
            double rgb[3];
            if (!tex.sample(b0 * ua[0] + b1 * ub[0] + b2 * uc[0], b0 * ua[1] + b1 * ub[1] + b2 * uc[1], rgb))
                for (int k = 0; k < 3; ++k) rgb[k] = double(grey[k]);
            for (int k = 0; k < 3; ++k) out[k] = shaded(rgb[k], shade);
        });
    });
}

// Liang-Barsky clip of the parameter range [t0, t1] of a + t * d against
// lo <= a + t * d <= hi.
bool clip_axis(double a, double d, double lo, double hi, double &t0, double &t1) {
    if (d == 0.0) return a >= lo && a <= hi;
    double ta = (lo - a) / d, tb = (hi - a) / d;
    if (ta > tb) std::swap(ta, tb);
    t0 = std::max(t0, ta);
    t1 = std::min(t1, tb);
    return t0 <= t1;
}

// One-pixel line from a to b. The endpoints are put in a fixed order first,
// so a segment shared by two faces covers the same pixels from either side.
void draw_segment(const Frame &fr, const double *a, const double *b, const std::uint8_t *color,
                  double depth_bias) {
    if (a[1] > b[1] || (a[1] == b[1] && a[0] > b[0])) std::swap(a, b);
    // Pixel i's centre is at 0: u = x - 0.5.
    const double ua = a[0] - 0.5, va = a[1] - 0.5, du = b[0] - a[0], dv = b[1] - a[1];
    double t0 = 0.0, t1 = 1.0;
    if (!clip_axis(ua, du, -0.5, double(fr.width) - 0.5, t0, t1)) return;
    if (!clip_axis(va, dv, -0.5, double(fr.height) - 0.5, t0, t1)) return;
    double u0 = ua + t0 * du, v0 = va + t0 * dv, z0 = a[2] + t0 * (b[2] - a[2]);
    double u1 = ua + t1 * du, v1 = va + t1 * dv, z1 = a[2] + t1 * (b[2] - a[2]);
    // One pixel per step along the major axis: its pixel centres are visited in
    // order and the minor coordinate is interpolated at each of them.
    const bool x_major = std::fabs(u1 - u0) >= std::fabs(v1 - v0);
    double &major0 = x_major ? u0 : v0, &major1 = x_major ? u1 : v1;
    if (major0 > major1) {
        std::swap(u0, u1);
        std::swap(v0, v1);
        std::swap(z0, z1);
    }
    const double minor0 = x_major ? v0 : u0, minor1 = x_major ? v1 : u1;
    const std::int64_t limit_major = (x_major ? fr.width : fr.height) - 1;
    const std::int64_t limit_minor = (x_major ? fr.height : fr.width) - 1;
    auto pixel = [](double c, std::int64_t limit) {
        // Clipping keeps c in [-0.5, limit + 0.5].
        const std::int64_t p = static_cast<std::int64_t>(std::floor(c + 0.5));
        return std::min(std::max<std::int64_t>(p, 0), limit);
    };
    const std::int64_t first = pixel(major0, limit_major), last = pixel(major1, limit_major);
    const double span = major1 - major0;
    for (std::int64_t k = first; k <= last; ++k) {
        const double t = span > 0.0 ? std::min(1.0, std::max(0.0, (double(k) - major0) / span)) : 0.0;
        const std::int64_t m = pixel(minor0 + t * (minor1 - minor0), limit_minor);
        const std::int64_t at = x_major ? m * fr.width + k : k * fr.width + m;
        if (fr.depth != nullptr) {
            const double z = z0 + t * (z1 - z0);
            if (!(z - depth_bias <= fr.depth[at])) continue;
        }
        std::uint8_t *out = fr.rgb + 3 * at;
        out[0] = color[0];
        out[1] = color[1];
        out[2] = color[2];
    }
}

void draw_face_edges(Image image, std::optional<Depth> depth, Points3 points, Matrix34 transform,
                     std::optional<AnyIndex> vertex_indices, AnyIndex face_offsets, std::array<int, 3> color,
                     double depth_bias) {
    const Frame fr = check_frame(image, depth ? &*depth : nullptr);
    const Affine to_pixels = check_transform(transform);
    const std::size_t num_points = points.shape(0);
    const IndexView corners(vertex_indices ? &*vertex_indices : nullptr, "vertex_indices", num_points);
    const IndexView offsets(&face_offsets, "face_offsets", 0);
    const std::size_t num_faces = check_faces(offsets, corners, num_points);
    const std::array<std::uint8_t, 3> rgb = check_color(color);
    if (!std::isfinite(depth_bias)) value_error("depth_bias must be finite");

    const double *pts = points.data();
    for (std::size_t f = 0; f < num_faces; ++f) {
        const std::int64_t begin = offsets[f], end = offsets[f + 1];
        const std::int64_t n = end - begin;
        if (n < 2) continue;
        // A two-corner face is a single segment; larger faces are closed.
        const std::int64_t segments = n == 2 ? 1 : n;
        for (std::int64_t k = 0; k < segments; ++k) {
            double a[3], b[3];
            to_pixels.apply(pts + 3 * corners[static_cast<std::size_t>(begin + k)], a);
            to_pixels.apply(pts + 3 * corners[static_cast<std::size_t>(begin + (k + 1) % n)], b);
            if (!drawable_xyz(a) || !drawable_xyz(b)) continue;
            draw_segment(fr, a, b, rgb.data(), depth_bias);
        }
    }
}

// An edge of a 2D polygon as seen by the scanline fill: it runs from
// (x_top, y_top) down by (dx, dy), dy > 0, and crosses the pixel rows
// [row_begin, row_end).
struct ScanEdge {
    std::int64_t row_begin, row_end;
    double x_top, y_top, dx, dy;

    // x where the edge crosses height y (y_top <= y < y_top + dy); the ratio
    // stays in [0, 1] even for a nearly horizontal edge, so x is finite.
    double x_at(double y) const {
        const double t = std::min(1.0, std::max(0.0, (y - y_top) / dy));
        return x_top + t * dx;
    }
};

void fill_faces_2d(Image image, Points2 points, std::optional<AnyIndex> vertex_indices, AnyIndex face_offsets,
                   std::array<int, 3> color, std::optional<AnyIndex> faces) {
    const Frame fr = check_frame(image, nullptr);
    const std::size_t num_points = points.shape(0);
    const IndexView corners(vertex_indices ? &*vertex_indices : nullptr, "vertex_indices", num_points);
    const IndexView offsets(&face_offsets, "face_offsets", 0);
    const std::size_t num_faces = check_faces(offsets, corners, num_points);
    const std::array<std::uint8_t, 3> rgb = check_color(color);
    const IndexView order(faces ? &*faces : nullptr, "faces", num_faces);
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::int64_t f = order[i];
        if (f < 0 || f >= static_cast<std::int64_t>(num_faces))
            index_error("faces[" + std::to_string(i) + "] = " + std::to_string(f) + " is out of range for " +
                        std::to_string(num_faces) + " faces");
    }

    const double *pts = points.data();
    std::vector<ScanEdge> edges, active;
    std::vector<double> xs;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::size_t f = static_cast<std::size_t>(order[i]);
        const std::int64_t begin = offsets[f], end = offsets[f + 1];
        const std::int64_t n = end - begin;
        if (n < 3) continue;
        edges.clear();
        bool drawable = true;
        for (std::int64_t k = 0; k < n && drawable; ++k) {
            const double *a = pts + 2 * corners[static_cast<std::size_t>(begin + k)];
            const double *b = pts + 2 * corners[static_cast<std::size_t>(begin + (k + 1) % n)];
            if (!drawable_xy(a[0], a[1]) || !drawable_xy(b[0], b[1])) drawable = false;
            else if (a[1] != b[1]) {
                if (a[1] > b[1]) std::swap(a, b);
                // Rows whose centre r + 0.5 lies in [a.y, b.y).
                const std::int64_t r0 = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::ceil(a[1] - 0.5)));
                const std::int64_t r1 =
                    std::min<std::int64_t>(fr.height, static_cast<std::int64_t>(std::ceil(b[1] - 0.5)));
                if (r0 < r1) edges.push_back({r0, r1, a[0], a[1], b[0] - a[0], b[1] - a[1]});
            }
        }
        if (!drawable || edges.empty()) continue;
        std::stable_sort(edges.begin(), edges.end(),
                         [](const ScanEdge &x, const ScanEdge &y) { return x.row_begin < y.row_begin; });
        std::int64_t last_row = 0;
        for (const ScanEdge &e : edges) last_row = std::max(last_row, e.row_end);
        active.clear();
        std::size_t next = 0;
        for (std::int64_t row = edges[0].row_begin; row < last_row; ++row) {
            active.erase(std::remove_if(active.begin(), active.end(),
                                        [row](const ScanEdge &e) { return e.row_end <= row; }),
                         active.end());
            while (next < edges.size() && edges[next].row_begin == row) active.push_back(edges[next++]);
            if (active.empty()) {
                if (next < edges.size()) row = edges[next].row_begin - 1;
                continue;
            }
            const double yc = double(row) + 0.5;
            xs.clear();
            for (const ScanEdge &e : active) xs.push_back(e.x_at(yc));
            std::sort(xs.begin(), xs.end());
            std::uint8_t *line = fr.rgb + 3 * row * fr.width;
            // Even-odd: fill the pixels whose centre lies in [xs[2k], xs[2k + 1]).
            for (std::size_t k = 0; k + 1 < xs.size(); k += 2) {
                const double xa = std::max(xs[k], -1.0), xb = std::min(xs[k + 1], double(fr.width) + 1.0);
                const std::int64_t c0 = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::ceil(xa - 0.5)));
                const std::int64_t c1 =
                    std::min<std::int64_t>(fr.width, static_cast<std::int64_t>(std::ceil(xb - 0.5)));
                for (std::int64_t c = c0; c < c1; ++c) {
                    line[3 * c] = rgb[0];
                    line[3 * c + 1] = rgb[1];
                    line[3 * c + 2] = rgb[2];
                }
            }
        }
    }
}

// Per-axis minimum and maximum of the transformed points that are finite, or
// None when there is none.
nb::object transformed_bounds(Points3 points, Matrix34 transform) {
    const Affine t = check_transform(transform);
    const double inf = std::numeric_limits<double>::infinity();
    double lo[3] = {inf, inf, inf}, hi[3] = {-inf, -inf, -inf};
    const double *p = points.data();
    bool any = false;
    for (std::size_t i = 0, n = points.shape(0); i < n; ++i, p += 3) {
        double q[3];
        t.apply(p, q);
        if (!std::isfinite(q[0]) || !std::isfinite(q[1]) || !std::isfinite(q[2])) continue;
        any = true;
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], q[k]);
            hi[k] = std::max(hi[k], q[k]);
        }
    }
    if (!any) return nb::none();
    return nb::make_tuple(nb::make_tuple(lo[0], lo[1], lo[2]), nb::make_tuple(hi[0], hi[1], hi[2]));
}

}  // namespace

void bind_rasterize(nb::module_ &m) {
    using namespace nb::literals;
    m.def("transformed_bounds", &transformed_bounds, "points"_a, "transform"_a,
          "((min x, y, z), (max x, y, z)) of transform (3 x 4, applied to column vectors) times the\n"
          "points (V, 3), over the results that are finite; None when there is none.");
    m.def("draw_shaded_faces", &draw_shaded_faces, "image"_a.noconvert(), "depth"_a.noconvert(), "points"_a,
          "transform"_a, "vertex_indices"_a.none(), "face_offsets"_a, "palette"_a.noconvert(),
          "face_palette"_a.none(), "light"_a, "ambient"_a,
          "Draw polygon faces, flat-shaded, into image (uint8, (H, W, 3)) with the depth buffer depth\n"
          "(float64, (H, W); smaller is nearer, start it at +inf). points: (V, 3) float64, taken into\n"
          "pixel space (x right, y down, pixel centres at i + 0.5; z is depth) by transform (3 x 4).\n"
          "Face f owns corners face_offsets[f]:face_offsets[f + 1]; corner c is point\n"
          "vertex_indices[c] (None: point c). Face f's base colour is palette[face_palette[f]]\n"
          "(palette: (M, 3) uint8; face_palette None: row 0 for every face). Each face is shaded by ambient + (1 - ambient) * max(0, n . light), n its unit normal turned towards\n"
          "the viewer, light a direction in pixel space (towards the light). Faces with a non-finite\n"
          "point or one further than 2^20 pixels away are skipped.");
    m.def("draw_textured_faces", &draw_textured_faces, "image"_a.noconvert(), "depth"_a.noconvert(), "points"_a,
          "transform"_a, "vertex_indices"_a.none(), "face_offsets"_a, "uvs"_a, "texture"_a, "fallback"_a, "light"_a,
          "ambient"_a,
          "Draw polygon faces as draw_shaded_faces does, each pixel's base colour sampled from texture\n"
          "(uint8, (H, W, 3 or 4), rows from the top) at the UV interpolated from the corners' uvs\n"
          "((N, 2) float64, one row per corner, v up): bilinear between texel centres, repeated beyond\n"
          "[0, 1). A UV that is not finite takes the fallback colour (r, g, b).");
    m.def("draw_face_edges", &draw_face_edges, "image"_a.noconvert(), "depth"_a.noconvert().none(), "points"_a,
          "transform"_a, "vertex_indices"_a.none(), "face_offsets"_a, "color"_a, "depth_bias"_a = 0.0,
          "Draw the closed outline of every face as one-pixel lines in color (r, g, b) into image.\n"
          "Arguments as for draw_shaded_faces; a two-corner face is one segment. With a depth buffer,\n"
          "a pixel is drawn where the line's depth minus depth_bias is not behind the stored depth\n"
          "(the buffer is not changed); with depth None every pixel of the line is drawn.");
    m.def("fill_faces_2d", &fill_faces_2d, "image"_a.noconvert(), "points"_a, "vertex_indices"_a.none(),
          "face_offsets"_a, "color"_a, "faces"_a.none() = nb::none(),
          "Fill 2D polygons into image: each pixel whose centre lies inside the face (even-odd rule,\n"
          "half-open at the right and bottom, so faces sharing an edge neither overlap nor leave a gap)\n"
          "takes color (r, g, b). points: (V, 2) float64 in pixel space; faces: indices of the faces\n"
          "to fill, in drawing order (None: all, in order).");
}

}  // namespace brennolex::kernels
