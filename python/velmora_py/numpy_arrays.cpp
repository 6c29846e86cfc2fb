#include "numpy_arrays.hpp"

#include <Python.h>

#include <algorithm>
#include <array>
#include <tuple>

// The API table stays private to this file (each module compiles its own copy); it is filled the
// first time an array is made, by which time the channel's type has imported NumPy.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define NPY_TARGET_VERSION NPY_1_25_API_VERSION
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>

namespace velmora_py {

void use_numpy_api() {
    if (PyArray_API != nullptr) return;
    if (_import_array() < 0) throw nb::python_error();
}

void make_read_only(nb::handle array) noexcept {
    if (PyArray_API != nullptr && PyArray_Check(array.ptr()))
        PyArray_CLEARFLAGS(reinterpret_cast<PyArrayObject*>(array.ptr()), NPY_ARRAY_WRITEABLE);
}

nb::object array_on(nb::handle dtype, std::span<const std::size_t> dims, void* data,
                    nb::handle owner, bool writable) {
    use_numpy_api();
    std::array<npy_intp, NPY_MAXDIMS> shape{};
    if (dims.size() > shape.size()) throw nb::value_error("too many dimensions for a NumPy array");
    std::copy(dims.begin(), dims.end(), shape.begin());
    Py_INCREF(dtype.ptr());  // taken over by the call
    PyObject* array = PyArray_NewFromDescr(
        &PyArray_Type, reinterpret_cast<PyArray_Descr*>(dtype.ptr()), static_cast<int>(dims.size()),
        shape.data(), nullptr, data,
        writable ? NPY_ARRAY_CARRAY : (NPY_ARRAY_CARRAY & ~NPY_ARRAY_WRITEABLE), nullptr);
    if (array == nullptr) throw nb::python_error();
    nb::object out = nb::steal(array);
    Py_INCREF(owner.ptr());  // taken over, also on failure
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), owner.ptr()) < 0)
        throw nb::python_error();
    return out;
}

bool seal_alone(nb::handle view, Py_ssize_t held, Py_ssize_t root_held) noexcept {
    if (PyArray_API == nullptr || !PyArray_CheckExact(view.ptr())) return false;
    auto* v = reinterpret_cast<PyArrayObject*>(view.ptr());
    PyArray_CLEARFLAGS(v, NPY_ARRAY_WRITEABLE);
#ifdef Py_GIL_DISABLED
    (void)held;
    (void)root_held;
    return false;
#else
    PyObject* root = PyArray_BASE(v);
    if (root == nullptr || !PyArray_CheckExact(root)) return false;
    auto* r = reinterpret_cast<PyArrayObject*>(root);
    PyObject* owner = PyArray_BASE(r);
    const bool sealed_root = !PyArray_ISWRITEABLE(r) && !PyArray_CHKFLAGS(r, NPY_ARRAY_OWNDATA) &&
                             owner != nullptr && !PyArray_Check(owner) &&
                             !PyObject_CheckBuffer(owner);
    return sealed_root && Py_REFCNT(root) <= root_held + 1 && Py_REFCNT(view.ptr()) <= held + 1 &&
           reinterpret_cast<PyArrayObject_fields*>(v)->_buffer_info == nullptr &&
           reinterpret_cast<PyArrayObject_fields*>(r)->_buffer_info == nullptr;
#endif
}

std::pair<nb::object, void*> new_array(nb::handle dtype, std::span<const std::size_t> dims) {
    use_numpy_api();
    std::array<npy_intp, NPY_MAXDIMS> shape{};
    if (dims.size() > shape.size()) throw nb::value_error("too many dimensions for a NumPy array");
    std::copy(dims.begin(), dims.end(), shape.begin());
    // The call takes over a reference to the dtype.
    Py_INCREF(dtype.ptr());
    PyObject* array = PyArray_NewFromDescr(
        &PyArray_Type, reinterpret_cast<PyArray_Descr*>(dtype.ptr()), static_cast<int>(dims.size()),
        shape.data(), nullptr, nullptr, 0, nullptr);
    if (array == nullptr) throw nb::python_error();
    void* data = PyArray_DATA(reinterpret_cast<PyArrayObject*>(array));
    return {nb::steal(array), data};
}

namespace {

bool has_shape(PyArrayObject* array, std::span<const std::size_t> dims) {
    if (static_cast<std::size_t>(PyArray_NDIM(array)) != dims.size()) return false;
    for (std::size_t i = 0; i < dims.size(); ++i)
        if (static_cast<std::size_t>(PyArray_DIM(array, static_cast<int>(i))) != dims[i])
            return false;
    return true;
}

}  // namespace

void* exact_array_data(nb::handle out, nb::handle dtype, std::span<const std::size_t> dims) {
    use_numpy_api();
    if (!PyArray_CheckExact(out.ptr())) return nullptr;
    auto* array = reinterpret_cast<PyArrayObject*>(out.ptr());
    constexpr int kWritable = NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_WRITEABLE;
    if (PyArray_DESCR(array) != reinterpret_cast<PyArray_Descr*>(dtype.ptr()) ||
        (PyArray_FLAGS(array) & kWritable) != kWritable || !has_shape(array, dims))
        return nullptr;
    return PyArray_DATA(array);
}

const void* exact_array_bytes(nb::handle value, nb::handle dtype,
                              std::span<const std::size_t> dims) {
    use_numpy_api();
    if (!PyArray_CheckExact(value.ptr())) return nullptr;
    auto* array = reinterpret_cast<PyArrayObject*>(value.ptr());
    auto* want = reinterpret_cast<PyArray_Descr*>(dtype.ptr());
    if (!PyArray_IS_C_CONTIGUOUS(array) || !has_shape(array, dims)) return nullptr;
    // An equivalent dtype has the same bytes for the same values.
    if (PyArray_DESCR(array) != want && PyArray_EquivTypes(PyArray_DESCR(array), want) == 0)
        return nullptr;
    return PyArray_DATA(array);
}

