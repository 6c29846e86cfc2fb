#include <nanobind/stl/string.h>

#include "velmora/img/double_buffer.hpp"

#include "bindings.hpp"

namespace pixelswap {

using Snapshot = velmora::Snapshot<Image>;

void bind_snapshot(nb::module_& m) {
    // Made only by DoubleBufferShm.load, which keeps its double buffer alive for as
    // long as the snapshot lives; arrays keep the snapshot alive in turn.
    nb::class_<Snapshot>(m, "Snapshot")
        .def("timestamp", &Snapshot::timestamp)
        .def("frame_number", &Snapshot::frame_number)
        .def(
            "get_data", [](const Snapshot& s) { return pixel_view(s.image()); },
            nb::rv_policy::reference_internal)
        .def("__repr__", [](const Snapshot& s) { return velmora::repr(s); });
}

}  // namespace pixelswap
