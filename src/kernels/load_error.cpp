// Why a scene file does not load, in ufbx's own words.
//
// The scene module's loader says only that a file failed: its ufbx keeps no
// error stack. This module links a ufbx built with one, and loads the file
// again with it (same load options) when a check needs the reason: ufbx's
// innermost description and, where it gives one, its detail, e.g.
// "Failed to load: Bad array encoding (node 'Vertices')".
//
// The load runs under ufbx's allocator limits, so a hostile file costs at
// most the memory the caller allows. A load that runs into those limits
// tells nothing about the file: it gives no reason, as a file that loads does.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include <ufbx.h>

#include "kernels.hpp"

namespace brennolex::kernels {
namespace {

std::string text_of(const ufbx_string &s) {
    return s.data != nullptr ? std::string(s.data, s.length) : std::string();
}

// Whether a frame's text is a message ("Bad value type") rather than the
// source of the check that failed ("!uc->eof").
bool is_message(const std::string &text) {
    if (text.empty() || text[0] < 'A' || text[0] > 'Z') return false;
    return text.find_first_of("_!=<>&|*[]{}") == std::string::npos;
}

// "description: innermost frame (info)", leaving out what ufbx did not give.
// A frame that holds a failed check rather than a message is named with its
// function, as ufbx's own error text names it.
std::string reason_of(const ufbx_error &error) {
    std::string out = text_of(error.description);
    if (out.empty()) out = "Unknown error";
    if (error.stack_size > 0) {
        const ufbx_error_frame &inner = error.stack[0];  // the first failure, where the others began
        const std::string text = text_of(inner.description);
        if (is_message(text)) {
            if (text != out) out += ": " + text;
        } else if (!text.empty()) {
            const std::string function = text_of(inner.function);
            out += ": " + (function.empty() ? text : function + ": " + text);
        }
    }
    if (error.info_length > 0 && error.info_length < UFBX_ERROR_INFO_LENGTH)
        out += " (" + std::string(error.info, error.info_length) + ")";
    for (char &c : out)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    return out;
}

std::optional<std::string> load_error_reason(const std::string &path, uint64_t memory_limit) {
    if (path.find('\0') != std::string::npos) throw nb::value_error("path contains a NUL character");
    if (memory_limit == 0) throw nb::value_error("memory_limit must be > 0");
    ufbx_load_opts opts;
    std::memset(&opts, 0, sizeof(opts));
    // The options of the scene module's loader: a file fails here as it fails there.
    opts.ignore_animation = true;
    opts.ignore_embedded = true;
    const size_t limit = memory_limit > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(memory_limit);
    opts.temp_allocator.memory_limit = limit;
    opts.result_allocator.memory_limit = limit;
    ufbx_error error;
    std::memset(&error, 0, sizeof(error));
    ufbx_scene *scene = nullptr;
    {
        nb::gil_scoped_release unlocked;
        scene = ufbx_load_file_len(path.data(), path.size(), &opts, &error);
    }
    if (scene != nullptr) {
        ufbx_free_scene(scene);
        return std::nullopt;
    }
    switch (error.type) {
        case UFBX_ERROR_OUT_OF_MEMORY:
        case UFBX_ERROR_MEMORY_LIMIT:
        case UFBX_ERROR_ALLOCATION_LIMIT:
            return std::nullopt;
        default:
            return reason_of(error);
    }
}

}  // namespace

void bind_load_error(nb::module_ &m) {
    m.def("load_error_reason", &load_error_reason, nb::arg("path"), nb::arg("memory_limit"),
          "Why ufbx cannot load the file at path (UTF-8): its description, innermost error and detail, "
          "as one line; None when the file loads, or when loading it needs more than memory_limit bytes "
          "of temporary or of result memory.");
}

}  // namespace brennolex::kernels
