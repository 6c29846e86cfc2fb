// Plausibility checks for integer values, typically nanosecond timestamps. Each returns
// its value when it passes and throws std::invalid_argument naming the numbers if not.
// Pure functions: any thread may call them.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace velmora {

inline constexpr std::uint64_t kMinMonotonicNs = 1'000'000'000ULL;              // 1 s
inline constexpr std::uint64_t kMaxMonotonicNs = 3'153'600'000'000'000'000ULL;  // 100 * 365 days

inline std::uint64_t validate_monotonic_ns(std::uint64_t value) {
    // Values below the lower bound wrap to huge numbers, so one comparison covers both ends.
    if (value - kMinMonotonicNs > kMaxMonotonicNs - kMinMonotonicNs) {
        throw std::invalid_argument(
            "Value " + std::to_string(value) +
            " is not a plausible CLOCK_MONOTONIC nanosecond timestamp (expected >= 1s, got " +
            std::to_string(value) + " ns)");
    }
    return value;
}

inline std::uint64_t validate_range(std::uint64_t value, std::uint64_t min_val,
                                    std::uint64_t max_val) {
    if (value > max_val || value < min_val) {
        throw std::invalid_argument("Value " + std::to_string(value) + " is outside range [" +
                                    std::to_string(min_val) + ", " + std::to_string(max_val) + "]");
    }
    return value;
}

inline std::uint64_t validate_proximity(std::uint64_t value, std::uint64_t reference,
                                        std::uint64_t tolerance) {
    // Subtract the smaller from the larger so the distance never wraps.
    const std::uint64_t distance = reference < value ? value - reference : reference - value;
    if (distance > tolerance) {
        throw std::invalid_argument("Value " + std::to_string(value) + " differs from reference " +
                                    std::to_string(reference) + " by more than tolerance " +
                                    std::to_string(tolerance));
    }
    return value;
}

}  // namespace velmora
