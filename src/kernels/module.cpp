// Entry of _brennolex_kernels: the native kernels behind the tools.
#include "kernels.hpp"

NB_MODULE(_brennolex_kernels, m) {
    using namespace brennolex::kernels;
    m.attr("__doc__") = "Native kernels of the brennolex tools (checks, pictures and the export reader).";
    // One bind_* call per kernel file.
    bind_duplicate_vertices(m);
    bind_export_reader(m);
    bind_face_measures(m);
    bind_load_error(m);
    bind_meshopt_codec(m);
    bind_rasterize(m);
    bind_topology(m);
    bind_uv_overlap(m);
    bind_uv_padding(m);
    bind_uv_shells(m);
}
