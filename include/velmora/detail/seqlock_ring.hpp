// A ring of seqlocked slots: one writer puts insert number w into slot w mod N and
// then counts it; readers read any insert still held, every insert since a count,
// and look inserts up by a key. Written once for every ring format: the cyclic
// buffer's cells (cyclic_buffer.hpp; the time series looks them up) and the record
// stream's numbered slots (record_stream.hpp). A format is a small codec saying how
// big a slot is and where its words and key are:
//
//   kSlotsNameTheirInsert  true when each slot holds the number of its insert
//   kRecordSize            the record's size when fixed at compile time, else 0
//   slots(), record_size(), count_word()
//   counter(slot)                         the slot's seqlock counter word
//   copy_in(slot, insert, record)         Writer: the slot's payload words (relaxed stores)
//   copy_out(slot, record, insert&)       Reader: the same back (relaxed loads)
//   key(record)                           the record's lookup key (lookups only)
//
// Ordering. Each slot goes through the seqlock protocol of seqlock.hpp. The count is
// stored with release after the slot's closing counter store and loaded with acquire
// (count() and push() below name the pair): a reader that sees count W sees insert
// W - 1 complete, or a later lap in its slot.
//
// read_since returns consecutive inserts only: the newest ones it could read up to the
// count it took, never a run with a hole in it; whatever the writer overwrote before
// the call could read it is a count of records missed at the old end.
//
// Lookups read the count once and look among the inserts made before it, each through a
// probe of a few retries that also makes sure the slot still holds that insert (a
// later lap is refused). Every lookup therefore finishes even while the writer inserts
// without pause or a slot is stuck mid-insert, and answers from records that were
// really held: a target whose neighbours stay held during the call gets them. The
// bisections assume keys never decrease from one insert to the next; the linear scans,
// used when a probe fails, assume nothing. Every call keeps its state on its own
// stack: one ring may serve any number of threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "velmora/seqlock.hpp"

namespace velmora {

namespace detail {

// One record's worth of memory for the duration of a call: on the stack for records of
// a fixed or a small size, on the heap beyond that.
template <std::size_t Fixed>
class ScratchRecord {
public:
    explicit ScratchRecord(std::size_t /*size*/) noexcept {}
    void* get() noexcept { return bytes_; }

private:
    alignas(16) unsigned char bytes_[Fixed];
};

template <>
class ScratchRecord<0> {
public:
    explicit ScratchRecord(std::size_t size)
        : heap_(size > sizeof(local_) ? std::make_unique<std::uint64_t[]>((size + 7) / 8)
                                      : nullptr) {}
    void* get() noexcept { return heap_ ? heap_.get() : local_; }

private:
    std::uint64_t local_[32];
    std::unique_ptr<std::uint64_t[]> heap_;
};

inline std::uint64_t key_distance(std::uint64_t a, std::uint64_t b) noexcept {
    return a > b ? a - b : b - a;
}

}  // namespace detail

// What a read of one insert found.
enum class InsertRead {
    held,  // the copy is exactly what that insert wrote
    gone,  // the slot could not be read consistently or holds another insert
    // Slots without insert numbers only: the count shows insert + N begun, whose slot
    // store can be complete just before its count store; the copy may be either.
    maybe_next_lap,
};

// What read_since found: `copied` consecutive records ending at insert `next` - 1,
// `missed` records between the caller's count and them that the writer replaced
// before they could be read, and the count to pass next time.
struct SinceRead {
    std::uint64_t copied = 0;
    std::uint64_t missed = 0;
    std::uint64_t next = 0;
};

template <typename Codec>
class SeqlockRing {
public:
    static constexpr std::uint32_t kProbeRetries = 4;

    explicit SeqlockRing(const Codec& codec) noexcept : codec_(codec) {}

    // Writer: one insert without its wake. Single writer: the count is a load and a
    // store, not a read-modify-write, and it moves one insert at a time even within a
    // batch, so a reader's lap check can rely on insert w + N beginning its slot store
    // only after the count reads w + N.
    void push(const void* record) const noexcept {
        std::atomic_ref<std::uint64_t> count(*codec_.count_word());
        const std::uint64_t w = count.load(std::memory_order_relaxed);
        const std::uint64_t slot = index_of(w);
        seqlock_write(codec_.counter(slot), [&] { codec_.copy_in(slot, w, record); });
        // C1, pairs with C2 in count(): the slot's closing counter store is published
        // with the new count.
        count.store(w + 1, std::memory_order_release);
    }

