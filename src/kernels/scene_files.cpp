// Scene files below a folder, with the stamps that key the result cache.
//
// The walk names files as os.walk would (a folder's path, "/", the entry's
// name; names decoded as the file-system encoding decodes them, undecodable
// bytes escaped) and follows folders unless they are symbolic links. A
// folder that cannot be opened or read is passed over.
//
// A file's stamp is its resolved path, size and modification time (ns) from
// lstat: the resolved path is the folder's resolved path (asked of Python
// once per folder, so that it is os.path.realpath's) and the file's name. A
// symbolic link is stamped by Python as the file it names. A stamp that
// cannot be taken is None. These are the rules of cache.stamp_in_folder (the
// tests compare the two); this walk only spares a large library the cost of
// a Python object per lstat field of every file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <nanobind/stl/string.h>

#include "kernels.hpp"

namespace brennolex::kernels {
namespace {

// A closed directory stream whatever way the scope ends.
struct DirStream {
    DIR *dir;
    explicit DirStream(const std::string &path) : dir(opendir(path.c_str())) {}
    ~DirStream() {
        if (dir != nullptr) closedir(dir);
    }
    DirStream(const DirStream &) = delete;
    DirStream &operator=(const DirStream &) = delete;
};

std::string fs_encoded(nb::handle text) {
    nb::object encoded = nb::steal(PyUnicode_EncodeFSDefault(text.ptr()));
    if (!encoded.is_valid()) throw nb::python_error();
    char *data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(encoded.ptr(), &data, &size) != 0) throw nb::python_error();
    return std::string(data, static_cast<std::size_t>(size));
}

nb::object fs_decoded(const std::string &bytes) {
    nb::object text = nb::steal(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
    if (!text.is_valid()) throw nb::python_error();
    return text;
}

// os.path.join(folder, name) as os.scandir forms an entry's path.
std::string joined(const std::string &folder, const char *name) {
    std::string path = folder;
    if (!path.empty() && path.back() != '/') path.push_back('/');
    path.append(name);
    return path;
}

bool is_scene_name(const char *name, const std::vector<std::string> &suffixes) {
    const std::size_t length = std::strlen(name);
    for (const std::string &suffix : suffixes) {
        const std::size_t n = suffix.size();
        if (length <= n) continue;
        bool same = true;
        for (std::size_t k = 0; k < n && same; ++k) {
            char c = name[length - n + k];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == suffix[k];
        }
        if (!same) continue;
        // ".obj" alone, or "..obj", is a name without an extension
        for (std::size_t k = 0; k < length - n; ++k)
            if (name[k] != '.') return true;
    }
    return false;
}

nb::object concatenated(nb::handle a, nb::handle b) {
    nb::object text = nb::steal(PyUnicode_Concat(a.ptr(), b.ptr()));
    if (!text.is_valid()) throw nb::python_error();
    return text;
}

// OSError and ValueError are what a stamp that cannot be taken raises.
bool is_stamp_failure(nb::python_error &error) {
    return error.matches(PyExc_OSError) || error.matches(PyExc_ValueError);
}

nb::object nanoseconds(const struct timespec &t) {
    std::int64_t ns = 0;
    if (!__builtin_mul_overflow(static_cast<std::int64_t>(t.tv_sec), std::int64_t(1000000000), &ns) &&
        !__builtin_add_overflow(ns, static_cast<std::int64_t>(t.tv_nsec), &ns))
        return nb::int_(ns);
    // Beyond the year 2262: Python's own arithmetic, as os.stat does it.
    nb::object seconds = nb::steal(PyLong_FromLongLong(static_cast<long long>(t.tv_sec)));
    nb::object billion = nb::steal(PyLong_FromLong(1000000000L));
    nb::object scaled = nb::steal(PyNumber_Multiply(seconds.ptr(), billion.ptr()));
    if (!scaled.is_valid()) throw nb::python_error();
    nb::object rest = nb::steal(PyLong_FromLong(static_cast<long>(t.tv_nsec)));
    nb::object total = nb::steal(PyNumber_Add(scaled.ptr(), rest.ptr()));
    if (!total.is_valid()) throw nb::python_error();
    return total;
}

void scene_files_below(nb::str folder, nb::dict out, nb::tuple suffix_texts, nb::object make_stamp,
                       nb::object real_folder, nb::object stamp_link) {
    const bool stamped = !make_stamp.is_none();
    if (stamped && (real_folder.is_none() || stamp_link.is_none()))
        throw nb::type_error("make_stamp needs real_folder and stamp_link");
    std::vector<std::string> suffixes;
    for (nb::handle s : suffix_texts) {
        std::string suffix = nb::cast<std::string>(s);
        for (char c : suffix)
            if (c >= 'A' && c <= 'Z') throw nb::value_error("suffixes must be in lower case");
        suffixes.push_back(std::move(suffix));
    }
    const std::string root = fs_encoded(folder);
    if (root.find('\0') != std::string::npos) throw nb::value_error("embedded null byte");

    std::vector<std::string> stack{root};
    while (!stack.empty()) {
        const std::string top = std::move(stack.back());
        stack.pop_back();
        DirStream stream(top);
        if (stream.dir == nullptr) continue;
        const int fd = dirfd(stream.dir);
        // The folder's path as a file's path starts ("folder/"), decoded once:
        // UTF-8 decodes the same in parts cut at a "/" as in one piece.
        const nb::object top_prefix = fs_decoded(joined(top, ""));
        nb::object real_prefix;     // the folder's resolved path and "/", once a file needs it
        bool real_failed = false;
        for (;;) {
            const struct dirent *entry = readdir(stream.dir);
            if (entry == nullptr) break;  // the end, or a folder that cannot be read further
            const char *name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;

            // Folders as DirEntry.is_dir() sees them (following links); a link to one is not followed.
            unsigned char type = entry->d_type;
            struct stat st {};
            bool have_lstat = false;
            if (type == DT_UNKNOWN) {
                if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                    have_lstat = true;
                    type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
                }
            }
            if (type == DT_DIR) {
                stack.push_back(joined(top, name));
                continue;
            }
            if (type == DT_LNK) {
                struct stat target {};
                if (fstatat(fd, name, &target, 0) == 0 && S_ISDIR(target.st_mode)) continue;
            }
            if (!is_scene_name(name, suffixes)) continue;

            const nb::object name_text = fs_decoded(std::string(name));
            nb::object path = concatenated(top_prefix, name_text);
            if (!stamped) {
                out[path] = nb::none();
                continue;
            }
            nb::object stamp = nb::none();
            if (!have_lstat && fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) have_lstat = true;
            if (have_lstat && S_ISLNK(st.st_mode)) {
                try {
                    stamp = stamp_link(path);
                } catch (nb::python_error &error) {
                    if (!is_stamp_failure(error)) throw;
                }
            } else if (have_lstat) {
                if (!real_prefix.is_valid() && !real_failed) {
                    try {
                        nb::object real = real_folder(fs_decoded(top));
                        if (!PyUnicode_Check(real.ptr())) throw nb::type_error("real_folder must return a str");
                        const Py_ssize_t length = PyUnicode_GetLength(real.ptr());
                        const bool ends_in_slash = length > 0 && PyUnicode_ReadChar(real.ptr(), length - 1) == '/';
                        real_prefix = ends_in_slash ? real : concatenated(real, nb::str("/"));
                    } catch (nb::python_error &error) {
                        if (!is_stamp_failure(error)) throw;
                        real_failed = true;
                    }
                }
                if (real_prefix.is_valid()) {
                    nb::object fields = nb::make_tuple(concatenated(real_prefix, name_text),
                                                       nb::int_(static_cast<std::int64_t>(st.st_size)),
                                                       nanoseconds(st.st_mtim));
                    stamp = make_stamp(fields);
                }
            }
            out[path] = stamp;
        }
    }
}

}  // namespace

void bind_scene_files(nb::module_ &m) {
    m.def("scene_files_below", &scene_files_below, nb::arg("folder"), nb::arg("out"), nb::arg("suffixes"),
          nb::arg("make_stamp").none() = nb::none(), nb::arg("real_folder").none() = nb::none(),
          nb::arg("stamp_link").none() = nb::none(),
          "Put every file below folder whose name ends in one of suffixes (lower case; any letter\n"
          "case matches) into the dict out, keyed by its path as os.walk names it. Its value is\n"
          "None, or with make_stamp its stamp: make_stamp((resolved path, size, mtime_ns)) from\n"
          "lstat, the resolved path being real_folder(folder of the file) + '/' + name, and for a\n"
          "symbolic link stamp_link(path). A stamp that cannot be taken (OSError, ValueError) is\n"
          "None. Folders that are symbolic links are not followed; folders that cannot be read\n"
          "are passed over.");
}

}  // namespace brennolex::kernels
