// The threads that serve the asyncio waits of a process: one thread watches the words
// of many pending waits at once (detail/futex_waitv.hpp) and settles each future from
// there, instead of one thread per pending wait. A thread takes up to 127 distinct
// words (the kernel's limit, less the word that tells it of new and cancelled waits);
// waits on the same channel share a word, and one more thread starts only for more
// distinct channels than that.
//
// Closing. While a thread sleeps on a reader's word it holds a pass of that reader's
// close gate, so close() (which wakes the word and waits for the passes to come back)
// never unmaps a word that is being watched or a sleepers count about to be lowered.
// The passes are given back before the thread asks for the interpreter lock, so a
// close() that holds the lock cannot deadlock with it.
//
// The threads are Python threads that are not daemons, for the reason wait_forms.hpp
// gives; when the interpreter begins to exit, every pending wait is cancelled and the
// threads end. A thread with nothing to watch for a quarter of a second ends too.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "interpreter_lock.hpp"
#include "velmora/detail/close_gate.hpp"
#include "velmora/detail/futex.hpp"
#include "velmora/detail/futex_waitv.hpp"
#include "wait_forms.hpp"

namespace velmora_py {

namespace nb = nanobind;

// One pending async wait of a reader.
struct HubWait {
    velmora::futex::ChangeWord change;
    // Looks without sleeping: the wait's result once it is over, none while it goes
    // on. Runs without the interpreter lock; throws what the blocking wait throws
    // (closed, stalled). `stall` carries what it saw of a stuck writer across looks.
    std::function<std::optional<std::uint64_t>(velmora::futex::StallWatch& stall)> look;
    // The reader's close-gate pass, held while the thread sleeps on its word.
    std::function<std::unique_ptr<velmora::CloseGate::Pass>()> enter;
    std::optional<std::uint64_t> deadline_ns;  // CLOCK_MONOTONIC; none: no limit

    std::atomic<bool> cancelled{false};
    velmora::futex::StallWatch stall;
    // Its outcome, written by the serving thread.
    std::optional<std::uint64_t> value;
    std::exception_ptr error;
    // Touched with the interpreter lock held only. `owner` is the reader, kept alive
    // (and so mapped) until the future is settled.
    nb::object owner;
    nb::object loop;
    nb::object future;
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
        {
            const std::lock_guard lock(mutex_);
            if (!watches(wait->change.word) && distinct_words() >= kMaxWords) return false;
            waits_.push_back(wait);
            start = !running_;
            running_ = true;
        }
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
    // The thread's body, entered with the interpreter lock held.
    void run() {
        for (;;) {
            std::vector<std::shared_ptr<HubWait>> finished;
            bool done = false;
            {
                ReleasedInterpreterLock released;
                done = serve(finished);
            }
            for (const auto& wait : finished) settle(*wait);
            if (done) return;
        }
    }

    // Watches the waits until some are over (true when the thread should end as well).
    // Runs without the interpreter lock.
    bool serve(std::vector<std::shared_ptr<HubWait>>& finished) {
        using velmora::futex::now_ns;
        std::uint64_t idle_since = 0;
        for (;;) {
            std::vector<std::shared_ptr<HubWait>> waits;
            std::uint32_t news = 0;
            {
                const std::lock_guard lock(mutex_);
                waits = waits_;
                news = news_.load(std::memory_order_seq_cst);
                if (waits.empty()) {
                    const std::uint64_t now = now_ns();
                    if (idle_since == 0) idle_since = now;
                    if (stopping_ || now - idle_since >= kIdleNs) {
                        running_ = false;
                        return true;
                    }
                }
            }
            if (waits.empty()) {
                const std::uint64_t now = now_ns();
                const std::uint64_t end = idle_since + kIdleNs;
                if (now < end) velmora::futex::sleep_on_own(&news_, news, end - now);
                continue;
            }
            idle_since = 0;
            // Declared before the words they guard: given back after the sleep.
            std::vector<std::unique_ptr<velmora::CloseGate::Pass>> passes;
            std::vector<velmora::futex::WatchedWord> words;
            const std::uint64_t now = now_ns();
            std::uint64_t until = 0;
            bool stalls = false;
            for (const auto& wait : waits) {
                if (look(*wait, now, passes, words)) {
                    finished.push_back(wait);
                    continue;
                }
                if (wait->deadline_ns && (until == 0 || *wait->deadline_ns < until))
                    until = *wait->deadline_ns;
                stalls = stalls || wait->stall.since_ns != 0;
            }
            if (!finished.empty()) {
                const std::lock_guard lock(mutex_);
                for (const auto& wait : finished) std::erase(waits_, wait);
                return false;
            }
            // A writer stuck mid-change wakes nobody: look again after a slice, so the
            // stall limit can end that wait.
            const std::uint64_t slice = velmora::futex::process_wait_slice_ns();
            if (stalls && slice != velmora::futex::kNoSlices && (until == 0 || now + slice < until))
                until = now + slice;
            if (velmora::futex::waitv_supported()) {
                velmora::futex::sleep_until_any_changes(words, &news_, news, until);
            } else {
                // Without futex_waitv (Linux before 5.16) the words are looked at every
                // millisecond instead.
                velmora::futex::sleep_on_own(&news_, news, kPollNs);
            }
        }
    }

