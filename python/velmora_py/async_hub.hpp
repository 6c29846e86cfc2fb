// The threads that serve the asyncio waits of a process: one thread watches the words
// of many pending waits at once (detail/word_watch.hpp, as a WaitSet does) and settles
// each future from there, instead of one thread per pending wait. A thread takes up to
// 127 distinct words (futex_waitv's limit, less the word that tells it of new and
// cancelled waits); waits on the same channel share a word, and one more thread starts
// only for more distinct channels than that.
//
// Closing. While a thread reads a reader's word and sleeps on it, it holds that
// reader's close gate, so close() (which wakes the word and waits for the holds to come
// back) never unmaps a word that is being read or a sleepers count about to be lowered.
// The holds are given back before the thread asks for the interpreter lock, so a
// close() that holds the lock cannot deadlock with it.
//
// The threads are Python threads that are not daemons, for the reason wait_forms.hpp
// gives; when the interpreter begins to exit, every pending wait is cancelled and the
// threads end. A thread with nothing to watch for a quarter of a second ends too.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "interpreter_lock.hpp"
#include "velmora/detail/close_gate.hpp"
#include "velmora/detail/futex.hpp"
#include "velmora/detail/futex_waitv.hpp"
#include "velmora/detail/word_watch.hpp"
#include "wait_forms.hpp"

namespace velmora_py {

namespace nb = nanobind;

class LoopPort;

// One pending async wait of a reader.
struct HubWait {
    velmora::futex::ChangeWord change;
    // Looks without sleeping: the wait's result once it is over, none while it goes
    // on. Runs without the interpreter lock; throws what the blocking wait throws
    // (closed, stalled). `stall` carries what it saw of a stuck writer across looks.
    std::function<std::optional<std::uint64_t>(velmora::futex::StallWatch& stall)> look;
    // The reader's close gate, held while the thread reads the word and sleeps on it.
    velmora::CloseGate* gate = nullptr;
    std::optional<std::uint64_t> deadline_ns;  // CLOCK_MONOTONIC; none: no limit

    std::atomic<bool> cancelled{false};
    velmora::futex::StallWatch stall;
    // Its outcome, written by the serving thread.
    std::optional<std::uint64_t> value;
    std::exception_ptr error;
    // Where it goes once over: the port of the loop that awaits it.
    std::shared_ptr<LoopPort> port;
    // Touched with the interpreter lock held only, and let go of by the loop's thread
    // when it settles the future, so that no thread without the lock drops the last
    // reference. `owner` is the reader, kept alive (and so mapped) until then.
    nb::object owner;
    nb::object future;
};

// Where the serving threads leave the finished waits of one event loop. The loop's own
// thread settles their futures: it watches the port's eventfd (loop.add_reader), which
// a serving thread writes when it leaves the first of a batch. A serving thread never
// asks for the interpreter lock, so a loop busy with Python code does not hold it up
// (a thread that asks waits for the loop's next sleep or the interpreter's switch
// interval, milliseconds), and waits that end together cost the loop one wake. A loop
// that cannot watch a descriptor (no add_reader()) is served as before the ports: the
// serving thread takes the lock and hands the result to call_soon_threadsafe().
//
// The ports of a process are kept while their waits are pending. A closed loop never
// looks at its port again: the waits left there let go of their Python objects at the
// next wait of another loop, or at exit.
class LoopPort {
public:
    // The port of the running `loop`, made at its first wait, which is `wait`
    // (interpreter lock held). True in `cancelled_some` when waits of a closed loop were
    // found pending and cancelled here: their serving threads must be told.
    static std::shared_ptr<LoopPort> of(const nb::object& loop,
                                        const std::shared_ptr<HubWait>& wait,
                                        bool& cancelled_some) {
        Registry& registry = Registry::of_this_process();
        std::shared_ptr<LoopPort> found;
        std::erase_if(registry.ports, [&](const std::shared_ptr<LoopPort>& port) {
            if (port->loop_.is(loop)) {
                found = port;
                return false;
            }
            if (!nb::cast<bool>(port->loop_.attr("is_closed")())) return false;
            // Nobody will await these: a closed loop runs nothing again.
            cancelled_some |= port->cancel_pending();
            port->let_go();
            // The waits still pending hold it; a serving thread may yet deliver to it.
            return port.use_count() == 1;
        });
        if (!found) {
            const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
            found.reset(new LoopPort(loop, fd));
            try {
                loop.attr("add_reader")(fd,
                                        nb::cpp_function([weak = std::weak_ptr<LoopPort>(found)] {
                                            if (const auto p = weak.lock()) p->drain();
                                        }));
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_NotImplementedError) && !e.matches(PyExc_AttributeError))
                    throw;
                found->watched_ = false;
            }
            registry.ports.push_back(found);
        }
        found->remember(wait);
        return found;
    }

    LoopPort(const LoopPort&) = delete;
    LoopPort& operator=(const LoopPort&) = delete;
    ~LoopPort() { ::close(fd_); }

    // False for a loop that cannot watch a descriptor (no add_reader()): a serving
    // thread then takes the interpreter lock and settles its waits through the loop's
    // call_soon_threadsafe() (settle_elsewhere()).
    bool watched() const noexcept { return watched_; }

    // Settles a finished wait from a thread other than the loop's, interpreter lock held.
    void settle_elsewhere(HubWait& wait) const {
        if (const std::optional<Outcome> outcome = take_outcome(wait))
            settle_on_loop(loop_, outcome->future, outcome->value, outcome->failed);
    }

    // Leaves a finished wait for the loop's thread; any thread, no interpreter lock.
    void deliver(std::shared_ptr<HubWait> wait) noexcept {
        bool first = false;
        {
            const std::lock_guard lock(mutex_);
            first = ready_.empty();
            ready_.push_back(std::move(wait));
        }
        // The loop reads the eventfd before it takes the queue: a wait left after that
        // read either joins the queue it takes, or finds the queue empty and writes.
        const std::uint64_t one = 1;
        if (first) static_cast<void>(::write(fd_, &one, sizeof one));
    }

