#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "bindings.hpp"
#include "object_repr.hpp"
#include "stamped_records.hpp"
#include "velmora/stamped.hpp"
#include "velmora/time_series.hpp"
#include "waits.hpp"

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
        .def_ro("alpha", &Pair::alpha)
        .def("__repr__",
             [](nb::handle self) { return fields_repr(self, {"before", "after", "alpha"}); });

    nb::class_<Series> series(m, "TimeSeriesStampedF64");
    watchable(series);
    series.def(nb::init<const std::string&>(), "shm_name"_a)
        .def("find_closest", &Series::find_closest, "target_timestamp_ns"_a,
             "max_distance_ns"_a = nb::none())
        .def("find_interpolation_pair", &Series::find_interpolation_pair, "target_timestamp_ns"_a)
        .def("get_latest_if_fresh", &Series::get_latest_if_fresh, "min_timestamp_ns"_a)
        .def("get_latest", [](const Series& s) { return s.get_latest(raise_pending_signals); })
        .def("available", &Series::available)
        .def("total_writes", &Series::total_writes)
        .def_prop_ro_static("capacity", [](nb::handle) { return Series::capacity; })
        .def("wait", &blocking_wait<Series, std::uint64_t, &Series::wait_for_insert>,
             "after"_a = nb::none(), "timeout"_a = nb::none())
        .def("wait_async",
             &async_wait<Series, std::uint64_t, &Series::wait_for_insert, &Series::total_writes>,
             "after"_a = nb::none(), "timeout"_a = nb::none())
        .def(
            "read_since",
            [](const Series& s, std::uint64_t count) {
                auto since = s.read_since(count);
                return std::make_tuple(std::move(since.values), since.missed, since.next);
            },
            "count"_a);
    bind_closing(series);
    series.def("__repr__", [](nb::handle self) {
        return channel_repr(self, "StampedF64 x 64", "total_writes");
    });
    series.def("read_since_packed", &read_since_packed<Series>, "count"_a,
               "read_since() with the records as one bytes object of packed little-endian "
               "<QQd records (timestamp_ns, sequence, data): (records, missed, next_count).");
}

}  // namespace velmora_py
