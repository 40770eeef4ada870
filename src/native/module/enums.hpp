/*
 * Declares the scene model's enums with explicitly fixed integer values.
 */
#pragma once

#include <cstdint>

namespace brennolex {

// Same numbering as ufbx_coordinate_axis for 0..5.
enum class Axis : int32_t {
    PositiveX = 0,
    NegativeX = 1,
    PositiveY = 2,
    NegativeY = 3,
    PositiveZ = 4,
    NegativeZ = 5,
    // Any other ufbx axis value reads as this.
    Unknown = 6,
};

enum class NodeType : int32_t {
    Mesh = 0,
    Group = 1,
    Bone = 2,
    Camera = 3,
    Light = 4,
    Other = 5,
};

}  // namespace brennolex
