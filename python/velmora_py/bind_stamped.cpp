#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include "bindings.hpp"
#include "velmora/stamped.hpp"

namespace velmora_py {

using namespace nb::literals;
using StampedF64 = velmora::Stamped<double>;

void bind_stamped(nb::module_& m) {
    nb::class_<StampedF64>(m, "StampedF64")
        .def(nb::init<>())
        .def_rw("timestamp_ns", &StampedF64::timestamp_ns)
        .def_rw("sequence", &StampedF64::sequence)
        .def_rw("data", &StampedF64::data)
        .def("__repr__", [](const StampedF64& s) {
            return fmt::format("StampedF64(ts={}, seq={}, data={})", s.timestamp_ns, s.sequence,
                               s.data);
        });

    m.def("stamp_f64", &velmora::stamp<double>, "data"_a, "seq"_a,
          "Create a Stamped<double> with current monotonic timestamp");
    m.def("monotonic_now_ns", &velmora::monotonic_now_ns,
          "Get current CLOCK_MONOTONIC time in nanoseconds");
}

}  // namespace velmora_py
