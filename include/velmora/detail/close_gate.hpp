// Lets close() run beside the calls that other threads are making on the same object:
// calls enter and leave through the gate, close() raises the closing flag (which the
// waits of those calls poll), wakes the sleepers and waits until every call has left,
// and only then may the owner unmap.
//
// Memory ordering. The count of calls inside and the closing flag form a Dekker pair:
// a call increments the count and then loads the flag; close() stores the flag and then
// loads the count, all four sequentially consistent. So either close() counts the call
// and waits for it, or the call sees the flag and leaves before touching the mapping.
// A call leaves with a release decrement that pairs with close()'s load of the count
// (an acquire as well): what the call did with the mapping happens before the unmap.
// The flag itself carries no data; waits that only ask whether to stop load it relaxed.
//
// Forked children. A child's copy of the count includes the calls its parent had under
// way, whose threads do not exist in the child and never leave; the child's own calls
// are refused at entry (shm::Shm::check_usable), so a child never waits for anything.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "shm/shm.hpp"

namespace velmora {

class CloseGate {
public:
    // Held by a call for as long as it touches the mapping. Throws the "closed" error
    // when close() has begun (the owner's own, made by `closed_error`, or the segment's)
    // and the segment's error when it is not usable here (a forked child).
    class Pass {
    public:
        Pass(CloseGate& gate, const shm::Shm& segment)
            : Pass(gate, segment, [&segment] { return CloseGate::closed_error(segment); }) {}

        template <typename ClosedError>
        Pass(CloseGate& gate, const shm::Shm& segment, ClosedError closed_error) : gate_(gate) {
            if (!gate_.try_hold()) {
                // close() may be unmapping meanwhile: the error reads nothing of the
                // segment but its opened path, which stays.
                throw closed_error();
            }
            try {
                segment.check_usable();
            } catch (...) {
                gate_.release_hold();
                throw;
            }
        }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        ~Pass() { gate_.release_hold(); }

        CloseGate& gate() const noexcept { return gate_; }

    private:
        CloseGate& gate_;
    };

    bool closing() const noexcept { return closing_.load(std::memory_order_relaxed); }

    // For a thread that watches the words of many objects at once (a WaitSet) and holds
    // all their gates for the length of each wait: a pass without its allocation and
    // without the segment's fork check (a forked child's inherited mapping stays
    // mapped). False, holding nothing, when close() has begun; release_hold() gives a
    // hold back.
    bool try_hold() noexcept {
        if (enter()) return true;
        leave();
        return false;
    }
    void release_hold() noexcept { leave(); }

    // The flag a sleeping wait checks after each wake.
    const std::atomic<bool>* flag() const noexcept { return &closing_; }

    // Raises the flag and waits for the calls inside to leave, calling `wake` (which
    // wakes the sleepers of this object's words) between looks. Idempotent.
    template <typename Wake>
    void drain(const shm::Shm& segment, Wake wake) noexcept {
        closing_.store(true, std::memory_order_seq_cst);
        if (segment.inherited()) return;
        while (inside_.load(std::memory_order_seq_cst) != 0) {
            wake();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    // For owners whose waits poll the flag in short slices and need no wake.
    void drain(const shm::Shm& segment) noexcept {
        drain(segment, [] {});
    }

    // drain(), then the unmapping.
    template <typename Wake>
    void close(shm::Shm& segment, Wake wake) noexcept {
        drain(segment, wake);
        segment.destroy();
    }

    static std::runtime_error closed_error(const shm::Shm& segment) {
        return std::runtime_error(
            fmt::format("shared memory segment {} was closed while in use", segment.opened_path()));
    }

private:
    // False when close() has begun; the call counts as inside until leave() either way.
    bool enter() noexcept {
        inside_.fetch_add(1, std::memory_order_seq_cst);
        return !closing_.load(std::memory_order_seq_cst);
    }
    void leave() noexcept { inside_.fetch_sub(1, std::memory_order_release); }

    std::atomic<std::uint32_t> inside_{0};
    std::atomic<bool> closing_{false};
};

}  // namespace velmora
