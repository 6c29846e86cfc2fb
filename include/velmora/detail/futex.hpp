// Process-shared futex calls on 32-bit words that live in shared mappings, and the
// sleeping side that readers use to wait for a word to change.
// The private flag is never used: the waiters may sit in other processes.
//
// Thread and process rules: any thread of any process that maps the word may wait on
// it or wake it. Nothing here throws, except what a caller's interruption check
// throws out of Sleeper::sleep.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>

namespace velmora::futex {

inline long wake(const void* word, int count) noexcept {
    return ::syscall(SYS_futex, word, FUTEX_WAKE, count, nullptr, nullptr, 0);
}

inline long wake_all(const void* word) noexcept { return wake(word, INT_MAX); }

// Sleeps while *word == expected; a null timeout sleeps until woken.
inline long wait(const void* word, std::uint32_t expected,
                 const timespec* timeout = nullptr) noexcept {
    return ::syscall(SYS_futex, word, FUTEX_WAIT, expected, timeout, nullptr, 0);
}

inline std::uint64_t now_ns() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

// A sleep of a wait lasts at most one slice, so that the interrupt check runs even
// when the signal that should end the wait went to another thread of the process.
inline constexpr std::uint64_t kDefaultSliceNs = 10'000'000;
// A slice this long means none: each sleep lasts until a wake, a signal or the
// deadline.
inline constexpr std::uint64_t kNoSlices = UINT64_MAX;

// The slice of the waits of this process: kDefaultSliceNs, or kNoSlices when the
// environment held VELMORA_UNSLICED_WAITS at the first wait. That setting is for the
// tests of wake-ups: with slices a lost wake only costs a slice, without them it leaves
// the wait asleep until its timeout, which the test sees.
inline std::uint64_t process_wait_slice_ns() noexcept {
    static const std::uint64_t slice =
        std::getenv("VELMORA_UNSLICED_WAITS") != nullptr ? kNoSlices : kDefaultSliceNs;
    return slice;
}

// The word a reader's wait sleeps on, which its writer wakes after every change, and
// the shared count of sleepers that writer reads first, for a writer that wakes only
// when it is not zero (none for a writer that always wakes).
struct ChangeWord {
    const std::uint32_t* word = nullptr;
    std::uint32_t* sleepers = nullptr;
};

// What a wait has seen of a word stuck at one value while its writer is mid-change.
// A wait keeps its own; a caller that repeats a wait with timeout 0 (the thread that
// serves the async waits) keeps one across the calls, so the stall limit still counts.
struct StallWatch {
    std::uint32_t value = 0;
    std::uint64_t since_ns = 0;  // 0: nothing seen yet
};

// How a reader's wait ends besides the change it waits for.
struct WaitOptions {
    std::optional<std::uint64_t> timeout_ns;  // none: no limit
    // Runs at least once a slice while the wait sleeps and after a signal interrupts
    // it; may throw to abandon the wait (a Python binding raises KeyboardInterrupt).
    void (*interrupt_check)() = nullptr;
    // Set it, then wake the word, to end the wait early from another thread.
    const std::atomic<bool>* cancel = nullptr;
    // The longest single sleep; kNoSlices sleeps until a wake, a signal or the timeout.
    std::uint64_t slice_ns = process_wait_slice_ns();
    StallWatch* stall_watch = nullptr;  // none: the wait's own
};

// The sleeping half of a wait loop. The caller loads the word, decides from that
// value whether it is done, and otherwise sleeps on that same value: the kernel
// compares the word again before it sleeps, so a change (and its wake) that lands
// between the load and the sleep makes the sleep return at once. No wake is lost.
class Sleeper {
public:
    // `closing`, when given, ends the wait like the cancel flag (the object's owner is
    // closing it).
    explicit Sleeper(const WaitOptions& options,
                     const std::atomic<bool>* closing = nullptr) noexcept
        : options_(options),
          closing_(closing),
          started_ns_(now_ns()),
          last_check_ns_(started_ns_) {}

    // Sleeps while *word == seen, for at most one slice. False when the wait is over
    // without the change: its time is up or it was cancelled.
    //
    // `sleepers`, when given, is a shared count of the threads asleep on `word`, for a
    // writer that wakes only when it is not zero. The sleeper adds itself, then a
    // seq_cst fence, then loads the word again before it sleeps; the writer stores the
    // word, then a seq_cst fence, then loads the count: either the writer sees the
    // sleeper and wakes it, or the sleeper sees the new value and does not sleep. A
    // sleeper that dies leaves the count raised, which costs the writer needless wakes,
    // never a lost one.
    bool sleep(const void* word, std::uint32_t seen, std::uint32_t* sleepers = nullptr) {
        if (cancelled()) return false;
        std::uint64_t now = now_ns();
        std::uint64_t slice = options_.slice_ns;
        if (options_.timeout_ns) {
            const std::uint64_t waited = now - started_ns_;
            if (waited >= *options_.timeout_ns) return false;
            if (*options_.timeout_ns - waited < slice) slice = *options_.timeout_ns - waited;
        }
        const timespec ts{static_cast<time_t>(slice / 1'000'000'000ULL),
                          static_cast<long>(slice % 1'000'000'000ULL)};
        const timespec* until = slice == kNoSlices ? nullptr : &ts;
        long rc = 0;
        if (sleepers == nullptr) {
            rc = wait(word, seen, until);
        } else {
            std::atomic_ref<std::uint32_t> count(*sleepers);
            count.fetch_add(1, std::memory_order_seq_cst);
            // Partner: the writer's seq_cst fence between its store of the word and its
            // load of the count.
            std::atomic_thread_fence(std::memory_order_seq_cst);
            const std::uint32_t now_seen =
                std::atomic_ref<const std::uint32_t>(*static_cast<const std::uint32_t*>(word))
                    .load(std::memory_order_relaxed);
            if (now_seen == seen) rc = wait(word, seen, until);
            count.fetch_sub(1, std::memory_order_relaxed);
        }
        const int error = rc == 0 ? 0 : errno;
        if (options_.interrupt_check != nullptr) {
            now = now_ns();
            // EINTR: a signal arrived; its handler's verdict is due now, not at the
            // end of the slice.
            if (error == EINTR || now - last_check_ns_ >= options_.slice_ns) {
                last_check_ns_ = now;
                options_.interrupt_check();
            }
        }
        return !cancelled();
    }

    std::uint64_t elapsed_ns() const noexcept { return now_ns() - started_ns_; }

private:
    bool cancelled() const noexcept {
        return (options_.cancel != nullptr && options_.cancel->load(std::memory_order_acquire)) ||
               (closing_ != nullptr && closing_->load(std::memory_order_acquire));
    }

    const WaitOptions& options_;
    const std::atomic<bool>* closing_;
    std::uint64_t started_ns_;
    std::uint64_t last_check_ns_;
};

}  // namespace velmora::futex
