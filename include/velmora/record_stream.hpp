// Streams of records of any size: one writer keeps the last N records in a
// self-describing segment; readers read the newest, any of the N most recent, every
// record since a count they hold, or look records up by a uint64 key field.
//
// Layout after the channel prefix (segment_descriptor.hpp), at offset 512: the 64-bit
// count of inserts ever made, padding to offset 576, then N slots. A slot is a 32-bit
// seqlock counter, 4 bytes of padding, the 64-bit number of the insert it holds, and
// the record in whole 8-byte words. Insert w goes into slot w mod N.
//
// The ring protocol (slots, count, read_since's guarantee, lookups) is detail/seqlock_ring.hpp's;
// StreamSlots below is this layout's codec for it.
//
// Closing: as for record channels (record_channel.hpp). A reader's close() also ends
// waits in other threads first; every later call throws the "is closed" error.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "shm/shm.hpp"
#include "velmora/detail/close_gate.hpp"
#include "velmora/detail/futex.hpp"
#include "velmora/detail/read_stall.hpp"
#include "velmora/detail/seqlock_ring.hpp"
#include "velmora/record_channel.hpp"
#include "velmora/segment_descriptor.hpp"

namespace velmora {

namespace detail {

inline constexpr std::size_t kStreamSlotsOffset = kChannelDataOffset + 64;

inline std::uint64_t stream_slot_stride(const ChannelDescriptor& d) noexcept {
    return 16 + round_up(d.item_size, 8);
}

inline std::uint64_t stream_segment_size(const ChannelDescriptor& d) noexcept {
    return kStreamSlotsOffset + d.slot_count * stream_slot_stride(d);
}

// The record stream's slot format for SeqlockRing: each slot holds its insert number
// inside the guarded words, so a consistent copy says which insert it is.
struct StreamSlots {
    static constexpr bool kSlotsNameTheirInsert = true;
    static constexpr std::size_t kRecordSize = 0;  // known at run time

    unsigned char* base;
    std::uint64_t slot_count;
    std::uint64_t stride;
    std::size_t item_size;
    std::uint64_t key_offset;

    std::uint64_t slots() const noexcept { return slot_count; }
    std::size_t record_size() const noexcept { return item_size; }
    std::uint64_t* count_word() const noexcept {
        return reinterpret_cast<std::uint64_t*>(base + kChannelDataOffset);
    }
    unsigned char* slot(std::uint64_t index) const noexcept {
        return base + kStreamSlotsOffset + index * stride;
    }
    std::uint32_t& counter(std::uint64_t index) const noexcept {
        return *reinterpret_cast<std::uint32_t*>(slot(index));
    }
    std::uint64_t* words_of(std::uint64_t index) const noexcept {
        return reinterpret_cast<std::uint64_t*>(slot(index) + 8);
    }
    void copy_in(std::uint64_t index, std::uint64_t insert, const void* record) const noexcept {
        std::atomic_ref<std::uint64_t>(*words_of(index)).store(insert, std::memory_order_relaxed);
        store_words(words_of(index) + 1, record, item_size);
    }
    void copy_out(std::uint64_t index, void* record, std::uint64_t& insert) const noexcept {
        insert = std::atomic_ref<std::uint64_t>(*words_of(index)).load(std::memory_order_relaxed);
        load_words(record, words_of(index) + 1, item_size);
    }
    std::uint64_t key(const void* record) const noexcept {
        std::uint64_t k;
        std::memcpy(&k, static_cast<const unsigned char*>(record) + key_offset, 8);
        return k;
    }
};

inline SeqlockRing<StreamSlots> stream_ring(const shm::Shm& segment,
                                            const ChannelDescriptor& d) noexcept {
    return SeqlockRing<StreamSlots>(
        StreamSlots{static_cast<unsigned char*>(segment.get()), d.slot_count, stream_slot_stride(d),
                    static_cast<std::size_t>(d.item_size), d.key_offset});
}

}  // namespace detail

class RecordStreamWriter {
public:
    // `key_field`/`key_offset`: the uint64 field the readers' lookups order by, or none.
    RecordStreamWriter(const std::string& name, const ChannelType& type, std::uint64_t capacity,
                       std::uint64_t key_offset = kNoKey, const std::string& key_field = {})
        : descriptor_(checked_descriptor(
              name, make_descriptor(ChannelKind::stream, type, capacity, key_offset, key_field))),
          shm_(
              open_channel_for_writer(name, descriptor_, detail::stream_segment_size(descriptor_))),
          name_(name) {}

