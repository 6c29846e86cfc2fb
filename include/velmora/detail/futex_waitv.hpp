// One sleep on many futex words at once (the kernel's futex_waitv, Linux 5.16 and
// later), for the threads that watch many readers: a WaitSet's waiter and the thread
// that serves the async waits of a process.
//
// Each watched word comes with the value its watcher last saw, and the kernel compares
// every word with that value before it sleeps: a change (and its wake) that lands
// between the watcher's look and its sleep makes the sleep return at once.
//
// Writers that wake only when a reader declares itself asleep (a sleepers count next
// to the word) see the watcher as such a reader: it adds itself to every count, then a
// seq_cst fence, then looks at the words again before it sleeps; the writer stores,
// then a seq_cst fence, then reads the count. Either the writer sees the watcher and
// wakes it, or the watcher sees the new value and does not sleep.
//
// Every word must stay mapped for the whole call: the counts are written before and
// after the sleep.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <span>
#include <vector>

#include "velmora/detail/futex.hpp"

namespace velmora::futex {

// The kernel's limit on the words of one sleep.
inline constexpr std::size_t kMaxWatchedWords = FUTEX_WAITV_MAX;

struct WatchedWord {
    ChangeWord change;
    std::uint32_t seen = 0;
};

// True when this kernel has futex_waitv; the answer is found once per process.
inline bool waitv_supported() noexcept {
    static const bool present = [] {
        // Zero words is refused with EINVAL where the call exists.
        return ::syscall(SYS_futex_waitv, nullptr, 0, 0, nullptr, CLOCK_MONOTONIC) == -1 &&
               errno != ENOSYS;
    }();
    return present;
}

// Wakes the watchers sleeping on `own`, a word of this process (see below).
inline void wake_own(const std::atomic<std::uint32_t>* own) noexcept {
    ::syscall(SYS_futex, own, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT32_MAX, nullptr, nullptr, 0);
}

// Sleeps while `own` holds `seen`, for at most `ns`: what a watcher does on a kernel
// without futex_waitv, looking at its words again after each such sleep.
inline void sleep_on_own(const std::atomic<std::uint32_t>* own, std::uint32_t seen,
                         std::uint64_t ns) noexcept {
    const timespec pause{static_cast<time_t>(ns / 1'000'000'000ULL),
                         static_cast<long>(ns % 1'000'000'000ULL)};
    ::syscall(SYS_futex, own, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, seen, &pause, nullptr, 0);
}

inline std::uint32_t load_word(const std::uint32_t* word) noexcept {
    // Acquire: pairs with the writer's release of the value that changed the word, so
    // a watcher that reads its channel after waking sees at least that change.
    return std::atomic_ref<const std::uint32_t>(*word).load(std::memory_order_acquire);
}

// The watcher counted among the sleepers of every watched word that has a count, for
// the life of this object, and a look at every word after that (see the header comment).
class DeclaredAsleep {
public:
    explicit DeclaredAsleep(std::span<const WatchedWord> words) noexcept : words_(words) {
        count(+1);
        // Partner: the seq_cst fence of a writer between its store and its read of the
        // sleepers count.
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    DeclaredAsleep(const DeclaredAsleep&) = delete;
    DeclaredAsleep& operator=(const DeclaredAsleep&) = delete;
    ~DeclaredAsleep() { count(-1); }

    // False when a word no longer holds the value seen in it: the watcher must not sleep.
    bool nothing_changed() const noexcept {
        for (const WatchedWord& w : words_) {
            if (load_word(w.change.word) != w.seen) return false;
        }
        return true;
    }

private:
    void count(int step) noexcept {
        for (const WatchedWord& w : words_) {
            if (w.change.sleepers == nullptr) continue;
            std::atomic_ref<std::uint32_t> sleepers(*w.change.sleepers);
            if (step > 0) {
                sleepers.fetch_add(1, std::memory_order_seq_cst);
            } else {
                sleepers.fetch_sub(1, std::memory_order_relaxed);
            }
        }
    }

    std::span<const WatchedWord> words_;
};

// Sleeps until one of `words` differs from the value seen in it, a wake, a signal or
// `until_ns` (CLOCK_MONOTONIC; 0 for no limit). `own`, when given, is one more word of
// this process (woken with a private wake) that ends the sleep when it differs from
// `own_seen`: how another thread of the watcher's process interrupts it. At most
// kMaxWatchedWords words in all. Returns the errno of the call (EAGAIN when a word had
// already changed, ETIMEDOUT, EINTR, EFAULT for a word not mapped, ENOSYS), 0 for a wake.
inline int sleep_until_any_changes(std::span<const WatchedWord> words,
                                   const std::atomic<std::uint32_t>* own, std::uint32_t own_seen,
                                   std::uint64_t until_ns) {
    std::vector<futex_waitv> waiters;
    waiters.reserve(words.size() + 1);
    for (const WatchedWord& w : words) {
        waiters.push_back({w.seen, reinterpret_cast<std::uintptr_t>(w.change.word), FUTEX_32, 0});
    }
    if (own != nullptr) {
        waiters.push_back(
            {own_seen, reinterpret_cast<std::uintptr_t>(own), FUTEX_32 | FUTEX_PRIVATE_FLAG, 0});
    }
    const DeclaredAsleep asleep(words);
    if (!asleep.nothing_changed()) return EAGAIN;
    const timespec until{static_cast<time_t>(until_ns / 1'000'000'000ULL),
                         static_cast<long>(until_ns % 1'000'000'000ULL)};
    const long rc = ::syscall(SYS_futex_waitv, waiters.data(), waiters.size(), 0,
                              until_ns == 0 ? nullptr : &until, CLOCK_MONOTONIC);
    return rc == -1 ? errno : 0;
}

}  // namespace velmora::futex
