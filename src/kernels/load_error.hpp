// Why ufbx could not load a file, as a sentence an artist understands.
//
// Shared by the load-error reason of `check` (load_error.cpp) and the
// failures of the export reader (export_reader.cpp): both say it the same way.
#pragma once

#include <string>

#include <ufbx.h>

namespace brennolex::kernels {

// A short sentence for the kind of error, then ufbx's detail in parentheses
// where it says more ("not an FBX or OBJ file (expected a 'Name:' token)").
// A failed internal check of ufbx's never leads the line; it is kept, named
// with its function, only as the detail of an error of no known kind.
// One line: no line breaks or tabs.
std::string plain_load_error(const ufbx_error &error);

}  // namespace brennolex::kernels
