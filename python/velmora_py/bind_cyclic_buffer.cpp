#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "bindings.hpp"
#include "object_repr.hpp"
#include "stamped_records.hpp"
#include "velmora/cyclic_buffer.hpp"
#include "velmora/stamped.hpp"
#include "waits.hpp"

namespace velmora_py {

using namespace nb::literals;

namespace {

using StampedF64 = velmora::Stamped<double>;
using Writer = velmora::CyclicBufferWriter<StampedF64, 64>;
using Reader = velmora::CyclicBufferReader<StampedF64, 64>;

// Up to this many retries (well under a millisecond of spinning) keep the interpreter
// lock; a caller allowing more gets them without it, and Ctrl-C ends them.
constexpr std::uint32_t kRetriesHoldingTheLock = 4096;

}  // namespace

static std::optional<StampedF64> try_get_stamped(const Reader& reader, std::uint64_t reverse_index,
                                                 std::uint32_t max_retries) {
    if (max_retries <= kRetriesHoldingTheLock) return reader.try_get(reverse_index, max_retries);
    ReleasedInterpreterLock released;
    return reader.try_get(reverse_index, max_retries, check_signals_with_gil);
}

void bind_cyclic_buffer(nb::module_& m) {
    nb::class_<Writer> writer(m, "CyclicBufferWriterStampedF64");
    writer.def(nb::init<const std::string&>(), "shm_name"_a)
        .def("insert", &Writer::insert, "data"_a)
        .def("total_writes", &Writer::total_writes);
    bind_closing(writer);
    writer.def("__repr__", [](nb::handle self) {
        return channel_repr(self, "StampedF64 x 64", "total_writes");
    });
    writer.def(
        "insert_many",
        [](Writer& w, nb::handle records) {
            const StampedRecords batch(records);
            w.insert_many(batch.data(), batch.size());
        },
        "records"_a,
        "Inserts the records in order as one batch: readers sleeping in wait() are woken "
        "once, after the last. records: bytes-like of packed little-endian <QQd records "
        "(timestamp_ns, sequence, data), a NumPy array of dtype [('timestamp_ns', '<u8'), "
        "('sequence', '<u8'), ('data', '<f8')], or a sequence of StampedF64.");

    nb::class_<Reader> reader(m, "CyclicBufferReaderStampedF64");
    watchable(reader);
    reader.def(nb::init<const std::string&>(), "shm_name"_a)
        .def("get_latest", [](const Reader& r) { return r.get_latest(raise_pending_signals); })
        .def(
            "get",
            [](const Reader& r, std::uint64_t reverse_index) {
                return r.get(reverse_index, raise_pending_signals);
            },
            "reverse_index"_a)
        .def("try_get", &try_get_stamped, "reverse_index"_a, "max_retries"_a = 4u)
        .def("available", &Reader::available)
        .def("total_writes", &Reader::total_writes)
        .def_prop_ro_static("capacity", [](nb::handle) { return Reader::capacity; })
        .def("wait", &blocking_wait<Reader, std::uint64_t, &Reader::wait_for_insert>,
             "after"_a = nb::none(), "timeout"_a = nb::none())
        .def("wait_async",
             &async_wait<Reader, std::uint64_t, &Reader::wait_for_insert, &Reader::total_writes>,
             "after"_a = nb::none(), "timeout"_a = nb::none())
        .def(
            "read_since",
            [](const Reader& r, std::uint64_t count) {
                auto since = r.read_since(count);
                return std::make_tuple(std::move(since.values), since.missed, since.next);
            },
            "count"_a);
    bind_closing(reader);
    reader.def("__repr__", [](nb::handle self) {
        return channel_repr(self, "StampedF64 x 64", "total_writes");
    });
    reader.def("read_since_packed", &read_since_packed<Reader>, "count"_a,
               "read_since() with the records as one bytes object of packed little-endian "
               "<QQd records (timestamp_ns, sequence, data): (records, missed, next_count).");
}

}  // namespace velmora_py
