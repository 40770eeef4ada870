// Element proxies, element collections, their iterators and UV channels.
#pragma once

#include <cstdint>
#include <string>

#include "topology/topology.hpp"

namespace brennolex {
namespace topo {

// Python type objects of the four proxy classes, set when they are registered.
extern PyObject *proxy_types[4];

template <int K> struct Proxy {
    nb::object mesh_obj;
    nb::object core_obj;
    MeshCore *core = nullptr;
    int32_t index = 0;
    // The Python object this proxy lives in: its cache slot is cleared only
    // while it still points here (a repeated attach_topology may have given
    // the slot to a newer proxy).
    PyObject *self_py = nullptr;

    Proxy() = default;
    Proxy(const Proxy &) = delete;
    Proxy &operator=(const Proxy &) = delete;
    Proxy(Proxy &&o) noexcept
        : mesh_obj(std::move(o.mesh_obj)),
          core_obj(std::move(o.core_obj)),
          core(o.core),
          index(o.index),
          self_py(o.self_py) {
        o.core = nullptr;
        o.self_py = nullptr;
    }
    Proxy &operator=(Proxy &&) = delete;
    ~Proxy() {
        release_slot();
        core_obj.reset();
        mesh_obj.reset();
    }
    // Empty the cache slot of this proxy if it still holds it. Must run while
    // core_obj keeps the core alive.
    void release_slot() {
        if (!core) return;
        auto &slots = core->cache(K);
        if (index >= 0 && static_cast<size_t>(index) < slots.size() &&
            slots[static_cast<size_t>(index)] == self_py)
            slots[static_cast<size_t>(index)] = nullptr;
    }
};

// The factory: the live proxy of element `index` of kind K, or a new one.
template <int K>
nb::object get_proxy(nb::handle mesh_obj, nb::handle core_obj, MeshCore *core, int64_t index) {
    if (K == KEdge) ensure_topology(*core, mesh_obj);
    auto &slots = core->cache(K);
    if (index < 0 || index >= static_cast<int64_t>(slots.size()))
        raise_index_error("index " + std::to_string(index) + " out of range for " +
                          std::to_string(slots.size()) + " elements");
    PyObject *live = slots[static_cast<size_t>(index)];
    if (live) return nb::borrow(live);

    nb::object obj = nb::inst_alloc(nb::handle(proxy_types[K]));
    if (!obj.is_valid()) throw nb::python_error();
    Proxy<K> *p = nb::inst_ptr<Proxy<K>>(obj);
    new (p) Proxy<K>();
    p->mesh_obj = nb::borrow(mesh_obj);
    p->core_obj = nb::borrow(core_obj);
    p->core = core;
    p->index = static_cast<int32_t>(index);
    p->self_py = obj.ptr();
    nb::inst_mark_ready(obj);
    slots[static_cast<size_t>(index)] = obj.ptr();
    return obj;
}

enum class CollectionMode : int32_t { All = 0, Indexed = 1, Range = 2 };

template <int K> struct Col {
    nb::object mesh_obj;
    nb::object core_obj;
    MeshCore *core = nullptr;
    CollectionMode mode = CollectionMode::All;
    nb::object indices_obj;
    nb::object index_owner;
    // the converted array read for indices given from Python
    I32v index_arr;
    const int32_t *index_data = nullptr;
    int64_t count = 0;
    uint32_t range_start = 0;

    Col() = default;
    Col(const Col &) = delete;
    Col &operator=(const Col &) = delete;
    Col(Col &&) noexcept = default;
    Col &operator=(Col &&) noexcept = default;

    int64_t universe() {
        if (K == KEdge) ensure_topology(*core, mesh_obj);
        return core->universe(K);
    }
    int64_t length() {
        if (mode == CollectionMode::All) return universe();
        return count;
    }
    // universe index at position p, 0 <= p < length
    int64_t at(int64_t p) const {
        switch (mode) {
            case CollectionMode::All: return p;
            case CollectionMode::Indexed: return index_data[p];
            default: return static_cast<int64_t>(static_cast<uint32_t>(range_start + static_cast<uint32_t>(p)));
        }
    }
    nb::object proxy_at(int64_t p) { return get_proxy<K>(mesh_obj, core_obj, core, at(p)); }
};

template <int K> struct ColIter {
    nb::object collection_obj;
    Col<K> *col = nullptr;
    int64_t position = 0;
    int64_t end = 0;

    ColIter() = default;
    ColIter(const ColIter &) = delete;
    ColIter &operator=(const ColIter &) = delete;
    ColIter(ColIter &&) noexcept = default;
    ColIter &operator=(ColIter &&) noexcept = default;
};

struct UVChan {
    nb::object mesh_obj;
    nb::object core_obj;
    nb::object corner_uvs_obj;
    MeshCore *core = nullptr;
    const double *uv_data = nullptr;
    int32_t index = 0;
    std::string name;
    F64x2 uv_arr;
    int64_t uv_rows = 0;

    UVChan() = default;
    UVChan(const UVChan &) = delete;
    UVChan &operator=(const UVChan &) = delete;
    UVChan(UVChan &&) noexcept = default;
    UVChan &operator=(UVChan &&) noexcept = default;
};

}  // namespace topo
}  // namespace brennolex
