#include "module/module.hpp"

namespace brennolex {

void bind_vectors(nb::module_ &) {}

}  // namespace brennolex
