// Futex waits that stay armed between sleeps, for a thread that watches many words:
// an io_uring instance holds one wait per word (Linux 6.7 and later), a writer's wake
// ends just that one, and the watcher arms it again with the new value. A sleep then
// costs the kernel only the words that changed since the last one; a futex_waitv call
// looks up every word it is given each time (about 0.4 us per word of shared memory,
// before it sleeps), which for a hundred busy channels is most of a core.
//
// An armed wait compares its word with its value when the kernel takes it, and sleeps
// only if they are equal, as a futex wait does: a change (and its wake) that lands
// between the watcher's look and the arming ends the wait at once (-EAGAIN).
//
// A wait ends when it is woken, when its word differed (-EAGAIN), when it is cancelled
// (-ECANCELED: the thread that armed it exited, or cancel() asked) or for a word that
// is not mapped (-EFAULT); every end is reported once, with the tag it was armed with.
// The caller queues at most `capacity` entries (waits and cancellations) between two
// sleeps and keeps at most as many waits armed.
//
// Thread rules: one thread at a time arms and sleeps. A ring belongs to the process
// that made it: after fork() the child must make its own (owned_here() tells), since the
// parent's waits still complete into the memory both processes map.
#pragma once

#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>

#include "velmora/detail/futex.hpp"

namespace velmora::futex {

class WaitRing {
public:
    // A ring for `capacity` armed waits, or none where this kernel cannot arm a futex
    // wait through io_uring (older than 6.7, io_uring turned off, or refused by a
    // seccomp filter, as some container runtimes do).
    static std::unique_ptr<WaitRing> create(unsigned capacity) {
        std::unique_ptr<WaitRing> ring(new WaitRing());
        if (!ring->open(capacity) || !ring->arms_futex_waits()) return nullptr;
        return ring;
    }

    WaitRing(const WaitRing&) = delete;
    WaitRing& operator=(const WaitRing&) = delete;

    ~WaitRing() {
        // Closing the descriptor cancels the waits still armed (unless a forked child
        // still holds it).
        if (rings_ != MAP_FAILED) ::munmap(rings_, rings_size_);
        if (sqes_ != MAP_FAILED) ::munmap(sqes_, sqes_size_);
        if (made_here_ != MAP_FAILED) ::munmap(made_here_, kPage);
        if (fd_ >= 0) ::close(fd_);
    }

    // A page the kernel gives a forked child zeroed says so without a system call
    // (getpid() is one, and a watcher asks before every sleep).
    bool owned_here() const noexcept {
        return std::atomic_ref<const std::uint8_t>(*static_cast<const std::uint8_t*>(made_here_))
                   .load(std::memory_order_relaxed) == 1;
    }

    // Queues a wait on `word` while it holds `value`; it goes to the kernel with the
    // next sleep(). `shared`: the word may be waited on or woken by other processes.
    void arm(const std::uint32_t* word, std::uint32_t value, std::uint64_t tag,
             bool shared) noexcept {
        io_uring_sqe& sqe = next_entry();
        sqe.opcode = kOpFutexWait;
        sqe.fd = static_cast<std::int32_t>(kFutex2Size32 | (shared ? 0 : kFutex2Private));
        sqe.addr = reinterpret_cast<std::uintptr_t>(word);
        sqe.addr2 = value;
        sqe.addr3 = FUTEX_BITSET_MATCH_ANY;  // what a plain FUTEX_WAKE wakes
        sqe.user_data = tag;
    }

    // Queues the cancellation of the wait tagged `target`, which then ends with -ECANCELED
    // (unless it ended first); the cancellation itself ends tagged `tag`.
    void cancel(std::uint64_t target, std::uint64_t tag) noexcept {
        io_uring_sqe& sqe = next_entry();
        sqe.opcode = IORING_OP_ASYNC_CANCEL;
        sqe.addr = target;
        sqe.user_data = tag;
    }

    // Calls ended(tag, result) for every wait that has ended since the last look, without
    // a system call; returns how many did.
    template <typename Ended>
    unsigned take_ended(Ended ended) {
        return reap(ended);
    }

