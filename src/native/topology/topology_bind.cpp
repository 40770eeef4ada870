// Python bindings of the topology layer: MeshCore, the four element proxies,
// the four collections with their iterators, and UVChannel.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include <nanobind/stl/string.h>

#include "math/vec_ops.hpp"
#include "module/fast_calls.hpp"
#include "module/module.hpp"
#include "topology/elements.hpp"

namespace brennolex {
namespace topo {

PyObject *proxy_types[4] = {nullptr, nullptr, nullptr, nullptr};

namespace {

using namespace nb::literals;

using I32Out = nb::ndarray<nb::numpy, int32_t, nb::ndim<1>, nb::c_contig>;
using I32View = nb::ndarray<nb::numpy, const int32_t, nb::ndim<1>, nb::c_contig>;

const char *const kCollectionNames[4] = {"FaceCollection", "EdgeCollection", "VertexCollection",
                                         "CornerCollection"};
const char *const kIterNames[4] = {"_FaceIter", "_EdgeIter", "_VertexIter", "_CornerIter"};
const char *const kProxyNames[4] = {"Face", "Edge", "Vertex", "Corner"};

// A new writable int32 numpy array of length n that owns its buffer.
nb::object new_int32_array(int64_t n, int32_t **data_out) {
    // A negative n is treated as zero, so the array is empty rather than an error.
    const size_t len = static_cast<size_t>(n > 0 ? n : 0);
    // At least one element is allocated, so the buffer pointer handed back is real even when the
    // array reports length zero.
    int32_t *buf = new int32_t[len > 0 ? len : 1];
    // The capsule owns the buffer and frees it with delete[] once the numpy array, and every view
    // taken from it, has released the capsule.
    nb::capsule owner(buf, [](void *p) noexcept { delete[] static_cast<int32_t *>(p); });
    size_t shape[1] = {len};
    // The numpy array wraps buf in place with the capsule as its owner; the caller fills the
    // values through data_out after this returns.
    nb::object arr = nb::cast(I32Out(buf, 1, shape, owner));
    *data_out = buf;
    return arr;
}

// Builds the int32 array start, start+1, ..., start+n-1; a zero or negative n gives an empty
// array.
nb::object arange_int32(int64_t start, int64_t n) {
    int32_t *data = nullptr;
    nb::object arr = new_int32_array(n, &data);
    // Each value goes through uint32, so it wraps modulo 2**32 instead of overflowing: start
    // 2147483647, i 1 gives 2147483648, which is stored as -2147483648.
    for (int64_t i = 0; i < n; ++i) data[i] = static_cast<int32_t>(static_cast<uint32_t>(start + i));
    return arr;
}

// A read-only int32 array over memory owned by `owner`.
nb::object int32_view(const int32_t *ptr, int64_t n, nb::handle owner) {
    // A negative n is clamped to an empty view.
    size_t shape[1] = {static_cast<size_t>(n > 0 ? n : 0)};
    // No copy is made: the array reads ptr directly, and owner is kept alive as the array's base
    // for as long as the array lives. The const element type makes it read-only.
    return nb::cast(I32View(ptr, 1, shape, owner));
}

std::string mesh_name_repr(nb::handle mesh_obj) {
    // Used by every collection and proxy repr; a mesh object without a name attribute makes the
    // repr raise.
    nb::object name = mesh_obj.attr("name");
    nb::str r = nb::repr(name);
    return std::string(r.c_str());
}

// ---- cyclic garbage collection ------------------------------------------------
// Every object here holds its mesh object (and more), which may in turn hold
// the object, so all of them take part in the collector. Clearing destroys the
// C++ state and leaves the instance uninitialised: nanobind then refuses it
// (any later use raises TypeError) instead of handing out emptied members.

template <int K> int visit_held(const Proxy<K> &p, visitproc visit, void *arg) {
    // A proxy holds only its mesh object and its core object.
    Py_VISIT(p.mesh_obj.ptr());
    Py_VISIT(p.core_obj.ptr());
    return 0;
}
template <int K> int visit_held(const Col<K> &c, visitproc visit, void *arg) {
    // A collection may also hold the array its indices came from and the object owning index
    // memory (core, topology capsule or numpy array), so all four are visited.
    Py_VISIT(c.mesh_obj.ptr());
    Py_VISIT(c.core_obj.ptr());
    Py_VISIT(c.indices_obj.ptr());
    Py_VISIT(c.index_owner.ptr());
    return 0;
}
template <int K> int visit_held(const ColIter<K> &it, visitproc visit, void *arg) {
    // The iterator reaches the mesh only through its collection, so the collection is its only
    // reference.
    Py_VISIT(it.collection_obj.ptr());
    return 0;
}
int visit_held(const UVChan &u, visitproc visit, void *arg) {
    Py_VISIT(u.mesh_obj.ptr());
    Py_VISIT(u.core_obj.ptr());
    Py_VISIT(u.corner_uvs_obj.ptr());
    return 0;
}

template <typename T> int gc_traverse(PyObject *self, visitproc visit, void *arg) {
    // Instances of heap types hold a reference to their type, so the type must be visited too.
    Py_VISIT(Py_TYPE(self));
    // not yet (or no longer) constructed: nothing to visit
    if (!nb::inst_ready(self)) return 0;
    // Dispatches on T to the matching visit_held overload.
    return visit_held(*nb::inst_ptr<T>(self), visit, arg);
}

// Only proxies need a step before clearing; every other type uses this no-op.
template <typename T> void before_clear(T &) {}
// A cleared proxy gives up its cache slot first, while its core is alive, so
// the cache never hands it out again.
template <int K> void before_clear(Proxy<K> &p) { p.release_slot(); }

template <typename T> int gc_clear(PyObject *self) {
    if (!nb::inst_ready(self)) return 0;
    // before_clear runs first, while the object's core pointer and references are still intact.
    T *obj = nb::inst_ptr<T>(self);
    before_clear(*obj);
    // Take the state out and mark the instance uninitialised before any
    // reference is dropped: code run by those releases finds it unusable.
    T held(std::move(*obj));
    nb::inst_destruct(self);
    return 0;
}

// Slot table handed to nanobind's type_slots by each proxy class and by UVChannel.
template <typename T>
PyType_Slot gc_slots[] = {{Py_tp_traverse, reinterpret_cast<void *>(&gc_traverse<T>)},
                          {Py_tp_clear, reinterpret_cast<void *>(&gc_clear<T>)},
                          {0, nullptr}};


// ---- iterators ---------------------------------------------------------------

// Sets the Python error for a failure while making the next proxy: Python
// errors as they are, the binding layer's typed errors as their Python type,
// anything else as RuntimeError with its message.
void set_iteration_error() noexcept {
    try {
        // Rethrows the exception being handled so the catch clauses below can sort it; this is
        // valid only when called from inside a catch block.
        throw;
    } catch (nb::python_error &e) {
        // The saved Python error becomes the pending error again, with its type and traceback
        // unchanged.
        e.restore();
    } catch (nb::builtin_exception &e) {
        // A binding-layer error whose type is not listed below is reported as RuntimeError.
        PyObject *type = PyExc_RuntimeError;
        switch (e.type()) {
            case nb::exception_type::index_error: type = PyExc_IndexError; break;
            case nb::exception_type::key_error: type = PyExc_KeyError; break;
            case nb::exception_type::value_error: type = PyExc_ValueError; break;
            case nb::exception_type::type_error: type = PyExc_TypeError; break;
            case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
            case nb::exception_type::import_error: type = PyExc_ImportError; break;
            case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
            case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
            default: break;
        }
        PyErr_SetString(type, e.what());
    } catch (std::exception &e) {
        // Standard exceptions keep their message but become RuntimeError.
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown error while iterating");
    }
}

// The iterator's next step, as the type's own slot: a `for` loop reaches it
// without a method lookup or argument dispatch.
template <int K> PyObject *coliter_next(PyObject *self) noexcept {
    // A slot is called even on an instance that was never constructed or was cleared by the
    // collector, so readiness is checked before the C++ state is touched.
    if (!nb::inst_ready(self)) {
        PyErr_Format(PyExc_TypeError, "%s object is uninitialised or has been cleared", kIterNames[K]);
        return nullptr;
    }
    ColIter<K> &it = *nb::inst_ptr<ColIter<K>>(self);
    // `col` is a raw pointer into the collection's storage. If the collector cleared the
    // collection, that storage was destroyed and must not be read.
    if (!nb::inst_ready(it.collection_obj)) {
        PyErr_SetString(PyExc_ReferenceError, "the collection of this iterator has been cleared");
        return nullptr;
    }
    // Returning null without setting an error is how a tp_iternext slot signals the end of
    // iteration.
    if (it.position >= it.end) return nullptr;  // exhausted: StopIteration, every time
    // The position advances before the proxy is made, so a failure on one element does not repeat
    // on the next call.
    const int64_t p = it.position++;
    // a cleared collection may have been initialised again, shorter
    if (it.col->mode == CollectionMode::Indexed && p >= it.col->count) return nullptr;
    try {
        // proxy_at takes a position within the collection. release() hands its new reference to
        // Python as the slot's result.
        return it.col->proxy_at(p).release().ptr();
    } catch (...) {
        // The slot is noexcept, so every C++ exception must become a pending Python error here.
        set_iteration_error();
        return nullptr;
    }
}

// tp_iter returns the iterator itself, so iter(it) is it, and tp_iternext is the fast path above.
template <int K>
PyType_Slot iter_slots[] = {{Py_tp_traverse, reinterpret_cast<void *>(&gc_traverse<ColIter<K>>)},
                            {Py_tp_clear, reinterpret_cast<void *>(&gc_clear<ColIter<K>>)},
                            {Py_tp_iter, reinterpret_cast<void *>(&PyObject_SelfIter)},
                            {Py_tp_iternext, reinterpret_cast<void *>(&coliter_next<K>)},
                            {0, nullptr}};

// ---- native collection construction ---------------------------------------

template <int K>
Col<K> view_collection(nb::handle mesh_obj, nb::handle core_obj, MeshCore *core, const int32_t *ptr,
                       int64_t n, nb::handle owner) {
    // Builds an Indexed collection over a run of int32 element indices that lives in someone
    // else's memory; nothing is copied.
    Col<K> c;
    c.mesh_obj = nb::borrow(mesh_obj);
    c.core_obj = nb::borrow(core_obj);
    c.core = core;
    c.mode = CollectionMode::Indexed;
    // index_owner keeps the memory behind ptr alive. indices_obj stays empty, so col_indices
    // creates the numpy view only if it is asked for.
    c.index_owner = nb::borrow(owner);
    c.index_data = ptr;
    c.count = n;
    return c;
}

// Like view_collection, but the indices live in a numpy array built for this collection. That
// array is both the cached `indices` value and the owner of the data.
template <int K>
Col<K> array_collection(nb::handle mesh_obj, nb::handle core_obj, MeshCore *core, nb::object arr,
                        const int32_t *data, int64_t n) {
    Col<K> c;
    c.mesh_obj = nb::borrow(mesh_obj);
    c.core_obj = nb::borrow(core_obj);
    c.core = core;
    c.mode = CollectionMode::Indexed;
    c.indices_obj = arr;
    c.index_owner = arr;
    c.index_data = data;
    c.count = n;
    return c;
}

// A contiguous run of element indices stored as just its start and length: element j is
// range_start + j.
template <int K>
Col<K> range_collection(nb::handle mesh_obj, nb::handle core_obj, MeshCore *core, int64_t start,
                        int64_t n) {
    Col<K> c;
    c.mesh_obj = nb::borrow(mesh_obj);
    c.core_obj = nb::borrow(core_obj);
    c.core = core;
    c.mode = CollectionMode::Range;
    // The start is stored as uint32, so it wraps the same way arange_int32 does.
    c.range_start = static_cast<uint32_t>(start);
    c.count = n;
    return c;
}

// ---- integer keys ----------------------------------------------------------

PyObject *numpy_integer_type() {
    // numpy.integer is imported once and kept for the life of the process through the released
    // reference.
    static PyObject *tp = nullptr;
    if (!tp) {
        nb::object np = nb::module_::import_("numpy");
        nb::object t = np.attr("integer");
        // Importing runs Python code, during which another call can fill the cache first;
        // whichever value was stored first is kept.
        if (!tp) tp = t.release().ptr();
    }
    return tp;
}

// Returns false when the key is not an integer (then `out` is untouched).
bool integer_key(nb::handle key, int64_t &out) {
    PyObject *k = key.ptr();
    // Python bool passes this check as an int subclass, so True selects element 1. An int outside
    // the 64-bit range raises OverflowError.
    if (PyLong_Check(k)) {
        const long long v = PyLong_AsLongLong(k);
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        out = v;
        return true;
    }
    // numpy integer scalars such as numpy.int64 are also accepted. Floats, slices, arrays and any
    // other object return false and take the general path.
    const int r = PyObject_IsInstance(k, numpy_integer_type());
    if (r < 0) throw nb::python_error();
    if (r == 0) return false;
    // A numpy integer whose __index__ fails, or whose value does not fit in 64 bits, is reported
    // as a plain cast error, with its Python error cleared.
    PyObject *idx = PyNumber_Index(k);
    if (!idx) {
        PyErr_Clear();
        throw nb::cast_error();
    }
    const long long v = PyLong_AsLongLong(idx);
    Py_DECREF(idx);
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        throw nb::cast_error();
    }
    out = v;
    return true;
}

// ---- constructors ----------------------------------------------------------

// Python code that a constructor runs (the mesh's _ensure_core(), an array
// conversion) can call __init__ on the very object being built; that nested
// call finishes first and the object is in use from then on (an iterator over
// a collection keeps its length, a proxy its core). Building a second value in
// the same storage would pull the first from under its users, so the outer
// call refuses instead.
template <typename T> void refuse_if_initialized(T *self, const char *type_name) {
    // nb::find returns the Python instance already wrapping this C++ storage. If that instance is
    // ready, a nested __init__ has already completed on it.
    nb::object obj = nb::find(self);
    if (obj.is_valid() && nb::inst_ready(obj))
        throw nb::type_error((std::string(type_name) +
                              ".__init__: the object was initialized again while this call ran")
                                 .c_str());
}

// ---- collections -----------------------------------------------------------

template <int K> void col_init(Col<K> *self, nb::handle mesh, nb::handle indices) {
    // _ensure_core is Python code and can run anything, including __init__ on this same
    // collection. This is why construction happens in a local and is committed only at the end.
    nb::object core_obj = mesh.attr("_ensure_core")();
    // Raises a cast error unless _ensure_core returned a MeshCore.
    MeshCore &core = nb::cast<MeshCore &>(core_obj);
    Col<K> c;
    c.mesh_obj = nb::borrow(mesh);
    c.core_obj = core_obj;
    c.core = &core;
    // Without indices, the collection keeps Col's default-constructed mode and has no index data.
    if (!indices.is_none()) {
        nb::object given = nb::borrow(indices);
        I32v arr;
        // Read in place when possible; anything else is read from a converted
        // copy, which must hold the values given.
        if (!nb::try_cast(given, arr, false)) {
            PyErr_Clear();
            // Second attempt: the binding layer's implicit conversion, for example an int64 array
            // copied to int32.
            if (!nb::try_cast(given, arr, true)) {
                PyErr_Clear();
                nb::object np = nb::module_::import_("numpy");
                // Last resort for objects the binding layer cannot convert, such as a Python list:
                // numpy builds a contiguous int32 array from the original argument.
                given = np.attr("ascontiguousarray")(indices, "dtype"_a = np.attr("int32"));
                // If even numpy's array is rejected, the shape is what failed, for example a
                // nested list giving a two-dimensional array.
                if (!nb::try_cast(given, arr, true)) {
                    PyErr_Clear();
                    throw nb::value_error("collection indices must be 1D");
                }
            }
            // Compares the original argument with the int32 copy. A value such as 1.9 or 2**32 + 1
            // that changed on conversion raises ValueError.
            check_index_values(indices, nb::cast(arr), "collection indices");
        }
        c.mode = CollectionMode::Indexed;
        c.indices_obj = given;
        c.index_arr = std::move(arr);
        // index_data points into index_arr, which shares ownership of the buffer, so the pointer
        // stays valid while the collection lives.
        c.index_data = c.index_arr.data();
        c.count = static_cast<int64_t>(c.index_arr.shape(0));
    }
    // Checked only after every step that can run Python code has finished.
    refuse_if_initialized(self, kCollectionNames[K]);
    // Placement new builds the value in nanobind's still-uninitialised instance storage; this is
    // what makes the instance ready.
    new (self) Col<K>(std::move(c));
}

// The collection behind a method's `self`. One that was never constructed or
// that the collector has cleared raises RuntimeError.
template <int K> Col<K> &live_col(nb::handle self) {
    // Only an instance of this collection type that is not ready is reported here. nb::cast
    // decides every other case.
    if (nb::isinstance<Col<K>>(self) && !nb::inst_ready(self))
        throw std::runtime_error(std::string(kCollectionNames[K]) +
                                 " object is uninitialised or has been cleared");
    return nb::cast<Col<K> &>(self);
}

template <int K> nb::object col_getitem(nb::handle self, nb::handle key) {
    int64_t k = 0;
    // Anything that is not an integer, such as a slice or an index array, is handed to the Python
    // method _getitem_general on the same object.
    if (!integer_key(key, k)) return self.attr("_getitem_general")(key);
    Col<K> &c = live_col<K>(self);
    const int64_t n = c.length();
    // Negative keys count from the end: k -1 with n 5 gives j 4, while k -6 gives -1 and is out of
    // range.
    const int64_t j = k < 0 ? k + n : k;
    if (j < 0 || j >= n) {
        // An All collection and a selection report an out-of-range key with different wording.
        if (c.mode == CollectionMode::All)
            raise_index_error("index " + std::to_string(k) + " out of range for " +
                              std::to_string(n) + " elements");
        raise_index_error("index " + std::to_string(k) + " is out of bounds for collection of size " +
                          std::to_string(n));
    }
    // j is a position within the collection; proxy_at maps it to the element index.
    return c.proxy_at(j);
}

template <int K> nb::object col_indices(Col<K> &c) {
    switch (c.mode) {
        // An All collection has no stored indices, so each call returns a fresh array from 0 to
        // universe-1.
        case CollectionMode::All: return arange_int32(0, c.universe());
        case CollectionMode::Indexed:
            // The read-only view over the index memory is created on the first request and cached,
            // so later calls return the same array object.
            if (!c.indices_obj.is_valid())
                c.indices_obj = int32_view(c.index_data, c.count, c.index_owner);
            return c.indices_obj;
        // A Range collection builds its indices once. It then turns into an Indexed collection
        // over that array, so every position still maps to range_start + i.
        default: {
            int32_t *data = nullptr;
            nb::object arr = new_int32_array(c.count, &data);
            for (int64_t i = 0; i < c.count; ++i)
                data[i] = static_cast<int32_t>(c.range_start + static_cast<uint32_t>(i));
            c.indices_obj = arr;
            c.index_owner = arr;
            c.index_data = data;
            c.mode = CollectionMode::Indexed;
            return arr;
        }
    }
}

// Gives, for example, "<FaceCollection all 6 on 'cube'>" for a whole mesh, or "<EdgeCollection
// 4/12 on 'cube'>" for a selection of 4 out of 12 edges.
template <int K> std::string col_repr(Col<K> &c) {
    const int64_t universe = c.universe();
    const std::string r = mesh_name_repr(c.mesh_obj);
    std::string out = std::string("<") + kCollectionNames[K];
    if (c.mode == CollectionMode::All)
        out += " all " + std::to_string(universe);
    else
        out += " " + std::to_string(c.count) + "/" + std::to_string(universe);
    return out + " on " + r + ">";
}

// ---- collection slots ------------------------------------------------------
// len() is the type's own slot, integer indexing of a live proxy a method
// without overload dispatch. The rest (topology still to compute, a proxy to
// make, an index out of range, a non-integer key, an uninitialised
// collection) goes to the plain bindings of __len__ and __getitem__.

template <int K> struct ColPy {
    // Per-kind storage shared by the slot functions: the class object, and the plain __len__ and
    // __getitem__ bindings used as fallbacks.
    static inline PyTypeObject *type = nullptr;
    static inline PyObject *len_fn = nullptr, *getitem_fn = nullptr;
};

template <int K> Py_ssize_t col_len(PyObject *self) noexcept {
    if (nb::inst_ready(self)) {
        Col<K> &c = *nb::inst_ptr<Col<K>>(self);
        // Every selection knows its own length.
        if (c.mode != CollectionMode::All) return static_cast<Py_ssize_t>(c.count);
        // In an All collection only the edge count depends on topology. Until topology is
        // attached, the count is left to the plain __len__ binding.
        if (K != KEdge || c.core->has_topology) return static_cast<Py_ssize_t>(c.core->universe(K));
    }
    PyObject *r = call_fallback(ColPy<K>::len_fn, self);
    // Null from the fallback means a Python error is pending, which the length slot reports as -1.
    if (!r) return -1;
    // An overflowing result also comes back as -1 with the error set.
    const Py_ssize_t n = PyLong_AsSsize_t(r);
    Py_DECREF(r);
    return n;
}

template <int K> PyObject *col_subscript(PyObject *self, PyObject *key) noexcept {
    // Only exact ints take the fast path; bool, numpy integers and every other key go to the plain
    // binding.
    if (PyLong_CheckExact(key) && nb::inst_ready(self)) {
        Col<K> &c = *nb::inst_ptr<Col<K>>(self);
        const long long k = PyLong_AsLongLong(key);
        // An int that does not fit in 64 bits has its error cleared here, so the plain binding
        // raises its own error for it.
        if (k == -1 && PyErr_Occurred()) {
            PyErr_Clear();  // the plain binding reports it
        } else if (c.mode != CollectionMode::All || K != KEdge || c.core->has_topology) {
            const int64_t n = c.mode == CollectionMode::All ? c.core->universe(K) : c.count;
            const int64_t j = k < 0 ? k + n : k;
            if (j >= 0 && j < n) {
                // Maps position j to its element index.
                const int64_t u = c.at(j);
                const auto &slots = c.core->cache(K);
                // The cache may be shorter than the universe or hold no proxy for u. Only an
                // already-live proxy is returned here; making a new one is left to the plain
                // binding.
                if (u >= 0 && u < static_cast<int64_t>(slots.size()) && slots[static_cast<size_t>(u)]) {
                    PyObject *live = slots[static_cast<size_t>(u)];
                    // Cache entries are borrowed, so a new reference is taken for the caller.
                    Py_INCREF(live);
                    return live;
                }
            }
        }
    }
    return call_fallback(ColPy<K>::getitem_fn, self, key);
}

// __getitem__ is a method-table entry rather than a slot: the class lists it
// at its place among the members with the plain binding's docstring, which a
// slot's own method could not do. Python's generic subscript slot calls it
// without overload dispatch.
template <int K>
PyObject *col_getitem_method(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames) noexcept {
    // Exactly one positional argument and no keywords takes the fast path. Any other call goes to
    // the plain binding, which raises the usual argument error.
    if (nargs == 1 && !kwnames) return col_subscript<K>(self, args[0]);
    return call_with_self(ColPy<K>::getitem_fn, self, args, nargs, kwnames);
}

// The fastcall function is cast through a plain function pointer type to fit PyMethodDef's
// PyCFunction field. The flags tell Python to call it with the vectorcall signature above.
template <int K>
PyMethodDef col_getitem_def = {"__getitem__",
                               reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&col_getitem_method<K>)),
                               METH_FASTCALL | METH_KEYWORDS, nullptr};

