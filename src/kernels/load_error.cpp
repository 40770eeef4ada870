// Why a scene file does not load, in plain words.
//
// The scene module's loader says only that a file failed: its ufbx keeps no
// error stack. This module links a ufbx built with one, and loads the file
// again with it (same load options) when a check needs the reason. The
// reason leads with a sentence for the kind of error ("the file ends too
// early (truncated)", "unsupported FBX version 5000") and keeps what ufbx
// adds in parentheses. The export reader words its failures with the same
// function (load_error.hpp).
//
// The load runs under ufbx's allocator limits, so a hostile file costs at
// most the memory the caller allows. A load that runs into those limits
// tells nothing about the file: it gives no reason, as a file that loads does.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernels.hpp"
#include "load_error.hpp"

namespace brennolex::kernels {
namespace {

// What is known of a failed load: ufbx's error kind and description, its
// error stack innermost first (function, failed check or message) and its detail.
struct Failure {
    ufbx_error_type type = UFBX_ERROR_UNKNOWN;
    std::string description;
    std::vector<std::pair<std::string, std::string>> frames;
    std::string info;
};

std::string text_of(const ufbx_string &s) {
    return s.data != nullptr ? std::string(s.data, s.length) : std::string();
}

bool starts_with(const std::string &text, const char *prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Whether a frame's text is a message ("Bad value type") rather than the
// source of the check that failed ("!uc->eof").
bool is_message(const std::string &text) {
    if (text.empty() || text[0] < 'A' || text[0] > 'Z') return false;
    return text.find_first_of("_!=<>&|*[]{}()") == std::string::npos;
}

// A message as part of a sentence: "Expected a 'Name:' token" -> "expected a 'Name:' token".
std::string lowered(std::string text) {
    if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z'))
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

// The innermost message of the stack, if it gives one.
std::string innermost_message(const Failure &f) {
    if (f.frames.empty() || !is_message(f.frames[0].second)) return {};
    return f.frames[0].second;
}

// Whether the failure was reading past the end of the file.
bool ran_out_of_data(const Failure &f) {
    if (f.frames.empty()) return false;
    const std::string &function = f.frames[0].first;
    const std::string &check = f.frames[0].second;
    return function == "ufbxi_refill" || function == "ufbxi_skip_bytes" || function == "ufbxi_read_bytes" ||
           check.find("eof") != std::string::npos;
}

// "sentence (detail)", or the sentence alone without a detail.
std::string with_detail(const std::string &sentence, const std::string &detail) {
    return detail.empty() ? sentence : sentence + " (" + detail + ")";
}

// A failure of no named kind: what the innermost frame was reading.
std::string damaged(const Failure &f) {
    if (ran_out_of_data(f)) return "the file ends too early (truncated)";
    const std::string message = innermost_message(f);
    if (!message.empty()) return "the file is damaged (" + lowered(message) + ")";
    std::string source;
    if (!f.frames.empty()) {
        const auto &[function, check] = f.frames[0];
        source = function.empty() ? check : check.empty() ? function : function + ": " + check;
        if (starts_with(function, "ufbxi_binary_parse_node") || starts_with(function, "ufbxi_binary_"))
            return "the file is damaged: a record's size does not match what it holds (ufbx " + source + ")";
        if (starts_with(function, "ufbxi_ascii_"))
            return "the file's text cannot be read as FBX (ufbx " + source + ")";
    }
    return with_detail("the file is damaged or holds data that cannot be read",
                       source.empty() ? std::string() : "ufbx " + source);
}

// "912 (max 799)" -> {912, 800}, from ufbx's detail of an index out of range.
std::optional<std::pair<unsigned long long, unsigned long long>> index_and_count(const std::string &info) {
    const char *p = info.c_str();
    char *end = nullptr;
    const unsigned long long index = std::strtoull(p, &end, 10);
    if (end == p || std::strncmp(end, " (max ", 6) != 0) return std::nullopt;
    p = end + 6;
    const unsigned long long max = std::strtoull(p, &end, 10);
    if (end == p || *end != ')') return std::nullopt;
    return std::make_pair(index, max + 1);
}

std::string sentence_of(const Failure &f) {
    switch (f.type) {
        case UFBX_ERROR_TRUNCATED_FILE:
            return "the file ends too early (truncated)";
        case UFBX_ERROR_UNRECOGNIZED_FILE_FORMAT:
            return "not an FBX or OBJ file";
        case UFBX_ERROR_EMPTY_FILE:
            return "the file is empty";
        case UFBX_ERROR_FILE_NOT_FOUND:
            return with_detail("the file cannot be opened", f.info);
        case UFBX_ERROR_EXTERNAL_FILE_NOT_FOUND:
            return with_detail("a file it needs is missing", f.info);
        case UFBX_ERROR_IO:
            return "the file cannot be read (input/output error)";
        case UFBX_ERROR_OUT_OF_MEMORY:
        case UFBX_ERROR_MEMORY_LIMIT:
        case UFBX_ERROR_ALLOCATION_LIMIT:
            return "loading the file needs more memory than it may take";
        case UFBX_ERROR_INVALID_UTF8:
            return "the file holds text that is not valid UTF-8";
        case UFBX_ERROR_BAD_NURBS:
            return "a NURBS curve or surface is not valid";
        case UFBX_ERROR_NODE_DEPTH_LIMIT:
            return "the node hierarchy is nested too deep";
        case UFBX_ERROR_THREADED_ASCII_PARSE:
            return "an array in the file's text cannot be read";
        case UFBX_ERROR_FEATURE_DISABLED:
            return with_detail("the file needs a reader feature that is not built in", f.info);
        case UFBX_ERROR_BAD_INDEX: {
            const auto numbers = index_and_count(f.info);
            if (!numbers) return with_detail("an index in the file is out of range", f.info);
            bool face_vertex = false;
            for (const auto &frame : f.frames)
                face_vertex = face_vertex || frame.second.find("num_vertices") != std::string::npos;
            return std::string(face_vertex ? "a face refers to vertex " : "the file refers to item ") +
                   std::to_string(numbers->first) + " of " + std::to_string(numbers->second);
        }
        case UFBX_ERROR_UNSUPPORTED_VERSION:
            // ufbx names the version of any file it could not read that
            // declares one it does not support; 0 is a version never read.
            if (!f.info.empty() && f.info != "0") return "unsupported FBX version " + f.info;
            return damaged(f);
        default:
            break;
    }
    if (starts_with(f.description, "Not an FBX file"))
        return with_detail("not an FBX or OBJ file", lowered(innermost_message(f)));
    return damaged(f);
}

std::string one_line(std::string text) {
    for (char &c : text)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    return text;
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
            return plain_load_error(error);
    }
}

// The sentence for an error given as ufbx describes it: its description
// ("Truncated file", "Bad index", "Unsupported version", ...), its stack
// innermost first and its detail. The kind follows from the description, as
// ufbx itself derives it.
std::string describe_load_error(const std::string &description,
                                const std::vector<std::pair<std::string, std::string>> &frames,
                                const std::string &info) {
    static const std::pair<const char *, ufbx_error_type> kinds[] = {
        {"Truncated file", UFBX_ERROR_TRUNCATED_FILE},
        {"Unrecognized file format", UFBX_ERROR_UNRECOGNIZED_FILE_FORMAT},
        {"Empty file", UFBX_ERROR_EMPTY_FILE},
        {"File not found", UFBX_ERROR_FILE_NOT_FOUND},
        {"External file not found", UFBX_ERROR_EXTERNAL_FILE_NOT_FOUND},
        {"IO error", UFBX_ERROR_IO},
        {"Out of memory", UFBX_ERROR_OUT_OF_MEMORY},
        {"Memory limit exceeded", UFBX_ERROR_MEMORY_LIMIT},
        {"Invalid UTF-8", UFBX_ERROR_INVALID_UTF8},
        {"Bad NURBS geometry", UFBX_ERROR_BAD_NURBS},
        {"Bad index", UFBX_ERROR_BAD_INDEX},
        {"Node depth limit exceeded", UFBX_ERROR_NODE_DEPTH_LIMIT},
        {"Threaded ASCII parse error", UFBX_ERROR_THREADED_ASCII_PARSE},
        {"Feature disabled", UFBX_ERROR_FEATURE_DISABLED},
        {"Unsupported version", UFBX_ERROR_UNSUPPORTED_VERSION},
    };
    Failure f;
    f.description = description;
    for (const auto &[name, type] : kinds)
        if (description == name) f.type = type;
    f.frames = frames;
    f.info = info;
    return one_line(sentence_of(f));
}

}  // namespace

std::string plain_load_error(const ufbx_error &error) {
    Failure f;
    f.type = error.type;
    f.description = text_of(error.description);
    const uint32_t depth = error.stack_size < UFBX_ERROR_STACK_MAX_DEPTH ? error.stack_size : UFBX_ERROR_STACK_MAX_DEPTH;
    for (uint32_t i = 0; i < depth; ++i)
        f.frames.emplace_back(text_of(error.stack[i].function), text_of(error.stack[i].description));
    if (error.info_length > 0 && error.info_length < UFBX_ERROR_INFO_LENGTH) f.info.assign(error.info, error.info_length);
    return one_line(sentence_of(f));
}

void bind_load_error(nb::module_ &m) {
    m.def("load_error_reason", &load_error_reason, nb::arg("path"), nb::arg("memory_limit"),
          "Why ufbx cannot load the file at path (UTF-8), as one line: a plain sentence for the kind of error, "
          "ufbx's detail in parentheses; None when the file loads, or when loading it needs more than "
          "memory_limit bytes of temporary or of result memory.");
    m.def("describe_load_error", &describe_load_error, nb::arg("description"), nb::arg("frames"), nb::arg("info"),
          "The reason load_error_reason gives for an error as ufbx describes it: its description (\"Bad index\"), "
          "its error stack innermost first as (function, check or message) pairs, and its detail.");
}

}  // namespace brennolex::kernels
