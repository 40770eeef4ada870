#include "module/module.hpp"

namespace brennolex {

void bind_geometry(nb::module_ &) {}

}  // namespace brennolex