// Both the sequence and the mapping length slots point to col_len, so len() takes the fast path
// whichever protocol asks.
template <int K>
PyType_Slot col_slots[] = {{Py_tp_traverse, reinterpret_cast<void *>(&gc_traverse<Col<K>>)},
                           {Py_tp_clear, reinterpret_cast<void *>(&gc_clear<Col<K>>)},
                           {Py_sq_length, reinterpret_cast<void *>(&col_len<K>)},
                           {Py_mp_length, reinterpret_cast<void *>(&col_len<K>)},
                           {0, nullptr}};

template <int K> void bind_collection(nb::module_ &m) {
    using C = Col<K>;
    using It = ColIter<K>;

    // The iterator class is registered before the collection class whose __iter__ returns it.
    nb::class_<It>(m, kIterNames[K], nb::type_slots(iter_slots<K>));

    // the plain bindings behind the slots (never attributes of the class)
    ColPy<K>::len_fn = keep(nb::cpp_function([](C &c) { return c.length(); }, nb::name("__len__"),
                                             nb::is_method()));
    // .none() lets a None key reach col_getitem. There integer_key rejects it, and it goes on to
    // _getitem_general like any other non-integer.
    ColPy<K>::getitem_fn = keep(nb::cpp_function(&col_getitem<K>, nb::name("__getitem__"), nb::is_method(),
                                                 nb::arg().none(),  // positional only
                                                 nb::sig("def __getitem__(self, key, /) -> object")));

    nb::class_<C> cls(m, kCollectionNames[K], nb::type_slots(col_slots<K>));
    // Kept so the __getitem__ descriptor below can be bound to this exact type.
    ColPy<K>::type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    // __init__ defined this way receives uninitialised storage, which col_init fills through
    // placement new.
    cls.def("__init__", &col_init<K>, "mesh"_a, "indices"_a = nb::none())
        .def_prop_ro("mesh", [](const C &c) { return c.mesh_obj; })
        .def_prop_ro("_mesh", [](const C &c) { return c.mesh_obj; })
        .def_prop_ro("_indices",
                     [](C &c) -> nb::object {
                         // `_indices` gives None for an All collection, while `indices` builds the
                         // full arange.
                         if (c.mode == CollectionMode::All) return nb::none();
                         return col_indices<K>(c);
                     })
        .def_prop_ro("indices", [](C &c) { return col_indices<K>(c); })
        .def("_universe_size", [](C &c) { return c.universe(); });
    place_slot_wrapper(cls, "__len__");
    // Truthiness uses the same length as len(), so an empty selection is false.
    cls.def("__bool__", [](C &c) { return c.length() >= 1; });
    // The method-table entry borrows the plain binding's docstring.
    col_getitem_def<K>.ml_doc = doc_of(ColPy<K>::getitem_fn);
    // The descriptor wraps col_getitem_def for instances of this type. It is a new reference, so
    // it is stolen, and a null result means a Python error is pending.
    nb::object getitem = nb::steal(PyDescr_NewMethod(ColPy<K>::type, &col_getitem_def<K>));
    if (!getitem.is_valid()) throw nb::python_error();
    // Installing it as the class attribute puts the fast method in place of any __getitem__ the
    // class had.
    nb::setattr(cls, "__getitem__", getitem);
    cls.def("__iter__",
            [](nb::handle self) {
                // Refuses a cleared or never-constructed collection before taking its address.
                C &c = live_col<K>(self);
                It it;
                it.collection_obj = nb::borrow(self);
                // The raw pointer stays valid because collection_obj keeps the collection alive;
                // coliter_next also checks that it was not cleared.
                it.col = &c;
                it.position = 0;
                // The length is fixed at creation, so elements added later are not iterated.
                it.end = c.length();
                return it;
            })
        .def(
            "_make_proxy",
            [](C &c, int64_t index) {
               // Unlike __getitem__, this takes an element index within the whole universe, not a
               // position in the collection, and does not accept negative values.
               const int64_t universe = c.universe();
               if (index < 0 || index >= universe)
                   raise_index_error("index " + std::to_string(index) + " out of range for " +
                                     std::to_string(universe) + " elements");
               return get_proxy<K>(c.mesh_obj, c.core_obj, c.core, index);
            },
            "index"_a)
        .def("__repr__", [](C &c) { return col_repr<K>(c); });
}

