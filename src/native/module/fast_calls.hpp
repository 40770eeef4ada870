// Helpers for type slots and method-table entries that skip nanobind's
// overload dispatch on the argument types that matter for speed.
//
// Every other call (another argument type, an uninitialised instance, a
// keyword, a wrong argument count) goes to a nanobind function with exactly
// the signature a plain binding would have. That function converts or raises
// the binding layer's TypeError, so results and error texts are those of a
// plain binding.
//
// Such functions must not become attributes of the class: setting a dunder
// on a class resets its slot to CPython's generic dispatch. They are kept
// here for the life of the process instead; overloads of one name are chained
// in a private module object (overload_scope()).
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace brennolex {

// A scope for nb::cpp_function overload chains that is no class (made once).
nb::handle overload_scope();

// Keeps a fallback function for the life of the process; returns it borrowed.
PyObject *keep(nb::object fn);

// fn(self, *args, **kwargs) from the arguments of a METH_FASTCALL |
// METH_KEYWORDS method; a new reference or nullptr with the error set.
PyObject *call_with_self(PyObject *fn, PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                         PyObject *kwnames) noexcept;

// fn(a) and fn(a, b).
PyObject *call_fallback(PyObject *fn, PyObject *a) noexcept;
PyObject *call_fallback(PyObject *fn, PyObject *a, PyObject *b) noexcept;

// A Python float (or subclass) or an exact int that converts to a double
// without overflow; false leaves no error set.
bool fast_double(PyObject *o, double &out) noexcept;

// Is `o` a ready (initialised) instance of the nanobind class `tp` or of a
// subclass of it?
inline bool ready_instance(PyObject *o, PyTypeObject *tp) noexcept {
    return (Py_TYPE(o) == tp || PyType_IsSubtype(Py_TYPE(o), tp)) && nb::inst_ready(o);
}

// A new ready instance of the nanobind value class `tp` holding `value`.
// nullptr with the Python error set when the allocation fails.
template <typename T> PyObject *new_value(PyTypeObject *tp, const T &value) noexcept {
    try {
        nb::object obj = nb::inst_alloc(nb::handle(reinterpret_cast<PyObject *>(tp)));
        new (nb::inst_ptr<T>(obj)) T(value);
        nb::inst_mark_ready(obj);
        return obj.release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
    } catch (...) {
        PyErr_NoMemory();
    }
    return nullptr;
}

// The docstring of a fallback function (its signatures), kept for a
// method-table entry: CPython reads ml_doc whenever __doc__ is asked for, so
// it may be filled in after the class is made.
const char *doc_of(PyObject *fn);

// Moves the method CPython made for a type slot (a slot wrapper such as
// `__len__`) to the end of the class namespace, where the next binding would
// have put it, so the class lists its members in the order they are bound.
// Setting a class attribute to the slot's own wrapper keeps the slot function.
void place_slot_wrapper(nb::handle cls, const char *name);

}  // namespace brennolex
