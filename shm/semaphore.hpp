// POSIX named semaphores owned like segments: whoever destroys one removes its name.
//
// Public header. Threads: wait, try_wait, wait_until and post may be called from any
// number of threads and processes at once; construction, moves, close and destroy are
// serialised by the owner. Throws std::runtime_error ("<call> failed: ..." and the
// sem_open texts below), std::invalid_argument for a name with a NUL or an initial
// value above the accepted maximum; close, unlink and the destructor never throw.
#pragma once

#include <semaphore.h>

#include <string>

namespace shm {

// Throws std::runtime_error "<what> failed: <description of code>"; does nothing for 0.
void handle_errorno(int code, const std::string& what);

// Called when a blocking wait was interrupted by a signal handler; it may throw to
// abandon the wait (a Python binding raises KeyboardInterrupt there), otherwise the
// wait resumes.
using InterruptCheck = void (*)();

// Owns one named semaphore: the open handle and the name's existence.
//
// The constructor creates the semaphore with count `value`, or opens it when another
// process already did. An existing count outside [0, max_value] cannot come from the
// protocol built on it (a process died after extra posts, or a stale name from an
// unrelated run), so the semaphore is re-created at `value` after a warning on stderr.
// The two-argument form accepts at most the initial value. An existing entry that
// cannot hold a semaphore (not a regular file, or shorter than sem_t: the C library
// would map it blindly and fault on the first access) is re-created the same way.
// A name containing a NUL throws std::invalid_argument. An existing entry owned by a
// user that shm::trusted_owner() refuses throws std::runtime_error naming the entry's
// path and its owner (shm::check_owner), before anything else is done with it.
//
// Destroying posts once, so that one waiter blocked on the semaphore is released, then
// unlinks the name; processes that still hold it open keep sharing it.
class Semaphore {
public:
    Semaphore(const std::string& name, int value);
    // For protocols whose counts legitimately rise above their starting value while a
    // peer is attached (a pending item counted from 0 to 1). Requires value <= max_value.
    Semaphore(const std::string& name, int value, int max_value);

    Semaphore(Semaphore&& other) noexcept;
    Semaphore& operator=(Semaphore&& other) noexcept;
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;
    ~Semaphore();

    // One sem_wait: a signal handler that interrupts it makes it throw with EINTR.
    void wait();
    // Waits like wait(), but on EINTR runs `check` and resumes unless it threw; no
    // count is taken when it throws. A null check behaves like wait().
    void wait_interruptible(InterruptCheck check);
    void post();
    // Takes one count if there is one; false when the count is 0. Throws on failure.
    bool try_wait();
    // Waits at most until `deadline` (CLOCK_MONOTONIC) for one count.
    enum class Waited { taken, timed_out, interrupted };
    Waited wait_until(const timespec& deadline);
    // The current count (sem_getvalue); throws on failure.
    int value() const;

    bool is_valid() const noexcept { return handle_ != nullptr; }
    const std::string& name() const noexcept { return name_; }

    // Posts once, unlinks the name and closes the handle; does nothing when invalid.
    // A failing post is reported after the name and handle have been released.
    void destroy();

    // Closes the handle without posting and without removing the name, for protocols
    // in which a post is a message (a frame announced) that only a finished copy may
    // send, and in which the last user removes the name. Idempotent.
    void close() noexcept;

    // Removes the name `name` (sem_unlink), whether or not anybody has it open.
    static void unlink(const std::string& name) noexcept;

private:
    // Unlinks the name and creates it anew at `value`.
    sem_t* recreate(int value);

    std::string name_;
    sem_t* handle_ = nullptr;
};

// Holds one count of a semaphore for a scope and gives back only what it took.
class Guard {
public:
    explicit Guard(Semaphore& semaphore);
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

    void unlockIfNeeded();
    bool isLocked() const noexcept { return locked_; }

private:
    Semaphore* semaphore_;
    bool locked_ = false;
};

}  // namespace shm
