#include <algorithm>
#include <new>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "bindings.hpp"
#include "channel_support.hpp"
#include "numpy_arrays.hpp"
#include "object_repr.hpp"
#include "velmora/record_channel.hpp"
#include "velmora/record_stream.hpp"
#include "waits.hpp"

namespace velmora_py {

using namespace nb::literals;
namespace ch = velmora_channels;

namespace {

struct PyRecordWriter {
    PyRecordWriter(const std::string& name, nb::handle dtype, nb::handle shape)
        : writer(name, ch::channel_type(dtype, shape, &type)) {}
    void close() noexcept { writer.close(); }
    const std::string& name() const noexcept { return writer.name(); }
    ch::RecordType type;
    velmora::RecordWriter writer;
};

// A fresh array for one record (or `count` records) and its bytes to fill.
std::pair<nb::object, void*> new_records(const ch::RecordType& t,
                                         std::optional<std::size_t> count = std::nullopt) {
    if (!count) return new_array(t.dtype, t.dims);
    std::vector<std::size_t> dims{*count};
    dims.insert(dims.end(), t.dims.begin(), t.dims.end());
    return new_array(t.dtype, dims);
}

// A record as Python receives it: a NumPy scalar for a shape () record, else the array.
nb::object as_value(nb::object array) { return array_or_scalar(std::move(array)); }

struct PyRecordReader {
    PyRecordReader(const std::string& name, nb::handle dtype, nb::handle shape)
        : reader(name, ch::expectation(dtype, shape)),
          type(ch::record_type(reader.descriptor(), shm::path(name))) {}
    void close() noexcept { reader.close(); }
    const std::string& name() const noexcept { return reader.name(); }

    // The newest record as a NumPy value of the caller's own, loaded straight into it.
    nb::object load_value() const {
        auto [array, data] = result.take(type.dtype, type.dims);
        reader.load(data, raise_pending_signals);
        return as_value(std::move(array));
    }

    velmora::RecordReader reader;
    ch::RecordType type;
    mutable RecycledArray result;
};

struct PyStreamWriter {
    PyStreamWriter(const std::string& name, nb::handle dtype, nb::handle shape,
                   std::uint64_t capacity, const std::optional<std::string>& key_field)
        : writer(make(name, dtype, shape, capacity, key_field)) {}

    velmora::RecordStreamWriter make(const std::string& name, nb::handle dtype, nb::handle shape,
                                     std::uint64_t capacity,
                                     const std::optional<std::string>& key_field) {
        const velmora::ChannelType t = ch::channel_type(dtype, shape, &type);
        if (!key_field) return velmora::RecordStreamWriter(name, t, capacity);
        // The key is a native uint64 field of a scalar structured record.
        nb::object fields = type.dtype.attr("fields");
        if (!type.dims.empty() || fields.is_none() ||
            !nb::cast<bool>(fields.attr("__contains__")(key_field->c_str())))
            throw nb::value_error(("key_field '" + *key_field +
                                   "' is not a field of the record dtype (a structured dtype with "
                                   "shape ())")
                                      .c_str());
        nb::tuple field = nb::cast<nb::tuple>(fields[nb::str(key_field->c_str())]);
        if (!field[0].equal(ch::numpy().attr("dtype")("=u8")))
            throw nb::type_error(("key_field '" + *key_field +
                                  "' must be a native uint64 field, not " + ch::text(field[0]))
                                     .c_str());
        return velmora::RecordStreamWriter(name, t, capacity, nb::cast<std::uint64_t>(field[1]),
                                           *key_field);
    }

    void close() noexcept { writer.close(); }
    const std::string& name() const noexcept { return writer.name(); }
    ch::RecordType type;
    velmora::RecordStreamWriter writer;
};

struct PyStreamReader {
    PyStreamReader(const std::string& name, nb::handle dtype, nb::handle shape)
        : reader(name, ch::expectation(dtype, shape)),
          type(ch::record_type(reader.descriptor(), shm::path(name))) {
        // key_field returns it as a str.
        if (reader.has_key())
            ch::descriptor_text(reader.descriptor().key_name, velmora::kKeyNameSize,
                                shm::path(name), "key_name");
    }
    void close() noexcept { reader.close(); }
    const std::string& name() const noexcept { return reader.name(); }
    velmora::RecordStreamReader reader;
    ch::RecordType type;