// ---- proxies ---------------------------------------------------------------

template <int K> bool proxy_eq(const Proxy<K> &a, nb::handle b) {
    // A proxy of another kind, a non-proxy, or an uninitialised instance compares unequal instead
    // of raising.
    if (!nb::isinstance<Proxy<K>>(b) || !nb::inst_ready(b)) return false;
    const Proxy<K> *pb = nb::inst_ptr<Proxy<K>>(b);
    // Two proxies are equal when they have the same mesh object, by identity, and the same index.
    return pb->mesh_obj.ptr() == a.mesh_obj.ptr() && pb->index == a.index;
}

template <int K> nb::class_<Proxy<K>> begin_proxy(nb::module_ &m) {
    using P = Proxy<K>;
    nb::class_<P> cls(m, kProxyNames[K], nb::type_slots(gc_slots<P>));
    // Records the class object in proxy_types under its kind.
    proxy_types[K] = cls.ptr();
    cls.def_prop_ro("index", [](const P &p) { return p.index; })
        .def_prop_ro("_index", [](const P &p) { return p.index; })
        .def_prop_ro("mesh", [](const P &p) { return p.mesh_obj; })
        .def_prop_ro("_mesh", [](const P &p) { return p.mesh_obj; });
    return cls;
}

template <int K> void end_proxy(nb::class_<Proxy<K>> &cls, std::string (*repr_tail)(const Proxy<K> &)) {
    using P = Proxy<K>;
    cls.def("__eq__", &proxy_eq<K>, "other"_a.none())
        .def("__hash__", [](const P &p) { return element_hash(p.core->owner_key, K, p.index); })
        .def("__repr__", [repr_tail](const P &p) {
            // For example, "<Face #3 of 'cube' corners=4>".
            const std::string r = mesh_name_repr(p.mesh_obj);
            return std::string("<") + kProxyNames[K] + " #" + std::to_string(p.index) + " of " + r +
                   repr_tail(p) + ">";
        });
}