private:
    struct Registry {
        static Registry& of_this_process() {
            // A forked child starts afresh, as AsyncHub does.
            static Registry* registry = nullptr;
            if (registry == nullptr || registry->pid != ::getpid()) {
                registry = new Registry();
                // Runs after threading has joined the serving threads.
                nb::module_::import_("atexit").attr("register")(nb::cpp_function([r = registry] {
                    for (const auto& port : r->ports) port->let_go();
                }));
            }
            return *registry;
        }
        pid_t pid = ::getpid();
        std::vector<std::shared_ptr<LoopPort>> ports;
    };

    LoopPort(nb::object loop, int fd) : loop_(std::move(loop)), fd_(fd) {}

    // Keeps sight of a wait of this loop until it ends.
    void remember(const std::shared_ptr<HubWait>& wait) {
        if (pending_.size() >= prune_at_) {
            std::erase_if(pending_, [](const auto& w) { return w.expired(); });
            prune_at_ = std::max<std::size_t>(64, 2 * pending_.size());
        }
        pending_.push_back(wait);
    }

    // Cancels the waits of this loop still pending; true when there were some.
    bool cancel_pending() {
        bool some = false;
        for (const auto& weak : pending_) {
            if (const auto wait = weak.lock()) some |= !wait->cancelled.exchange(true);
        }
        pending_.clear();
        return some;
    }

    std::vector<std::shared_ptr<HubWait>> take_ready() {
        std::vector<std::shared_ptr<HubWait>> ready;
        const std::lock_guard lock(mutex_);
        ready.swap(ready_);
        return ready;
    }

    // The loop's reader callback: settles every wait left here.
    void drain() {
        std::uint64_t count = 0;
        static_cast<void>(::read(fd_, &count, sizeof count));
        for (const auto& wait : take_ready()) {
            try {
                settle(*wait);
            } catch (nb::python_error& e) {
                e.discard_as_unraisable("settling the future of an async wait");
            }
        }
    }

    // Lets go of the Python objects of the waits left here, settling nothing.
    void let_go() {
        for (const auto& wait : take_ready()) {
            wait->owner.reset();
            wait->future.reset();
        }
    }

    // Settles the future of a finished wait on the loop's thread.
    static void settle(HubWait& wait) {
        const std::optional<Outcome> outcome = take_outcome(wait);
        if (!outcome || nb::cast<bool>(outcome->future.attr("done")())) return;
        outcome->future.attr(outcome->failed ? "set_exception" : "set_result")(outcome->value);
    }

    // What a finished wait settles its future with: the wait's Python objects are let
    // go of here (interpreter lock held); none for a cancelled wait.
    struct Outcome {
        nb::object future;
        nb::object value;
        bool failed = false;
    };
    static std::optional<Outcome> take_outcome(HubWait& wait) {
        const nb::object owner = std::move(wait.owner);
        Outcome outcome{std::move(wait.future), nb::none()};
        if (wait.cancelled.load() || !outcome.future.is_valid()) return std::nullopt;
        if (wait.error) {
            outcome.value = python_error_of(wait.error);
            outcome.failed = true;
        } else if (wait.value) {
            outcome.value = nb::int_(*wait.value);
        }
        return outcome;
    }

    // The Python exception the blocking wait would raise for `error`: a bound call that
    // rethrows makes the binding library translate it.
    static nb::object python_error_of(const std::exception_ptr& error) {
        try {
            nb::cpp_function([error] { std::rethrow_exception(error); })();
        } catch (nb::python_error& e) {
            return raised_exception(e);
        }
        return nb::none();
    }

    const nb::object loop_;
    const int fd_;
    bool watched_ = true;
    std::mutex mutex_;
    std::vector<std::shared_ptr<HubWait>> ready_;  // guarded by mutex_
    // Touched with the interpreter lock held.
    std::vector<std::weak_ptr<HubWait>> pending_;
    std::size_t prune_at_ = 64;
};