    void insert(const void* record) {
        shm_.check_usable();
        const auto ring = detail::stream_ring(shm_, descriptor_);
        ring.push(record);
        beat(shm_);
        futex::wake_all(ring.codec().count_word());  // the low half on a little-endian host
    }

    // `count` records laid end to end (item_size() bytes each), as `count` inserts in
    // order with one wake for all of them. The count moves one insert at a time, so a
    // reader looking mid-batch sees a prefix of it; the wake follows the last count
    // store, so a sleeper it wakes reads a count that takes in the whole batch.
    void insert_many(const void* records, std::size_t count) {
        shm_.check_usable();
        if (count == 0) return;
        const auto ring = detail::stream_ring(shm_, descriptor_);
        const auto* bytes = static_cast<const unsigned char*>(records);
        for (std::size_t i = 0; i < count; ++i) ring.push(bytes + i * descriptor_.item_size);
        beat(shm_);
        futex::wake_all(ring.codec().count_word());
    }

    std::uint64_t total_writes() const {
        shm_.check_usable();
        return detail::stream_ring(shm_, descriptor_).count();
    }
    std::uint64_t capacity() const noexcept { return descriptor_.slot_count; }
    std::size_t item_size() const noexcept { return descriptor_.item_size; }
    const ChannelDescriptor& descriptor() const noexcept { return descriptor_; }
    ShmHeader header() const {
        shm_.check_usable();
        return read_header(shm_);
    }

    // Closes this opener (the name goes with the last one); later calls throw.
    void close() noexcept { shm_.destroy(); }
    const std::string& name() const noexcept { return name_; }

private:
    ChannelDescriptor descriptor_;
    shm::Shm shm_;
    std::string name_;
};

// What read_since found: `copied` records in insert order from `first`, `overwritten`
// records between the caller's count and them (or among them) that the writer replaced
// before they could be read, and the count to pass next time.
struct StreamReadResult {
    std::uint64_t copied;
    std::uint64_t overwritten;
    std::uint64_t next_count;
};

class RecordStreamReader {
public:
    static constexpr std::uint32_t kProbeRetries = 4;

    explicit RecordStreamReader(const std::string& name, const ChannelExpectation& expected = {})
        : shm_(open_channel_for_reader(name, ChannelKind::stream, expected, descriptor_,
                                       detail::stream_segment_size)),
          name_(name) {}

    std::uint64_t total_writes() const {
        shm_.check_usable();
        return ring().count();
    }
    std::uint64_t capacity() const noexcept { return descriptor_.slot_count; }
    std::uint64_t available() const {
        return std::min<std::uint64_t>(total_writes(), descriptor_.slot_count);
    }
    std::size_t item_size() const noexcept { return descriptor_.item_size; }
    bool has_key() const noexcept { return descriptor_.key_offset != kNoKey; }
    const ChannelDescriptor& descriptor() const noexcept { return descriptor_; }
    ShmHeader header() const {
        shm_.check_usable();
        return read_header(shm_);
    }

    // Closes this opener (the name goes with the last one); a wait in another thread
    // ends with the "closed" error first. Later calls throw.
    void close() noexcept {
        if (gate_)
            gate_->close(shm_, [this] {
                if (shm_.get() != nullptr && !shm_.inherited())
                    futex::wake_all(ring().codec().count_word());
            });
    }
    const std::string& name() const noexcept { return name_; }
    // The word wait_for_insert sleeps on (the count's low half), for a WaitSet.
    futex::ChangeWord change_word() const {
        shm_.check_usable();
        return {reinterpret_cast<const std::uint32_t*>(ring().codec().count_word())};
    }
    // For a thread that sleeps on change_word() outside this reader's own waits (the
    // thread serving async waits): while it holds the pass, close() waits for it.
    std::unique_ptr<CloseGate::Pass> gate_pass() const {
        return std::make_unique<CloseGate::Pass>(*gate_, shm_);
    }

