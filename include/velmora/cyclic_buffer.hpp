// Cyclic buffer: one writer keeps the last N values in a shared segment, any number of
// readers in any process read the newest one or any of the N most recent ones.
//
// Layout: an 8-byte count of all inserts ever made, then N slots packed at their own
// stride, each one a SeqlockCell<T> (32-bit sequence word, the value at its natural
// alignment). Insert number w goes into slot w mod N, so the count alone tells a
// reader where the newest value is; reverse index i (0 = newest) lives in slot
// (W - 1 - i) mod N for a count W.
//
// The ring protocol (slots, count, read_since's guarantee of consecutive values) is
// detail/seqlock_ring.hpp's; CellSlots below is this layout's codec for it.
//
// Readers that must return a value (get_latest, get) retry a slot until a copy is
// consistent and hand a slot that never settles to ReadStall; try_get and everything
// built on it make a bounded number of attempts and report failure as no value.
//
// Who may call what. Writer: CyclicBufferWriter::insert, insert_many, total_writes, one
// writer per segment at a time. Reader: every CyclicBufferReader member, from any number of
// threads and processes beside the writer. Either side: close, name. close() ends
// waits and interruptible try_get loops in other threads first; an object opened
// before fork() is refused in the child.
//
// Exceptions. Construction: those of shm::Shm and shm::path. Every call on a closed or
// inherited object: the core's std::runtime_error. get_latest and get: the stall
// std::runtime_error, or what the interruption check throws. try_get with a check and
// wait_for_insert: what the check throws, and the "closed while in use" error when
// close() ends them. read_since may throw std::bad_alloc. insert throws nothing else.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shm/shm.hpp"
#include "velmora/detail/close_gate.hpp"
#include "velmora/detail/futex.hpp"
#include "velmora/detail/read_stall.hpp"
#include "velmora/detail/seqlock_ring.hpp"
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
    static_assert(alignof(SeqlockCell<T>) <= 8, "slots start right after the 8-byte write counter");
    static_assert(offsetof(Segment, slots) == 8);
    // The file ends with the last slot; the struct's own tail padding (slots of
    // alignment below 8) lies beyond it and is never touched.
    static constexpr std::size_t kSegmentSize = 8 + N * sizeof(SeqlockCell<T>);
    static_assert(sizeof(Segment) == (kSegmentSize + 7) / 8 * 8);
};

// The cyclic buffer's slot format for SeqlockRing: SeqlockCell<T> slots without insert
// numbers; `KeyOf` gives the lookup key of a value (void: no lookups).
template <typename T, std::size_t N, typename KeyOf = void>
struct CellSlots {
    static constexpr bool kSlotsNameTheirInsert = false;
    static constexpr std::size_t kRecordSize = sizeof(T);

    CyclicBufferSegment<T, N>* segment;

    static constexpr std::uint64_t slots() noexcept { return N; }
    static constexpr std::size_t record_size() noexcept { return sizeof(T); }
    std::uint64_t* count_word() const noexcept { return &segment->write_count; }
    std::uint32_t& counter(std::uint64_t slot) const noexcept {
        return segment->slots[slot].counter;
    }
    void copy_in(std::uint64_t slot, std::uint64_t /*insert*/, const void* value) const noexcept {
        store_words(words_of(segment->slots[slot].value), value, sizeof(T));
    }
    void copy_out(std::uint64_t slot, void* value, std::uint64_t& /*insert*/) const noexcept {
        load_words(value, words_of(segment->slots[slot].value), sizeof(T));
    }
    std::uint64_t key(const void* value) const noexcept {
        return KeyOf{}(*static_cast<const T*>(value));
    }
};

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

    explicit CyclicBufferWriter(const std::string& name)
        : shm_(shm::path(name), kSegmentSize), name_(name) {}

    // Writer: the count is a load and a store, not a read-modify-write (one writer).
    void insert(const T& value) {
        shm_.check_usable();
        Segment& seg = segment();
        store_next(seg, value);
        futex::wake_all(&seg.write_count);
    }

    // Writer: `count` values in order, as `count` inserts, with one wake for all of
    // them. A reader looking mid-batch sees a prefix of it: every insert's count store
    // follows its own slot, as in insert(). The wake follows the last count store, so
    // a sleeper it wakes reads a count that takes in the whole batch.
    void insert_many(const T* values, std::size_t count) {
        shm_.check_usable();
        if (count == 0) return;
        Segment& seg = segment();
        for (std::size_t i = 0; i < count; ++i) store_next(seg, values[i]);
        futex::wake_all(&seg.write_count);
    }

    std::uint64_t total_writes() const {
        shm_.check_usable();
        return std::atomic_ref<std::uint64_t>(segment().write_count)
            .load(std::memory_order_relaxed);
    }

    // Closes this opener (the name goes with the last one); later calls throw.
    void close() noexcept { shm_.destroy(); }
    const std::string& name() const noexcept { return name_; }

