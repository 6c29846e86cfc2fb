// Lookups by key over a cyclic-buffer segment: the sample closest to a key, the two
// samples bracketing a key with an interpolation weight, the newest sample if fresh.
//
// The lookups are SeqlockRing's (detail/seqlock_ring.hpp, which says what they promise under
// a live writer) over the cyclic buffer's slots, keyed by KeyExtractor.
//
// Who may call what. Every member is a Reader operation (the writer is a
// CyclicBufferWriter on the same name), from any number of threads and processes.
// Exceptions: those of CyclicBufferReader (construction, closed or inherited objects,
// get_latest's stall, waits); the lookups throw nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "velmora/cyclic_buffer.hpp"
#include "velmora/detail/read_stall.hpp"
#include "velmora/stamped.hpp"

namespace velmora {

struct StampedKeyExtractor {
    template <typename V>
    std::uint64_t operator()(const Stamped<V>& sample) const noexcept {
        return sample.timestamp_ns;
    }
};

template <typename T>
struct InterpPair {
    T before;      // the sample at or before the target
    T after;       // the sample at or after the target
    double alpha;  // 0 at `before`, 1 at `after`
};

template <typename T, std::size_t N, typename KeyExtractor>
class TimeSeries {
public:
    static constexpr std::size_t capacity = N;
    static constexpr std::size_t kSegmentSize = CyclicBufferReader<T, N>::kSegmentSize;

    explicit TimeSeries(const std::string& name) : buffer_(name) {}

    std::optional<T> find_closest(std::uint64_t target,
                                  std::optional<std::uint64_t> max_distance = std::nullopt) const {
        T out;
        if (!ring().find_closest(target, max_distance, &out)) return std::nullopt;
        return out;
    }

    std::optional<InterpPair<T>> find_interpolation_pair(std::uint64_t target) const {
        InterpPair<T> pair;
        const std::optional<double> alpha =
            ring().find_interpolation_pair(target, &pair.before, &pair.after);
        if (!alpha) return std::nullopt;
        pair.alpha = *alpha;
        return pair;
    }

    std::optional<T> get_latest_if_fresh(std::uint64_t min_key) const {
        T out;
        if (!ring().latest_if_fresh(min_key, &out)) return std::nullopt;
        return out;
    }

    T get_latest(InterruptCheck check = nullptr) const { return buffer_.get_latest(check); }
    std::size_t available() const { return buffer_.available(); }
    std::uint64_t total_writes() const { return buffer_.total_writes(); }
    void close() noexcept { buffer_.close(); }
    const std::string& name() const noexcept { return buffer_.name(); }
    futex::ChangeWord change_word() const { return buffer_.change_word(); }
    std::unique_ptr<CloseGate::Pass> gate_pass() const { return buffer_.gate_pass(); }

    std::optional<std::uint64_t> wait_for_insert(std::optional<std::uint64_t> after = std::nullopt,
                                                 const futex::WaitOptions& options = {}) const {
        return buffer_.wait_for_insert(after, options);
    }

    void wake_waiters() const noexcept { buffer_.wake_waiters(); }

    typename CyclicBufferReader<T, N>::Since read_since(std::uint64_t since) const {
        return buffer_.read_since(since);
    }

    typename CyclicBufferReader<T, N>::SinceInto read_since(std::uint64_t since, T* out) const {
        return buffer_.read_since(since, out);
    }

private:
    SeqlockRing<detail::CellSlots<T, N, KeyExtractor>> ring() const {
        buffer_.shm_.check_usable();
        return buffer_.template ring<KeyExtractor>();
    }

    CyclicBufferReader<T, N> buffer_;
};

}  // namespace velmora