    // The array a single-record read fills, and the pair's tuple with its records: taken
    // again once the caller has let go of the last result, which spares a lookup most of
    // its cost.
    std::pair<nb::object, void*> record() const { return first.take(type.dtype, type.dims); }
    nb::object found(nb::object array, bool ok) const { return ok ? as_value(array) : nb::none(); }

    nb::object interpolation_pair(std::uint64_t target) const {
        RecycledPair::Fill fill = pair.take(type.dtype, type.dims);
        const std::optional<double> alpha =
            reader.find_interpolation_pair(target, fill.before_bytes, fill.after_bytes);
        if (!alpha) {
            pair.put_back(std::move(fill));
            return nb::none();
        }
        return pair.give(std::move(fill), *alpha);
    }

    mutable RecycledArray first;
    mutable RecycledPair pair;
};

ch::BlockingWait waiter(const PyRecordReader& r) {
    const velmora::RecordReader* reader = &r.reader;
    return [reader](std::uint64_t after, std::optional<std::uint64_t> timeout,
                    velmora::InterruptCheck check,
                    velmora::futex::StallWatch* stall) -> std::optional<std::uint64_t> {
        const auto v = reader->wait_for_store(static_cast<std::uint32_t>(after), timeout, check,
                                              nullptr, stall);
        if (!v) return std::nullopt;
        return *v;
    };
}

ch::BlockingWait stream_waiter(const PyStreamReader& r) {
    const velmora::RecordStreamReader* reader = &r.reader;
    return [reader](std::uint64_t after, std::optional<std::uint64_t> timeout,
                    velmora::InterruptCheck check, velmora::futex::StallWatch*) {
        // Its count only grows: nothing to stall on.
        return reader->wait_for_insert(after, timeout, check);
    };
}

// The writable bytes of `out`, which must be a C-contiguous array of exactly the
// channel's dtype and shape.
void* record_out(const ch::RecordType& type, nb::handle out) {
    if (void* data = exact_array_data(out, type.dtype, type.dims)) return data;
    Py_buffer view;
    const bool exported = PyObject_GetBuffer(out.ptr(), &view, PyBUF_RECORDS) == 0;
    if (!exported) PyErr_Clear();
    bool fits = exported && static_cast<std::size_t>(view.len) == type.item_size &&
                PyBuffer_IsContiguous(&view, 'C') &&
                static_cast<std::size_t>(view.ndim) == type.dims.size();
    for (std::size_t i = 0; fits && i < type.dims.size(); ++i)
        fits = static_cast<std::size_t>(view.shape[i]) == type.dims[i];
    if (fits) {
        // The format string settles the dtype cheaply; dtypes without one compare whole.
        fits = !type.buffer_format.empty()
                   ? view.format != nullptr && type.buffer_format == view.format
                   : out.attr("dtype").equal(type.dtype);
    }
    void* data = nullptr;
    if (exported) {
        data = view.buf;
        PyBuffer_Release(&view);
    }
    if (!fits)
        throw nb::value_error(
            "out must be a writable C-contiguous array of the channel's dtype "
            "and shape");
    return data;
}

}  // namespace

void bind_record(nb::module_& m) {
    nb::class_<PyRecordWriter> record_writer(m, "RecordWriter");
    record_writer
        .def(nb::init<const std::string&, nb::handle, nb::handle>(), "shm_name"_a, "dtype"_a,
             "shape"_a = nb::tuple())
        .def(
            "store",
            [](PyRecordWriter& w, nb::handle value) {
                const ch::RecordBytes bytes(w.type, value, std::nullopt,
                                            ch::RecordBytes::Use::holding_the_lock);
                w.writer.store(bytes.data());
            },
            "value"_a)
        .def_prop_ro("dtype", [](const PyRecordWriter& w) { return w.type.dtype; })
        .def_prop_ro("shape", [](const PyRecordWriter& w) { return w.type.shape; })
        .def("header", [](const PyRecordWriter& w) { return w.writer.header(); });
    bind_closing(record_writer);
    record_writer.def("__repr__",
                      [](nb::handle self) { return channel_repr(self, nullptr, "header"); });

    nb::class_<PyRecordReader> record_reader(m, "RecordReader");
    watchable(record_reader, [](const PyRecordReader& r) { return &r.reader; });
    record_reader
        .def(nb::init<const std::string&, nb::handle, nb::handle>(), "shm_name"_a,
             "dtype"_a = nb::none(), "shape"_a = nb::none())
        .def(
            "load",
            [](const PyRecordReader& r, nb::handle out) -> nb::object {
                if (out.is_none()) return r.load_value();
                r.reader.load(record_out(r.type, out), raise_pending_signals);
                return nb::borrow(out);
            },
            "out"_a = nb::none())
        .def("sequence", [](const PyRecordReader& r) { return r.reader.sequence(); })
        .def(
            "wait",
            [](const PyRecordReader& r, std::optional<std::uint32_t> after,
               std::optional<double> timeout) {
                return ch::wait_blocking(waiter(r), after.value_or(r.reader.sequence()), timeout);
            },
            "after"_a = nb::none(), "timeout"_a = nb::none())
        .def(
            "wait_async",
            [](nb::object self, std::optional<std::uint32_t> after, std::optional<double> timeout) {
                const auto& r = nb::cast<const PyRecordReader&>(self);
                return ch::wait_async(self, r.reader, waiter(r),
                                      after.value_or(r.reader.sequence()), timeout);
            },
            "after"_a = nb::none(), "timeout"_a = nb::none())
        .def_prop_ro("dtype", [](const PyRecordReader& r) { return r.type.dtype; })
        .def_prop_ro("shape", [](const PyRecordReader& r) { return r.type.shape; })
        .def("header", [](const PyRecordReader& r) { return r.reader.header(); });
    bind_closing(record_reader);
    record_reader.def("__repr__",
                      [](nb::handle self) { return channel_repr(self, nullptr, "header"); });

    nb::class_<PyStreamWriter> stream_writer(m, "RecordStreamWriter");
    stream_writer
        .def(nb::init<const std::string&, nb::handle, nb::handle, std::uint64_t,
                      const std::optional<std::string>&>(),
             "shm_name"_a, "dtype"_a, "shape"_a = nb::tuple(), "capacity"_a = 64,
             "key_field"_a = nb::none())
        .def(
            "insert",
            [](PyStreamWriter& w, nb::handle value) {
                const ch::RecordBytes bytes(w.type, value, std::nullopt,
                                            ch::RecordBytes::Use::holding_the_lock);
                w.writer.insert(bytes.data());
            },
            "value"_a)
        .def("total_writes", [](const PyStreamWriter& w) { return w.writer.total_writes(); })
        .def_prop_ro("capacity", [](const PyStreamWriter& w) { return w.writer.capacity(); })
        .def_prop_ro("dtype", [](const PyStreamWriter& w) { return w.type.dtype; })
        .def_prop_ro("shape", [](const PyStreamWriter& w) { return w.type.shape; })
        .def("header", [](const PyStreamWriter& w) { return w.writer.header(); });
    bind_closing(stream_writer);
    stream_writer.def("__repr__",
                      [](nb::handle self) { return channel_repr(self, nullptr, "header"); });
    stream_writer.def(
        "insert_many",
        [](PyStreamWriter& w, nb::handle records) {
            const Py_ssize_t n = PyObject_Length(records.ptr());
            if (n < 0) {
                PyErr_Clear();
                throw nb::type_error(
                    "records must be an array (or sequence) of records, one per row");
            }
            // Text has a length but holds no records: NumPy would read it as digits.
            if (PyUnicode_Check(records.ptr()) || PyBytes_Check(records.ptr()) ||
                PyByteArray_Check(records.ptr()))
                throw nb::value_error(
                    fmt::format("insert_many takes a batch of records (an array of shape (n, "
                                "*{})), not {} of {} characters",
                                ch::text(w.type.shape), Py_TYPE(records.ptr())->tp_name, n)
                        .c_str());
            std::optional<ch::RecordBytes> bytes;
            try {
                bytes.emplace(w.type, records, static_cast<std::size_t>(n));
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_ValueError)) throw;
                throw nb::value_error(fmt::format("cannot insert this batch of {} as records of "
                                                  "dtype {} and shape {}: {}",
                                                  n, ch::text(w.type.dtype), ch::text(w.type.shape),
                                                  e.what())
                                          .c_str());
            }
            w.writer.insert_many(bytes->data(), static_cast<std::size_t>(n));
        },
        "records"_a,
        "Inserts the records (an array of shape (n, *shape), or anything that converts to "
        "one without losing values) in order as one batch: readers sleeping in wait() are "
        "woken once, after the last.");

    nb::class_<PyStreamReader> stream_reader(m, "RecordStreamReader");
    watchable(stream_reader, [](const PyStreamReader& r) { return &r.reader; });
    stream_reader
        .def(nb::init<const std::string&, nb::handle, nb::handle>(), "shm_name"_a,
             "dtype"_a = nb::none(), "shape"_a = nb::none())
        .def("get_latest",
             [](const PyStreamReader& r) {
                 auto [array, data] = r.record();
                 return r.found(array, r.reader.get_latest(data, raise_pending_signals));
             })
        .def(
            "read_since",
            [](const PyStreamReader& r, std::uint64_t count) {
                // Room for what was there a moment ago, not the whole ring: a caller that
                // keeps up reads a few records of a long stream. Records inserted since
                // are read by the next call.
                const std::uint64_t inserted = r.reader.total_writes();
                const std::uint64_t room =
                    count < inserted ? std::min(inserted - count, r.reader.capacity()) : 0;
                auto [array, data] = new_records(r.type, room);
                const velmora::StreamReadResult res = r.reader.read_since(count, data, room);
                nb::object records =
                    array[nb::slice(nb::int_(0), nb::int_(res.copied), nb::none())];
                return nb::make_tuple(records, res.overwritten, res.next_count);
            },
            "count"_a)
        .def(
            "find_closest",
            [](const PyStreamReader& r, std::uint64_t target, std::optional<std::uint64_t> max) {
                auto [array, data] = r.record();
                return r.found(array, r.reader.find_closest(target, max, data));
            },
            "target"_a, "max_distance"_a = nb::none())
        .def(
            "find_interpolation_pair",
            [](const PyStreamReader& r, std::uint64_t target) {
                return r.interpolation_pair(target);
            },
            "target"_a)
        .def(
            "get_latest_if_fresh",
            [](const PyStreamReader& r, std::uint64_t min_key) {
                auto [array, data] = r.record();
                return r.found(array, r.reader.get_latest_if_fresh(min_key, data));
            },
            "min_key"_a)
        .def("available", [](const PyStreamReader& r) { return r.reader.available(); })
        .def("total_writes", [](const PyStreamReader& r) { return r.reader.total_writes(); })
        .def(
            "wait",
            [](const PyStreamReader& r, std::optional<std::uint64_t> after,
               std::optional<double> timeout) {
                return ch::wait_blocking(stream_waiter(r), after.value_or(r.reader.total_writes()),
                                         timeout);
            },
            "after"_a = nb::none(), "timeout"_a = nb::none())
        .def(
            "wait_async",
            [](nb::object self, std::optional<std::uint64_t> after, std::optional<double> timeout) {
                const auto& r = nb::cast<const PyStreamReader&>(self);
                return ch::wait_async(self, r.reader, stream_waiter(r),
                                      after.value_or(r.reader.total_writes()), timeout);
            },
            "after"_a = nb::none(), "timeout"_a = nb::none())
        .def_prop_ro("capacity", [](const PyStreamReader& r) { return r.reader.capacity(); })
        .def_prop_ro("key_field",
                     [](const PyStreamReader& r) -> std::optional<std::string> {
                         const auto& d = r.reader.descriptor();
                         if (!r.reader.has_key()) return std::nullopt;
                         return std::string(d.key_name,
                                            ::strnlen(d.key_name, velmora::kKeyNameSize));
                     })
        .def_prop_ro("dtype", [](const PyStreamReader& r) { return r.type.dtype; })
        .def_prop_ro("shape", [](const PyStreamReader& r) { return r.type.shape; })
        .def("header", [](const PyStreamReader& r) { return r.reader.header(); });
    bind_closing(stream_reader);
    stream_reader.def("__repr__",
                      [](nb::handle self) { return channel_repr(self, nullptr, "header"); });

    // The frame ring lives in the other module, whose objects cannot return this
    // module's ShmHeader themselves; they read it through this function.
    m.def("channel_header", &velmora::channel_header, "shm_name"_a);
}

}  // namespace velmora_py