class HubThread : public std::enable_shared_from_this<HubThread> {
public:
    static constexpr std::size_t kMaxWords = velmora::futex::kMaxWatchedWords - 1;
    static constexpr std::uint64_t kIdleNs = 250'000'000;
    static constexpr std::uint64_t kPollNs = 1'000'000;

    // Takes `wait` when its word is watched here already or there is room for one more;
    // called with the interpreter lock held.
    bool try_take(const std::shared_ptr<HubWait>& wait) {
        bool start = false;
        bool watched = false;
        {
            const std::lock_guard lock(mutex_);
            const auto use = uses_.find(wait->change.word);
            watched = use != uses_.end();
            if (!watched && uses_.size() >= kMaxWords) return false;
            ++uses_[wait->change.word];
            waits_.push_back(wait);
            arrived_.push_back(wait);
            start = !running_;
            running_ = true;
        }
        // A wait on a word watched here already is taken at the thread's next wake,
        // which that word's next change brings, or the slice's look at every wait: the
        // thread is woken for it only when its deadline comes sooner than a slice.
        const std::uint64_t slice = velmora::futex::process_wait_slice_ns();
        if (!watched || slice == velmora::futex::kNoSlices ||
            (wait->deadline_ns && *wait->deadline_ns < velmora::futex::now_ns() + slice))
            poke();
        if (!start) return true;
        try {
            auto self = shared_from_this();
            nb::object body = nb::cpp_function([self] { self->run(); });
            nb::module_::import_("threading")
                .attr("Thread")(nb::arg("target") = body, nb::arg("daemon") = false,
                                nb::arg("name") = "velmora-async-waits")
                .attr("start")();
        } catch (...) {
            const std::lock_guard lock(mutex_);
            running_ = false;
            std::erase(waits_, wait);
            std::erase(arrived_, wait);
            if (--uses_[wait->change.word] == 0) uses_.erase(wait->change.word);
            throw;
        }
        return true;
    }

    // Makes the thread look at its waits again now (a wait was added or cancelled).
    void poke() noexcept {
        news_.fetch_add(1, std::memory_order_seq_cst);
        velmora::futex::wake_own(&news_);
    }

