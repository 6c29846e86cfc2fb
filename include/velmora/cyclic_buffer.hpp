// Cyclic buffer: one writer keeps the last N values in a shared segment, any number of
// readers in any process read the newest one or any of the N most recent ones.
//
// Layout: an 8-byte count of all inserts ever made, then N slots packed at their own
// stride, each one a SeqlockCell<T> (32-bit sequence word, the value at its natural
// alignment). Insert number w goes into slot w mod N, so the count alone tells a
// reader where the newest value is; reverse index i (0 = newest) lives in slot
// (W - 1 - i) mod N for a count W.
//
// Ordering. Each slot follows the seqlock protocol of seqlock.hpp. The count is stored
// with release after the slot's closing even store, and readers load it with acquire:
// a reader that sees count W therefore sees insert W - 1 complete (or a later lap).
//
// Readers that must return a value (get_latest, get) retry a slot until a copy is
// consistent and hand a slot that never settles to ReadStall; try_get and everything
// built on it make a bounded number of attempts and report failure as no value.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "shm/shm.hpp"
#include "velmora/futex.hpp"
#include "velmora/read_stall.hpp"
#include "velmora/seqlock.hpp"
#include "velmora/stamped.hpp"

namespace velmora {

static_assert(std::endian::native == std::endian::little,
              "the futex wake addresses the low half of the 64-bit write counter");

template <typename T, std::size_t N>
struct CyclicBufferSegment {
    std::uint64_t write_count;  // inserts ever made; only the writer changes it
    SeqlockCell<T> slots[N];
};

namespace detail {
using StampedSegment = CyclicBufferSegment<Stamped<double>, 64>;
static_assert(offsetof(StampedSegment, slots) == 8);
static_assert(offsetof(StampedSegment, slots[1]) == 40);
static_assert(offsetof(StampedSegment, slots[1].value) == 48);
static_assert(sizeof(StampedSegment) == 2056);
}  // namespace detail

namespace detail {

template <typename T, std::size_t N>
struct CyclicBufferChecks {
    using Segment = CyclicBufferSegment<T, N>;
    static_assert(N > 0, "a cyclic buffer needs at least one slot");
    static_assert(alignof(SeqlockCell<T>) <= 8,
                  "slots start right after the 8-byte write counter");
    static_assert(offsetof(Segment, slots) == 8);
    // The file ends with the last slot; the struct's own tail padding (slots of
    // alignment below 8) lies beyond it and is never touched.
    static constexpr std::size_t kSegmentSize = 8 + N * sizeof(SeqlockCell<T>);
    static_assert(sizeof(Segment) == (kSegmentSize + 7) / 8 * 8);
};

// Slot of reverse index i for write count w: (w - 1 - i) mod N as if computed without
// wrap-around, so i and i + N always name the same slot, even for an index beyond the
// values inserted so far.
template <std::size_t N>
inline std::size_t slot_of(std::uint64_t w, std::uint64_t i) noexcept {
    if constexpr (std::has_single_bit(N)) {
        return static_cast<std::size_t>((w - 1 - i) & (N - 1));
    } else {
        return static_cast<std::size_t>((w % N + 2 * N - 1 - i % N) % N);
    }
}

struct RetriedLoad {
    bool ok;                 // the last attempt produced a consistent copy
    std::uint64_t attempts;  // 1 to max_retries + 1
};

// Up to max_retries + 1 attempts at a consistent copy of the cell into `out`.
template <typename T>
inline RetriedLoad load_with_retries(SeqlockCell<T>& cell, T& out,
                                     std::uint32_t max_retries) noexcept {
    // Counting retries rather than attempts lets max_retries reach 2^32 - 1 without
    // the count wrapping into an endless loop on a slot that never settles.
    for (std::uint32_t retries = 0;; ++retries) {
        if (seqlock_try_load(cell, out)) return {true, std::uint64_t{retries} + 1};
        if (retries == max_retries) return {false, std::uint64_t{retries} + 1};
    }
}

}  // namespace detail

template <typename T, std::size_t N>
class CyclicBufferWriter {
    using Segment = CyclicBufferSegment<T, N>;

public:
    static constexpr std::size_t capacity = N;
    static constexpr std::size_t kSegmentSize = detail::CyclicBufferChecks<T, N>::kSegmentSize;

