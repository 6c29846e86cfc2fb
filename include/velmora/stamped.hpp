// The stamped record and the one clock of the system. Value types and pure functions:
// any thread may use them; nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <type_traits>

namespace velmora {

// A value with the CLOCK_MONOTONIC time it was produced at and a producer-chosen
// sequence number. Its bytes are a shared-memory format: seqlock cells and cyclic
// buffer slots copy it verbatim.
template <typename T>
struct Stamped {
    std::uint64_t timestamp_ns = 0;
    std::uint64_t sequence = 0;
    T data{};
};

static_assert(std::is_trivially_copyable_v<Stamped<double>>);
static_assert(sizeof(Stamped<double>) == 24 && alignof(Stamped<double>) == 8);
static_assert(offsetof(Stamped<double>, timestamp_ns) == 0);
static_assert(offsetof(Stamped<double>, sequence) == 8);
static_assert(offsetof(Stamped<double>, data) == 16);

inline std::uint64_t monotonic_now_ns() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

template <typename T>
Stamped<T> stamp(T data, std::uint64_t sequence) noexcept {
    Stamped<T> record;
    record.timestamp_ns = monotonic_now_ns();
    record.sequence = sequence;
    record.data = data;
    return record;
}

}  // namespace velmora
