// Process-shared futex calls on 32-bit words that live in shared mappings.
// The private flag is never used: the waiters may sit in other processes.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <ctime>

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

}  // namespace velmora::futex