template <int K, int KP> nb::object proxy_of(const Proxy<KP> &p, int64_t index) {
    // Makes a proxy of another kind on the same mesh and core, through get_proxy.
    return get_proxy<K>(p.mesh_obj, p.core_obj, p.core, index);
}

// corner_edge[s .. s+n) must lie inside corner_edge
void check_corner_edge_run(const MeshCore &core, int64_t s, int64_t n) {
    // For example, s 10, n 4 and 12 entries gives 14 > 12, so the error names corner 13. An empty
    // run (n 0) never fails.
    if (n > 0 && s + n > core.corner_edge_len)
        raise_index_error("corner " + std::to_string(s + n - 1) + " has no entry in corner_edge (" +
                          std::to_string(core.corner_edge_len) + " entries)");
}

std::string face_repr_tail(const Proxy<0> &p) {
    // Uses the raw span, so a face whose offsets decrease shows a negative corner count instead of
    // failing the repr.
    return " corners=" + std::to_string(p.core->face_span_raw(p.index).second);
}
std::string edge_repr_tail(const Proxy<1> &p) {
    // edge_ends checks the edge index, so the repr of a bad edge raises IndexError.
    auto [a, b] = p.core->edge_ends(p.index);
    return " v=" + std::to_string(a) + "," + std::to_string(b);
}
std::string vertex_repr_tail(const Proxy<2> &) { return std::string(); }
std::string corner_repr_tail(const Proxy<3> &p) {
    // The face is read first. The vertex is then read straight from vertex_indices, so the corner
    // index is tested against corner_count before that read.
    const int32_t f = p.core->face_of_corner(p.index);
    if (p.index >= p.core->corner_count) return std::string();
    return " face=" + std::to_string(f) + " vert=" + std::to_string(p.core->vertex_indices[p.index]);
}

