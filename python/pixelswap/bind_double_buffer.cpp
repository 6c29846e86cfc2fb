#include <new>

#include <nanobind/stl/string.h>

#include "velmora/img/double_buffer.hpp"

#include "bindings.hpp"

namespace pixelswap {

using DoubleBuffer = velmora::DoubleBufferShm<Image>;

void bind_double_buffer(nb::module_& m) {
    nb::class_<DoubleBuffer>(m, "DoubleBufferShm")
        .def("__init__",
             [](DoubleBuffer* self, const std::string& name) {
                 new (self) DoubleBuffer(name, &velmora::print_error);
             })
        .def("store", &DoubleBuffer::store)
        // A snapshot points into this object (its current image and private frame),
        // so the object must outlive every snapshot and every array made from one.
        .def("load", &DoubleBuffer::load, nb::keep_alive<0, 1>())
        .def("wait", &DoubleBuffer::wait)
        .def("__repr__", [](const DoubleBuffer& b) { return velmora::repr(b); });
}

}  // namespace pixelswap
