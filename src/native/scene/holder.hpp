// Shared ownership of one loaded ufbx scene.
#pragma once

#include <memory>

#include <ufbx.h>

namespace brennolex {

// Owns one ufbx scene. Created only through std::make_shared and reached only
// through std::shared_ptr<SceneHolder>; every scene handle and every array that
// points into the scene holds a copy, so the scene goes with the last of them.
struct SceneHolder {
    ufbx_scene *scene_ptr = nullptr;

    SceneHolder() = default;
    explicit SceneHolder(ufbx_scene *scene) : scene_ptr(scene) {}
    SceneHolder(const SceneHolder &) = delete;
    SceneHolder &operator=(const SceneHolder &) = delete;
    ~SceneHolder() {
        if (scene_ptr) ufbx_free_scene(scene_ptr);
    }
};

using HolderPtr = std::shared_ptr<SceneHolder>;

}  // namespace brennolex