private:
    Segment& segment() const noexcept { return *static_cast<Segment*>(shm_.get()); }

    static void store_next(Segment& seg, const T& value) noexcept {
        SeqlockRing<detail::CellSlots<T, N>>({&seg}).push(&value);
    }

    shm::Shm shm_;
    std::string name_;
};

template <typename T, std::size_t N>
class CyclicBufferReader {
    using Segment = CyclicBufferSegment<T, N>;

public:
    static constexpr std::size_t capacity = N;
    static constexpr std::size_t kSegmentSize = detail::CyclicBufferChecks<T, N>::kSegmentSize;

    explicit CyclicBufferReader(const std::string& name)
        : shm_(shm::path(name), kSegmentSize), name_(name) {}

    // The newest value; all zero bytes before the first insert.
    T get_latest(InterruptCheck check = nullptr) const {
        shm_.check_usable();
        const std::uint64_t w = write_count();
        if (w == 0) {
            T zero;
            std::memset(static_cast<void*>(&zero), 0, sizeof(T));
            return zero;
        }
        return load_slot(ring().slot_of(w, 0), check);
    }

    // No range check: an index at or beyond available() reads whatever its slot holds.
    T get(std::uint64_t reverse_index, InterruptCheck check = nullptr) const {
        shm_.check_usable();
        return load_slot(ring().slot_of(write_count(), reverse_index), check);
    }

    // No value when the index is not available or max_retries + 1 attempts all found
    // the slot in the middle of an insert.
    std::optional<T> try_get(std::uint64_t reverse_index, std::uint32_t max_retries = 4) const {
        shm_.check_usable();
        const std::uint64_t w = write_count();
        if (reverse_index >= std::min<std::uint64_t>(w, N)) return std::nullopt;
        T out;
        if (!detail::load_with_retries(segment().slots[ring().slot_of(w, reverse_index)], out,
                                       max_retries)
                 .ok)
            return std::nullopt;
        return out;
    }

    // The same with an interruption check: past a short free budget of attempts it
    // runs `check` about every 10 ms (it may throw to abandon the read), so a caller
    // may allow billions of retries on a slot that never settles.
    std::optional<T> try_get(std::uint64_t reverse_index, std::uint32_t max_retries,
                             InterruptCheck check) const {
        shm_.check_usable();
        const CloseGate::Pass pass(*gate_, shm_);
        const std::uint64_t w = write_count();
        if (reverse_index >= std::min<std::uint64_t>(w, N)) return std::nullopt;
        SeqlockCell<T>& cell = segment().slots[ring().slot_of(w, reverse_index)];
        T out;
        RetryClock clock(check);
        for (std::uint32_t retries = 0;; ++retries) {
            if (seqlock_try_load(cell, out)) return out;
            if (retries == max_retries) return std::nullopt;
            clock.failed_attempt();
            if (gate_->closing()) throw CloseGate::closed_error(shm_);
        }
    }

    // Every insert from number `since` on that is still held, oldest first, and how
    // many inserts from `since` on were overwritten before this call could read them.
    // The values are consecutive (detail/seqlock_ring.hpp): a caller that keeps `next` reads
    // each insert once, in order, and those it did not get are counted in `missed`.
    struct Since {
        std::vector<T> values;
        std::uint64_t missed = 0;
        std::uint64_t next = 0;  // the write count this call read up to
    };