void bind_face(nb::module_ &m) {
    using P = Proxy<0>;
    auto cls = begin_proxy<0>(m);
    cls.def_prop_ro("corner_indices",
                    [](const P &p) -> nb::object {
                        auto [s, n] = p.core->face_range(p.index);
                        // Corners of a face are consecutive, so their indices are simply s to
                        // s+n-1 in a new array.
                        return arange_int32(s, n);
                    })
        .def_prop_ro("vertex_indices",
                     [](const P &p) -> nb::object {
                         auto [s, n] = p.core->face_range(p.index);
                         // A read-only view into the core's vertex_indices, kept alive by the core
                         // object. A face spanning corners [4, 8) shows vertex_indices[4..8).
                         return int32_view(p.core->vertex_indices + s, n, p.core_obj);
                     })
        .def_prop_ro("area", [](const P &p) { return face_area(*p.core, p.index); })
        .def_prop_ro(
            "normal", [](const P &p) { return face_normal(*p.core, p.index); },
            "Unit Newell normal of the face, in mesh space; zero vector for degenerate input.")
        .def_prop_ro("centroid", [](const P &p) { return face_centroid(*p.core, p.index); })
        .def_prop_ro("material_index",
                     [](const P &p) -> int32_t {
                         // A mesh without a material array reports material 0 for every face.
                         if (!p.core->face_material) return 0;
                         return p.core->material(p.index);
                     })
        .def_prop_ro("verts",
                     [](const P &p) {
                         auto [s, n] = p.core->face_range(p.index);
                         // The face's run of vertex_indices is used directly as vertex element
                         // indices, owned by the core object.
                         return view_collection<2>(p.mesh_obj, p.core_obj, p.core,
                                                   p.core->vertex_indices + s, n, p.core_obj);
                     })
        .def_prop_ro("edges",
                     [](const P &p) {
                         // corner_edge exists only after topology is attached, so it is ensured
                         // before the face range is read.
                         ensure_topology(*p.core, p.mesh_obj);
                         auto [s, n] = p.core->face_range(p.index);
                         // corner_edge can be shorter than the corner count, so the run is checked
                         // before a view is pointed at it.
                         check_corner_edge_run(*p.core, s, n);
                         // The view's owner is the topology capsule of this generation. A later
                         // attach_topology swaps in new arrays without freeing the ones this
                         // collection reads.
                         return view_collection<1>(p.mesh_obj, p.core_obj, p.core,
                                                   p.core->corner_edge + s, n,
                                                   p.core->topology_refs);
                     })
        .def_prop_ro("corners", [](const P &p) {
            auto [s, n] = p.core->face_range(p.index);
            return range_collection<3>(p.mesh_obj, p.core_obj, p.core, s, n);
        });
    end_proxy<0>(cls, &face_repr_tail);
}