    // Reader: inserts made so far; every insert counted is complete.
    std::uint64_t count() const noexcept {
        // C2, pairs with C1 in push().
        return std::atomic_ref<std::uint64_t>(*codec_.count_word()).load(std::memory_order_acquire);
    }

    std::uint64_t held(std::uint64_t count) const noexcept {
        return std::min<std::uint64_t>(count, codec_.slots());
    }

    // The slot of insert number `insert`: a mask instead of a division for the usual
    // power-of-two slot counts.
    std::uint64_t index_of(std::uint64_t insert) const noexcept {
        const std::uint64_t n = codec_.slots();
        return (n & (n - 1)) == 0 ? insert & (n - 1) : insert % n;
    }

    // Reader: slot of reverse index i (0 = newest) for count w, as if computed without
    // wrap-around, so i and i + N always name the same slot, even for an index beyond
    // the inserts made so far.
    std::uint64_t slot_of(std::uint64_t w, std::uint64_t i) const noexcept {
        const std::uint64_t n = codec_.slots();
        if ((n & (n - 1)) == 0) return (w - 1 - i) & (n - 1);
        return (w % n + 2 * n - 1 - i % n) % n;
    }

    // Reader: one attempt at a consistent copy of a slot, whichever insert it holds.
    bool try_load_slot(std::uint64_t slot, void* out) const noexcept {
        std::uint64_t insert;
        return seqlock_read(codec_.counter(slot), [&] { codec_.copy_out(slot, out, insert); });
    }

    // Reader: insert number `insert`, which must be below a count this reader has
    // already seen, with up to `retries` further attempts while its slot is mid-store.
    InsertRead read_insert(std::uint64_t insert, void* out, std::uint32_t retries) const noexcept {
        const std::uint64_t slot = index_of(insert);
        std::uint64_t held_insert = insert;
        for (std::uint32_t failed = 0;; ++failed) {
            if (seqlock_read(codec_.counter(slot),
                             [&] { codec_.copy_out(slot, out, held_insert); }))
                break;
            if (failed == retries) return InsertRead::gone;
        }
        if constexpr (Codec::kSlotsNameTheirInsert) {
            return held_insert == insert ? InsertRead::held : InsertRead::gone;
        } else {
            // A copy holding any byte of insert + N passed its slot check only by
            // reading that insert's closing counter store (acquire), which the writer
            // made after its count store of insert + N: this later count load sees at
            // least that.
            const std::uint64_t w = count();
            if (w - insert > codec_.slots()) return InsertRead::gone;
            return w - insert == codec_.slots() ? InsertRead::maybe_next_lap : InsertRead::held;
        }
    }

    // Reader: the inserts from `since` on that are still held and fit in `room`
    // records, oldest first into `out`, consecutive (see the top of this file). A count
    // beyond the writer's (a segment made afresh) reads nothing and returns the
    // writer's count as `next`; the caller decides whether that is an error.
    SinceRead read_since(std::uint64_t since, void* out, std::uint64_t room) const noexcept {
        const std::uint64_t w = count();
        SinceRead got;
        got.next = w;
        if (since >= w) return got;
        const std::uint64_t oldest = std::max(since, w - held(w));
        const std::uint64_t end = oldest + std::min(w - oldest, room);
        got.next = end;
        const std::size_t size = codec_.record_size();
        auto* bytes = static_cast<unsigned char*>(out);
        std::uint64_t first = oldest;
        // Newest first: the writer overwrites the oldest slots, so what is lost during
        // the walk is a run at the old end and the records read stay consecutive. Each
        // lands at its place counted from `oldest`; the run moves to the front after.
        for (std::uint64_t insert = end; insert-- > oldest;) {
            if (read_insert(insert, bytes + (insert - oldest) * size, kProbeRetries) !=
                InsertRead::held) {
                first = insert + 1;
                break;
            }
        }
        got.copied = end - first;
        if (first != oldest)
            std::memmove(bytes, bytes + (first - oldest) * size,
                         static_cast<std::size_t>(got.copied) * size);
        got.missed = first - since;
        return got;
    }

