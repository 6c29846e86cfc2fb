// What the Python forms of every wait of both modules share: the timeout argument, and
// the asyncio form of a wait that runs on a thread of its own and settles a future of
// the running event loop from there (a WaitSet's; the readers' async waits share the
// threads of async_hub.hpp).
//
// Those threads are not daemons, and none outlives the interpreter. CPython ends a
// daemon thread that asks for the interpreter lock while it finalizes by unwinding
// its stack, and the frames of a bound call cannot be unwound that way: a wait thread
// that came back from its sleep just as the program ended (settling its future,
// releasing its objects) crashed the exit. Instead, when the interpreter begins to
// exit, before threading joins the threads that are not daemons, every wait still
// under way is cancelled: its thread leaves its sleep at once, finds its loop closed
// or its future done, and ends; then threading joins it and finalization begins with
// none left.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace velmora_py {

namespace nb = nanobind;

// A wait's `timeout` argument in nanoseconds; none for no limit.
inline std::optional<std::uint64_t> timeout_ns(std::optional<double> seconds) {
    if (!seconds) return std::nullopt;
    if (!(*seconds >= 0.0))
        throw std::invalid_argument("timeout must be a number of seconds >= 0, or None");
    // Beyond about 584 years the nanoseconds no longer fit: that is no limit.
    if (*seconds >= 1.8e10) return std::nullopt;
    return static_cast<std::uint64_t>(std::llround(*seconds * 1e9));
}

// One async wait under way.
struct AsyncWait {
    // Watched by the blocking wait; set when the future is cancelled or the program
    // exits.
    std::atomic<bool> cancel{false};
    // Makes the sleeping wait look at `cancel` now rather than at the end of its
    // slice; may be empty. Called with the interpreter lock held.
    std::function<void()> wake;

    void stop() {
        cancel.store(true, std::memory_order_release);
        if (wake) wake();
    }
};

namespace async_waits {

// The waits whose threads have not yet settled their futures. Touched only with the
// interpreter lock held, which is what keeps it consistent.
inline std::vector<std::shared_ptr<AsyncWait>>& under_way() {
    static std::vector<std::shared_ptr<AsyncWait>> waits;
    return waits;
}

inline void forget(const std::shared_ptr<AsyncWait>& wait) {
    auto& waits = under_way();
    waits.erase(std::remove(waits.begin(), waits.end(), wait), waits.end());
}

// Registered once per process with threading, whose exit runs it before it joins the
// threads that are not daemons.
inline void stop_all_at_exit() {
    static bool registered = false;
    if (registered) return;
    nb::object stop_all = nb::cpp_function([] {
        // A copy: stop() may release the interpreter lock, and a thread that ends
        // meanwhile takes its wait out of the list.
        const std::vector<std::shared_ptr<AsyncWait>> waits = under_way();
        for (const auto& wait : waits) wait->stop();
    });
    nb::module_::import_("threading").attr("_register_atexit")(stop_all);
    registered = true;
}

}  // namespace async_waits

// The exception object of `error`, for Future.set_exception. Before Python 3.12 the
// error may hold a bare value (the message) until it is normalized.
inline nb::object raised_exception(nb::python_error& error) {
    error.restore();
#if PY_VERSION_HEX >= 0x030C0000
    return nb::steal(PyErr_GetRaisedException());
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return nb::steal(value);
#endif
}

// Starts `sleep` (a callable without arguments that gives up the interpreter lock while
// it blocks, watches `wait->cancel`, and returns the result or raises what the blocking
// form raises) on a thread named `thread_name`; returns the future of the running loop
// that its outcome settles. Cancelling the future stops the wait. `on_future`, when
// given, sees the future before the thread starts.
inline nb::object start_async_wait(std::shared_ptr<AsyncWait> wait, nb::object sleep,
                                   const char* thread_name,
                                   const std::function<void(const nb::object&)>& on_future = {}) {
    nb::object loop = nb::module_::import_("asyncio").attr("get_running_loop")();
    nb::object future = loop.attr("create_future")();
    async_waits::stop_all_at_exit();

    future.attr("add_done_callback")(nb::cpp_function([wait](nb::handle done) {
        if (nb::cast<bool>(done.attr("cancelled")())) wait->stop();
    }));
    // Runs on the loop's thread: the future may have been cancelled meanwhile.
    nb::object settle = nb::cpp_function(
        [](nb::handle fut, nb::handle value, bool failed) {
            if (nb::cast<bool>(fut.attr("done")())) return;
            fut.attr(failed ? "set_exception" : "set_result")(value);
        },
        nb::arg("future"), nb::arg("value").none(), nb::arg("failed"));
    nb::object body = nb::cpp_function([wait, sleep, settle, loop, future]() {
        nb::object value;
        bool failed = false;
        try {
            value = sleep();
        } catch (nb::python_error& e) {
            value = raised_exception(e);
            failed = true;
        }
        async_waits::forget(wait);
        try {
            loop.attr("call_soon_threadsafe")(settle, future, value, failed);
        } catch (nb::python_error& e) {
            // A loop closed while the thread slept refuses with RuntimeError: nobody
            // awaits the result.
            if (!e.matches(PyExc_RuntimeError)) throw;
        }
    });
    nb::object thread = nb::module_::import_("threading")
                            .attr("Thread")(nb::arg("target") = body, nb::arg("daemon") = false,
                                            nb::arg("name") = thread_name);
    if (on_future) on_future(future);
    async_waits::under_way().push_back(wait);
    try {
        thread.attr("start")();
    } catch (...) {
        async_waits::forget(wait);
        throw;
    }
    return future;
}

}  // namespace velmora_py