void bind_edge(nb::module_ &m) {
    using P = Proxy<1>;
    auto cls = begin_proxy<1>(m);
    cls.def_prop_ro("vertex_indices",
                    [](const P &p) {
                        auto [a, b] = p.core->edge_ends(p.index);
                        // Returned as a plain tuple of the two vertex indices.
                        return nb::make_tuple(a, b);
                    })
        .def_prop_ro("verts",
                     [](const P &p) {
                         // Called only for its check of the edge index, before a pointer is made
                         // to that edge's row.
                         p.core->edge_ends(p.index);
                         return view_collection<2>(p.mesh_obj, p.core_obj, p.core,
                                                   p.core->edges + 2 * int64_t(p.index), 2,
                                                   p.core->topology_refs);
                     })
        .def_prop_ro("length",
                     [](const P &p) {
                         auto [a, b] = p.core->edge_ends(p.index);
                         const Vec3 pa = p.core->position(a), pb = p.core->position(b);
                         const double dx = pa.x - pb.x, dy = pa.y - pb.y, dz = pa.z - pb.z;
                         // Euclidean distance between the two end positions, with the additions
                         // grouped in a fixed order.
                         return std::sqrt((dx * dx + dy * dy) + dz * dz);
                     })
        .def_prop_ro("link_faces",
                     [](const P &p) {
                         const IndexSlice s = p.core->edge_faces(p.index);
                         // Faces listed for the edge in edge_faces, viewed in place.
                         return view_collection<0>(p.mesh_obj, p.core_obj, p.core, s.ptr, s.len,
                                                   p.core->topology_refs);
                     })
        .def(
            "other_vert",
            [](const P &p, const Proxy<2> &vert) -> nb::object {
                // A vertex of another core is not an end of this edge, so the result is None.
                if (vert.core != p.core) return nb::none();
                auto [a, b] = p.core->edge_ends(p.index);
                // For edge (3, 7), vertex 3 gives vertex 7 and vertex 7 gives vertex 3; any other
                // vertex gives None.
                if (vert.index == a) return proxy_of<2>(p, b);
                if (vert.index == b) return proxy_of<2>(p, a);
                return nb::none();
            },
            "vert"_a)
        .def_prop_ro("is_boundary", [](const P &p) { return p.core->edge_faces(p.index).len == 1; })
        .def_prop_ro("is_manifold", [](const P &p) { return p.core->edge_faces(p.index).len == 2; })
        .def_prop_ro("is_wire", [](const P &p) { return p.core->edge_faces(p.index).len == 0; })
        .def_prop_ro("is_non_manifold",
                     [](const P &p) {
                         const int64_t k = p.core->edge_faces(p.index).len;
                         // Wire edges (0 faces) count as non-manifold too, as do edges shared by 3
                         // or more faces.
                         return k == 0 || k >= 3;
                     })
        .def_prop_ro("is_contiguous", [](const P &p) { return edge_is_contiguous(*p.core, p.index); });
    end_proxy<1>(cls, &edge_repr_tail);
}