    // Cancels every wait and ends the thread; called at interpreter exit.
    void stop() noexcept {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
            for (const auto& wait : waits_) wait->cancelled.store(true);
        }
        poke();
    }

private:
    using Waits = std::vector<std::shared_ptr<HubWait>>;

    // The close gates of the waits being watched, held from the look at their words
    // through the sleep and given back before the thread asks for the interpreter lock.
    class Holds {
    public:
        Holds() = default;
        Holds(const Holds&) = delete;
        Holds& operator=(const Holds&) = delete;
        ~Holds() {
            for (velmora::CloseGate* gate : held_) gate->release_hold();
        }
        // False, holding nothing, when the reader is closing.
        bool take(velmora::CloseGate& gate) {
            if (!gate.try_hold()) return false;
            held_.push_back(&gate);
            return true;
        }

    private:
        std::vector<velmora::CloseGate*> held_;
    };

    // The thread's body, entered with the interpreter lock held, which it gives up for
    // good: the loops' own threads settle the futures (LoopPort).
    void run() {
        const ReleasedInterpreterLock released;
        for (;;) {
            Waits finished;
            const bool done = serve(finished);
            Waits elsewhere;
            for (const auto& wait : finished) {
                if (wait->port->watched()) {
                    wait->port->deliver(wait);
                } else {
                    elsewhere.push_back(wait);
                }
            }
            if (!elsewhere.empty()) settle_elsewhere(elsewhere);
            if (done) return;
        }
    }

    // The waits of loops that cannot watch a port, settled with the interpreter lock.
    static void settle_elsewhere(const Waits& waits) {
        const RetakenInterpreterLock held;
        for (const auto& wait : waits) {
            try {
                wait->port->settle_elsewhere(*wait);
            } catch (nb::python_error& e) {
                e.discard_as_unraisable("settling the future of an async wait");
            }
        }
    }

    // Watches the waits until some are over (true when the thread should end as well).
    // Runs without the interpreter lock.
    //
    // The words of the waits are watched together (velmora/detail/word_watch.hpp), one
    // slot for all the waits on a word; a wait is looked at when it arrives, when its
    // word changed, while its writer seems stuck mid-change, after a sleep that no wake
    // ended (a timeout, a slice, a signal) and once a slice besides: so a busy channel
    // costs a wake only the looks of its own waits, and a change no wake announced (its
    // writer died first) is seen within a slice however busy the others are.
    bool serve(Waits& finished) {
        using velmora::futex::now_ns;
        std::uint64_t idle_since = 0;
        bool look_at_every_wait = false;
        for (;;) {
            Waits arrived;
            std::uint32_t news = 0;
            {
                const std::lock_guard lock(mutex_);
                arrived.swap(arrived_);
                news = news_.load(std::memory_order_seq_cst);
                if (waits_.empty()) {
                    const std::uint64_t now = now_ns();
                    if (idle_since == 0) idle_since = now;
                    if (stopping_ || now - idle_since >= kIdleNs) {
                        running_ = false;
                        // An idle process keeps no descriptor.
                        watch_.release();
                        return true;
                    }
                }
            }
            if (watching_.empty() && arrived.empty()) {
                const std::uint64_t now = now_ns();
                const std::uint64_t end = (idle_since == 0 ? now : idle_since) + kIdleNs;
                if (now < end) velmora::futex::sleep_on_own(&news_, news, end - now);
                continue;
            }
            idle_since = 0;
            // Declared before the looks at the words they guard.
            Holds holds;
            Waits closing = hold_watched(holds);
            Waits due;
            for (const auto& wait : arrived) {
                if (!holds.take(*wait->gate)) {
                    closing.push_back(wait);
                    continue;
                }
                watching_[slot_for(wait->change)].push_back(wait);
                due.push_back(wait);
            }
            for (const auto& wait : closing) {
                // Its look reports the close as the blocking wait would.
                if (!look(*wait, now_ns()))
                    wait->error = std::make_exception_ptr(
                        std::runtime_error("the reader was closed during its async wait"));
                finished.push_back(wait);
            }
            const std::uint64_t slice = velmora::futex::process_wait_slice_ns();
            look_at_every_wait = look_at_every_wait || watch_.full_look_due(slice);
            const bool unmapped = watch_.collect(look_at_every_wait, [&](std::size_t slot) {
                due.insert(due.end(), watching_[slot].begin(), watching_[slot].end());
            });
            const std::uint64_t now = now_ns();
            std::uint64_t until = 0;
            for (const auto& [slot, waits] : watching_) {
                for (const auto& wait : waits) {
                    const bool expired = wait->deadline_ns && now >= *wait->deadline_ns;
                    if (look_at_every_wait || unmapped || expired || wait->stall.since_ns != 0 ||
                        wait->cancelled.load(std::memory_order_acquire))
                        due.push_back(wait);
                    if (wait->deadline_ns && (until == 0 || *wait->deadline_ns < until))
                        until = *wait->deadline_ns;
                }
            }
            std::sort(due.begin(), due.end());
            due.erase(std::unique(due.begin(), due.end()), due.end());
            for (const auto& wait : due) {
                if (look(*wait, now)) finished.push_back(wait);
            }
            if (!finished.empty()) {
                forget(finished);
                return false;
            }
            // A writer that died between its store and its wake, or stuck mid-change,
            // wakes nobody: look again after a slice.
            if (slice != velmora::futex::kNoSlices && (until == 0 || now + slice < until))
                until = now + slice;
            const int error = watch_.sleep(until, news_, news);
            if (error == ENOSYS) {
                // Without futex_waitv (Linux before 5.16) the words are looked at every
                // millisecond instead.
                velmora::futex::sleep_on_own(&news_, news, kPollNs);
            }
            look_at_every_wait = error != 0;
        }
    }

    // Holds the gate of every wait being watched; returns the waits whose readers are
    // closing, whose words are no longer read.
    Waits hold_watched(Holds& holds) {
        Waits closing;
        std::vector<std::size_t> emptied;
        for (auto& [slot, waits] : watching_) {
            std::erase_if(waits, [&](const std::shared_ptr<HubWait>& wait) {
                if (holds.take(*wait->gate)) return false;
                closing.push_back(wait);
                return true;
            });
            if (waits.empty()) emptied.push_back(slot);
        }
        for (const std::size_t slot : emptied) unwatch(slot);
        return closing;
    }

    // The slot of the word of `change`, watched from now if it was not.
    std::size_t slot_for(const velmora::futex::ChangeWord& change) {
        for (const auto& [slot, waits] : watching_) {
            if (waits.front()->change.word == change.word) return slot;
        }
        return watch_.add(change);
    }

    void unwatch(std::size_t slot) {
        watch_.remove(slot);
        watching_.erase(slot);
    }

    // Takes the finished waits out of the thread's lists.
    void forget(const Waits& finished) {
        std::vector<std::size_t> emptied;
        for (auto& [slot, waits] : watching_) {
            std::erase_if(waits, [&](const std::shared_ptr<HubWait>& wait) {
                return std::find(finished.begin(), finished.end(), wait) != finished.end();
            });
            if (waits.empty()) emptied.push_back(slot);
        }
        for (const std::size_t slot : emptied) unwatch(slot);
        const std::lock_guard lock(mutex_);
        for (const auto& wait : finished) {
            std::erase(waits_, wait);
            if (--uses_[wait->change.word] == 0) uses_.erase(wait->change.word);
        }
    }

    // True when `wait` is over (its outcome recorded).
    static bool look(HubWait& wait, std::uint64_t now) {
        if (wait.cancelled.load(std::memory_order_acquire)) return true;
        try {
            wait.value = wait.look(wait.stall);
            return wait.value || (wait.deadline_ns && now >= *wait.deadline_ns);
        } catch (...) {
            wait.error = std::current_exception();
            return true;
        }
    }

    std::mutex mutex_;
    std::vector<std::shared_ptr<HubWait>> waits_;    // guarded by mutex_
    std::vector<std::shared_ptr<HubWait>> arrived_;  // not yet watched; guarded by mutex_
    // The waits on each word; guarded by mutex_.
    std::map<const std::uint32_t*, std::size_t> uses_;
    bool running_ = false;   // guarded by mutex_
    bool stopping_ = false;  // guarded by mutex_
    // Bumped for every new or cancelled wait: the thread's own word in its sleep.
    std::atomic<std::uint32_t> news_{0};
    // The serving thread's own: the words of its waits, and the waits on each by slot.
    velmora::futex::WordWatch watch_{velmora::futex::WordWatch::Kernel::io_uring};
    std::map<std::size_t, Waits> watching_;
};

