#include "throwslab/throwslab.hpp"

#include <unistd.h>

#include <cxxabi.h>
#include <atomic>
#include <cstdint>
#include <cstring>

namespace throwslab {

namespace {

alignas(16) unsigned char slots[slot_count * slot_size];
std::atomic<bool> in_use[slot_count];
// Objects handed out and not yet released. Counting the flags cannot stand in for it:
// a scan that passes a slot just before its release and the next slot just after its
// reuse counts one object twice, because each thread's search walks the slots in the
// same direction as the scan. One counter is read in one load, so every value it
// shows was the true count at some moment.
std::atomic<std::size_t> live{0};

// Where this thread's next search starts: just past the slot it claimed last, so a
// thread does not begin by retrying the slot it has most recently used.
thread_local std::uint64_t next_hint = 0;

unsigned char* object_address(std::size_t i) noexcept {
    return slots + i * slot_size + header_size;
}

// No unwinding, no exit handlers, no allocation: the process may be failing exactly
// because exception storage ran out, so nothing here may throw or touch the heap.
template <std::size_t N>
[[noreturn]] void stop(const char (&message)[N]) noexcept {
    const ssize_t ignored = ::write(2, message, N - 1);
    (void)ignored;
    __builtin_trap();
}

}  // namespace

std::size_t slots_in_use() noexcept { return live.load(std::memory_order_relaxed); }

bool owns(const void* p) noexcept {
    if (p == nullptr) return false;
    const auto address = reinterpret_cast<std::uintptr_t>(p);
    const auto first = reinterpret_cast<std::uintptr_t>(object_address(0));
    const auto last = reinterpret_cast<std::uintptr_t>(object_address(slot_count - 1));
    return address >= first && address <= last && (address - first) % slot_size == 0;
}

}  // namespace throwslab

extern "C" THROWSLAB_EXPORT void* __cxa_allocate_exception(std::size_t size) noexcept {
    using namespace throwslab;
    if (size > THROWSLAB_MAX_THROWN_SIZE)
        stop("throwslab: thrown object size exceeds THROWSLAB_MAX_THROWN_SIZE\n");
    const std::uint64_t hint = next_hint;
    for (std::uint64_t attempt = 0; attempt < slot_count; ++attempt) {
        const std::size_t i = (hint + attempt) % slot_count;
        bool expected = false;
        // Acquire pairs with the release in __cxa_free_exception: the previous owner's
        // writes into the slot are complete before we clear and hand it out again.
        if (in_use[i].compare_exchange_strong(expected, true, std::memory_order_acquire,
                                              std::memory_order_relaxed)) {
            next_hint = (i + 1) % slot_count;
            // Counted only once the slot is ours and uncounted before it is given
            // back, so the count never exceeds the slots actually held.
            live.fetch_add(1, std::memory_order_relaxed);
            // The run time expects a zeroed header; the object area is its caller's.
            std::memset(slots + i * slot_size, 0, header_size);
            return object_address(i);
        }
    }
    // One pass can miss a slot that another thread frees behind it, so a pool kept
    // nearly full under heavy churn from several threads can stop here with fewer
    // than eight objects alive at any single moment.
    stop("throwslab: all exception slots exhausted\n");
}

extern "C" THROWSLAB_EXPORT void __cxa_free_exception(void* p) noexcept {
    using namespace throwslab;
    if (p == nullptr) return;
    for (std::size_t i = 0; i < slot_count; ++i) {
        if (p == object_address(i)) {
            // Only the owner releases a slot, so the flag cannot change under this read.
            // A free slot here means a second release of one object, which would drive
            // the count below zero.
            if (!in_use[i].load(std::memory_order_relaxed))
                stop("throwslab: freeing an exception slot that is not in use\n");
            live.fetch_sub(1, std::memory_order_relaxed);
            in_use[i].store(false, std::memory_order_release);
            return;
        }
    }
    stop("throwslab: freeing unknown exception pointer\n");
}