nb::object array_or_scalar(nb::object array) {
    use_numpy_api();
    // PyArray_Return takes over the reference it is given.
    PyObject* value = PyArray_Return(reinterpret_cast<PyArrayObject*>(array.release().ptr()));
    if (value == nullptr) throw nb::python_error();
    return nb::steal(value);
}

namespace {

#ifndef Py_GIL_DISABLED
// Whether `array`, a result the caller has let go of, may be filled again as a fresh
// array of `dtype` and `dims`. The caller may have changed it before letting go:
// reshaped, retyped or resized it, made it read-only, or left a weak reference that
// would see the refill. Any of that, and it is not taken again.
bool refillable(PyObject* array, nb::handle dtype, std::span<const std::size_t> dims) {
    if (!PyArray_CheckExact(array)) return false;
    auto* a = reinterpret_cast<PyArrayObject*>(array);
    constexpr int kFresh = NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_WRITEABLE | NPY_ARRAY_OWNDATA;
    return PyArray_DESCR(a) == reinterpret_cast<PyArray_Descr*>(dtype.ptr()) &&
           (PyArray_FLAGS(a) & kFresh) == kFresh &&
           reinterpret_cast<PyArrayObject_fields*>(a)->weakreflist == nullptr && has_shape(a, dims);
}

// The array behind `record`, an item of a tuple the caller has let go of, when nothing
// but that tuple holds the record and nothing but the record holds the array: the array
// itself, or a structured scalar viewing all of it (as array_or_scalar makes for a 0-d
// structured array); null otherwise.
PyObject* sole_array_of(PyObject* record, nb::handle dtype, std::span<const std::size_t> dims) {
    if (Py_REFCNT(record) != 1) return nullptr;
    PyObject* array = record;
    if (Py_TYPE(record) == &PyVoidArrType_Type) {
        auto* scalar = reinterpret_cast<PyVoidScalarObject*>(record);
        array = scalar->base;
        if (array == nullptr || Py_REFCNT(array) != 1 || !PyArray_CheckExact(array) ||
            scalar->obval != PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)))
            return nullptr;
    }
    return refillable(array, dtype, dims) ? array : nullptr;
}
#endif

}  // namespace

std::pair<nb::object, void*> RecycledArray::take(nb::handle dtype,
                                                 std::span<const std::size_t> dims) {
#ifndef Py_GIL_DISABLED
    if (last_.is_valid() && Py_REFCNT(last_.ptr()) == 1 && refillable(last_.ptr(), dtype, dims))
        return {last_, PyArray_DATA(reinterpret_cast<PyArrayObject*>(last_.ptr()))};
#endif
    auto fresh = new_array(dtype, dims);
    last_ = fresh.first;
    return fresh;
}

RecycledPair::Fill RecycledPair::take(nb::handle dtype, std::span<const std::size_t> dims) {
    Fill fill;
#ifndef Py_GIL_DISABLED
    if (tuple_.is_valid() && Py_REFCNT(tuple_.ptr()) == 1) {
        PyObject* before = sole_array_of(PyTuple_GET_ITEM(tuple_.ptr(), 0), dtype, dims);
        PyObject* after = sole_array_of(PyTuple_GET_ITEM(tuple_.ptr(), 1), dtype, dims);
        if (before != nullptr && after != nullptr) {
            fill.before_bytes = PyArray_DATA(reinterpret_cast<PyArrayObject*>(before));
            fill.after_bytes = PyArray_DATA(reinterpret_cast<PyArrayObject*>(after));
            fill.tuple = std::move(tuple_);
            return fill;
        }
    }
#endif
    tuple_.reset();
    if (spare_before_.is_valid() && spare_after_.is_valid()) {
        fill.before = std::move(spare_before_);
        fill.after = std::move(spare_after_);
        fill.before_bytes = PyArray_DATA(reinterpret_cast<PyArrayObject*>(fill.before.ptr()));
        fill.after_bytes = PyArray_DATA(reinterpret_cast<PyArrayObject*>(fill.after.ptr()));
        return fill;
    }
    std::tie(fill.before, fill.before_bytes) = new_array(dtype, dims);
    std::tie(fill.after, fill.after_bytes) = new_array(dtype, dims);
    return fill;
}

nb::object RecycledPair::give(Fill fill, double weight) {
    nb::object w = nb::steal(PyFloat_FromDouble(weight));
    if (!w.is_valid()) throw nb::python_error();
    nb::object tuple = std::move(fill.tuple);
    if (tuple.is_valid()) {
        // The tuple's only holder: its weight may change like a fresh tuple's.
        PyObject* old = PyTuple_GET_ITEM(tuple.ptr(), 2);
        PyTuple_SET_ITEM(tuple.ptr(), 2, w.release().ptr());
        Py_DECREF(old);
    } else {
        tuple = nb::make_tuple(array_or_scalar(std::move(fill.before)),
                               array_or_scalar(std::move(fill.after)), w);
    }
    tuple_ = tuple;
    return tuple;
}

void RecycledPair::put_back(Fill fill) noexcept {
    if (fill.tuple.is_valid()) {
        tuple_ = std::move(fill.tuple);
    } else {
        spare_before_ = std::move(fill.before);
        spare_after_ = std::move(fill.after);
    }
}

}  // namespace velmora_py
