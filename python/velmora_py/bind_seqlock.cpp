#include <nanobind/stl/string.h>

#include "bindings.hpp"
#include "object_repr.hpp"
#include "velmora/seqlock.hpp"
#include "velmora/stamped.hpp"
#include "waits.hpp"

namespace velmora_py {

using namespace nb::literals;

namespace {

template <typename T>
void bind_seqlock_pair(nb::module_& m, const char* writer_name, const char* reader_name) {
    using Writer = velmora::SeqlockWriter<T>;
    using Reader = velmora::SeqlockReader<T>;
    nb::class_<Writer> writer(m, writer_name);
    writer.def(nb::init<const std::string&>(), "shm_name"_a).def("store", &Writer::store, "data"_a);
    bind_closing(writer);
    constexpr const char* type = std::is_same_v<T, double> ? "float64" : "StampedF64";
    writer.def("__repr__", [type](nb::handle self) {
        const bool closed = nb::cast<const Writer&>(self).closed();
        return channel_repr(self, type, nullptr, &closed);
    });
    nb::class_<Reader> reader(m, reader_name);
    reader.def(nb::init<const std::string&>(), "shm_name"_a)
        .def("load", [](const Reader& r) { return r.load(raise_pending_signals); })
        .def("sequence", &Reader::sequence)
        .def("wait", &blocking_wait<Reader, std::uint32_t, &Reader::wait_for_store>,
             "after"_a = nb::none(), "timeout"_a = nb::none())
        .def("wait_async",
             &async_wait<Reader, std::uint32_t, &Reader::wait_for_store, &Reader::sequence>,
             "after"_a = nb::none(), "timeout"_a = nb::none());
    bind_closing(reader);
    watchable(reader);
    reader.def("__repr__",
               [type](nb::handle self) { return channel_repr(self, type, "sequence"); });
}

}  // namespace

void bind_seqlock(nb::module_& m) {
    bind_seqlock_pair<double>(m, "SeqlockWriterF64", "SeqlockReaderF64");
    bind_seqlock_pair<velmora::Stamped<double>>(m, "SeqlockWriterStampedF64",
                                                "SeqlockReaderStampedF64");
}

}  // namespace velmora_py
