#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "bindings.hpp"
#include "velmora/stamped.hpp"
#include "velmora/time_series.hpp"

namespace velmora_py {

using namespace nb::literals;

namespace {

using StampedF64 = velmora::Stamped<double>;
using Pair = velmora::InterpPair<StampedF64>;
using Series = velmora::TimeSeries<StampedF64, 64, velmora::StampedKeyExtractor>;

}  // namespace

void bind_time_series(nb::module_& m) {
    // The records of before/after live inside the pair; the returned objects keep it alive.
    nb::class_<Pair>(m, "InterpPairStampedF64")
        .def_ro("before", &Pair::before, nb::rv_policy::reference_internal)
        .def_ro("after", &Pair::after, nb::rv_policy::reference_internal)
        .def_ro("alpha", &Pair::alpha);

    nb::class_<Series>(m, "TimeSeriesStampedF64")
        .def(nb::init<const std::string&>(), "shm_name"_a)
        .def("find_closest", &Series::find_closest, "target_timestamp_ns"_a,
             "max_distance_ns"_a = nb::none())
        .def("find_interpolation_pair", &Series::find_interpolation_pair,
             "target_timestamp_ns"_a)
        .def("get_latest_if_fresh", &Series::get_latest_if_fresh, "min_timestamp_ns"_a)
        .def("get_latest", [](const Series& s) { return s.get_latest(raise_pending_signals); })
        .def("available", &Series::available)
        .def("total_writes", &Series::total_writes)
        .def_prop_ro_static("capacity", [](nb::handle) { return Series::capacity; });
}

}  // namespace velmora_py
