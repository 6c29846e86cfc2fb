#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "bindings.hpp"
#include "velmora/cyclic_buffer.hpp"
#include "velmora/stamped.hpp"

namespace velmora_py {

using namespace nb::literals;

namespace {

using StampedF64 = velmora::Stamped<double>;
using Writer = velmora::CyclicBufferWriter<StampedF64, 64>;
using Reader = velmora::CyclicBufferReader<StampedF64, 64>;

}  // namespace

void bind_cyclic_buffer(nb::module_& m) {
    nb::class_<Writer>(m, "CyclicBufferWriterStampedF64")
        .def(nb::init<const std::string&>(), "shm_name"_a)
        .def("insert", &Writer::insert, "data"_a)
        .def("total_writes", &Writer::total_writes);

    nb::class_<Reader>(m, "CyclicBufferReaderStampedF64")
        .def(nb::init<const std::string&>(), "shm_name"_a)
        .def("get_latest", [](const Reader& r) { return r.get_latest(raise_pending_signals); })
        .def(
            "get",
            [](const Reader& r, std::uint64_t reverse_index) {
                return r.get(reverse_index, raise_pending_signals);
            },
            "reverse_index"_a)
        .def("try_get", &Reader::try_get, "reverse_index"_a, "max_retries"_a = 4u)
        .def("available", &Reader::available)
        .def("total_writes", &Reader::total_writes)
        .def_prop_ro_static("capacity", [](nb::handle) { return Reader::capacity; });
}

}  // namespace velmora_py
