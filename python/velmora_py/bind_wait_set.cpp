#include <nanobind/stl/optional.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bindings.hpp"
#include "velmora/wait_set.hpp"
#include "waits.hpp"
#include "watchable.hpp"

namespace velmora_py {

using namespace nb::literals;

namespace {

constexpr const char* kClassDoc = R"(One thread sleeping until any of many channels changes.

add() takes readers of any class that has a wait() (seqlock cells, cyclic buffers,
time series, records, record streams, and pixelswap's frame rings once pixelswap is
imported), up to 128 of them; wait() sleeps until at least
one of them has changed since the set last reported it (or since it was added) and
returns those readers, in the order they were added. A change reported is a new store
or insert begun or done: read the reader as usual afterwards.

Needs Linux 5.16 or later (the futex_waitv system call). On Linux 6.7 and later, where
io_uring is allowed, the set keeps a futex wait armed on every reader between its
waits, so a wake costs only the readers that changed. A reader closed while the set
waits (from another thread) ends the wait with RuntimeError, and its close() waits for
that; a later wait raises it too. One wait at a time; close() ends it from another
thread.)";

// A wait under way marks the set busy: the C++ set serves one waiter at a time and
// takes no add() while it waits.
class PyWaitSet {
public:
    std::size_t add(nb::object reader) {
        const Busy busy(*this, "add");
        for (const auto& [cls, watched_of] : watchable_classes()) {
            if (!nb::isinstance(reader, cls)) continue;
            Watched watched = watched_of(reader);
            const std::size_t index = set_.add(watched.word, watched.gate);
            readers_.push_back(std::move(reader));
            return index;
        }
        throw nb::type_error(("a WaitSet takes readers that have a wait(), not " +
                              nb::cast<std::string>(nb::str(reader.type().attr("__name__"))))
                                 .c_str());
    }

    std::optional<nb::list> wait(std::optional<double> timeout) {
        const Busy busy(*this, "wait");
        const velmora::futex::WaitOptions options{timeout_ns(timeout), check_signals_with_gil,
                                                  nullptr};
        std::optional<std::vector<std::size_t>> changed;
        {
            ReleasedInterpreterLock released;
            changed = set_.wait(options);
        }
        return as_readers(changed);
    }

    // The future of one wait on the set's serving thread; cancelling the future cancels
    // the wait.
    nb::object wait_async(nb::object self, std::optional<double> timeout) {
        // Held by the thread until its wait is over, released there.
        auto busy =
            std::make_shared<std::unique_ptr<Busy>>(std::make_unique<Busy>(*this, "wait_async"));
        const std::optional<std::uint64_t> limit = timeout_ns(timeout);
        auto pending = std::make_shared<AsyncWait>();
        pending->wake = [self] { nb::cast<PyWaitSet&>(self).finish_cancelled(); };
        auto future = std::make_shared<nb::object>();
        nb::object sleep = nb::cpp_function([self, busy, limit, future]() -> nb::object {
            PyWaitSet& set = nb::cast<PyWaitSet&>(self);
            std::optional<std::vector<std::size_t>> changed;
            {
                ReleasedInterpreterLock released;
                try {
                    changed = set.set_.wait({limit, nullptr, nullptr});
                } catch (...) {
                    busy->reset();
                    throw;
                }
                busy->reset();
            }
            // The set and the future hold each other until here.
            if (set.pending_.is(*future)) set.pending_ = nb::object();
            std::optional<nb::list> readers = set.as_readers(changed);
            return readers ? nb::object(*readers) : nb::none();
        });
        return server_->start(pending, sleep, [this, future](const nb::object& started) {
            *future = started;
            pending_ = started;
        });
    }

    void close() noexcept { set_.close(); }
    std::size_t size() const noexcept { return set_.size(); }
    bool closed() const noexcept { return set_.closed(); }

private:
    class Busy {
    public:
        Busy(PyWaitSet& set, const char* what) : set_(set) {
            if (!set_.busy_.exchange(true)) return;
            // An async wait whose future is already cancelled may not have heard of it
            // yet (the future's callbacks run later on the loop): end it here.
            if (set_.pending_ && nb::cast<bool>(set_.pending_.attr("done")())) {
                set_.finish_cancelled();
                if (!set_.busy_.exchange(true)) return;
            }
            throw std::runtime_error(std::string("WaitSet.") + what +
                                     ": another thread is waiting on this WaitSet");
        }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;
        ~Busy() { set_.busy_.store(false); }

    private:
        PyWaitSet& set_;
    };

    // Ends the async wait under way, whose future was cancelled. Its thread leaves the
    // set without the interpreter lock, within microseconds: then the set takes the
    // next wait.
    void finish_cancelled() {
        ReleasedInterpreterLock released;
        set_.cancel();
        while (busy_.load()) std::this_thread::yield();
    }

    std::optional<nb::list> as_readers(const std::optional<std::vector<std::size_t>>& changed) {
        if (!changed) return std::nullopt;
        nb::list readers;
        for (std::size_t i : *changed) readers.append(readers_[i]);
        return readers;
    }

    velmora::WaitSet set_;
    std::shared_ptr<AsyncWaitServer> server_ =
        std::make_shared<AsyncWaitServer>("velmora-wait-set");
    std::vector<nb::object> readers_;
    std::atomic<bool> busy_{false};
    nb::object pending_;  // the future of the latest async wait
};

}  // namespace

void bind_wait_set(nb::module_& m) {
    export_watchable_classes(m);
    nb::class_<PyWaitSet>(m, "WaitSet", kClassDoc)
        .def(nb::init<>())
        .def("add", &PyWaitSet::add, "reader"_a,
             "Watch one more reader; returns its index. TypeError for an object without a "
             "wait(), RuntimeError beyond 128 readers or on a closed set.")
        .def("wait", &PyWaitSet::wait, "timeout"_a = nb::none(),
             nb::sig("def wait(self, timeout: float | None = None) -> list | None"),
             "Sleep until a reader has changed; the readers that did, or None when timeout "
             "seconds pass first. Ctrl-C raises KeyboardInterrupt; close() from another "
             "thread raises RuntimeError.")
        .def(
            "wait_async",
            [](nb::object self, std::optional<double> timeout) {
                return nb::cast<PyWaitSet&>(self).wait_async(self, timeout);
            },
            "timeout"_a = nb::none(),
            "wait() as an asyncio future of the running loop; cancelling it ends the wait. "
            "The set's async waits run on one thread of its own, which stays for the "
            "next one.")
        .def("close", &PyWaitSet::close, nb::call_guard<ReleasedInterpreterLock>(),
             "End a wait under way (it raises RuntimeError) and refuse later calls. "
             "Idempotent; the readers stay open.")
        .def("__len__", &PyWaitSet::size)
        .def_prop_ro("closed", &PyWaitSet::closed)
        .def(
            "__enter__", [](nb::handle self) { return nb::borrow(self); },
            nb::sig("def __enter__(self) -> WaitSet"))
        .def("__exit__", [](PyWaitSet& set, nb::args) {
            ReleasedInterpreterLock released;
            set.close();
        });
}

}  // namespace velmora_py