    // Sends the queued waits and sleeps until at least one wait has ended, `until_ns`
    // (CLOCK_MONOTONIC; 0 for no limit) passes, or a signal arrives; then calls
    // ended(tag, result) for every wait that has ended. Returns how many did: none
    // after a timeout or a signal. Any other failure of the call: -1 with its errno.
    template <typename Ended>
    int sleep(std::uint64_t until_ns, Ended ended) {
        // Waits that ended before this call are reported without sleeping.
        const unsigned already = reap(ended);
        if (already > 0 && queued_ == 0) return static_cast<int>(already);
        // Release: pairs with the kernel's acquire of the tail, so it reads whole entries.
        std::atomic_ref<unsigned>(*sq_tail_shared_).store(sq_tail_, std::memory_order_release);
        __kernel_timespec timeout{};
        io_uring_getevents_arg arg{};
        if (until_ns != 0) {
            const std::uint64_t now = now_ns();
            const std::uint64_t left = until_ns > now ? until_ns - now : 0;
            timeout.tv_sec = static_cast<std::int64_t>(left / 1'000'000'000ULL);
            timeout.tv_nsec = static_cast<long long>(left % 1'000'000'000ULL);
            arg.ts = reinterpret_cast<std::uintptr_t>(&timeout);
        }
        const bool wait = already == 0;
        const long rc = ::syscall(__NR_io_uring_enter, fd_, queued_, wait ? 1 : 0,
                                  wait ? IORING_ENTER_GETEVENTS | IORING_ENTER_EXT_ARG : 0,
                                  wait ? &arg : nullptr, wait ? sizeof arg : 0);
        if (rc >= 0) {
            queued_ -= static_cast<unsigned>(rc);
        } else if (errno != ETIME && errno != EINTR) {
            return -1;
        }
        return static_cast<int>(already + reap(ended));
    }

private:
    // Opcode and flags of io_uring's futex waits; older kernel headers lack the names.
    static constexpr std::uint8_t kOpFutexWait = 51;      // IORING_OP_FUTEX_WAIT
    static constexpr std::uint32_t kFutex2Size32 = 0x02;  // FUTEX2_SIZE_U32
    static constexpr std::uint32_t kFutex2Private = 128;  // FUTEX2_PRIVATE

    WaitRing() = default;

    // The next free entry, cleared, counted for the next sleep(). The caller queues at
    // most `capacity` entries between sleeps.
    io_uring_sqe& next_entry() noexcept {
        const unsigned index = sq_tail_ & *sq_mask_;
        io_uring_sqe& sqe = sqes_[index];
        std::memset(&sqe, 0, sizeof sqe);
        sq_array_[index] = index;
        ++sq_tail_;
        ++queued_;
        return sqe;
    }

    bool open(unsigned capacity) {
        made_here_ =
            ::mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (made_here_ == MAP_FAILED || ::madvise(made_here_, kPage, MADV_WIPEONFORK) != 0)
            return false;
        *static_cast<std::uint8_t*>(made_here_) = 1;
        io_uring_params params{};
        // Every entry is taken even after one the kernel refuses (which ends at once).
        params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_SUBMIT_ALL;
        // Every armed wait can end before the watcher looks: room for all of them.
        params.cq_entries = 2 * capacity;
        fd_ = static_cast<int>(::syscall(__NR_io_uring_setup, capacity, &params));
        if (fd_ < 0) return false;
        const std::uint32_t needed = IORING_FEAT_SINGLE_MMAP | IORING_FEAT_EXT_ARG;
        if ((params.features & needed) != needed) return false;
        rings_size_ =
            std::max<std::size_t>(params.sq_off.array + params.sq_entries * sizeof(unsigned),
                                  params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe));
        rings_ = ::mmap(nullptr, rings_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
                        fd_, IORING_OFF_SQ_RING);
        sqes_size_ = params.sq_entries * sizeof(io_uring_sqe);
        void* sqes = ::mmap(nullptr, sqes_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
                            fd_, IORING_OFF_SQES);
        sqes_ = static_cast<io_uring_sqe*>(sqes);
        if (rings_ == MAP_FAILED || sqes == MAP_FAILED) return false;
        auto* base = static_cast<char*>(rings_);
        sq_tail_shared_ = reinterpret_cast<unsigned*>(base + params.sq_off.tail);
        sq_mask_ = reinterpret_cast<const unsigned*>(base + params.sq_off.ring_mask);
        sq_array_ = reinterpret_cast<unsigned*>(base + params.sq_off.array);
        cq_head_ = reinterpret_cast<unsigned*>(base + params.cq_off.head);
        cq_tail_ = reinterpret_cast<const unsigned*>(base + params.cq_off.tail);
        cq_mask_ = reinterpret_cast<const unsigned*>(base + params.cq_off.ring_mask);
        cqes_ = reinterpret_cast<const io_uring_cqe*>(base + params.cq_off.cqes);
        sq_tail_ = *sq_tail_shared_;
        return true;
    }

    // A wait on a word that differs from its value ends at once with -EAGAIN where the
    // kernel knows the operation, with -EINVAL where it does not.
    bool arms_futex_waits() {
        const std::uint32_t word = 1;
        arm(&word, 0, 0, false);
        int result = 0;
        const std::uint64_t limit = now_ns() + 1'000'000'000ULL;
        while (sleep(limit, [&](std::uint64_t, int r) { result = r; }) == 0) {
            if (now_ns() >= limit) return false;
        }
        return result == -EAGAIN;
    }

    template <typename Ended>
    unsigned reap(Ended& ended) {
        unsigned head = *cq_head_;
        // Acquire: pairs with the kernel's release of the tail, so the entries are whole.
        const unsigned tail =
            std::atomic_ref<const unsigned>(*cq_tail_).load(std::memory_order_acquire);
        const unsigned count = tail - head;
        for (; head != tail; ++head) {
            const io_uring_cqe& cqe = cqes_[head & *cq_mask_];
            ended(cqe.user_data, cqe.res);
        }
        // Release: the entries are read before the kernel may reuse them.
        std::atomic_ref<unsigned>(*cq_head_).store(head, std::memory_order_release);
        return count;
    }

    static constexpr std::size_t kPage = 4096;

    int fd_ = -1;
    void* made_here_ = MAP_FAILED;
    void* rings_ = MAP_FAILED;
    std::size_t rings_size_ = 0;
    io_uring_sqe* sqes_ = static_cast<io_uring_sqe*>(MAP_FAILED);
    std::size_t sqes_size_ = 0;
    unsigned* sq_tail_shared_ = nullptr;
    const unsigned* sq_mask_ = nullptr;
    unsigned* sq_array_ = nullptr;
    unsigned* cq_head_ = nullptr;
    const unsigned* cq_tail_ = nullptr;
    const unsigned* cq_mask_ = nullptr;
    const io_uring_cqe* cqes_ = nullptr;
    unsigned sq_tail_ = 0;  // entries written, sent to the kernel by the next sleep()
    unsigned queued_ = 0;
};

}  // namespace velmora::futex