    // Reader: the record whose key is closest to `target` into `out`; false when none is
    // held or the closest is further than `max_distance`. Ties keep the newer record.
    bool find_closest(std::uint64_t target, std::optional<std::uint64_t> max_distance,
                      void* out) const {
        Window window = open_window();
        if (window.n == 0) return false;
        const std::uint64_t n = window.n;
        Scratch scratch(codec_.record_size());
        void* cand = scratch.get();

        // Signed bounds: hi reaches -1 when the newest key is already below the target.
        // The halving picks its side with selects rather than branches, which a caller
        // between interpreter calls (whose branch history is cold) pays for on every step.
        std::int64_t lo = 0;
        std::int64_t hi = static_cast<std::int64_t>(n) - 1;
        while (lo < hi) {
            const std::int64_t mid = lo + (hi - lo) / 2;
            if (!probe(window, static_cast<std::uint64_t>(mid), cand))
                return closest_by_scan(window, target, max_distance, out);
            const std::uint64_t k = key(cand);
            if (k == target) [[unlikely]] {
                copy(out, cand);
                return true;
            }
            const bool newer = k > target;
            lo = newer ? mid + 1 : lo;
            hi = newer ? hi : mid - 1;
        }

        const auto lo_index = static_cast<std::uint64_t>(lo);
        if (!probe(window, lo_index, out))
            return closest_by_scan(window, target, max_distance, out);
        std::uint64_t d = detail::key_distance(target, key(out));
        // Ties keep the record examined first: lo, then the newer, then the older. A
        // neighbour that cannot be read any more was overwritten during the call, and
        // with keys in insert order the one that could was already at least as close.
        if (lo_index > 0 && probe(window, lo_index - 1, cand) &&
            detail::key_distance(target, key(cand)) < d) {
            copy(out, cand);
            d = detail::key_distance(target, key(out));
        }
        if (lo_index + 1 < n && probe(window, lo_index + 1, cand) &&
            detail::key_distance(target, key(cand)) < d) {
            copy(out, cand);
            d = detail::key_distance(target, key(out));
        }
        return !max_distance || *max_distance >= d;
    }

    // Reader: the record at or before `target` into `before`, the one at or after it
    // into `after`, and the weight of `after` (0 when both are one record); no value
    // when the target lies outside the keys held.
    std::optional<double> find_interpolation_pair(std::uint64_t target, void* before,
                                                  void* after) const {
        Window window = open_window();
        if (window.count < 2) return std::nullopt;
        const std::uint64_t n = window.n;

        if (!probe(window, 0, after)) return pair_by_scan(window, target, before, after);
        if (key(after) < target) return std::nullopt;
        // The oldest slot is the next one the writer overwrites: when it cannot be
        // read as the window's oldest record any more, the records after it still
        // decide whether the target is held.
        std::uint64_t hi = n - 1;
        bool have_oldest = probe(window, hi, before);
        while (!have_oldest && hi > 1 && n - hi < kOldestTries)
            have_oldest = probe(window, --hi, before);
        if (!have_oldest) return pair_by_scan(window, target, before, after);
        if (target < key(before)) return std::nullopt;
        if (target == key(after)) {
            copy(before, after);
            return 0.0;
        }
        if (target == key(before)) {
            copy(after, before);
            return 0.0;
        }

        // `above` holds a record with key > target (reverse index lo), `at_or_below`
        // one with key <= target (reverse index hi). Each step selects its side rather
        // than branching to it, as in find_closest, and keeps the record it read by
        // trading buffers with the bound it replaces instead of copying it: the caller's
        // two buffers and the scratch change roles, and the records reach their places
        // once, at the end.
        Scratch scratch(codec_.record_size());
        void* cand = scratch.get();
        void* at_or_below = before;
        void* above = after;
        std::uint64_t lo = 0;
        while (hi - lo > 1) {
            const std::uint64_t mid = lo + (hi - lo) / 2;
            if (!probe(window, mid, cand)) return pair_by_scan(window, target, before, after);
            const bool at_or_before = key(cand) <= target;
            hi = at_or_before ? mid : hi;
            lo = at_or_before ? lo : mid;
            std::swap(cand, at_or_before ? at_or_below : above);
        }
        place_pair(at_or_below, above, cand, before, after);
        return weight(target, key(before), key(after));
    }

    // Reader: the newest record into `out` when its key is at least `min_key`.
    bool latest_if_fresh(std::uint64_t min_key, void* out) const {
        const std::uint64_t w = count();
        if (w == 0) return false;
        for (std::uint32_t failed = 0;; ++failed) {
            if (try_load_slot(slot_of(w, 0), out)) break;
            if (failed == kProbeRetries) return false;
        }
        return key(out) >= min_key;
    }

    const Codec& codec() const noexcept { return codec_; }

private:
    using Scratch = detail::ScratchRecord<Codec::kRecordSize>;

    // Slots at the old end that a lookup tries before it falls back to the scan: a
    // writer inserting without pause keeps overwriting the oldest one.
    static constexpr std::uint64_t kOldestTries = 4;