void bind_vertex(nb::module_ &m) {
    using P = Proxy<2>;
    auto cls = begin_proxy<2>(m);
    // Position of the vertex, read through the checked position accessor.
    cls.def_prop_ro("co", [](const P &p) { return p.core->position(p.index); })
        .def_prop_ro("link_edges",
                     [](const P &p) {
                         // Vertex adjacency lives in the topology arrays, so every topology-based
                         // property below ensures topology first.
                         ensure_topology(*p.core, p.mesh_obj);
                         const IndexSlice s = p.core->vert_edges(p.index);
                         return view_collection<1>(p.mesh_obj, p.core_obj, p.core, s.ptr, s.len,
                                                   p.core->topology_refs);
                     })
        .def_prop_ro("link_faces",
                     [](const P &p) {
                         ensure_topology(*p.core, p.mesh_obj);
                         const IndexSlice s = p.core->vert_faces(p.index);
                         return view_collection<0>(p.mesh_obj, p.core_obj, p.core, s.ptr, s.len,
                                                   p.core->topology_refs);
                     })
        .def_prop_ro("is_manifold",
                     [](const P &p) {
                         ensure_topology(*p.core, p.mesh_obj);
                         return vertex_is_manifold(*p.core, p.index);
                     })
        .def_prop_ro("link_verts", [](const P &p) {
            ensure_topology(*p.core, p.mesh_obj);
            // The neighbour list is computed fresh on each access.
            const std::vector<int32_t> nbrs = vertex_link_verts(*p.core, p.index);
            int32_t *data = nullptr;
            const int64_t n = static_cast<int64_t>(nbrs.size());
            nb::object arr = new_int32_array(n, &data);
            // The neighbours are copied into an array the collection owns, so the collection no
            // longer depends on the temporary vector.
            if (n > 0) std::memcpy(data, nbrs.data(), nbrs.size() * sizeof(int32_t));
            return array_collection<2>(p.mesh_obj, p.core_obj, p.core, arr, data, n);
        });
    end_proxy<2>(cls, &vertex_repr_tail);
}