    // True when `wait` is over (its outcome recorded); otherwise holds its reader's
    // pass and adds its word to the sleep.
    static bool look(HubWait& wait, std::uint64_t now,
                     std::vector<std::unique_ptr<velmora::CloseGate::Pass>>& passes,
                     std::vector<velmora::futex::WatchedWord>& words) {
        if (wait.cancelled.load(std::memory_order_acquire)) return true;
        try {
            std::unique_ptr<velmora::CloseGate::Pass> pass = wait.enter();
            // Seen before the look: a change after it makes the sleep return at once.
            const std::uint32_t seen = velmora::futex::load_word(wait.change.word);
            wait.value = wait.look(wait.stall);
            if (wait.value || (wait.deadline_ns && now >= *wait.deadline_ns)) return true;
            passes.push_back(std::move(pass));
            const bool known = std::any_of(words.begin(), words.end(), [&](const auto& w) {
                return w.change.word == wait.change.word;
            });
            if (!known) words.push_back({wait.change, seen});
            return false;
        } catch (...) {
            wait.error = std::current_exception();
            return true;
        }
    }

    // Settles the future of a finished wait from this thread (interpreter lock held).
    static void settle(HubWait& wait) {
        const nb::object owner = std::move(wait.owner);
        nb::object loop = std::move(wait.loop);
        nb::object future = std::move(wait.future);
        if (wait.cancelled.load() || !loop.is_valid()) return;
        nb::object value = nb::none();
        bool failed = false;
        if (wait.error) {
            // A bound call that rethrows makes the binding library translate the C++
            // error into the Python exception the blocking wait would raise.
            try {
                nb::cpp_function([error = wait.error] { std::rethrow_exception(error); })();
            } catch (nb::python_error& e) {
                value = raised_exception(e);
                failed = true;
            }
        } else if (wait.value) {
            value = nb::int_(*wait.value);
        }
        settle_on_loop(loop, future, value, failed);
    }

    bool watches(const std::uint32_t* word) const {
        return std::any_of(waits_.begin(), waits_.end(),
                           [word](const auto& w) { return w->change.word == word; });
    }

    std::size_t distinct_words() const {
        std::vector<const std::uint32_t*> seen;
        for (const auto& w : waits_)
            if (std::find(seen.begin(), seen.end(), w->change.word) == seen.end())
                seen.push_back(w->change.word);
        return seen.size();
    }

    std::mutex mutex_;
    std::vector<std::shared_ptr<HubWait>> waits_;  // guarded by mutex_
    bool running_ = false;                         // guarded by mutex_
    bool stopping_ = false;                        // guarded by mutex_
    // Bumped for every new or cancelled wait: the thread's own word in its sleep.
    std::atomic<std::uint32_t> news_{0};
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

private:
    pid_t pid_ = ::getpid();
    std::vector<std::shared_ptr<HubThread>> threads_;
};

// The asyncio form of a reader's wait: the future of the running loop, settled by a
// serving thread once `wait` is over (its change, look, enter and deadline filled in).
// Cancelling the future ends the wait.
inline nb::object start_hub_wait(const std::shared_ptr<HubWait>& wait, nb::object owner) {
    nb::object loop = nb::module_::import_("asyncio").attr("get_running_loop")();
    nb::object future = loop.attr("create_future")();
    wait->owner = std::move(owner);
    wait->loop = loop;
    wait->future = future;
    const std::shared_ptr<HubThread> thread = AsyncHub::of_this_process().take(wait);
    future.attr("add_done_callback")(nb::cpp_function([wait, thread](nb::handle done) {
        if (!nb::cast<bool>(done.attr("cancelled")())) return;
        wait->cancelled.store(true, std::memory_order_release);
        thread->poke();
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
    wait->enter = [r = &reader] { return r->gate_pass(); };
    wait->look = std::move(look);
    if (timeout_ns) wait->deadline_ns = velmora::futex::now_ns() + *timeout_ns;
    return wait;
}

}  // namespace velmora_py
