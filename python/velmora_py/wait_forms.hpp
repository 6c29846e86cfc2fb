// What the Python forms of every wait of both modules share: the timeout argument, and
// the asyncio form of a wait that runs on a serving thread and settles a future of the
// running event loop from there (a WaitSet's; the readers' async waits share the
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
#include <unistd.h>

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

#include "interpreter_lock.hpp"
#include "velmora/detail/futex.hpp"
#include "velmora/detail/futex_waitv.hpp"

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

// Has the loop's thread settle `future` with `value` (as its exception when `failed`),
// unless the future was cancelled meanwhile. A loop closed meanwhile refuses: nobody
// awaits the result then.
inline void settle_on_loop(const nb::object& loop, const nb::object& future,
                           const nb::object& value, bool failed) {
    // Never released: a static object's destructor would run after finalization.
    static const nb::handle settle =
        nb::cpp_function(
            [](nb::handle fut, nb::handle result, bool raise) {
                if (nb::cast<bool>(fut.attr("done")())) return;
                fut.attr(raise ? "set_exception" : "set_result")(result);
            },
            nb::arg("future"), nb::arg("value").none(), nb::arg("failed"))
            .release();
    try {
        loop.attr("call_soon_threadsafe")(settle, future, value, failed);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
    }
}

// Runs the async waits of one object that takes one wait at a time (a WaitSet) on a
// thread that stays for the next wait: each `sleep` (a callable without arguments that
// gives up the interpreter lock while it blocks, watches its wait's `cancel`, and
// returns the result or raises what the blocking form raises) settles a future of the
// running loop. Starting a Python thread costs several times a wake-up, and a program
// awaiting a busy set in a loop would pay it for every change. The thread ends once it
// has had nothing to do for a quarter of a second, and at interpreter exit.
//
// Every field is touched with the interpreter lock held, which keeps them consistent.
class AsyncWaitServer : public std::enable_shared_from_this<AsyncWaitServer> {
public:
    explicit AsyncWaitServer(const char* thread_name) : thread_name_(thread_name) {}

    // Starts `sleep` for `wait` and returns its future, which `on_future`, when given,
    // sees first. Cancelling the future stops the wait.
    nb::object start(std::shared_ptr<AsyncWait> wait, nb::object sleep,
                     const std::function<void(const nb::object&)>& on_future = {}) {
        if (pid_ != ::getpid()) {
            // A forked child has none of its parent's threads.
            pid_ = ::getpid();
            running_ = false;
            job_.reset();
        }
        nb::object loop = nb::module_::import_("asyncio").attr("get_running_loop")();
        nb::object future = loop.attr("create_future")();
        stop_at_exit();
        future.attr("add_done_callback")(nb::cpp_function([wait](nb::handle done) {
            if (nb::cast<bool>(done.attr("cancelled")())) wait->stop();
        }));
        if (on_future) on_future(future);
        async_waits::under_way().push_back(wait);
        job_ = Job{wait, std::move(sleep), std::move(loop), future};
        if (running_) {
            poke();
            return future;
        }
        try {
            auto self = shared_from_this();
            nb::module_::import_("threading")
                .attr("Thread")(nb::arg("target") = nb::cpp_function([self] { self->run(); }),
                                nb::arg("daemon") = false, nb::arg("name") = thread_name_)
                .attr("start")();
        } catch (...) {
            async_waits::forget(wait);
            job_.reset();
            throw;
        }
        running_ = true;
        return future;
    }

private:
    struct Job {
        std::shared_ptr<AsyncWait> wait;
        nb::object sleep;
        nb::object loop;
        nb::object future;
    };

    static constexpr std::uint64_t kIdleNs = 250'000'000;

    // The thread's body, entered with the interpreter lock held.
    void run() {
        std::uint64_t idle_since = velmora::futex::now_ns();
        for (;;) {
            if (job_) {
                Job job = std::move(*job_);
                job_.reset();
                try {
                    serve(job);
                } catch (nb::python_error& e) {
                    // Its loop refused the result in an unforeseen way; the next wait,
                    // which may already be queued, still runs here.
                    e.discard_as_unraisable("settling the future of an async wait");
                }
                idle_since = velmora::futex::now_ns();
                continue;
            }
            const std::uint64_t now = velmora::futex::now_ns();
            if (stopping_ || now - idle_since >= kIdleNs) {
                running_ = false;
                return;
            }
            // Read with the lock held, as start() bumps it: no job is missed.
            const std::uint32_t seen = news_.load(std::memory_order_seq_cst);
            ReleasedInterpreterLock released;
            velmora::futex::sleep_on_own(&news_, seen, idle_since + kIdleNs - now);
        }
    }

    static void serve(Job& job) {
        nb::object value;
        bool failed = false;
        try {
            value = job.sleep();
        } catch (nb::python_error& e) {
            value = raised_exception(e);
            failed = true;
        }
        async_waits::forget(job.wait);
        settle_on_loop(job.loop, job.future, value, failed);
    }

    void poke() noexcept {
        news_.fetch_add(1, std::memory_order_seq_cst);
        velmora::futex::wake_own(&news_);
    }

    // The thread must not outlive the interpreter, nor keep its exit waiting for the
    // thread's idle end.
    void stop_at_exit() {
        if (registered_for_exit_) return;
        static std::vector<std::weak_ptr<AsyncWaitServer>> servers;
        static bool hooked = false;
        std::erase_if(servers, [](const auto& server) { return server.expired(); });
        servers.push_back(weak_from_this());
        if (!hooked) {
            nb::module_::import_("threading").attr("_register_atexit")(nb::cpp_function([] {
                for (const auto& weak : servers) {
                    if (const auto server = weak.lock()) {
                        server->stopping_ = true;
                        server->poke();
                    }
                }
            }));
            hooked = true;
        }
        registered_for_exit_ = true;
        async_waits::stop_all_at_exit();
    }

    const char* thread_name_;
    pid_t pid_ = ::getpid();
    std::optional<Job> job_;
    bool running_ = false;
    bool stopping_ = false;
    bool registered_for_exit_ = false;
    // Bumped for every new job and at exit: what the idle thread sleeps on.
    std::atomic<std::uint32_t> news_{0};
};

}  // namespace velmora_py
