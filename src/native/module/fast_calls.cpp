/*
 * Implements the helpers behind fast type slots: a private module for overload chains,
 * process-long fallback references, argument repacking for vectorcall, and float reads that leave
 * no error set.
 */
#include "module/fast_calls.hpp"

#include <deque>
#include <string>
#include <vector>

namespace brennolex {

nb::handle overload_scope() {
    // Made once and never released; if PyModule_New fails the pointer stays null, so the next call
    // tries again.
    static PyObject *scope = nullptr;
    if (!scope) {
        scope = PyModule_New("_brennolex_native");
        if (!scope) throw nb::python_error();
    }
    return scope;
}

// Releasing ownership means the reference is never dropped, so the returned pointer stays valid
// for the process.
PyObject *keep(nb::object fn) { return fn.release().ptr(); }

PyObject *call_with_self(PyObject *fn, PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                         PyObject *kwnames) noexcept {
    const Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
    if (nkw < 0) return nullptr;
    // One slot each for self, the positionals and the keyword values; 2 positionals and 1 keyword
    // give 4.
    const size_t total = static_cast<size_t>(nargs + nkw) + 1;
    PyObject *small[8];
    std::vector<PyObject *> large;
    PyObject **buf = small;
    if (total > 8) {
        try {
            large.resize(total);
        } catch (...) {
            return PyErr_NoMemory();
        }
        buf = large.data();
    }
    buf[0] = self;
    for (size_t i = 1; i < total; ++i) buf[i] = args[i - 1];
    // Keyword values still trail the positionals, so the shifted count nargs + 1 keeps kwnames
    // naming them.
    return PyObject_Vectorcall(fn, buf, static_cast<size_t>(nargs) + 1, kwnames);
}

PyObject *call_fallback(PyObject *fn, PyObject *a) noexcept {
    PyObject *args[1] = {a};
    return PyObject_Vectorcall(fn, args, 1, nullptr);
}

PyObject *call_fallback(PyObject *fn, PyObject *a, PyObject *b) noexcept {
    PyObject *args[2] = {a, b};
    return PyObject_Vectorcall(fn, args, 2, nullptr);
}

bool fast_double(PyObject *o, double &out) noexcept {
    if (PyFloat_Check(o)) {
        out = PyFloat_AsDouble(o);
        // -1.0 is a real value, so only a set error marks failure.
        if (out == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        return true;
    }
    // Exact int only: int subclasses, bool included, take the fallback path.
    if (PyLong_CheckExact(o)) {
        out = PyLong_AsDouble(o);
        if (out == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        return true;
    }
    return false;
}

const char *doc_of(PyObject *fn) {
    // deque: the strings never move once made
    static std::deque<std::string> docs;
    nb::str doc(nb::getattr(nb::handle(fn), "__doc__"));
    // Appends a fresh string on every call, even for a function seen before.
    docs.emplace_back(doc.c_str());
    return docs.back().c_str();
}

void place_slot_wrapper(nb::handle cls, const char *name) {
    nb::object wrapper = nb::getattr(cls, name);
    nb::delattr(cls, name);
    nb::setattr(cls, name, wrapper);
}

}  // namespace brennolex
