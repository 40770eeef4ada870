/*
 * Registers Axis and NodeType as Python enums, each member named exactly as its C++ enumerator, so
 * Python compares against the values the scene model returns.
 */
#include "module/enums.hpp"
#include "module/module.hpp"

namespace brennolex {

void bind_enums(nb::module_ &m) {
    // Python values equal the int32 values fixed in enums.hpp.
    nb::enum_<Axis>(m, "Axis")
        .value("PositiveX", Axis::PositiveX)
        .value("NegativeX", Axis::NegativeX)
        .value("PositiveY", Axis::PositiveY)
        .value("NegativeY", Axis::NegativeY)
        .value("PositiveZ", Axis::PositiveZ)
        .value("NegativeZ", Axis::NegativeZ)
        .value("Unknown", Axis::Unknown);

    nb::enum_<NodeType>(m, "NodeType")
        .value("Mesh", NodeType::Mesh)
        .value("Group", NodeType::Group)
        .value("Bone", NodeType::Bone)
        .value("Camera", NodeType::Camera)
        .value("Light", NodeType::Light)
        .value("Other", NodeType::Other);
}

}  // namespace brennolex
