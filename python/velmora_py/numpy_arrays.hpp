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

}  // namespace velmora_py
