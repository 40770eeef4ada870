// Cameras and lights for the export reader, as ufbx resolves them: a
// camera's field of view from its FOV, film aperture and gate fit, a light's
// colour, intensity and cone. Both keep the file's own axes (a camera looks
// along +X with +Y up, a light along its local direction, usually -Y); the
// writers turn them to their formats' axes.
#include <nanobind/stl/string.h>

#include <cmath>
#include <string>
#include <vector>

#include "export_rig.hpp"

namespace brennolex::kernels {
namespace {

double finite_or(double v, double fallback) { return std::isfinite(v) ? v : fallback; }

}  // namespace

nb::object export_camera(const ufbx_camera *camera) {
    if (camera == nullptr) return nb::none();
    nb::dict d;
    d["name"] = nb::str(camera->name.data, camera->name.length);
    const bool ortho = camera->projection_mode == UFBX_PROJECTION_MODE_ORTHOGRAPHIC;
    d["projection"] = ortho ? "orthographic" : "perspective";
    d["yfov_deg"] = finite_or(camera->field_of_view_deg.y, 0.0);
    d["xfov_deg"] = finite_or(camera->field_of_view_deg.x, 0.0);
    d["aspect"] = finite_or(camera->aspect_ratio, 0.0);
    d["near"] = finite_or(camera->near_plane, 0.0);
    d["far"] = finite_or(camera->far_plane, 0.0);
    // Half the width and height of the view (ufbx's projection plane at distance 1).
    d["ortho_half_width"] = finite_or(camera->orthographic_size.x, 0.0);
    d["ortho_half_height"] = finite_or(camera->orthographic_size.y, 0.0);
    d["focal_length_mm"] = finite_or(camera->focal_length_mm, 0.0);
    d["aperture_inch"] = nb::make_tuple(finite_or(camera->aperture_size_inch.x, 0.0),
                                        finite_or(camera->aperture_size_inch.y, 0.0));
    return d;
}

nb::object export_light(const ufbx_light *light, std::vector<std::string> &warnings) {
    if (light == nullptr) return nb::none();
    std::string name(light->name.data, light->name.length);
    if (name.empty() && light->instances.count > 0 && light->instances.data[0] != nullptr)
        name.assign(light->instances.data[0]->name.data, light->instances.data[0]->name.length);
    const char *type = nullptr;
    switch (light->type) {
        case UFBX_LIGHT_POINT: type = "point"; break;
        case UFBX_LIGHT_DIRECTIONAL: type = "directional"; break;
        case UFBX_LIGHT_SPOT: type = "spot"; break;
        case UFBX_LIGHT_AREA:
            warnings.push_back("light '" + name + "': area lights are not converted");
            return nb::none();
        case UFBX_LIGHT_VOLUME:
            warnings.push_back("light '" + name + "': volume lights are not converted");
            return nb::none();
        default:
            warnings.push_back("light '" + name + "': a light of an unknown type is not converted");
            return nb::none();
    }
    nb::dict d;
    d["name"] = nb::str(name.data(), name.size());
    d["type"] = type;
    d["color"] = nb::make_tuple(finite_or(light->color.x, 1.0), finite_or(light->color.y, 1.0),
                                finite_or(light->color.z, 1.0));
    d["intensity"] = finite_or(light->intensity, 1.0);
    d["direction"] = nb::make_tuple(finite_or(light->local_direction.x, 0.0), finite_or(light->local_direction.y, -1.0),
                                    finite_or(light->local_direction.z, 0.0));
    d["inner_angle_deg"] = finite_or(light->inner_angle, 0.0);
    d["outer_angle_deg"] = finite_or(light->outer_angle, 45.0);
    const char *decay = "none";
    switch (light->decay) {
        case UFBX_LIGHT_DECAY_LINEAR: decay = "linear"; break;
        case UFBX_LIGHT_DECAY_QUADRATIC: decay = "quadratic"; break;
        case UFBX_LIGHT_DECAY_CUBIC: decay = "cubic"; break;
        default: break;
    }
    d["decay"] = decay;
    d["cast_light"] = light->cast_light;
    return d;
}

}  // namespace brennolex::kernels
