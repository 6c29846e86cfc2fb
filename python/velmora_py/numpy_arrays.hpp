// New NumPy arrays for the values that reads return, made through NumPy's C API: one
// allocation and no Python-level call, where numpy.empty and ndarray.copy cost more than
// the whole consistent read of a small record.
#pragma once

#include <cstddef>
#include <span>
#include <utility>

#include <nanobind/nanobind.h>

namespace velmora_py {

namespace nb = nanobind;

// Readies NumPy's C API in this module (once NumPy has been imported, as any channel
// type does). The functions below call it themselves, except make_read_only.
void use_numpy_api();

// A new C-contiguous array of `dtype` (a numpy.dtype; a subarray dtype adds its own
// dimensions, as numpy.empty does) with the leading dimensions `dims`, and its bytes for
// the caller to fill. The bytes are uninitialised.
std::pair<nb::object, void*> new_array(nb::handle dtype, std::span<const std::size_t> dims);

// The writable bytes of `out` when it is a NumPy array of exactly `dtype` and `dims`,
// writable and C-contiguous; else null, for the caller's general check. The common case
// of a caller passing the same kind of array every call costs a few comparisons.
void* exact_array_data(nb::handle out, nb::handle dtype, std::span<const std::size_t> dims);

// Clears the writeable flag of `array` (an array made by this module after
// use_numpy_api()), so that a later write through it raises instead of landing in memory
// that has been handed on.
void make_read_only(nb::handle array) noexcept;

// An array of `dtype` (a numpy.dtype) and `dims` over `data`, which `owner` keeps
// valid; `owner` becomes the array's base.
nb::object array_on(nb::handle dtype, std::span<const std::size_t> dims, void* data,
                    nb::handle owner, bool writable);

// Makes `view` read-only and says whether that alone keeps every Python object from
// writing into its memory. `view` must come from array_on over a root: a read-only
// array from array_on over an owner that exports no buffer (a capsule), of which the
// caller holds `root_held` references and hands out none. It holds when nothing holds
// the root but the caller and `view` (every view of `view` would hold the root: NumPy
// bases a view of a view on the first array that has a base of another type), nothing
// holds `view` but the caller's `held` references and at most one more (the name the
// user gave it), and neither ever exported a buffer (a memoryview, np.frombuffer).
// NumPy then refuses to make `view` writable again: nothing on its base chain is.
// An address taken out of Python's reach (ctypes, __array_interface__) is not seen.
// Always false where reference counts are not exact (the free-threaded build).
bool seal_alone(nb::handle view, Py_ssize_t held, Py_ssize_t root_held) noexcept;

// The bytes of `value` when it is a NumPy array of `dtype` (or an equivalent one) and
// `dims`, C-contiguous; else null, for the caller's general conversion.
const void* exact_array_bytes(nb::handle value, nb::handle dtype,
                              std::span<const std::size_t> dims);

// What a read returns for `array`: the array itself, or a 0-d array's scalar.
nb::object array_or_scalar(nb::object array);

// The array a reader's previous load returned, handed out again once the caller has let
// go of it: a load that finds it held by nobody else refills it instead of making a new
// one, and nobody can tell (CPython's own iterators reuse their result tuple the same
// way once its reference count is back to 1). The count is read with the interpreter
// lock held, and the array taken is a new reference, so a load started from a signal
// handler in the middle of another makes an array of its own.
class RecycledArray {
public:
    // An array of `dtype` and `dims` to fill, and its bytes.
    std::pair<nb::object, void*> take(nb::handle dtype, std::span<const std::size_t> dims);

private:
    nb::object last_;
};

// The tuple (before, after, weight) an interpolation lookup returned, with the two
// records in it, handed out again once the caller has let go of the tuple and of both
// records (each a structured scalar viewing its array, or the array itself): the next
// lookup refills the records' arrays and puts its weight in the tuple, instead of making
// two arrays, two scalars and a tuple. As for RecycledArray, nobody can tell, and the
// counts are read with the interpreter lock held.
class RecycledPair {
public:
    // What one lookup fills: the objects it takes over and the bytes of its two records.
    // Taken out of the RecycledPair for the length of the lookup, so that a lookup run
    // from a finalizer while this one makes its objects finds nothing to take.
    struct Fill {
        nb::object tuple;          // the tuple handed out before, or none
        nb::object before, after;  // the records' arrays when there is no tuple
        void* before_bytes = nullptr;
        void* after_bytes = nullptr;
    };

    Fill take(nb::handle dtype, std::span<const std::size_t> dims);
    // The tuple of the records `fill` holds and `weight`; kept to be taken again.
    nb::object give(Fill fill, double weight);
    // For a lookup that found nothing: what it took is kept for the next one.
    void put_back(Fill fill) noexcept;

private:
    nb::object tuple_;
    nb::object spare_before_, spare_after_;
};

}  // namespace velmora_py
