#include "module/module.hpp"

namespace brennolex {

void bind_kdtree(nb::module_ &) {}

}  // namespace brennolex