// Every serving thread of this process; touched with the interpreter lock held.
class AsyncHub {
public:
    static AsyncHub& of_this_process() {
        // A forked child starts afresh: the parent's threads do not exist in it, and
        // their locks may have been held at the fork. The old hub is left as it was.
        static AsyncHub* hub = nullptr;
        if (hub == nullptr || hub->pid_ != ::getpid()) {
            hub = new AsyncHub();
            // threading runs this before it joins the threads that are not daemons.
            nb::module_::import_("threading").attr("_register_atexit")(nb::cpp_function([h = hub] {
                h->stop_all();
            }));
        }
        return *hub;
    }

    // Hands `wait` to a thread with room for its word, starting one if none has.
    std::shared_ptr<HubThread> take(const std::shared_ptr<HubWait>& wait) {
        for (const auto& thread : threads_)
            if (thread->try_take(wait)) return thread;
        auto thread = std::make_shared<HubThread>();
        threads_.push_back(thread);
        thread->try_take(wait);
        return thread;
    }

    void stop_all() noexcept {
        for (const auto& thread : threads_) thread->stop();
    }

    void poke_all() noexcept {
        for (const auto& thread : threads_) thread->poke();
    }

private:
    pid_t pid_ = ::getpid();
    std::vector<std::shared_ptr<HubThread>> threads_;
};

