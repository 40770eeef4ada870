#include "module/module.hpp"

namespace brennolex {

void bind_scene(nb::module_ &) {}

}  // namespace brennolex
