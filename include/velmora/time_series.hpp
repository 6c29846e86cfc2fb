// Lookups by key over a cyclic-buffer segment: the sample closest to a key, the two
// samples bracketing a key with an interpolation weight, the newest sample if fresh.
//
// Every sample is read through a probe, try_get(i) with 4 retries, so every lookup
// finishes even while the writer inserts without pause or a slot is stuck mid-insert.
// Each probe reads the write counter afresh: an insert that lands during a lookup
// shifts the reverse indexes of the later probes by one. The bisections assume the
// writer inserts in non-decreasing key order (newest sample has the largest key); the
// linear scans, used when a probe fails, assume nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "velmora/cyclic_buffer.hpp"
#include "velmora/read_stall.hpp"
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
        const std::uint64_t n = buffer_.available();
        if (n == 0) return std::nullopt;

        std::uint64_t lo = 0;
        if (n > 1) {
            std::uint64_t hi = n - 1;
            do {
                const std::uint64_t mid = lo + (hi - lo) / 2;
                const std::optional<T> sample = probe(mid);
                if (!sample) return closest_by_scan(target, n, max_distance);
                const std::uint64_t k = key(*sample);
                if (k == target) return sample;
                if (k > target) {
                    lo = mid + 1;
                } else {
                    if (mid == 0) break;
                    hi = mid - 1;
                }
            } while (lo < hi);
        }

        std::optional<T> best = probe(lo);
        if (!best) return closest_by_scan(target, n, max_distance);
        std::uint64_t d = distance(target, key(*best));
        // Ties keep the sample examined first: lo, then the newer, then the older.
        if (lo > 0) {
            if (const std::optional<T> s = probe(lo - 1); s && distance(target, key(*s)) < d) {
                best = s;
                d = distance(target, key(*s));
            }
        }
        if (lo + 1 < n) {
            if (const std::optional<T> s = probe(lo + 1); s && distance(target, key(*s)) < d) {
                best = s;
            }
        }
        return within(target, best, max_distance);
    }

    std::optional<InterpPair<T>> find_interpolation_pair(std::uint64_t target) const {
        const std::uint64_t w = buffer_.total_writes();
        if (w < 2) return std::nullopt;
        const std::uint64_t n = std::min<std::uint64_t>(w, N);

        const std::optional<T> newest = probe(0);
        if (!newest) return std::nullopt;
        const std::optional<T> oldest = probe(n - 1);
        if (!oldest) return std::nullopt;
        if (key(*newest) < target || target < key(*oldest)) return std::nullopt;
        if (target == key(*newest)) return InterpPair<T>{*newest, *newest, 0.0};
        if (target == key(*oldest)) return InterpPair<T>{*oldest, *oldest, 0.0};

        // lo holds a sample with key > target, hi one with key <= target.
        std::uint64_t lo = 0;
        std::uint64_t hi = n - 1;
        while (hi - lo > 1) {
            const std::uint64_t mid = lo + (hi - lo) / 2;
            const std::optional<T> sample = probe(mid);
            if (!sample) return pair_by_scan(target, n);
            if (key(*sample) <= target) {
                hi = mid;
            } else {
                lo = mid;
            }
        }
        const std::optional<T> after = probe(lo);
        if (!after) return std::nullopt;
        const std::optional<T> before = probe(hi);
        if (!before) return std::nullopt;
        // An insert between the probes shifts the indexes, and the two samples then
        // need not bracket the target; their weight would be meaningless.
        if (key(*before) > target || key(*after) < target) return pair_by_scan(target, n);
        return make_pair(target, *before, *after);
    }

    std::optional<T> get_latest_if_fresh(std::uint64_t min_key) const {
        if (buffer_.total_writes() == 0) return std::nullopt;
        std::optional<T> sample = probe(0);
        if (!sample || key(*sample) < min_key) return std::nullopt;
        return sample;
    }

    T get_latest(InterruptCheck check = nullptr) const { return buffer_.get_latest(check); }
    std::size_t available() const noexcept { return buffer_.available(); }
    std::uint64_t total_writes() const noexcept { return buffer_.total_writes(); }

private:
    static constexpr std::uint32_t kProbeRetries = 4;
    static constexpr std::uint64_t kFar = std::numeric_limits<std::uint64_t>::max();

    static std::uint64_t key(const T& sample) noexcept { return KeyExtractor{}(sample); }

    static std::uint64_t distance(std::uint64_t a, std::uint64_t b) noexcept {
        return a > b ? a - b : b - a;
    }

    static std::optional<T> within(std::uint64_t target, const std::optional<T>& best,
                                   std::optional<std::uint64_t> max_distance) {
        if (max_distance && *max_distance < distance(target, key(*best))) return std::nullopt;
        return best;
    }

    static InterpPair<T> make_pair(std::uint64_t target, const T& before, const T& after) {
        const std::uint64_t kb = key(before);
        const std::uint64_t ka = key(after);
        const double alpha = ka == kb ? 0.0
                                      : static_cast<double>(target - kb) /
                                            static_cast<double>(ka - kb);
        return InterpPair<T>{before, after, alpha};
    }

    std::optional<T> probe(std::uint64_t reverse_index) const noexcept {
        return buffer_.try_get(reverse_index, kProbeRetries);
    }

    // Newest to oldest; ties keep the newer sample.
    std::optional<T> closest_by_scan(std::uint64_t target, std::uint64_t n,
                                     std::optional<std::uint64_t> max_distance) const {
        std::optional<T> best;
        std::uint64_t d_best = kFar;
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::optional<T> s = probe(i);
            if (!s) continue;
            const std::uint64_t d = distance(target, key(*s));
            if (d < d_best) {
                best = s;
                d_best = d;
            }
        }
        if (!best) return std::nullopt;
        return within(target, best, max_distance);
    }

    std::optional<InterpPair<T>> pair_by_scan(std::uint64_t target, std::uint64_t n) const {
        std::optional<T> before;
        std::optional<T> after;
        std::uint64_t d_before = kFar;
        std::uint64_t d_after = kFar;
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::optional<T> s = probe(i);
            if (!s) continue;
            const std::uint64_t k = key(*s);
            if (k <= target && target - k < d_before) {
                before = s;
                d_before = target - k;
            }
            if (k >= target && k - target < d_after) {
                after = s;
                d_after = k - target;
            }
        }
        if (!before || !after) return std::nullopt;
        return make_pair(target, *before, *after);
    }

    CyclicBufferReader<T, N> buffer_;
};

}  // namespace velmora
