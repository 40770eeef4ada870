#include "module/module.hpp"

namespace brennolex {

void bind_topology(nb::module_ &) {}

}  // namespace brennolex