    explicit CyclicBufferWriter(const std::string& name) : shm_(shm::path(name), kSegmentSize) {}

    // Single writer: the count is a load and a store, not a read-modify-write.
    void insert(const T& value) noexcept {
        Segment& seg = segment();
        std::atomic_ref<std::uint64_t> count(seg.write_count);
        const std::uint64_t w = count.load(std::memory_order_relaxed);
        seqlock_store(seg.slots[w % N], value);
        // Publishes the slot's closing store together with the new count.
        count.store(w + 1, std::memory_order_release);
        futex::wake_all(&seg.write_count);
    }

    std::uint64_t total_writes() const noexcept {
        return std::atomic_ref<std::uint64_t>(segment().write_count)
            .load(std::memory_order_relaxed);
    }

private:
    Segment& segment() const noexcept { return *static_cast<Segment*>(shm_.get()); }

    shm::Shm shm_;
};

template <typename T, std::size_t N>
class CyclicBufferReader {
    using Segment = CyclicBufferSegment<T, N>;

public:
    static constexpr std::size_t capacity = N;
    static constexpr std::size_t kSegmentSize = detail::CyclicBufferChecks<T, N>::kSegmentSize;

    explicit CyclicBufferReader(const std::string& name) : shm_(shm::path(name), kSegmentSize) {}

    // The newest value; all zero bytes before the first insert.
    T get_latest(InterruptCheck check = nullptr) const {
        const std::uint64_t w = write_count();
        if (w == 0) {
            T zero;
            std::memset(static_cast<void*>(&zero), 0, sizeof(T));
            return zero;
        }
        return load_slot(detail::slot_of<N>(w, 0), check);
    }

    // No range check: an index at or beyond available() reads whatever its slot holds.
    T get(std::uint64_t reverse_index, InterruptCheck check = nullptr) const {
        return load_slot(detail::slot_of<N>(write_count(), reverse_index), check);
    }

    // No value when the index is not available or max_retries + 1 attempts all found
    // the slot in the middle of an insert.
    std::optional<T> try_get(std::uint64_t reverse_index,
                             std::uint32_t max_retries = 4) const noexcept {
        const std::uint64_t w = write_count();
        if (reverse_index >= std::min<std::uint64_t>(w, N)) return std::nullopt;
        T out;
        if (!detail::load_with_retries(segment().slots[detail::slot_of<N>(w, reverse_index)],
                                       out, max_retries)
                 .ok)
            return std::nullopt;
        return out;
    }

    std::size_t available() const noexcept {
        return static_cast<std::size_t>(std::min<std::uint64_t>(write_count(), N));
    }

    std::uint64_t total_writes() const noexcept { return write_count(); }

private:
    Segment& segment() const noexcept { return *static_cast<Segment*>(shm_.get()); }

    std::uint64_t write_count() const noexcept {
        return std::atomic_ref<std::uint64_t>(segment().write_count)
            .load(std::memory_order_acquire);
    }

    // The slot is fixed for the whole read: a later lap landing in it is still a
    // consistent value, so the count is not read again.
    T load_slot(std::size_t slot, InterruptCheck check) const {
        SeqlockCell<T>& cell = segment().slots[slot];
        T out;
        if (seqlock_try_load(cell, out)) return out;
        ReadStall stall("cyclic buffer read", shm_, check);
        while (!seqlock_try_load(cell, out)) stall.failed_attempt();
        return out;
    }

    shm::Shm shm_;
};

}  // namespace velmora
