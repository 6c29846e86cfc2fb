// One thread sleeping until any of many channels changes.
//
// Every reader that has a wait sleeps on one 32-bit word of its segment that its
// writer wakes after each change (a seqlock counter, the low half of an insert
// count). A WaitSet watches those words (detail/word_watch.hpp: armed futex waits in an
// io_uring on Linux 6.7 and later where io_uring is allowed, one futex_waitv call over
// every word elsewhere, Linux 5.16 and later) and reports the channels whose words
// changed since it last reported them: a new store or insert begun or done, which the
// reader's own load then waits to finish.
//
// Closing a reader. A reader added with add_reader() (or with its close gate) may be
// closed at any time: each wait holds every such reader's close gate while it looks at
// their words and sleeps, so the reader's close() waits for the wait to end, and the
// wait ends with the "reader in the set was closed" error as soon as it sees the reader
// closing (the close wakes it) or finds it closed when it begins. A word added without
// a gate must stay mapped while the set is used.
//
// Thread rules: one thread waits on a set at a time; add() is not allowed while it
// waits; close() and cancel() may come from any thread (not from a signal handler:
// they wait, for microseconds, until the waiter has seen them).
// Throws: std::runtime_error on a kernel without futex_waitv, for a closed set, for
// a word that is not mapped, and for more than kMaxChannels channels; what the
// interrupt check throws.
#pragma once

#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "velmora/detail/close_gate.hpp"
#include "velmora/detail/futex.hpp"
#include "velmora/detail/futex_waitv.hpp"
#include "velmora/detail/word_watch.hpp"

namespace velmora {

class WaitSet {
public:
    // The kernel's limit on the words of one futex_waitv call.
    static constexpr std::size_t kMaxChannels = futex::kMaxWatchedWords;

    // How the set sleeps: armed waits in an io_uring where this kernel allows them, else
    // one futex_waitv call per sleep; or futex_waitv always.
    using Kernel = futex::WordWatch::Kernel;

    explicit WaitSet(Kernel preferred = Kernel::io_uring) : watch_(preferred) {}
    WaitSet(const WaitSet&) = delete;
    WaitSet& operator=(const WaitSet&) = delete;

    // Adds the word a reader's writer wakes (and the count of sleepers that writer
    // reads before it wakes, if it has one); returns the channel's index. The word's
    // value now is the one the first wait compares with. `gate`, when given, is the
    // reader's close gate, which every wait holds.
    std::size_t add(const futex::ChangeWord& change, CloseGate* gate = nullptr) {
        if (closed()) throw closed_error();
        if (watch_.size() == kMaxChannels) {
            throw std::runtime_error(
                fmt::format("a WaitSet holds at most {} channels (the kernel's futex_waitv limit)",
                            kMaxChannels));
        }
        gates_.push_back(gate);
        return watch_.add(change);
    }

    // Reader of another class: anything with a change_word() accessor; one with a
    // gate_pass() too may be closed while the set waits (see above).
    template <typename Reader>
    std::size_t add_reader(const Reader& reader) {
        if constexpr (requires { reader.gate_pass(); }) {
            return add(reader.change_word(), &reader.gate_pass()->gate());
        } else {
            return add(reader.change_word());
        }
    }

    std::size_t size() const noexcept { return watch_.size(); }

    // Sleeps until at least one channel's word differs from the value the set last
    // saw in it; returns the indices of all such channels, in order, and takes their
    // new values as seen. No value when the timeout passes or the wait is cancelled
    // first. A set without channels sleeps until its timeout, cancel() or close().
    std::optional<std::vector<std::size_t>> wait(const futex::WaitOptions& options = {}) {
        const std::uint32_t generation = cancels_.load();
        const Sleeping sleeping(*this, generation);
        if (closed()) throw closed_error();
        const Holding holding(gates_);
        const std::uint64_t started = futex::now_ns();
        std::uint64_t last_check = started;
        // After a sleep that no wake ended, and once a slice, every word is looked at (see
        // WordWatch::collect).
        bool look_at_all = false;
        for (bool slept = false;; slept = true) {
            // Holding refused a reader already closing; one closing since wakes the sleep.
            if (slept && holding.some_reader_closing()) throw reader_closed_error();
            std::vector<std::size_t> changed;
            const bool all = look_at_all || watch_.full_look_due(options.slice_ns);
            if (watch_.collect(all, [&](std::size_t i) { changed.push_back(i); }))
                throw unmapped_error();
            if (!changed.empty()) return changed;
            if (closed()) throw closed_error();
            if (cancels_.load() != generation ||
                (options.cancel != nullptr && options.cancel->load(std::memory_order_acquire)))
                return std::nullopt;
            const std::uint64_t now = futex::now_ns();
            std::uint64_t slice = options.slice_ns;
            if (options.timeout_ns) {
                const std::uint64_t waited = now - started;
                if (waited >= *options.timeout_ns) return std::nullopt;
                slice = std::min(slice, *options.timeout_ns - waited);
            }
            const int error = sleep(slice == futex::kNoSlices ? 0 : now + slice);
            look_at_all = error != 0;
            if (options.interrupt_check != nullptr) {
                const std::uint64_t after = futex::now_ns();
                // EINTR: a signal's handler has its verdict due now.
                if (error == EINTR || after - last_check >= options.slice_ns) {
                    last_check = after;
                    options.interrupt_check();
                }
            }
        }
    }

