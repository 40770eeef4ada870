// Reading Vec3 values out of an arbitrary Python iterable inside a function
// body. Items must be Vec3 instances (or of a Python subclass); anything else
// fails with the binding layer's cast error ("bad cast").
#pragma once

#include <nanobind/nanobind.h>

#include "math/types.hpp"

namespace brennolex {

namespace nb = nanobind;

// Calls f(const Vec3 &) for every item of `points`, in iteration order.
// Errors raised by the iteration itself propagate unchanged.
template <class F>
void for_each_vec3_item(nb::handle points, F &&f) {
    const nb::handle vec3_type = nb::type<Vec3>();
    for (nb::handle item : points) {
        const Vec3 *v = nullptr;
        if (vec3_type.is_valid() && (PyObject *) Py_TYPE(item.ptr()) == vec3_type.ptr() &&
            nb::inst_ready(item)) {
            v = nb::inst_ptr<Vec3>(item);  // exact type: no lookup needed
        } else {
            Vec3 *p = nullptr;
            if (!item.is_none() && nb::try_cast<Vec3 *>(item, p, false)) v = p;
        }
        if (!v) throw nb::cast_error();
        f(*v);
    }
}

}  // namespace brennolex
