// A C++ extension module built only by the tests, the ordinary way: libstdc++ linked
// dynamically, exceptions allocated by the run time's own allocator. Loaded into the
// same process as the project's modules to show that neither disturbs the other.
// It also carries a native watcher thread that samples a size_t(*)() function (a
// module's slot counter) while the Python thread is busy, without needing the GIL.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

PyObject* throw_and_catch(PyObject*, PyObject* arg) {
    const long rounds = PyLong_AsLong(arg);
    if (rounds < 0 && PyErr_Occurred()) return nullptr;
    long caught = 0;
    for (long i = 0; i < rounds; ++i) {
        std::exception_ptr kept;
        try {
            throw std::runtime_error("plain " + std::to_string(i));
        } catch (const std::runtime_error&) {
            kept = std::current_exception();
        }
        try {
            std::rethrow_exception(kept);
        } catch (const std::runtime_error&) {
            ++caught;
        }
    }
    return PyLong_FromLong(caught);
}

// An exception far larger than a slot of our pools (384 bytes).
struct Large : std::exception {
    char payload[4096] = {};
};

PyObject* throw_large(PyObject*, PyObject* arg) {
    const long rounds = PyLong_AsLong(arg);
    if (rounds < 0 && PyErr_Occurred()) return nullptr;
    long caught = 0;
    for (long i = 0; i < rounds; ++i) {
        try {
            throw Large{};
        } catch (const Large&) {
            ++caught;
        }
    }
    return PyLong_FromLong(caught);
}

// Keeps `count` thrown exceptions alive at once as exception_ptrs, then rethrows each.
PyObject* keep_many(PyObject*, PyObject* arg) {
    const long count = PyLong_AsLong(arg);
    if (count < 0 && PyErr_Occurred()) return nullptr;
    std::vector<std::exception_ptr> kept;
    for (long i = 0; i < count; ++i) {
        try {
            throw std::runtime_error("kept " + std::to_string(i));
        } catch (...) {
            kept.push_back(std::current_exception());
        }
    }
    long caught = 0;
    for (const auto& e : kept) {
        try {
            std::rethrow_exception(e);
        } catch (const std::runtime_error&) {
            ++caught;
        }
    }
    return PyLong_FromLong(caught);
}

using Counter = std::size_t (*)();

std::thread watcher;
std::atomic<bool> watching{false};
std::atomic<std::size_t> highest{0};
std::atomic<std::size_t> samples{0};

PyObject* watch(PyObject*, PyObject* arg) {
    const auto address = PyLong_AsVoidPtr(arg);
    if (address == nullptr || watching.load()) {
        PyErr_SetString(PyExc_ValueError, "need a function address and no running watch");
        return nullptr;
    }
    const auto counter = reinterpret_cast<Counter>(address);
    highest = 0;
    samples = 0;
    watching = true;
    watcher = std::thread([counter] {
        while (watching.load(std::memory_order_relaxed)) {
            // The pool's count is one atomic value: every reading was the true number
            // of slots held at some moment.
            const std::size_t now = counter();
            if (now > highest.load(std::memory_order_relaxed)) highest = now;
            samples.fetch_add(1, std::memory_order_relaxed);
        }
    });
    Py_RETURN_NONE;
}

// (highest count seen so far, samples taken so far); the watch keeps running.
PyObject* peek(PyObject*, PyObject*) {
    return Py_BuildValue("(nn)", static_cast<Py_ssize_t>(highest.load()),
                         static_cast<Py_ssize_t>(samples.load()));
}

PyObject* unwatch(PyObject* self, PyObject* none) {
    watching = false;
    if (watcher.joinable()) watcher.join();
    return peek(self, none);
}

PyMethodDef methods[] = {
    {"throw_and_catch", throw_and_catch, METH_O, nullptr},
    {"throw_large", throw_large, METH_O, nullptr},
    {"keep_many", keep_many, METH_O, nullptr},
    {"watch", watch, METH_O, nullptr},
    {"peek", peek, METH_NOARGS, nullptr},
    {"unwatch", unwatch, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "plainext", nullptr, 0, methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_plainext() { return PyModule_Create(&definition); }