    // The newest record into `out`; false (and `out` untouched) before the first insert.
    bool get_latest(void* out, InterruptCheck check = nullptr) const {
        shm_.check_usable();
        const auto r = ring();
        const std::uint64_t w = r.count();
        if (w == 0) return false;
        const std::uint64_t slot = r.slot_of(w, 0);
        read_until_consistent("record stream read", shm_, check,
                              [&] { return r.try_load_slot(slot, out); });
        return true;
    }

    // Reverse index i (0 = newest) into `out`; false when not available or
    // max_retries + 1 attempts all found the slot in the middle of an insert.
    bool try_get(std::uint64_t reverse_index, void* out,
                 std::uint32_t max_retries = kProbeRetries) const {
        shm_.check_usable();
        const auto r = ring();
        const std::uint64_t w = r.count();
        if (reverse_index >= r.held(w)) return false;
        const std::uint64_t slot = r.slot_of(w, reverse_index);
        for (std::uint32_t retries = 0;; ++retries) {
            if (r.try_load_slot(slot, out)) return true;
            if (retries == max_retries) return false;
        }
    }

    // Every record inserted since `count` (a count this reader got from total_writes()
    // or a previous read_since) that is still held, oldest first, into `out`, which has
    // room for `room` records (capacity() is always enough): consecutive records, those
    // replaced before they were copied counted as overwritten (detail/seqlock_ring.hpp). Records
    // beyond the room are left for the next call, which starts at the returned next_count.
    StreamReadResult read_since(
        std::uint64_t count, void* out,
        std::uint64_t room = std::numeric_limits<std::uint64_t>::max()) const {
        shm_.check_usable();
        const SinceRead got = ring().read_since(count, out, room);
        if (count > got.next)
            throw std::invalid_argument(fmt::format(
                "count {} is beyond the {} records inserted so far (was the writer restarted "
                "on a new segment?)",
                count, got.next));
        return {got.copied, got.missed, got.next};
    }

    // Blocks until the count of inserts differs from `after`; returns it, or no value
    // when the timeout passes or `cancel` is set first; close() from another thread
    // ends it with the "closed" error.
    std::optional<std::uint64_t> wait_for_insert(std::uint64_t after,
                                                 std::optional<std::uint64_t> timeout_ns,
                                                 InterruptCheck check = nullptr,
                                                 const CancelFlag* cancel = nullptr) const {
        const CloseGate::Pass pass(*gate_, shm_);
        const auto r = ring();
        return wait_for_change(
            shm_, "record stream wait", r.codec().count_word(), [r] { return r.count(); },
            [](std::uint64_t) { return true; }, after, timeout_ns, check, cancel, gate_->flag());
    }

    // Lookups on the key field (detail/seqlock_ring.hpp says what they promise under a live
    // writer). Each fills `out` (`out_before` and `out_after` for the pair, with the
    // weight of `after` returned) and says whether it found.
    bool find_closest(std::uint64_t target, std::optional<std::uint64_t> max_distance,
                      void* out) const {
        require_key();
        return ring().find_closest(target, max_distance, out);
    }

    std::optional<double> find_interpolation_pair(std::uint64_t target, void* out_before,
                                                  void* out_after) const {
        require_key();
        return ring().find_interpolation_pair(target, out_before, out_after);
    }

    bool get_latest_if_fresh(std::uint64_t min_key, void* out) const {
        require_key();
        return ring().latest_if_fresh(min_key, out);
    }

private:
    SeqlockRing<detail::StreamSlots> ring() const noexcept {
        return detail::stream_ring(shm_, descriptor_);
    }

    void require_key() const {
        shm_.check_usable();
        if (!has_key())
            throw std::logic_error(fmt::format(
                "{} has no key field: its writer named none, so it cannot be looked up by key",
                shm_.file_path()));
    }

    ChannelDescriptor descriptor_{};
    shm::Shm shm_;
    std::string name_;
    // On the heap so that the reader stays movable.
    std::unique_ptr<CloseGate> gate_ = std::make_unique<CloseGate>();
};

}  // namespace velmora