    // Ends the wait under way (it returns no value); later waits are not affected.
    // Returns once that wait has seen it.
    void cancel() noexcept {
        const std::uint32_t cancelled = cancels_.fetch_add(1);
        wake_until([&] { return sleeping_.load() != cancelled + 1; });
    }

    // Ends the wait under way with the "closed" error, and returns once it has left;
    // every later call throws that error, and the ring's descriptor goes back.
    // Idempotent.
    void close() noexcept {
        closed_.store(true);
        wake_until([&] { return sleeping_.load() == 0; });
        // No wait touches the ring any more: one that began before the flag has left,
        // and one that begins after it sees the flag (both sequentially consistent)
        // and throws before its sleep.
        watch_.release();
    }

    bool closed() const noexcept { return closed_.load(); }

    // True when this kernel has futex_waitv; the answer is found once per process.
    static bool supported() noexcept { return futex::waitv_supported(); }

    // How this set sleeps.
    Kernel kernel() const noexcept { return watch_.kernel(); }

    // True when this kernel arms futex waits in an io_uring; found once per process.
    static bool ring_supported() noexcept { return futex::WordWatch::ring_supported(); }

private:
    // The close gates of the channels' readers (none for a word added without one), held
    // for the length of a wait: taken before any word is read, given back when the wait
    // returns.
    class Holding {
    public:
        explicit Holding(const std::vector<CloseGate*>& gates) : gates_(gates) {
            for (; held_ < gates_.size(); ++held_) {
                CloseGate* gate = gates_[held_];
                if (gate != nullptr && !gate->try_hold()) {
                    release();
                    throw reader_closed_error();
                }
            }
        }
        Holding(const Holding&) = delete;
        Holding& operator=(const Holding&) = delete;
        ~Holding() { release(); }

        bool some_reader_closing() const noexcept {
            return std::any_of(gates_.begin(), gates_.end(),
                               [](const CloseGate* g) { return g != nullptr && g->closing(); });
        }

    private:
        void release() noexcept {
            for (std::size_t i = 0; i < held_; ++i) {
                if (gates_[i] != nullptr) gates_[i]->release_hold();
            }
            held_ = 0;
        }

        const std::vector<CloseGate*>& gates_;
        std::size_t held_ = 0;
    };

    // Marks a wait under way, with the cancel generation it started in (plus one, so
    // that 0 means none) for cancel() and close().
    class Sleeping {
    public:
        Sleeping(WaitSet& set, std::uint32_t generation) : set_(set) {
            set_.sleeping_.store(generation + 1);
        }
        Sleeping(const Sleeping&) = delete;
        Sleeping& operator=(const Sleeping&) = delete;
        ~Sleeping() { set_.sleeping_.store(0); }

    private:
        WaitSet& set_;
    };

    // A wake can come just before the waiter's sleep, which compares the words only,
    // and be lost: so cancel() and close() wake again until the waiter has gone. Every
    // flag is sequentially consistent: either the waiter sees the flag before it
    // sleeps, or this loop sees it still marked and wakes it once more.
    template <typename Gone>
    void wake_until(Gone gone) noexcept {
        for (;;) {
            wake_all_words();
            if (gone()) return;
            const timespec pause{0, 50'000};
            ::nanosleep(&pause, nullptr);
        }
    }

    // One sleep on every word and the cancel counter; `until_ns` is a CLOCK_MONOTONIC
    // time, 0 for none. Returns the errno of the sleep, 0 when a wake ended it.
    int sleep(std::uint64_t until_ns) {
        // With every word of futex_waitv's limit watched, the cancel counter is left out
        // of that sleep: wake_all_words() wakes a full set through its channels' words.
        const int error = watch_.sleep(until_ns, cancels_, cancels_.load());
        if (error == EFAULT) throw unmapped_error();
        if (error == ENOSYS) throw unsupported_error();
        return error;
    }

    void wake_all_words() noexcept {
        watch_.wake_all();
        futex::wake_own(&cancels_);
    }

    static std::runtime_error closed_error() { return std::runtime_error("WaitSet is closed"); }

    static std::runtime_error reader_closed_error() {
        return std::runtime_error("WaitSet: a reader in the set was closed");
    }

    static std::runtime_error unmapped_error() {
        return std::runtime_error(
            "WaitSet: a channel's word is not mapped (a reader in the set was closed)");
    }

    static std::runtime_error unsupported_error() {
        utsname host{};
        ::uname(&host);
        return std::runtime_error(
            fmt::format("WaitSet needs the futex_waitv system call of Linux 5.16 or later; this "
                        "kernel ({}) does not have it",
                        host.release));
    }

    futex::WordWatch watch_;
    std::vector<CloseGate*> gates_;  // of each channel's reader, by index; none without
    // Bumped by cancel(): a wait ends when it differs from the value at its start. A
    // 32-bit word, so that an empty set can sleep on it.
    std::atomic<std::uint32_t> cancels_{0};
    std::atomic<std::uint32_t> sleeping_{0};
    std::atomic<bool> closed_{false};
};

}  // namespace velmora
