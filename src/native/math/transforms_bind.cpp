#include "module/module.hpp"

namespace brennolex {

void bind_transforms(nb::module_ &) {}

}  // namespace brennolex