// The asyncio form of a reader's wait: the future of the running loop, settled by a
// serving thread once `wait` is over (its change, look, gate and deadline filled in).
// Cancelling the future ends the wait.
inline nb::object start_hub_wait(const std::shared_ptr<HubWait>& wait, nb::object owner) {
    nb::object loop = nb::module_::import_("asyncio").attr("get_running_loop")();
    nb::object future = loop.attr("create_future")();
    // A reader behind its writer (or a wait that may not sleep) is done at once: settled
    // here, on the loop's thread, without the serving thread.
    if (const std::optional<std::uint64_t> value = wait->look(wait->stall)) {
        future.attr("set_result")(*value);
        return future;
    }
    if (wait->deadline_ns && velmora::futex::now_ns() >= *wait->deadline_ns) {
        future.attr("set_result")(nb::none());
        return future;
    }
    bool cancelled_some = false;
    wait->port = LoopPort::of(loop, wait, cancelled_some);
    wait->owner = std::move(owner);
    wait->future = future;
    AsyncHub& hub = AsyncHub::of_this_process();
    if (cancelled_some) hub.poke_all();
    const std::shared_ptr<HubThread> thread = hub.take(wait);
    future.attr("add_done_callback")(nb::cpp_function([wait, thread](nb::handle done) {
        if (!nb::cast<bool>(done.attr("cancelled")())) return;
        wait->cancelled.store(true, std::memory_order_release);
        // The thread lets go of a cancelled wait at its next wake, within a slice.
        if (velmora::futex::process_wait_slice_ns() == velmora::futex::kNoSlices) thread->poke();
    }));
    return future;
}

// A wait of `reader` (which has change_word() and gate_pass()) for the hub; `look`
// runs the reader's wait with a timeout of 0 and the stall watch given.
template <typename Reader, typename Look>
std::shared_ptr<HubWait> hub_wait_of(const Reader& reader, Look look,
                                     std::optional<std::uint64_t> timeout_ns) {
    auto wait = std::make_shared<HubWait>();
    wait->change = reader.change_word();
    wait->gate = &reader.gate_pass()->gate();
    wait->look = std::move(look);
    if (timeout_ns) wait->deadline_ns = velmora::futex::now_ns() + *timeout_ns;
    return wait;
}

}  // namespace velmora_py