    Since read_since(std::uint64_t since) const {
        Since out;
        out.values.resize(N);
        const SinceInto got = read_since(since, out.values.data());
        out.values.resize(static_cast<std::size_t>(got.copied));
        out.missed = got.missed;
        out.next = got.next;
        return out;
    }

    // The same into `out` (room for N values), oldest first from out[0]: what a
    // caller that hands the values on as bytes uses.
    using SinceInto = SinceRead;

    SinceInto read_since(std::uint64_t since, T* out) const {
        shm_.check_usable();
        return ring().read_since(since, out, N);
    }

    // Reader: how many values are held; stale as soon as it returns.
    std::size_t available() const {
        shm_.check_usable();
        return static_cast<std::size_t>(std::min<std::uint64_t>(write_count(), N));
    }

    std::uint64_t total_writes() const {
        shm_.check_usable();
        return write_count();
    }

    // Reader: sleeps until the write count differs from `after` (default: its value
    // now); returns the new count, or no value when the timeout passed or the wait was
    // cancelled first. Every insert counted is complete. The writer wakes the count's
    // low 32 bits, which the sleep compares; a count that moved by a multiple of 2^32
    // in between is not a concern at any real insert rate.
    std::optional<std::uint64_t> wait_for_insert(std::optional<std::uint64_t> after = std::nullopt,
                                                 const futex::WaitOptions& options = {}) const {
        shm_.check_usable();
        const CloseGate::Pass pass(*gate_, shm_);
        const std::uint64_t base = after ? *after : write_count();
        futex::Sleeper sleeper(options, gate_->flag());
        for (;;) {
            const std::uint64_t w = write_count();
            if (w != base) return w;
            if (!sleeper.sleep(&segment().write_count, static_cast<std::uint32_t>(w))) {
                if (gate_->closing()) throw CloseGate::closed_error(shm_);
                return std::nullopt;
            }
        }
    }

    // Wakes every thread of any process sleeping in wait_for_insert on this segment;
    // each checks the count again (and its cancel flag) and sleeps on if it is unchanged.
    // Does nothing once this object is closed or in a forked child.
    void wake_waiters() const noexcept {
        if (shm_.get() != nullptr && !shm_.inherited()) futex::wake_all(&segment().write_count);
    }

    // Closes this opener (the name goes with the last one); a wait or long try_get in
    // another thread ends with the "closed" error first. Later calls throw.
    void close() noexcept {
        if (gate_) gate_->close(shm_, [this] { wake_waiters(); });
    }
    const std::string& name() const noexcept { return name_; }
    // Reader: the word wait_for_insert sleeps on, for a WaitSet.
    futex::ChangeWord change_word() const {
        shm_.check_usable();
        return {reinterpret_cast<const std::uint32_t*>(&segment().write_count)};
    }
    // For a thread that sleeps on change_word() outside this reader's own waits (the
    // thread serving async waits): while it holds the pass, close() waits for it.
    std::unique_ptr<CloseGate::Pass> gate_pass() const {
        return std::make_unique<CloseGate::Pass>(*gate_, shm_);
    }

private:
    Segment& segment() const noexcept { return *static_cast<Segment*>(shm_.get()); }

    std::uint64_t write_count() const noexcept { return ring().count(); }

    template <typename KeyOf = void>
    SeqlockRing<detail::CellSlots<T, N, KeyOf>> ring() const noexcept {
        return SeqlockRing<detail::CellSlots<T, N, KeyOf>>({&segment()});
    }

    template <typename, std::size_t, typename>
    friend class TimeSeries;

    // The slot is fixed for the whole read: a later lap landing in it is still a
    // consistent value, so the count is not read again.
    T load_slot(std::size_t slot, InterruptCheck check) const {
        SeqlockCell<T>& cell = segment().slots[slot];
        T out;
        read_until_consistent("cyclic buffer read", shm_, check,
                              [&] { return seqlock_try_load(cell, out); });
        return out;
    }

    shm::Shm shm_;
    std::string name_;
    // On the heap so that the reader stays movable.
    std::unique_ptr<CloseGate> gate_ = std::make_unique<CloseGate>();
};

}  // namespace velmora
