// What the channel bindings of both modules share: NumPy types to and from channel
// descriptors, NumPy arrays over channel memory, record bytes out of Python values, and
// the blocking and asyncio waits. Each module compiles its own copy (separate nanobind
// domains).
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "async_hub.hpp"
#include "interpreter_lock.hpp"
#include "numpy_arrays.hpp"
#include "velmora/detail/futex.hpp"
#include "velmora/segment_descriptor.hpp"

namespace velmora_channels {

namespace nb = nanobind;
using velmora_py::check_signals_with_gil;
using velmora_py::ReleasedInterpreterLock;

inline nb::module_ numpy() { return nb::module_::import_("numpy"); }

// str(value), as Python prints it.
inline std::string text(nb::handle value) {
    nb::object s = nb::steal(PyObject_Str(value.ptr()));
    if (!s) throw nb::python_error();
    return nb::cast<std::string>(s);
}

// The NumPy side of a channel's record: its dtype and shape, and how to see bytes as it.
struct RecordType {
    nb::object dtype;
    nb::tuple shape;
    std::vector<std::size_t> dims;
    std::size_t item_size = 0;
    // Native-order numbers and booleans go straight to nanobind; anything else becomes
    // a byte array viewed as the dtype.
    std::optional<nb::dlpack::dtype> plain;
    std::string buffer_format;  // the buffer protocol's format of the dtype, "" if none
};

inline nb::tuple shape_tuple(const std::vector<std::size_t>& dims) {
    nb::list l;
    for (std::size_t d : dims) l.append(d);
    return nb::tuple(l);
}

// Throws std::overflow_error when the record's size does not fit in 64 bits.
inline RecordType complete(nb::object dtype, std::vector<std::size_t> dims) {
    RecordType t;
    t.dtype = dtype;
    t.dims = std::move(dims);
    t.shape = shape_tuple(t.dims);
    t.item_size = nb::cast<std::size_t>(dtype.attr("itemsize"));
    for (std::size_t d : t.dims)
        if (__builtin_mul_overflow(t.item_size, d, &t.item_size))
            throw std::overflow_error("the record's size does not fit in 64 bits");
    const std::string kind = nb::cast<std::string>(dtype.attr("kind"));
    const std::string order = nb::cast<std::string>(dtype.attr("byteorder"));
    const std::size_t bits = nb::cast<std::size_t>(dtype.attr("itemsize")) * 8;
    if (dtype.attr("fields").is_none() && dtype.attr("subdtype").is_none() &&
        (order == "=" || order == "|" || order == "<")) {
        using Code = nb::dlpack::dtype_code;
        std::optional<Code> code;
        if (kind == "i") code = Code::Int;
        if (kind == "u") code = Code::UInt;
        if (kind == "f") code = Code::Float;
        if (kind == "c") code = Code::Complex;
        if (kind == "b") code = Code::Bool;
        if (code)
            t.plain = nb::dlpack::dtype{static_cast<std::uint8_t>(*code),
                                        static_cast<std::uint8_t>(bits), 1};
    }
    try {
        nb::object sample = numpy().attr("zeros")(nb::tuple(), dtype);
        t.buffer_format = nb::cast<std::string>(
            nb::module_::import_("builtins").attr("memoryview")(sample).attr("format"));
    } catch (nb::python_error&) {
        t.buffer_format.clear();  // dtypes NumPy cannot export (datetimes) take the slow path
    }
    return t;
}

// A caller's dtype and shape as a channel type, in the text that the descriptor keeps
// (NumPy's own description, which rebuilds every fixed-size dtype with its padding).
inline velmora::ChannelType channel_type(nb::handle dtype_like, nb::handle shape_like,
                                         RecordType* numpy_type = nullptr) {
    nb::module_ np = numpy();
    nb::object dtype = np.attr("dtype")(dtype_like);
    if (nb::cast<bool>(dtype.attr("hasobject")))
        throw nb::value_error(
            ("dtype " + text(dtype) + " holds Python objects; a channel carries plain bytes")
                .c_str());
    std::vector<std::size_t> dims;
    nb::object one_dimension;  // keeps the tuple made of a lone integer alive
    if (PyIndex_Check(shape_like.ptr())) {
        one_dimension = nb::make_tuple(shape_like);
        shape_like = one_dimension;
    }
    const auto bad_shape = [&](const char* why) {
        return nb::value_error(
            ("shape " + text(shape_like) + " is not a channel record's shape: " + why).c_str());
    };
    nb::object items = nb::steal(PyObject_GetIter(shape_like.ptr()));
    if (!items) {
        PyErr_Clear();
        throw bad_shape("it must be an integer or a sequence of integers");
    }
    while (PyObject* item = PyIter_Next(items.ptr())) {
        const nb::object d = nb::steal(item);
        // Integers only (NumPy's too): a float or a number beyond 64 bits is no dimension.
        nb::object index = nb::steal(PyNumber_Index(d.ptr()));
        if (!index) {
            PyErr_Clear();
            throw bad_shape("every dimension must be an integer");
        }
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        if (overflow > 0 || (v > 0 && static_cast<std::uint64_t>(v) > velmora::kMaxItemSize))
            throw bad_shape("a channel record must be smaller than 1 TiB");
        if (overflow < 0 || v <= 0)
            throw nb::value_error("every dimension of a channel record must be positive");
        dims.push_back(static_cast<std::size_t>(v));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    // A subarray dtype adds its dimensions to the shape, as NumPy does for arrays of it.
    if (!dtype.attr("subdtype").is_none()) {
        nb::tuple sub = nb::cast<nb::tuple>(dtype.attr("subdtype"));
        for (nb::handle d : sub[1]) dims.push_back(nb::cast<std::size_t>(d));
        dtype = nb::borrow(sub[0]);
    }
    if (nb::cast<std::size_t>(dtype.attr("itemsize")) == 0)
        throw nb::value_error("a channel record needs a dtype with a fixed, non-zero size");
    nb::module_ format = nb::module_::import_("numpy.lib.format");
    nb::object descr = format.attr("dtype_to_descr")(dtype);
    const std::string description = nb::isinstance<nb::str>(descr)
                                        ? nb::cast<std::string>(descr)
                                        : nb::cast<std::string>(nb::repr(descr));
    if (!format.attr("descr_to_dtype")(descr).equal(dtype))
        throw nb::value_error(("dtype " + text(dtype) +
                               " cannot be described for other processes (overlapping fields?)")
                                  .c_str());
    velmora::ChannelType type;
    type.dtype = description;
    type.dtype_size = nb::cast<std::uint64_t>(dtype.attr("itemsize"));
    type.shape.assign(dims.begin(), dims.end());
    if (numpy_type != nullptr) *numpy_type = complete(dtype, dims);
    return type;
}

// What a reader states it expects: either part may be None.
inline velmora::ChannelExpectation expectation(nb::handle dtype_like, nb::handle shape_like) {
    velmora::ChannelExpectation e;
    if (dtype_like.is_none() && shape_like.is_none()) return e;
    const velmora::ChannelType t = channel_type(dtype_like.is_none() ? nb::str("u1") : dtype_like,
                                                shape_like.is_none() ? nb::tuple() : shape_like);
    if (!dtype_like.is_none()) e.dtype = t.dtype;
    if (!shape_like.is_none()) {
        // A subarray dtype's dimensions belong to the shape it expects.
        e.shape = t.shape;
    }
    return e;
}

// A text field of a validated descriptor as a Python str; a text that is not UTF-8 is
// refused naming `path` and the field.
inline nb::str descriptor_text(const char* field, std::size_t size, const std::string& path,
                               const char* name) {
    const std::size_t length = ::strnlen(field, size);
    nb::object text =
        nb::steal(PyUnicode_DecodeUTF8(field, static_cast<Py_ssize_t>(length), nullptr));
    if (!text) {
        PyErr_Clear();
        throw std::runtime_error(fmt::format(
            "{} has a descriptor that no writer makes: its {} is not UTF-8 text", path, name));
    }
    return nb::borrow<nb::str>(text);
}

// The NumPy type a channel's descriptor describes; the reader has validated the
// descriptor, but the dtype text is still only text: one NumPy cannot read, or that
// does not add up to the record size with the shape, is refused naming `path`.
inline RecordType record_type(const velmora::ChannelDescriptor& d, const std::string& path) {
    const nb::str text_of_dtype = descriptor_text(d.dtype, velmora::kDtypeTextSize, path, "dtype");
    const std::string description = nb::cast<std::string>(text_of_dtype);
    const auto refuse = [&](const std::string& why) {
        return std::runtime_error(
            fmt::format("{} has a descriptor that no writer makes: its dtype is {} ({})", path,
                        description, why));
    };
    RecordType t;
    try {
        nb::object descr = description.starts_with("[")
                               ? nb::module_::import_("ast").attr("literal_eval")(description)
                               : nb::object(text_of_dtype);
        nb::object dtype = nb::module_::import_("numpy.lib.format").attr("descr_to_dtype")(descr);
        if (nb::cast<bool>(dtype.attr("hasobject"))) throw refuse("it holds Python objects");
        std::vector<std::size_t> dims(d.shape, d.shape + std::min<std::size_t>(d.ndim, 8));
        t = complete(dtype, dims);
    } catch (nb::python_error& e) {
        throw refuse(fmt::format("NumPy cannot read it: {}", e.what()));
    } catch (const std::overflow_error& e) {
        throw refuse(e.what());
    }
    if (t.item_size != d.item_size)
        throw refuse(fmt::format("with the shape it makes {} bytes, not the item_size {}",
                                 t.item_size, d.item_size));
    return t;
}

// An array over channel memory, `count` records long when `count` is given; `owner`
// is kept alive by the array.
inline nb::object array_over(const RecordType& t, void* data, nb::handle owner, bool writable,
                             std::optional<std::size_t> count = std::nullopt) {
    std::vector<std::size_t> dims;
    if (count) dims.push_back(*count);
    dims.insert(dims.end(), t.dims.begin(), t.dims.end());
    const std::size_t n = count ? *count : 1;
    if (t.plain) {
        if (writable)
            return nb::ndarray<nb::numpy>(data, dims.size(), dims.data(), owner, nullptr, *t.plain)
                .cast();
        return nb::ndarray<nb::numpy, nb::ro>(data, dims.size(), dims.data(), owner, nullptr,
                                              *t.plain)
            .cast();
    }
    const std::size_t bytes[1] = {t.item_size * n};
    nb::object raw;
    if (writable) {
        raw = nb::ndarray<nb::numpy, std::uint8_t>(data, 1, bytes, owner).cast();
    } else {
        raw = nb::ndarray<nb::numpy, nb::ro, std::uint8_t>(data, 1, bytes, owner).cast();
    }
    return raw.attr("view")(t.dtype).attr("reshape")(shape_tuple(dims));
}

// The bytes of one record from a Python value: an array of exactly the channel's
// dtype and shape is used in place; anything else is converted (safe casts only for
// arrays) into `keep`, which holds the bytes until the caller is done.
class RecordBytes {
public:
    // How the bytes are used: only while the interpreter lock stays held (a record's
    // store), or also after giving it up (a frame's copy), when only an exported buffer
    // keeps another thread from resizing the array under the copy.
    enum class Use { holding_the_lock, without_the_lock };

    RecordBytes(const RecordType& t, nb::handle value,
                std::optional<std::size_t> count = std::nullopt, Use use = Use::without_the_lock) {
        if (!count && use == Use::holding_the_lock) {
            // The common case, an array of the record's own type, costs a few
            // comparisons; nothing can change the caller's array before the store ends.
            data_ = velmora_py::exact_array_bytes(value, t.dtype, t.dims);
            if (data_ != nullptr) return;
        }
        if (exact(t, value, count)) return;
        nb::module_ np = numpy();
        nb::object array;
        if (nb::isinstance(value, np.attr("ndarray")) &&
            !nb::cast<bool>(np.attr("can_cast")(value.attr("dtype"), t.dtype, "safe")))
            throw nb::type_error(("cannot store an array of dtype " + text(value.attr("dtype")) +
                                  " into a channel of dtype " + text(t.dtype) +
                                  " without losing values")
                                     .c_str());
        array = np.attr("asarray")(value, t.dtype, nb::arg("order") = "C");
        std::vector<std::size_t> want;
        if (count) want.push_back(*count);
        want.insert(want.end(), t.dims.begin(), t.dims.end());
        if (!array.attr("shape").equal(shape_tuple(want)))
            throw nb::value_error(("a record of this channel has shape " + text(shape_tuple(want)) +
                                   ", not " + text(array.attr("shape")))
                                      .c_str());
        // Exactly the channel's dtype and shape now, C-contiguous: only the bytes are needed.
        if (PyObject_GetBuffer(array.ptr(), &view_, PyBUF_ND) != 0) throw nb::python_error();
        held_ = true;
        if (static_cast<std::size_t>(view_.len) != t.item_size * (count ? *count : 1))
            throw std::logic_error("a converted record has the wrong size");
        keep_ = array;
    }
    RecordBytes(const RecordBytes&) = delete;
    RecordBytes& operator=(const RecordBytes&) = delete;
    ~RecordBytes() {
        if (held_) PyBuffer_Release(&view_);
    }
    const void* data() const noexcept { return data_ != nullptr ? data_ : view_.buf; }

private:
    bool exact(const RecordType& t, nb::handle value, std::optional<std::size_t> count) {
        if (t.buffer_format.empty() || !PyObject_CheckBuffer(value.ptr())) return false;
        if (PyObject_GetBuffer(value.ptr(), &view_, PyBUF_RECORDS_RO) != 0) {
            PyErr_Clear();
            return false;
        }
        held_ = true;
        const std::size_t n = count ? *count : 1;
        const std::size_t lead = count ? 1 : 0;
        bool ok = view_.format != nullptr && t.buffer_format == view_.format &&
                  static_cast<std::size_t>(view_.len) == t.item_size * n &&
                  static_cast<std::size_t>(view_.ndim) == t.dims.size() + lead &&
                  PyBuffer_IsContiguous(&view_, 'C');
        if (ok && count) ok = static_cast<std::size_t>(view_.shape[0]) == *count;
        for (std::size_t i = 0; ok && i < t.dims.size(); ++i)
            ok = static_cast<std::size_t>(view_.shape[i + lead]) == t.dims[i];
        if (!ok) {
            PyBuffer_Release(&view_);
            held_ = false;
        }
        return ok;
    }

    const void* data_ = nullptr;
    Py_buffer view_{};
    bool held_ = false;
    nb::object keep_;
};

// Runs the Python signal handlers from a read that holds the interpreter lock.
inline void check_signals() {
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
}

using velmora_py::timeout_ns;

// The blocking wait of a reader: after (the counter to wait past), a timeout in
// nanoseconds and the stall watch of a repeated look (see futex::StallWatch; none for
// a wait's own) in, the new counter or none out.
using BlockingWait = std::function<std::optional<std::uint64_t>(
    std::uint64_t, std::optional<std::uint64_t>, velmora::InterruptCheck,
    velmora::futex::StallWatch*)>;

inline std::optional<std::uint64_t> wait_blocking(const BlockingWait& wait, std::uint64_t after,
                                                  std::optional<double> timeout) {
    const std::optional<std::uint64_t> limit = timeout_ns(timeout);
    ReleasedInterpreterLock unlocked;
    return wait(after, limit, check_signals_with_gil, nullptr);
}

// wait_blocking's asyncio form for `reader` (whose change_word() its wait sleeps on):
// the future of the running loop, settled by the thread that serves the process's
// async waits. `owner` (the Python reader) stays alive until then.
template <typename Reader>
nb::object wait_async(nb::object owner, const Reader& reader, BlockingWait wait,
                      std::uint64_t after, std::optional<double> timeout) {
    auto pending = velmora_py::hub_wait_of(
        reader,
        [wait = std::move(wait), after](velmora::futex::StallWatch& stall) {
            return wait(after, std::uint64_t{0}, nullptr, &stall);
        },
        timeout_ns(timeout));
    return velmora_py::start_hub_wait(pending, std::move(owner));
}

}  // namespace velmora_channels
