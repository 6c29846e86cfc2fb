// The cross-process lock of a double buffer: a 4-byte word in the file N + "_lock"
// (0 = free, 1 = held), plus a record lock on the same file that the kernel drops when
// its holder dies.
//
// A word alone records no owner: a process killed while the word is 1 would make
// every later store and swap on the name wait for ever, and nothing in the word tells
// a dead holder from a slow one. So the word is never taken on its own. Each holder
// first wins the witness: an exclusive open-file-description lock (F_OFD_SETLKW) on
// byte 0 of the lock file, through the descriptor its segment keeps open. The kernel
// releases that lock when the last descriptor of the description closes, which
// includes the holder's death by any signal.
//
// States of one lock handle:
//   outside  holds neither the witness nor the word
//   queued   blocked in the kernel waiting for the witness
//   holder   holds the witness, has set the word to 1
// acquire: outside -> queued -> holder (witness, then word := 1)
// release: holder -> outside (word := 0, one futex wake, then the witness is dropped)
//
// Why this is safe:
//   - Exclusion: the witness is exclusive among open file descriptions, and every
//     holder holds it for its whole hold, so at most one live holder exists. Two
//     threads of one process share a description when they share a handle, and a
//     record lock does not exclude its own description; the handle's mutex keeps them
//     apart.
//   - A live holder is never robbed: nobody looks at the word before winning the
//     witness, and a live holder keeps the witness until after it has cleared the
//     word. There is no moment at which a live process has the word without the
//     witness.
//   - A dead holder blocks nobody: its witness goes with it, the next queued process
//     wins the witness at once and finds the word still 1. That 1 can only be left
//     over from a holder that died, since the word is 0 whenever no holder exists
//     otherwise; the new holder simply keeps it at 1.
//   - Memory: the release store of 0 pairs with the next holder's acquire exchange, so
//     whatever was copied under the lock is visible to whoever holds it next.
// The word keeps its meaning (and the one futex wake per release), so the file reads
// the same to every process on the name. Waiting happens in the kernel's record-lock
// queue, not on the futex: the futex cannot tell that its waker has died.
//
// A process that forks while it holds the lock shares its description with the child:
// the witness then lives as long as either of them keeps the descriptor open.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "shm/shm.hpp"
#include "velmora/futex.hpp"

namespace velmora {

class FutexLock {
public:
    // `segment` is the 4-byte lock file; it must outlive the handle.
    explicit FutexLock(const shm::Shm& segment) noexcept
        : word_(*static_cast<std::uint32_t*>(segment.get())), fd_(segment.descriptor()) {}

    FutexLock(const FutexLock&) = delete;
    FutexLock& operator=(const FutexLock&) = delete;

    // Returns true when the previous holder died while holding the word.
    bool acquire() {
        local_.lock();
        try {
            set_witness(F_WRLCK);
        } catch (...) {
            local_.unlock();
            throw;
        }
        // Acquire: sees what the previous holder copied before its release store.
        return std::atomic_ref<std::uint32_t>(word_).exchange(1, std::memory_order_acquire) != 0;
    }

    void release() noexcept {
        // Release: what was copied under the lock is visible to the next holder.
        std::atomic_ref<std::uint32_t>(word_).store(0, std::memory_order_release);
        futex::wake(&word_, 1);
        try {
            set_witness(F_UNLCK);
        } catch (...) {
            // Unlocking a lock we hold on an open descriptor does not fail; were it to,
            // closing the descriptor drops it.
        }
        local_.unlock();
    }

    class Guard {
    public:
        explicit Guard(FutexLock& lock) : lock_(lock) { lock_.acquire(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { lock_.release(); }

    private:
        FutexLock& lock_;
    };

private:
    void set_witness(short type) {
        struct flock witness {};
        witness.l_type = type;
        witness.l_whence = SEEK_SET;
        witness.l_start = 0;
        witness.l_len = 1;
        // A signal handler interrupts the kernel wait; the hold is still wanted.
        while (::fcntl(fd_, F_OFD_SETLKW, &witness) != 0) {
            if (errno != EINTR) {
                throw std::runtime_error(
                    fmt::format("{} failed: {}", "fcntl(F_OFD_SETLKW)", std::strerror(errno)));
            }
        }
    }

    std::uint32_t& word_;
    int fd_;
    std::mutex local_;
};

}  // namespace velmora
