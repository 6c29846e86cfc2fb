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
// Hand-over to waiting swaps. Record locks are not fair: a writer that stores back to
// back takes the witness again before a woken waiter has run, and the swaps of every
// reader on the name starve. So a swap announces itself while it queues, with a shared
// record lock on byte 1 that it drops as soon as it holds the witness; a writer that
// finds an announcement defers to it for at most kWriterDeferralNs before queueing
// itself. Readers swap only when asked to, so writers are delayed by at most one copy
// per waiting swap plus that bound, and never starve. Announcements die with their
// process like the witness does.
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
#include <ctime>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "shm/shm.hpp"
#include "velmora/futex.hpp"
#include "velmora/stamped.hpp"

namespace velmora {

class FutexLock {
public:
    // `segment` is the 4-byte lock file; it must outlive the handle.
    explicit FutexLock(const shm::Shm& segment) noexcept
        : word_(*static_cast<std::uint32_t*>(segment.get())), fd_(segment.descriptor()) {}

    FutexLock(const FutexLock&) = delete;
    FutexLock& operator=(const FutexLock&) = delete;

    enum class Role { writer, swap };

    static constexpr std::uint64_t kWriterDeferralNs = 5'000'000;

    // Returns true when the previous holder died while holding the word.
    bool acquire(Role role = Role::writer) {
        local_.lock();
        try {
            if (role == Role::writer) {
                defer_to_waiting_swaps();
                lock_byte(kWitnessByte, F_WRLCK);
            } else {
                // An announcement that cannot be made only costs the priority.
                try_lock_byte(kAnnounceByte, F_RDLCK);
                lock_byte(kWitnessByte, F_WRLCK);
                lock_byte(kAnnounceByte, F_UNLCK);
            }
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
            lock_byte(kWitnessByte, F_UNLCK);
        } catch (...) {
            // Unlocking a lock we hold on an open descriptor does not fail; were it to,
            // closing the descriptor drops it.
        }
        local_.unlock();
    }

    class Guard {
    public:
        explicit Guard(FutexLock& lock, Role role = Role::writer) : lock_(lock) {
            lock_.acquire(role);
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { lock_.release(); }

    private:
        FutexLock& lock_;
    };

private:
    static constexpr off_t kWitnessByte = 0;
    static constexpr off_t kAnnounceByte = 1;

    static struct flock byte_range(off_t byte, short type) noexcept {
        struct flock range {};
        range.l_type = type;
        range.l_whence = SEEK_SET;
        range.l_start = byte;
        range.l_len = 1;
        return range;
    }

    void lock_byte(off_t byte, short type) {
        struct flock range = byte_range(byte, type);
        // A signal handler interrupts the kernel wait; the hold is still wanted.
        while (::fcntl(fd_, F_OFD_SETLKW, &range) != 0) {
            if (errno != EINTR) {
                throw std::runtime_error(
                    fmt::format("{} failed: {}", "fcntl(F_OFD_SETLKW)", std::strerror(errno)));
            }
        }
    }

    void try_lock_byte(off_t byte, short type) noexcept {
        struct flock range = byte_range(byte, type);
        ::fcntl(fd_, F_OFD_SETLK, &range);
    }

    // True while another description holds an announcement (our own never conflicts).
    bool swap_waiting() const noexcept {
        struct flock probe = byte_range(kAnnounceByte, F_WRLCK);
        return ::fcntl(fd_, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    }

    void defer_to_waiting_swaps() const noexcept {
        if (!swap_waiting()) return;
        const std::uint64_t start = monotonic_now_ns();
        const timespec pause{0, 50'000};
        do {
            ::nanosleep(&pause, nullptr);
        } while (swap_waiting() && monotonic_now_ns() - start < kWriterDeferralNs);
    }

    std::uint32_t& word_;
    int fd_;
    std::mutex local_;
};

}  // namespace velmora
