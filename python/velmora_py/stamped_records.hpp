// Batches of StampedF64 records between Python and the cyclic buffer: the packed bytes
// a network message carries (little-endian <QQd: timestamp_ns, sequence, data; the
// record's own layout on this little-endian host), a NumPy array of the record dtype,
// or a sequence of StampedF64 objects.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/tuple.h>

#include "velmora/cyclic_buffer.hpp"
#include "velmora/stamped.hpp"

namespace velmora_py {

namespace nb = nanobind;

using StampedF64 = velmora::Stamped<double>;

inline constexpr const char* kStampedRecordsHelp =
    "records: bytes-like of packed little-endian <QQd records (timestamp_ns, sequence, "
    "data), a NumPy array of dtype [('timestamp_ns', '<u8'), ('sequence', '<u8'), "
    "('data', '<f8')], or a sequence of StampedF64";

// The NumPy dtype of one record, made once and kept for the life of the process (a
// static object's destructor would run after the interpreter is gone).
inline nb::handle stamped_records_dtype() {
    static nb::handle dtype = [] {
        nb::list fields;
        fields.append(nb::make_tuple("timestamp_ns", "<u8"));
        fields.append(nb::make_tuple("sequence", "<u8"));
        fields.append(nb::make_tuple("data", "<f8"));
        return nb::module_::import_("numpy").attr("dtype")(fields).release();
    }();
    return dtype;
}

// The records of a Python batch, in caller memory where it is aligned and packed,
// else copied.
class StampedRecords {
public:
    explicit StampedRecords(nb::handle records) {
        if (PyObject_CheckBuffer(records.ptr())) {
            from_buffer(records);
        } else {
            from_sequence(records);
        }
    }
    StampedRecords(const StampedRecords&) = delete;
    StampedRecords& operator=(const StampedRecords&) = delete;
    ~StampedRecords() {
        if (held_) PyBuffer_Release(&view_);
    }

    const StampedF64* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }

private:
    void from_buffer(nb::handle records) {
        if (PyObject_GetBuffer(records.ptr(), &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
            PyErr_Clear();
            throw nb::type_error(
                (std::string("records must be C-contiguous; ") + kStampedRecordsHelp).c_str());
        }
        held_ = true;
        const std::string format = view_.format == nullptr ? "B" : view_.format;
        const bool raw = format == "B" || format == "b" || format == "c";
        if (!raw) {
            nb::object dtype = nb::getattr(records, "dtype", nb::none());
            if (dtype.is_none() || !dtype.equal(stamped_records_dtype()))
                throw nb::type_error((std::string("records of buffer format '") + format +
                                      "' are not StampedF64 records; " + kStampedRecordsHelp)
                                         .c_str());
        }
        const auto bytes = static_cast<std::size_t>(view_.len);
        if (bytes % sizeof(StampedF64) != 0)
            throw nb::value_error(("records of " + std::to_string(bytes) +
                                   " bytes are not a whole number of " +
                                   std::to_string(sizeof(StampedF64)) + "-byte StampedF64 records")
                                      .c_str());
        size_ = bytes / sizeof(StampedF64);
        if (reinterpret_cast<std::uintptr_t>(view_.buf) % alignof(StampedF64) == 0) {
            data_ = static_cast<const StampedF64*>(view_.buf);
        } else {
            copy_.resize(size_);
            std::memcpy(static_cast<void*>(copy_.data()), view_.buf, bytes);
            data_ = copy_.data();
        }
    }

    void from_sequence(nb::handle records) {
        if (!PySequence_Check(records.ptr()))
            throw nb::type_error((std::string("records of type ") +
                                  Py_TYPE(records.ptr())->tp_name + " are not a batch; " +
                                  kStampedRecordsHelp)
                                     .c_str());
        nb::sequence items = nb::borrow<nb::sequence>(records);
        const std::size_t n = nb::len(items);
        copy_.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            nb::object item = items[i];
            StampedF64* record = nullptr;
            if (!nb::try_cast(item, record) || record == nullptr)
                throw nb::type_error(("records[" + std::to_string(i) + "] is a " +
                                      Py_TYPE(item.ptr())->tp_name + ", not a StampedF64")
                                         .c_str());
            copy_.push_back(*record);
        }
        size_ = n;
        data_ = copy_.data();
    }

    Py_buffer view_{};
    bool held_ = false;
    std::vector<StampedF64> copy_;
    const StampedF64* data_ = nullptr;
    std::size_t size_ = 0;
};

// Every record since `count` as one bytes object of packed records, with the count of
// records missed and the count to pass next: a reader that hands records on (to a
// network, to NumPy) builds no object per record.
template <typename Source>
std::tuple<nb::bytes, std::uint64_t, std::uint64_t> read_since_packed(const Source& source,
                                                                      std::uint64_t count) {
    std::array<StampedF64, Source::capacity> values;
    const auto got = source.read_since(count, values.data());
    nb::bytes bytes(values.data(), static_cast<std::size_t>(got.copied) * sizeof(StampedF64));
    return {std::move(bytes), got.missed, got.next};
}

}  // namespace velmora_py
