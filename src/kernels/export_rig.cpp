// Skins, blend shapes and takes for the export reader (see export_rig.hpp).
//
// ufbx evaluates all of it: a cluster's geometry_to_bone is the inverse bind
// matrix glTF wants (it maps the mesh's own vertices to the bone at bind time,
// so a mesh node moved after binding needs nothing more), ufbx_bake_anim turns
// every take into linearly interpolated keys of each node's local transform
// with its key reduction, and the blend keyframes carry their target weights.
// This file copies those into arrays; every index read from the scene is
// checked against the array it indexes.
#include "export_rig.hpp"

#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "mesh_input.hpp"

namespace brennolex::kernels {
namespace {

// Decodes the bytes with Python's "replace" error handler, so invalid UTF-8 in a file's names
// becomes replacement characters instead of an exception. A null result from the decoder means a
// Python error is already set, and that error is rethrown.
nb::str name_of(const ufbx_string &s) {
    nb::object value = nb::steal(PyUnicode_DecodeUTF8(s.data, static_cast<Py_ssize_t>(s.length), "replace"));
    if (!value.is_valid()) throw nb::python_error();
    return nb::borrow<nb::str>(value);
}

// Copies the raw bytes unchanged, for warning texts and name comparisons that stay in C++.
std::string plain(const ufbx_string &s) { return std::string(s.data, s.length); }

// A ufbx affine matrix as a row-major 4x4.
void put_matrix(double *out, const ufbx_matrix &m) {
    // ufbx stores only the top three rows; m03, m13 and m23 are the translation column. The
    // constant last row completes the matrix, so the caller must provide 16 writable doubles.
    const double rows[16] = {m.m00, m.m01, m.m02, m.m03, m.m10, m.m11, m.m12, m.m13,
                             m.m20, m.m21, m.m22, m.m23, 0.0,   0.0,   0.0,   1.0};
    std::memcpy(out, rows, sizeof(rows));
}

// Checks every stored component, so a single NaN or infinity anywhere rejects the matrix.
bool finite_matrix(const ufbx_matrix &m) {
    for (double v : m.v)
        if (!std::isfinite(v)) return false;
    return true;
}

// The same text goes into warnings and into the skin dict's "method" entry; any skinning method
// not listed here reads "unknown".
const char *method_name(ufbx_skinning_method m) {
    switch (m) {
        case UFBX_SKINNING_METHOD_LINEAR: return "linear";
        case UFBX_SKINNING_METHOD_RIGID: return "rigid";
        case UFBX_SKINNING_METHOD_DUAL_QUATERNION: return "dual quaternion";
        case UFBX_SKINNING_METHOD_BLENDED_DQ_LINEAR: return "blended dual quaternion and linear";
        default: return "unknown";
    }
}

// A max_memory of zero means no limit, here and in export_morphs and export_takes.
void check_budget(uint64_t bytes, uint64_t max_memory, const char *what) {
    if (max_memory > 0 && bytes > max_memory)
        throw std::runtime_error("memory limit of " + std::to_string(max_memory) + " bytes exceeded while making " + what);
}

// Frees the baked take when the loop iteration that baked it ends, whether by continue, by
// reaching the end, or by a thrown exception from a later conversion step.
struct BakedOwner {
    ufbx_baked_anim *anim = nullptr;
    ~BakedOwner() {
        if (anim != nullptr) ufbx_free_baked_anim(anim);
    }
};

// Returns (times, values), with one time and three values per key, each value multiplied by scale;
// export_takes passes 0.01 to turn percent weights into fractions.
nb::object vec3_keys(const ufbx_baked_vec3_list &keys, double scale) {
    OutArray<double> times(keys.count, 0), values(keys.count, 3);
    for (size_t i = 0; i < keys.count; ++i) {
        times[i] = keys.data[i].time;
        values[3 * i] = keys.data[i].value.x * scale;
        values[3 * i + 1] = keys.data[i].value.y * scale;
        values[3 * i + 2] = keys.data[i].value.z * scale;
    }
    return nb::make_tuple(times.release(), values.release());
}

// Components are written in x, y, z, w order, four per key, with no rescaling.
nb::object quat_keys(const ufbx_baked_quat_list &keys) {
    OutArray<double> times(keys.count, 0), values(keys.count, 4);
    for (size_t i = 0; i < keys.count; ++i) {
        times[i] = keys.data[i].time;
        values[4 * i] = keys.data[i].value.x;
        values[4 * i + 1] = keys.data[i].value.y;
        values[4 * i + 2] = keys.data[i].value.z;
        values[4 * i + 3] = keys.data[i].value.w;
    }
    return nb::make_tuple(times.release(), values.release());
}

// The times at which a take's own curves have keys, and every frame at the
// file's rate, within its span: where the written data is checked against
// ufbx's evaluation. At most `limit`, evenly chosen, so a file cannot make
// the check unbounded.
std::vector<double> source_key_times(const ufbx_anim_stack *stack, double begin, double end, double rate, size_t limit) {
    // Both ends are always present, and they stay present: every other time added is strictly
    // inside the span, so thinning keeps element 0 and the last element. Example: begin 0, end 2,
    // rate 30 gives frames = 60 and adds 1/30 through 59/30, which makes 61 times with the ends.
    // When the span has limit frames or more, only the ends and the curves' keys are used.
    std::vector<double> times = {begin, end};
    const double frames = (end - begin) * rate;
    if (frames > 0 && frames < static_cast<double>(limit))
        for (size_t f = 1; static_cast<double>(f) < frames; ++f) times.push_back(begin + static_cast<double>(f) / rate);
    // Collects the key times of every curve in every layer of the take, discarding non-finite
    // times and times outside [begin, end].
    for (size_t l = 0; l < stack->layers.count; ++l) {
        const ufbx_anim_layer *layer = stack->layers.data[l];
        if (layer == nullptr) continue;
        for (size_t v = 0; v < layer->anim_values.count; ++v) {
            const ufbx_anim_value *value = layer->anim_values.data[v];
            if (value == nullptr) continue;
            for (const ufbx_anim_curve *curve : value->curves) {
                if (curve == nullptr) continue;
                for (size_t k = 0; k < curve->keyframes.count; ++k) {
                    const double t = curve->keyframes.data[k].time;
                    if (std::isfinite(t) && t >= begin && t <= end) times.push_back(t);
                }
                // Example: with limit 2000, once more than 32000 times accumulate they are
                // deduplicated and reduced to an even sample of 2000 plus the last, so the list
                // never grows past about 16 times the limit.
                if (times.size() > 16 * limit) {   // thin out as we go: memory stays bounded
                    std::sort(times.begin(), times.end());
                    times.erase(std::unique(times.begin(), times.end()), times.end());
                    std::vector<double> kept;
                    for (size_t i = 0; i < limit; ++i) kept.push_back(times[i * times.size() / limit]);
                    kept.push_back(times.back());
                    times.swap(kept);
                }
            }
        }
    }
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    // Leaves exactly limit entries: limit - 1 evenly spaced picks starting at index 0, plus the
    // last. Example: 5000 times with limit 2000 pick indices 0, 2, 5, 7 and so on, then the final
    // time. Each index i * size / limit is below size because i < limit.
    if (times.size() > limit) {
        std::vector<double> kept;
        for (size_t i = 0; i + 1 < limit; ++i) kept.push_back(times[i * times.size() / limit]);
        kept.push_back(times.back());
        times.swap(kept);
    }
    return times;
}

}  // namespace

nb::object export_skin(const ufbx_mesh *mesh, const ufbx_node *instance, const RigOptions &opts,
                       std::vector<RigStream> &streams, std::vector<std::string> &warnings) {
    // Returns None for an unskinned mesh. Otherwise it appends joint and weight streams to
    // streams, adds its warnings to warnings, and returns a dict of joints and inverse bind
    // matrices.
    if (mesh->skin_deformers.count == 0) return nb::none();
    const ufbx_skin_deformer *skin = mesh->skin_deformers.data[0];
    const std::string mesh_name = plain(mesh->name);
    if (mesh->skin_deformers.count > 1)
        warnings.push_back("mesh '" + mesh_name + "': " + std::to_string(mesh->skin_deformers.count) +
                           " skin deformers; only the first is converted");
    if (skin->skinning_method == UFBX_SKINNING_METHOD_DUAL_QUATERNION ||
        skin->skinning_method == UFBX_SKINNING_METHOD_BLENDED_DQ_LINEAR)
        warnings.push_back("mesh '" + mesh_name + "': " + method_name(skin->skinning_method) +
                           " skinning converted as linear blend skinning");

    const size_t V = mesh->vertices.count;
    const uint32_t K = opts.max_influences;
    const size_t C = skin->clusters.count;

    // Joints: every cluster with a bone, in the file's order.
    std::vector<int32_t> joint_of_cluster(C, -1);
    // joint_of_cluster maps a cluster index to its joint index, or to -1 for a cluster without a
    // bone or with a non-finite bind matrix; weights on such clusters are dropped below.
    std::vector<uint32_t> joint_nodes;
    std::vector<ufbx_matrix> bind;
    for (size_t c = 0; c < C; ++c) {
        const ufbx_skin_cluster *cluster = skin->clusters.data[c];
        if (cluster == nullptr || cluster->bone_node == nullptr || !finite_matrix(cluster->geometry_to_bone)) continue;
        joint_of_cluster[c] = static_cast<int32_t>(joint_nodes.size());
        // Joints are identified by the bone's typed_id, and each joint's geometry_to_bone becomes
        // its inverse bind matrix. joint_nodes and bind stay parallel.
        joint_nodes.push_back(cluster->bone_node->typed_id);
        bind.push_back(cluster->geometry_to_bone);
    }

    // Each vertex has a row of K slots, zero-padded. Joint indices are stored as floats because
    // RigStream values are floats.
    std::vector<float> joints(V * K, 0.0f), weights(V * K, 0.0f);
    // The fallback joint is appended at most once, after all cluster joints, so cluster joint
    // indices never shift. Its bind matrix is the instance's geometry_to_node, so a vertex bound
    // to it follows the mesh node.
    int32_t fallback = -1;   // the mesh node itself, for vertices no bone moves
    size_t lossy = 0, unbound = 0;
    uint32_t widest = 0;
    std::vector<std::pair<double, int32_t>> influences;
    for (size_t v = 0; v < V; ++v) {
        influences.clear();
        // The skin's vertex list can be shorter than the mesh's; vertices past its end get no
        // influences and go to the fallback.
        if (v < skin->vertices.count) {
            const ufbx_skin_vertex sv = skin->vertices.data[v];
            for (uint32_t k = 0; k < sv.num_weights; ++k) {
                const size_t at = static_cast<size_t>(sv.weight_begin) + k;
                // Stops at the end of the weight array even when num_weights claims more.
                if (at >= skin->weights.count) break;
                const ufbx_skin_weight w = skin->weights.data[at];
                if (w.cluster_index >= C || joint_of_cluster[w.cluster_index] < 0) continue;
                // Zero, negative, NaN and infinite weights are skipped.
                if (!(w.weight > 0.0) || !std::isfinite(w.weight)) continue;
                const int32_t joint = joint_of_cluster[w.cluster_index];
                bool merged = false;   // two clusters of one bone are one joint
                for (auto &[weight, j] : influences)
                    if (j == joint) weight += w.weight, merged = true;
                if (!merged) influences.emplace_back(w.weight, joint);
            }
        }
        double total = 0.0;
        for (const auto &[weight, j] : influences) total += weight;
        // A vertex with no usable influence gets full weight on the fallback joint in slot 0; the
        // rest of its row stays zero.
        if (influences.empty() || !(total > 0.0) || !std::isfinite(total)) {
            if (fallback < 0) {
                fallback = static_cast<int32_t>(joint_nodes.size());
                joint_nodes.push_back(instance->typed_id);
                bind.push_back(instance->geometry_to_node);
            }
            joints[v * K] = static_cast<float>(fallback);
            weights[v * K] = 1.0f;
            ++unbound;
            continue;
        }
        // Largest first; equal weights by joint, so the result does not depend on the file's order.
        std::sort(influences.begin(), influences.end(), [](const auto &a, const auto &b) {
            return a.first != b.first ? a.first > b.first : a.second < b.second;
        });
        // Only the K largest influences are kept and then renormalised to sum to 1. Example: 0.5,
        // 0.3, 0.15 and 0.05 with K = 3 give kept_total 0.95. The lost 0.05 exceeds 1% of the
        // total, so the vertex counts as lossy, and it is written as about 0.526, 0.316 and 0.158.
        const size_t kept = std::min<size_t>(K, influences.size());
        widest = std::max<uint32_t>(widest, static_cast<uint32_t>(kept));
        double kept_total = 0.0;
        for (size_t i = 0; i < kept; ++i) kept_total += influences[i].first;
        if (total - kept_total > 0.01 * total) ++lossy;
        for (size_t i = 0; i < kept; ++i) {
            joints[v * K + i] = static_cast<float>(influences[i].second);
            weights[v * K + i] = static_cast<float>(influences[i].first / kept_total);
        }
    }
    // The warning reports the number of lossy vertices and, when K is below 8, suggests raising
    // it.
    if (lossy > 0)
        warnings.push_back("mesh '" + mesh_name + "': " + std::to_string(lossy) + " vertex(es) lose more than 1% of " +
                           "their skin weight to the limit of " + std::to_string(K) + " influences" +
                           (K < 8 ? " (--max-influences 8 keeps more)" : ""));

    // One set of four a stream: glTF's JOINTS_n/WEIGHTS_n.
    const uint32_t sets = widest > 4 ? 2 : 1;
    // A second set is emitted only when some vertex kept more than four influences. Set s takes
    // slots 4s through 4s+3 of each row, and the streams are named joints0/weights0 and
    // joints1/weights1.
    for (uint32_t s = 0; s < sets; ++s) {
        RigStream js, ws;
        js.name = "joints" + std::to_string(s);
        ws.name = "weights" + std::to_string(s);
        js.components = ws.components = 4;
        js.values.resize(V * 4);
        ws.values.resize(V * 4);
        for (size_t v = 0; v < V; ++v)
            for (uint32_t i = 0; i < 4; ++i) {
                js.values[v * 4 + i] = joints[v * K + s * 4 + i];
                ws.values[v * 4 + i] = weights[v * K + s * 4 + i];
            }
        streams.push_back(std::move(js));
        streams.push_back(std::move(ws));
    }

    // One row of 16 per joint in joint_ids order, including the fallback joint when it was added.
    OutArray<double> ibm(joint_nodes.size(), 16);
    for (size_t j = 0; j < joint_nodes.size(); ++j) put_matrix(&ibm[16 * j], bind[j]);
    nb::list ids;
    for (uint32_t id : joint_nodes) ids.append(id);
    nb::dict d;
    d["joint_ids"] = ids;
    d["inverse_bind_matrices"] = ibm.release();
    d["method"] = method_name(skin->skinning_method);
    d["unbound_vertices"] = unbound;
    d["lossy_vertices"] = lossy;
    return d;
}

nb::object export_morphs(const ufbx_mesh *mesh, std::vector<RigStream> &streams, uint64_t max_memory,
                         std::vector<std::string> &warnings) {
    // Each keyframe of each channel of each blend deformer becomes one target with its own
    // streams. count numbers the targets across all deformers, and it names the streams
    // morph_positionN and morph_normalN.
    if (mesh->blend_deformers.count == 0) return nb::none();
    const size_t V = mesh->vertices.count;
    nb::list targets, channels;
    size_t count = 0;
    for (size_t d = 0; d < mesh->blend_deformers.count; ++d) {
        const ufbx_blend_deformer *deformer = mesh->blend_deformers.data[d];
        for (size_t c = 0; c < deformer->channels.count; ++c) {
            const ufbx_blend_channel *channel = deformer->channels.data[c];
            nb::list channel_targets, target_weights;
            for (size_t k = 0; k < channel->keyframes.count; ++k) {
                const ufbx_blend_keyframe &key = channel->keyframes.data[k];
                const ufbx_blend_shape *shape = key.shape;
                if (shape == nullptr || !std::isfinite(key.target_weight)) continue;
                // Normal offsets are used only when there is one for every position offset and the
                // shape has at least one offset.
                const bool has_normals = shape->normal_offsets.count >= shape->num_offsets && shape->num_offsets > 0;
                // The budget covers every target so far, including this one. Example: with 1000
                // vertices and normals, the first target needs 1 * 1000 * 3 * 4 * 2 = 24000 bytes.
                check_budget(static_cast<uint64_t>(count + 1) * V * 3 * sizeof(float) * (has_normals ? 2 : 1),
                             max_memory, "morph targets");
                RigStream ps, ns;
                ps.name = "morph_position" + std::to_string(count);
                ns.name = "morph_normal" + std::to_string(count);
                ps.components = ns.components = 3;
                ps.values.assign(V * 3, 0.0f);
                if (has_normals) ns.values.assign(V * 3, 0.0f);
                // n is the shortest of the three lists, so no offset index can run past any of
                // them.
                const size_t n = std::min({shape->num_offsets, shape->offset_vertices.count, shape->position_offsets.count});
                // Every offset must still be finite as a float32 (and summed per vertex in double).
                const double limit = static_cast<double>(std::numeric_limits<float>::max());
                // A single component above a quarter of float32's maximum, or a NaN, rejects the
                // whole shape. The summing loop then does not run, and both streams stay all zero.
                bool usable = true;
                for (size_t i = 0; i < n && usable; ++i) {
                    const double w = i < shape->offset_weights.count ? shape->offset_weights.data[i] : 1.0;
                    const ufbx_vec3 p = shape->position_offsets.data[i];
                    const ufbx_vec3 q = has_normals ? shape->normal_offsets.data[i] : ufbx_vec3{0.0, 0.0, 0.0};
                    for (double c : {p.x * w, p.y * w, p.z * w, q.x * w, q.y * w, q.z * w})
                        usable = usable && std::fabs(c) <= limit / 4;
                }
                if (!usable) {
                    warnings.push_back("blend shape '" + plain(shape->name) + "': offsets that are not finite; written as zero");
                }
                for (size_t i = 0; i < n && usable; ++i) {
                    // Offsets on vertex indices at or past the mesh's count are ignored; several
                    // offsets on one vertex are added together.
                    const uint32_t v = shape->offset_vertices.data[i];
                    if (v >= V) continue;
                    const double w = i < shape->offset_weights.count ? shape->offset_weights.data[i] : 1.0;
                    const ufbx_vec3 p = shape->position_offsets.data[i];
                    ps.values[3 * v] += static_cast<float>(p.x * w);
                    ps.values[3 * v + 1] += static_cast<float>(p.y * w);
                    ps.values[3 * v + 2] += static_cast<float>(p.z * w);
                    if (has_normals) {
                        const ufbx_vec3 q = shape->normal_offsets.data[i];
                        ns.values[3 * v] += static_cast<float>(q.x * w);
                        ns.values[3 * v + 1] += static_cast<float>(q.y * w);
                        ns.values[3 * v + 2] += static_cast<float>(q.z * w);
                    }
                }
                // For a shape without normals, ns.values is empty and only the positions are
                // scanned.
                for (std::vector<float> *values : {&ps.values, &ns.values})
                    for (float &x : *values)
                        if (!std::isfinite(x)) x = 0.0f;   // several offsets on one vertex can add up past float32
                nb::dict t;
                // A channel with in-between shapes has several keyframes, so each target takes its
                // shape's name; a channel with one keyframe names its single target after the
                // channel. "channel" is the index this channel will get when appended below.
                t["name"] = name_of(channel->keyframes.count > 1 ? shape->name : channel->name);
                t["channel"] = nb::len(channels);
                t["target_weight"] = key.target_weight;
                t["default_weight"] = std::isfinite(key.effective_weight) ? key.effective_weight : 0.0;
                t["normals"] = has_normals;
                // channel_targets lists indices into targets, and target_weights holds each
                // target's weight in the same order.
                channel_targets.append(count);
                target_weights.append(key.target_weight);
                targets.append(t);
                streams.push_back(std::move(ps));
                // No normal stream is added for a target without normals, so morph_normalN exists
                // only for targets whose "normals" entry is true.
                if (has_normals) streams.push_back(std::move(ns));
                ++count;
            }
            // Each channel is recorded even when none of its keyframes produced a target, in which
            // case its targets list is empty.
            nb::dict ch;
            ch["name"] = name_of(channel->name);
            ch["element_id"] = channel->element_id;
            ch["weight"] = std::isfinite(channel->weight) ? channel->weight : 0.0;
            ch["targets"] = channel_targets;
            ch["target_weights"] = target_weights;
            channels.append(ch);
        }
    }
    // Returns None when no keyframe produced a target, even if channels were collected.
    if (count == 0) return nb::none();
    nb::dict out;
    out["targets"] = targets;
    out["channels"] = channels;
    return out;
}

nb::list export_takes(const ufbx_scene *scene, const std::vector<int32_t> &node_out, const RigOptions &opts,
                      double scene_size, uint64_t max_memory, std::vector<std::string> &warnings) {
    nb::list takes;
    // An explicit anim_rate overrides the file's rate. Any rate that is not positive, not finite,
    // or above 1000 falls back to 30. file_rate is kept separately and spaces only the check
    // times.
    double rate = opts.anim_rate > 0.0 ? opts.anim_rate : scene->settings.frames_per_second;
    if (!(rate > 0.0) || !std::isfinite(rate) || rate > 1000.0) rate = 30.0;
    double file_rate = scene->settings.frames_per_second;
    if (!(file_rate > 0.0) || !std::isfinite(file_rate) || file_rate > 1000.0) file_rate = 30.0;
    // ufbx's reduction bounds each key's value error; a quaternion component's
    // error of e turns a point by about 2e radians, and a translation's error is
    // absolute, so the bound is the tolerance in both (scaled for small scenes).
    const double size = scene_size > 0.0 && std::isfinite(scene_size) ? scene_size : 1.0;
    // Example: a tolerance of 0.01 gives a threshold of 0.0025 for a scene of size 1 or larger,
    // and 0.00125 for a scene of size 0.5.
    const double threshold = 0.25 * opts.anim_tolerance * std::min(1.0, size);
    for (size_t s = 0; s < scene->anim_stacks.count; ++s) {
        const ufbx_anim_stack *stack = scene->anim_stacks.data[s];
        if (stack == nullptr || stack->anim == nullptr) continue;
        ufbx_bake_opts bo = {};
        bo.resample_rate = rate;
        bo.key_reduction_enabled = true;
        bo.key_reduction_rotation = true;
        bo.key_reduction_threshold = threshold;
        // Every frame of a long cubic segment (ufbx's default stops at 32 a key).
        bo.max_keyframe_segments = 4096;
        if (opts.anim_rate > 0.0) bo.minimum_sample_rate = std::numeric_limits<double>::infinity();
        // The same limit applies separately to ufbx's temporary and result allocators.
        if (max_memory > 0) {
            bo.temp_allocator.memory_limit = static_cast<size_t>(max_memory);
            bo.result_allocator.memory_limit = static_cast<size_t>(max_memory);
        }
        ufbx_error error;
        BakedOwner baked;
        baked.anim = ufbx_bake_anim(scene, stack->anim, &bo, &error);
        // Exceeding the memory limit aborts the whole export; any other bake failure only skips
        // this take with a warning.
        if (baked.anim == nullptr) {
            if (error.type == UFBX_ERROR_MEMORY_LIMIT)
                throw std::runtime_error("memory limit of " + std::to_string(max_memory) + " bytes exceeded while baking take '" +
                                         plain(stack->name) + "'");
            warnings.push_back("take '" + plain(stack->name) + "' not converted: " +
                               std::string(error.description.data, error.description.length));
            continue;
        }
        const ufbx_baked_anim *anim = baked.anim;
        nb::list nodes, channels;
        for (size_t i = 0; i < anim->nodes.count; ++i) {
            const ufbx_baked_node &bn = anim->nodes.data[i];
            // Only nodes that node_out maps to an output index, by typed_id, are written; the
            // others are dropped.
            if (bn.typed_id >= node_out.size() || node_out[bn.typed_id] < 0) continue;
            nb::dict n;
            n["node"] = node_out[bn.typed_id];
            n["translation"] = vec3_keys(bn.translation_keys, 1.0);
            n["rotation"] = quat_keys(bn.rotation_keys);
            n["scale"] = vec3_keys(bn.scale_keys, 1.0);
            nodes.append(n);
        }
        for (size_t i = 0; i < anim->elements.count; ++i) {
            const ufbx_baked_element &be = anim->elements.data[i];
            // Lights and cameras are not converted; the warning lists only their properties that
            // actually change over the take.
            if (be.element_id >= scene->elements.count) continue;
            const ufbx_element *element = scene->elements.data[be.element_id];
            if (element == nullptr) continue;
            if (element->type == UFBX_ELEMENT_LIGHT || element->type == UFBX_ELEMENT_CAMERA) {
                std::string names;
                for (size_t p = 0; p < be.props.count; ++p)
                    if (!be.props.data[p].constant_value) names += (names.empty() ? "" : ", ") + plain(be.props.data[p].name);
                // A light's or camera's own name is often empty: its node's then.
                const ufbx_node_list &on = element->type == UFBX_ELEMENT_LIGHT ? reinterpret_cast<const ufbx_light *>(element)->instances
                                                                              : reinterpret_cast<const ufbx_camera *>(element)->instances;
                // The casts match the type checked just above. The first instance's node name is
                // used only when the element's own name is empty.
                const std::string shown = element->name.length > 0 || on.count == 0 || on.data[0] == nullptr
                                              ? plain(element->name) : plain(on.data[0]->name);
                if (!names.empty())
                    warnings.push_back(std::string(element->type == UFBX_ELEMENT_LIGHT ? "light" : "camera") + " '" +
                                       shown + "': its animated " + names + " (take '" + plain(stack->name) +
                                       "') not converted");
                continue;
            }
            // Besides lights and cameras, only blend channels are used, and of their properties
            // only DeformPercent.
            if (element->type != UFBX_ELEMENT_BLEND_CHANNEL) continue;
            for (size_t p = 0; p < be.props.count; ++p) {
                const ufbx_baked_prop &prop = be.props.data[p];
                if (plain(prop.name) != "DeformPercent") continue;
                nb::dict ch;
                ch["element_id"] = be.element_id;
                // DeformPercent runs in percent, so a key of 50 is written as 0.5. y and z are
                // scaled too but carry no weight.
                ch["weight"] = vec3_keys(prop.keys, 0.01);   // percent -> fraction, in x
                channels.append(ch);
            }
        }
        // ufbx's own evaluation at the source key times: every written node's
        // world matrix and every blend channel's weight.
        const double begin = std::isfinite(anim->playback_time_begin) ? anim->playback_time_begin : 0.0;
        // A non-finite begin becomes 0, and an end that is non-finite or before begin becomes
        // begin, so the check span is never negative.
        const double end = std::isfinite(anim->playback_time_end) && anim->playback_time_end >= begin ? anim->playback_time_end : begin;
        std::vector<int32_t> written;   // ufbx typed ids of the written nodes, in output order
        for (size_t i = 0; i < node_out.size(); ++i)
            if (node_out[i] >= 0) written.push_back(static_cast<int32_t>(i));
        // At most 2000 times, and at most 2M node matrices (256 MB) in all.
        const size_t most = std::max<size_t>(2, std::min<size_t>(2000, (size_t{1} << 21) / std::max<size_t>(written.size(), 1)));
        // Example: 1000 written nodes allow 2^21 / 1000 = 2097 times, capped at 2000; 10000 nodes
        // allow 209. The floor of 2 keeps both ends of the take.
        const std::vector<double> at = source_key_times(stack, begin, end, file_rate, most);
        std::sort(written.begin(), written.end(), [&](int32_t a, int32_t b) { return node_out[a] < node_out[b]; });
        check_budget(static_cast<uint64_t>(at.size()) * written.size() * 16 * sizeof(double), max_memory, "the animation check");
        OutArray<double> times(at.size(), 0), world(at.size(), written.size() * 16);
        // Parents before children: by depth, each node's world from its parent's.
        std::vector<const ufbx_node *> by_depth;
        // The stable sort by node_depth puts every parent before its children, so a parent's world
        // matrix is already in cache when a child needs it at the same time.
        for (size_t i = 0; i < scene->nodes.count; ++i)
            if (scene->nodes.data[i] != nullptr) by_depth.push_back(scene->nodes.data[i]);
        std::stable_sort(by_depth.begin(), by_depth.end(),
                         [](const ufbx_node *a, const ufbx_node *b) { return a->node_depth < b->node_depth; });
        // cache is indexed by typed_id and is reused across times; every node in by_depth
        // overwrites its entry at each time.
        std::vector<ufbx_matrix> cache(scene->nodes.count, ufbx_identity_matrix);
        for (size_t k = 0; k < at.size(); ++k) {
            times[k] = at[k];
            for (const ufbx_node *node : by_depth) {
                if (node->typed_id >= cache.size()) continue;
                // World is the parent's world times the node's evaluated local matrix. A node
                // whose parent is missing, out of range, or not shallower is treated as a root.
                const ufbx_transform local = ufbx_evaluate_transform(stack->anim, node, at[k]);
                const ufbx_matrix m = ufbx_transform_to_matrix(&local);
                const ufbx_node *parent = node->parent;
                if (parent != nullptr && parent->typed_id < cache.size() && parent->node_depth < node->node_depth)
                    cache[node->typed_id] = ufbx_matrix_mul(&cache[parent->typed_id], &m);
                else
                    cache[node->typed_id] = m;
            }
            // Row k of world holds written.size() row-major matrices at time at[k].
            for (size_t n = 0; n < written.size(); ++n)
                put_matrix(&world[(k * written.size() + n) * 16], cache[static_cast<size_t>(written[n])]);
        }
        nb::list channel_checks;
        // Every blend channel in the scene is evaluated at the same times, not only the channels
        // written above.
        for (size_t c = 0; c < scene->blend_channels.count; ++c) {
            const ufbx_blend_channel *channel = scene->blend_channels.data[c];
            OutArray<double> w(at.size(), 0);
            for (size_t k = 0; k < at.size(); ++k) w[k] = ufbx_evaluate_blend_weight(stack->anim, channel, at[k]);
            nb::dict ch;
            ch["element_id"] = channel->element_id;
            ch["weights"] = w.release();
            channel_checks.append(ch);
        }
        nb::dict check;
        check["times"] = times.release();
        check["world"] = world.release();
        check["channels"] = channel_checks;

        nb::dict take;
        take["check"] = check;
        take["name"] = name_of(stack->name);
        // start and end are ufbx's playback times as given, unlike the sanitised span used for the
        // check.
        take["start"] = anim->playback_time_begin;
        take["end"] = anim->playback_time_end;
        take["nodes"] = nodes;
        take["channels"] = channels;
        takes.append(take);
    }
    return takes;
}

}  // namespace brennolex::kernels
