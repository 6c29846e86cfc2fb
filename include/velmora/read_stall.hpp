// What an unbounded reader does when a cell keeps failing its consistency check.
//
// A cell whose counter stays odd belongs to a writer that died between its two
// counter stores; one whose counter keeps changing is being stored into without pause.
// The first case never resolves by itself, so readers that promise to return a
// value spin freely for a short budget (the common case pays nothing else), then
// poll the clock: every few milliseconds they run the caller's interruption check
// (a Python binding raises KeyboardInterrupt there), and after about a second of
// continuous failure they give up with a runtime_error naming the segment.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "shm/shm.hpp"
#include "velmora/stamped.hpp"

namespace velmora {

// Called while a read is stalled; may throw to abandon the read.
using InterruptCheck = void (*)();

inline constexpr std::uint64_t kStallLimitNs = 1'000'000'000;
inline constexpr std::uint64_t kInterruptPollNs = 10'000'000;

class ReadStall {
public:
    ReadStall(std::string_view what, const shm::Shm& segment, InterruptCheck check) noexcept
        : what_(what), segment_(segment), check_(check) {}

    // Records one failed attempt; throws once the read has stalled for too long.
    void failed_attempt() {
        if (++attempts_ < kFreeSpins) return;
        if ((attempts_ & (kSpinsPerClockRead - 1)) != 0) return;
        const std::uint64_t now = monotonic_now_ns();
        if (started_ns_ == 0) {
            started_ns_ = now;
            last_check_ns_ = now;
            return;
        }
        // Past the free budget a writer is either gone or storing without pause;
        // yielding lets it finish on a busy core.
        std::this_thread::yield();
        if (check_ != nullptr && now - last_check_ns_ >= kInterruptPollNs) {
            last_check_ns_ = now;
            check_();
        }
        if (now - started_ns_ >= kStallLimitNs) {
            throw std::runtime_error(fmt::format(
                "{} of {} found no consistent value for {} ms: its counter stays odd or "
                "keeps changing (a writer may have died in the middle of a store)",
                what_, segment_.file_path(), kStallLimitNs / 1'000'000));
        }
    }

private:
    static constexpr std::uint64_t kFreeSpins = 1u << 14;
    static constexpr std::uint64_t kSpinsPerClockRead = 64;

    std::string_view what_;
    const shm::Shm& segment_;
    InterruptCheck check_;
    std::uint64_t attempts_ = 0;
    std::uint64_t started_ns_ = 0;
    std::uint64_t last_check_ns_ = 0;
};

}  // namespace velmora