    // The records a lookup examines: those inserted before its one read of the count,
    // addressed by reverse index from that count for the whole lookup. Lives on the
    // lookup's stack.
    struct Window {
        std::uint64_t count;  // inserts made when the lookup began
        std::uint64_t n;      // records held then
        // Key of the newest record, once read: the oldest slot may already hold the
        // next insert, whose key is larger (see probe()).
        std::optional<std::uint64_t> newest_key;
    };

    Window open_window() const noexcept {
        const std::uint64_t w = count();
        return Window{w, held(w), std::nullopt};
    }

    std::uint64_t key(const void* record) const noexcept { return codec_.key(record); }

    void copy(void* to, const void* from) const noexcept {
        std::memcpy(to, from, codec_.record_size());
    }

    // Moves the records in `low` and `high` into `before` and `after`. The three buffers
    // are `before`, `after` and `spare` in some order; `spare` holds nothing needed.
    void place_pair(void* low, void* high, void* spare, void* before, void* after) const noexcept {
        if (high == before) {
            // `after` is overwritten next: a low record there moves out first.
            if (low == after) {
                copy(spare, low);
                low = spare;
            }
            copy(after, high);
            copy(before, low);
            return;
        }
        // `before` is free here unless it holds the low record already, and `after`
        // is free once the low record has left it.
        if (low != before) copy(before, low);
        if (high != after) copy(after, high);
    }

    static double weight(std::uint64_t target, std::uint64_t kb, std::uint64_t ka) noexcept {
        return ka == kb ? 0.0 : static_cast<double>(target - kb) / static_cast<double>(ka - kb);
    }

    // Reverse index i of the window into `out`: true when it is exactly the record of
    // insert count - 1 - i; false when its slot cannot be read consistently or already
    // holds a later insert (`out` then holds nothing of use).
    bool probe(Window& window, std::uint64_t reverse_index, void* out) const {
        if (reverse_index >= window.n) return false;
        const std::uint64_t insert = window.count - 1 - reverse_index;
        const InsertRead read = read_insert(insert, out, kProbeRetries);
        if (read == InsertRead::gone) return false;
        if constexpr (!Codec::kSlotsNameTheirInsert) {
            if (reverse_index == 0 && read == InsertRead::held) window.newest_key = key(out);
            if (read == InsertRead::maybe_next_lap) {
                // Insert + N had started (the count reads insert + N) and its slot
                // store may be complete before its count store. Keys never decrease,
                // so a key above the newest record's can only be that later insert. An
                // equal key names a record as close to any target as the one it may
                // stand for.
                if (!window.newest_key) {
                    Scratch scratch(codec_.record_size());
                    if (read_insert(window.count - 1, scratch.get(), kProbeRetries) !=
                        InsertRead::held)
                        return false;
                    window.newest_key = key(scratch.get());
                }
                if (key(out) > *window.newest_key) return false;
            }
        }
        return true;
    }

    // Newest to oldest; ties keep the newer record. Records overwritten before the scan
    // reaches them are skipped: every record held for the whole call is read.
    bool closest_by_scan(Window& window, std::uint64_t target,
                         std::optional<std::uint64_t> max_distance, void* out) const {
        Scratch scratch(codec_.record_size());
        void* cand = scratch.get();
        bool found = false;
        std::uint64_t d_best = std::numeric_limits<std::uint64_t>::max();
        for (std::uint64_t i = 0; i < window.n; ++i) {
            if (!probe(window, i, cand)) continue;
            const std::uint64_t d = detail::key_distance(target, key(cand));
            if (!found || d < d_best) {
                copy(out, cand);
                d_best = d;
                found = true;
            }
        }
        return found && (!max_distance || *max_distance >= d_best);
    }

    std::optional<double> pair_by_scan(Window& window, std::uint64_t target, void* before,
                                       void* after) const {
        Scratch scratch(codec_.record_size());
        void* cand = scratch.get();
        bool have_before = false;
        bool have_after = false;
        std::uint64_t d_before = 0;
        std::uint64_t d_after = 0;
        for (std::uint64_t i = 0; i < window.n; ++i) {
            if (!probe(window, i, cand)) continue;
            const std::uint64_t k = key(cand);
            if (k <= target && (!have_before || target - k < d_before)) {
                copy(before, cand);
                d_before = target - k;
                have_before = true;
            }
            if (k >= target && (!have_after || k - target < d_after)) {
                copy(after, cand);
                d_after = k - target;
                have_after = true;
            }
        }
        if (!have_before || !have_after) return std::nullopt;
        return weight(target, key(before), key(after));
    }

    Codec codec_;
};

}  // namespace velmora