void bind_corner(nb::module_ &m) {
    using P = Proxy<3>;
    auto cls = begin_proxy<3>(m);
    // Each read goes through the checked accessors, so a bad corner index raises IndexError.
    cls.def_prop_ro("vertex_index", [](const P &p) { return p.core->vertex_of_corner(p.index); })
        .def_prop_ro("vertex",
                     [](const P &p) -> nb::object {
                         return proxy_of<2>(p, p.core->vertex_of_corner(p.index));
                     })
        .def_prop_ro("face_index", [](const P &p) { return p.core->face_of_corner(p.index); })
        .def_prop_ro("face",
                     [](const P &p) -> nb::object {
                         return proxy_of<0>(p, p.core->face_of_corner(p.index));
                     })
        .def_prop_ro("edge_index",
                     [](const P &p) {
                         // Corner-to-edge data exists only once topology is attached.
                         ensure_topology(*p.core, p.mesh_obj);
                         return p.core->edge_of_corner(p.index);
                     })
        .def_prop_ro("edge",
                     [](const P &p) -> nb::object {
                         ensure_topology(*p.core, p.mesh_obj);
                         return proxy_of<1>(p, p.core->edge_of_corner(p.index));
                     })
        .def_prop_ro("normal",
                     [](const P &p) -> nb::object {
                         // None rather than a zero vector when the mesh has no corner normals.
                         if (!p.core->has_normals()) return nb::none();
                         return nb::cast(p.core->corner_normal(p.index));
                     })
        .def_prop_ro("next",
                     [](const P &p) -> nb::object { return proxy_of<3>(p, p.core->next_corner(p.index)); })
        .def_prop_ro("prev", [](const P &p) -> nb::object {
            // prev_corner wraps within the corner's face, as next_corner does for "next".
            return proxy_of<3>(p, p.core->prev_corner(p.index));
        });
    end_proxy<3>(cls, &corner_repr_tail);
}

// ---- UV channels -----------------------------------------------------------

void uv_init(UVChan *self, nb::handle mesh, int32_t index, const std::string &name,
             nb::handle corner_uvs) {
    // _ensure_core can run Python code, so the channel is assembled in a local and committed only
    // after it returns.
    nb::object core_obj = mesh.attr("_ensure_core")();
    MeshCore &core = nb::cast<MeshCore &>(core_obj);
    UVChan u;
    u.mesh_obj = nb::borrow(mesh);
    u.core_obj = core_obj;
    u.core = &core;
    u.index = index;
    u.name = name;
    // Implicit conversion is allowed, so, for example, a float32 (n, 2) array is read from a
    // float64 copy.
    u.uv_arr = convert_array<F64x2>(corner_uvs);
    // The `corner_uvs` property returns the object given, not the converted copy held in uv_arr.
    u.corner_uvs_obj = nb::borrow(corner_uvs);
    u.uv_data = u.uv_arr.data();
    // The row count bounds every lookup made by __getitem__.
    u.uv_rows = static_cast<int64_t>(u.uv_arr.shape(0));
    // Refuses if __init__ already completed on this object while the Python calls above ran.
    refuse_if_initialized(self, "UVChannel");
    new (self) UVChan(std::move(u));
}

}  // namespace

void bind_all(nb::module_ &m) {
    nb::class_<MeshCore>(m, "MeshCore")
        .def(
            "__init__",
            [](MeshCore *self, nb::handle positions, nb::handle vertex_indices,
               nb::handle face_offsets, nb::handle corner_normals, nb::handle face_material,
               int64_t owner_key) {
                // The core is built in a local, so if init raises, self stays uninitialised
                // instead of half-built.
                MeshCore core;
                core.init(positions, vertex_indices, face_offsets, corner_normals, face_material,
                          owner_key);
                // init converts arrays, which can run Python code that re-initialises self.
                refuse_if_initialized(self, "MeshCore");
                new (self) MeshCore(std::move(core));
            },
            // Array arguments take any object, None included: the array
            // conversion in the body decides, so None fails as "bad cast" like
            // any other object without an array interface.
            "positions"_a.none(), "vertex_indices"_a.none(), "face_offsets"_a.none(),
            "corner_normals"_a = nb::none(), "face_material"_a = nb::none(), "owner_key"_a)
        .def("attach_topology", &MeshCore::attach, "edges"_a.none(), "corner_edge"_a.none(),
             "edge_faces_flat"_a.none(), "edge_faces_offsets"_a.none(), "vert_edges_flat"_a.none(),
             "vert_edges_offsets"_a.none(), "vert_faces_flat"_a.none(),
             "vert_faces_offsets"_a.none());

    bind_face(m);
    bind_edge(m);
    bind_vertex(m);
    bind_corner(m);

    bind_collection<0>(m);
    bind_collection<1>(m);
    bind_collection<2>(m);
    bind_collection<3>(m);

    // UVChannel takes part in cyclic collection through the same slot table as the proxies.
    nb::class_<UVChan>(m, "UVChannel", nb::type_slots(gc_slots<UVChan>))
        .def("__init__", &uv_init, "mesh"_a, "index"_a, "name"_a, "corner_uvs"_a)
        .def_prop_ro("mesh", [](const UVChan &u) { return u.mesh_obj; })
        .def_prop_ro("index", [](const UVChan &u) { return u.index; })
        .def_prop_ro("name", [](const UVChan &u) { return u.name; })
        .def_prop_ro("corner_uvs", [](const UVChan &u) { return u.corner_uvs_obj; })
        .def(
            "__getitem__",
            [](const UVChan &u, const Proxy<3> &corner) {
                // The UV row is found by the corner's index alone.
                const int64_t i = corner.index;
                // A corner beyond the channel's rows raises IndexError naming the corner and the
                // row count.
                if (i < 0 || i >= u.uv_rows)
                    raise_index_error("corner " + std::to_string(i) + " has no row in corner_uvs (" +
                                      std::to_string(u.uv_rows) + " rows)");
                // Arrays are C-contiguous with two columns, so row i starts at entry 2i.
                return Vec2{u.uv_data[2 * i], u.uv_data[2 * i + 1]};
            },
            "corner"_a);
}

}  // namespace topo

// Registers every class of the topology layer on the given module.
void bind_topology(nb::module_ &m) { topo::bind_all(m); }

}  // namespace brennolex
