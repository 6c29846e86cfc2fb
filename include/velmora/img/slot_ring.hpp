// What the two frame rings share: the slot records and frames of their segments, the
// writer's loan and its publish, the readers' leases, and the mapping that outlives a
// close() while memory is lent out. The newest-wins ring (img/frame_ring.hpp) and the
// lossless ring (img/lossless_ring.hpp) add their own words and their own rules for
// which slot the writer may fill and which frames a reader may take.
//
// Layout both keep after the channel prefix (segment_descriptor.hpp), at offset 512:
//   512            publish count: frames published so far (the futex word is its low half)
//   520            sleepers: reader threads asleep on the count (32 bits)
//   R              K slot records of 16 bytes: the number of the frame the slot holds
//                  (kFilling while the writer owns it) and its publish time; R, and
//                  the ring's own per-slot words after the records, differ per ring
//   page aligned   K frames, each rounded up to 64 bytes
//
// Publish of frame p into slot s: publish time, then the frame number (release), then
// the ring's own record of the publish, then the count p + 1 (release). A futex wake
// follows only when a reader sleeps (the sleeper count, see futex::Sleeper). Readers
// load the count with acquire, so the frame's bytes are visible to them. A writer
// killed while filling leaves the count unchanged: the partial frame is never published.
//
// Closing. close() is idempotent; every later call throws the "is closed" error. Memory
// lent out (a reader's leases, a writer's slot memory held through hold_mapping())
// keeps the mapping until the last of it is given back, so a frame in use never
// disappears under its user.
#pragma once

#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "shm/shm.hpp"
#include "velmora/detail/byte_locks.hpp"
#include "velmora/detail/close_gate.hpp"
#include "velmora/detail/futex.hpp"
#include "velmora/detail/read_stall.hpp"
#include "velmora/segment_descriptor.hpp"

namespace velmora::img {

inline constexpr std::uint64_t kFilling = ~std::uint64_t{0};
inline constexpr std::uint64_t kMaxRingSlots = 65535;

// The slot the writer has borrowed: fill `data` (item_size bytes), then publish.
struct FrameLoan {
    std::uint64_t slot;
    unsigned char* data;
};

namespace detail {

inline constexpr std::size_t kCountOffset = kChannelDataOffset;
inline constexpr std::size_t kSleepersOffset = kChannelDataOffset + 8;

// A ring's segment as mapped: its slot records start at kRecordsOffset, and the records
// with the ring's own per-slot words take kSlotBytes per slot before the frames.
template <std::size_t kRecordsOffset, std::size_t kSlotBytes>
struct SlotView {
    static std::uint64_t frame_stride(const ChannelDescriptor& d) noexcept {
        return velmora::detail::round_up(d.item_size, 64);
    }
    static std::uint64_t frames_offset(const ChannelDescriptor& d) noexcept {
        return velmora::detail::round_up(kRecordsOffset + d.slot_count * kSlotBytes, 4096);
    }
    static std::uint64_t segment_size(const ChannelDescriptor& d) noexcept {
        return frames_offset(d) + d.slot_count * frame_stride(d);
    }

    // Faults the frames in for the writer now rather than a page at a time while it
    // copies its first K frames (a ring uses all its memory after K publishes anyway).
    // Best effort: without MADV_POPULATE_WRITE the pages fault in as first written.
    static void prefault_frames(const shm::Shm& segment, const ChannelDescriptor& d) noexcept {
#ifdef MADV_POPULATE_WRITE
        ::madvise(static_cast<unsigned char*>(segment.get()) + frames_offset(d),
                  d.slot_count * frame_stride(d), MADV_POPULATE_WRITE);
#else
        (void)segment;
        (void)d;
#endif
    }

    SlotView(const shm::Shm& segment, const ChannelDescriptor& d) noexcept
        : base(static_cast<unsigned char*>(segment.get())),
          slots(d.slot_count),
          stride(frame_stride(d)),
          frames(frames_offset(d)) {}

    unsigned char* base;
    std::uint64_t slots;
    std::uint64_t stride;
    std::uint64_t frames;

    template <typename T>
    T* word(std::size_t offset) const noexcept {
        return reinterpret_cast<T*>(base + offset);
    }
    std::uint64_t* count_word() const noexcept { return word<std::uint64_t>(kCountOffset); }
    std::atomic_ref<std::uint64_t> count() const noexcept { return std::atomic_ref(*count_word()); }
    std::uint32_t* sleepers_word() const noexcept { return word<std::uint32_t>(kSleepersOffset); }
    std::atomic_ref<std::uint64_t> frame_number(std::uint64_t slot) const noexcept {
        return std::atomic_ref(*word<std::uint64_t>(kRecordsOffset + slot * 16));
    }
    std::atomic_ref<std::uint64_t> published_ns(std::uint64_t slot) const noexcept {
        return std::atomic_ref(*word<std::uint64_t>(kRecordsOffset + slot * 16 + 8));
    }
    unsigned char* frame(std::uint64_t slot) const noexcept {
        return base + frames + slot * stride;
    }
};

// What close() needs beside the segment: the gate that drains calls running in other
// threads, and the count of holders of lent memory that postpone the unmapping.
class ClosingState {
public:
    // Throws the segment's own error once it is unmapped (or inherited), and the same
    // "is closed" error while a closed owner's mapping is kept for its lent memory.
    void check_open(const shm::Shm& segment) const {
        segment.check_usable();
        if (gate_.closing()) throw closed_error(segment);
    }

    // What check_open() throws once close() has begun. It reads nothing of the segment
    // but its opened path, which stays: close() may be unmapping in another thread.
    static std::runtime_error closed_error(const shm::Shm& segment) {
        return std::runtime_error(
            fmt::format("shared memory segment {} is closed", segment.opened_path()));
    }

    CloseGate& gate() noexcept { return gate_; }

    void hold() {
        std::lock_guard lock(mutex_);
        ++holders_;
    }

    // Unmaps when the last holder of a closed owner lets go.
    void drop(shm::Shm& segment) noexcept {
        std::lock_guard lock(mutex_);
        if (--holders_ == 0 && unmap_pending_) segment.destroy();
    }

    // `before_unmap` runs once the calls in other threads have left.
    template <typename Wake, typename BeforeUnmap>
    void close(shm::Shm& segment, Wake wake, BeforeUnmap before_unmap) noexcept {
        gate_.drain(segment, wake);
        before_unmap();
        std::lock_guard lock(mutex_);
        if (holders_ == 0) {
            segment.destroy();
        } else {
            unmap_pending_ = true;
        }
    }

private:
    CloseGate gate_;
    std::mutex mutex_;
    std::uint64_t holders_ = 0;   // under mutex_
    bool unmap_pending_ = false;  // under mutex_
};

}  // namespace detail

// The writer's side of a ring: its segment, its one loan and the publish. `View` is the
// ring's SlotView, with record_publish(p, s) for the ring's own record of a publish.
template <typename View>
class SlotRingWriter {
public:
    // Publishes the borrowed slot as the next frame; returns its frame number.
    std::uint64_t publish() {
        closing_->check_open(shm_);
        if (!loan_) throw std::logic_error("this writer has no borrowed slot to publish");
        const View v = view();
        const std::uint64_t s = *loan_;
        loan_.reset();
        const std::uint64_t p = v.count().load(std::memory_order_relaxed);
        const std::uint64_t now = monotonic_now_ns();
        v.published_ns(s).store(now, std::memory_order_relaxed);
        v.frame_number(s).store(p, std::memory_order_release);  // pairs with the readers' loads
        v.record_publish(p, s);
        v.count().store(p + 1, std::memory_order_release);  // pairs with the readers' loads
        beat(shm_, now);
        // Partner of the sleeper's fence in futex::Sleeper::sleep.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (std::atomic_ref<std::uint32_t>(*v.sleepers_word()).load(std::memory_order_relaxed) != 0)
            futex::wake_all(v.count_word());  // the low half on a little-endian host
        return p;
    }

    // Gives the borrowed slot back unpublished.
    void abandon() noexcept { loan_.reset(); }

    bool has_loan() const noexcept { return loan_.has_value(); }
    std::uint64_t published() const {
        closing_->check_open(shm_);
        return view().count().load(std::memory_order_relaxed);
    }
    std::uint64_t slot_count() const noexcept { return descriptor_.slot_count; }
    std::size_t item_size() const noexcept { return descriptor_.item_size; }
    const ChannelDescriptor& descriptor() const noexcept { return descriptor_; }
    ShmHeader header() const {
        closing_->check_open(shm_);
        return read_header(shm_);
    }

    // Keeps the mapping past close() until the matching drop_mapping(), for a caller
    // that handed a loan's memory to code that may outlive the loan (an array).
    void hold_mapping() {
        closing_->check_open(shm_);
        closing_->hold();
    }
    void drop_mapping() noexcept { closing_->drop(shm_); }

    // One more holder of the mapping, for a caller that holds it already (a loan not
    // yet dropped), so that the mapping is certainly still there; drop_mapping() ends it.
    void share_mapping() noexcept { closing_->hold(); }

    // Where slot `slot`'s frame lies in the segment's file, and the file, for a caller
    // that maps a frame on its own (to take the mapping back from code it lent it to).
    // The descriptor stays open while this writer is open or its mapping is held.
    std::uint64_t frame_file_offset(std::uint64_t slot) const noexcept {
        return View::frames_offset(descriptor_) + slot * View::frame_stride(descriptor_);
    }
    int file_descriptor() const noexcept { return shm_.descriptor(); }

    // Throws the "is closed" error (or the inherited one) when this writer cannot be used.
    void check_open() const { closing_->check_open(shm_); }
    bool is_open() const noexcept { return shm_.get() != nullptr && !closing_->gate().closing(); }
    const std::string& name() const noexcept { return name_; }

protected:
    SlotRingWriter(const std::string& name, ChannelKind kind, const ChannelType& type,
                   std::uint64_t slot_count)
        : descriptor_(checked_descriptor(name, ring_descriptor(kind, type, slot_count))),
          shm_(open_channel_for_writer(name, descriptor_, View::segment_size(descriptor_))),
          name_(name) {
        View::prefault_frames(shm_, descriptor_);
    }

    View view() const noexcept { return View(shm_, descriptor_); }

    // The refusals every borrow starts with.
    void check_can_borrow() const {
        closing_->check_open(shm_);
        if (loan_)
            throw std::logic_error(
                "this writer already has a borrowed slot: publish or abandon it first");
    }

    FrameLoan lend(const View& v, std::uint64_t slot) {
        loan_ = slot;
        return {slot, v.frame(slot)};
    }

    // Borrows through `borrow`, copies `size` bytes of `frame` into the slot and
    // publishes. A close() from another thread waits for the copy to end.
    template <typename Borrow>
    std::uint64_t write_through(const void* frame, std::size_t size, Borrow borrow) {
        if (size != descriptor_.item_size)
            throw std::invalid_argument(fmt::format("a frame of this ring has {} bytes, not {}",
                                                    descriptor_.item_size, size));
        closing_->check_open(shm_);
        const CloseGate::Pass pass(closing_->gate(), shm_);
        const FrameLoan loan = borrow();
        std::memcpy(loan.data, frame, size);
        return publish();
    }

    // Abandons the borrowed slot and closes this opener, giving up the name's writer
    // lock at once even while lent memory keeps the file open; `wake` ends this
    // writer's own sleeps in other threads.
    template <typename Wake>
    void close_with(Wake wake) noexcept {
        if (closing_)
            closing_->close(shm_, wake, [this] {
                loan_.reset();
                // An inherited descriptor's lock is the parent's.
                if (shm_.get() != nullptr && !shm_.inherited())
                    byte_locks::clear(shm_.descriptor(), kWriterLockByte);
            });
    }

    ChannelDescriptor descriptor_;
    shm::Shm shm_;
    std::optional<std::uint64_t> loan_;
    std::string name_;
    // On the heap so that the writer stays movable.
    std::unique_ptr<detail::ClosingState> closing_ = std::make_unique<detail::ClosingState>();

private:
    static ChannelDescriptor ring_descriptor(ChannelKind kind, const ChannelType& type,
                                             std::uint64_t slots) {
        if (slots < 2 || slots > kMaxRingSlots)
            throw std::invalid_argument(
                fmt::format("a frame ring needs 2 to {} slots, not {}", kMaxRingSlots, slots));
        return make_descriptor(kind, type, slots);
    }
};

template <typename View>
class SlotRingReader;

// A published frame held by a reader: it stays in its slot, unchanged, until released.
// `Reader` is the reader class (const when it releases leases through a const reader).
template <typename Reader>
class SlotLease {
public:
    SlotLease() = default;
    SlotLease(SlotLease&& other) noexcept { *this = std::move(other); }
    SlotLease& operator=(SlotLease&& other) noexcept {
        if (this != &other) {
            release();
            if (mapping_ != nullptr) mapping_->drop_mapping();
            mapping_ = std::exchange(other.mapping_, nullptr);
            reader_ = std::exchange(other.reader_, nullptr);
            data_ = other.data_;
            slot_ = other.slot_;
            frame_number_ = other.frame_number_;
            published_ns_ = other.published_ns_;
        }
        return *this;
    }
    SlotLease(const SlotLease&) = delete;
    SlotLease& operator=(const SlotLease&) = delete;
    ~SlotLease() {
        release();
        if (mapping_ != nullptr) mapping_->drop_mapping();
    }

    void release() noexcept {
        if (reader_ != nullptr) std::exchange(reader_, nullptr)->release(slot_);
    }
    bool held() const noexcept { return reader_ != nullptr; }

    const unsigned char* data() const noexcept { return data_; }
    std::uint64_t frame_number() const noexcept { return frame_number_; }
    std::uint64_t published_ns() const noexcept { return published_ns_; }
    std::uint64_t slot() const noexcept { return slot_; }

private:
    template <typename View>
    friend class SlotRingReader;

    Reader* reader_ = nullptr;         // until released
    const Reader* mapping_ = nullptr;  // until destroyed: keeps data() mapped
    const unsigned char* data_ = nullptr;
    std::uint64_t slot_ = 0;
    std::uint64_t frame_number_ = 0;
    std::uint64_t published_ns_ = 0;
};

// The reader's side of a ring: its segment, its waits and the leases it hands out.
// `View` names the waits in their errors with kWaitName.
// Leases call back into the ring's reader: release(slot) when released, and
// drop_mapping() (here) when destroyed.
template <typename View>
class SlotRingReader {
public:
    // Frames published so far (the number the next publish will carry).
    std::uint64_t published() const {
        closing_.check_open(shm_);
        return view().count().load(std::memory_order_acquire);
    }

    std::uint64_t slot_count() const noexcept { return descriptor_.slot_count; }
    std::size_t item_size() const noexcept { return descriptor_.item_size; }
    const ChannelDescriptor& descriptor() const noexcept { return descriptor_; }
    ShmHeader header() const {
        closing_.check_open(shm_);
        return read_header(shm_);
    }

    // Throws the "is closed" error (or the inherited one) when this reader cannot be used.
    void check_open() const { closing_.check_open(shm_); }
    const std::string& name() const noexcept { return name_; }

    // Blocks until the publish count differs from `after`; returns it, or no value
    // when the timeout passes or `cancel` is set first; close() from another thread
    // ends it with the "closed" error.
    std::optional<std::uint64_t> wait_for_publish(std::uint64_t after,
                                                  std::optional<std::uint64_t> timeout_ns,
                                                  InterruptCheck check = nullptr,
                                                  const CancelFlag* cancel = nullptr) const {
        closing_.check_open(shm_);
        const CloseGate::Pass pass(closing_.gate(), shm_);
        const View v = view();
        return wait_for_change(
            shm_, View::kWaitName, v.count_word(),
            [v] { return v.count().load(std::memory_order_acquire); },
            [](std::uint64_t) { return true; }, after, timeout_ns, check, cancel,
            closing_.gate().flag(), v.sleepers_word());
    }

    // The word wait_for_publish sleeps on, and the sleepers count its writer reads.
    futex::ChangeWord change_word() const {
        closing_.check_open(shm_);
        const View v = view();
        // The low half of the publish count, on a little-endian host, as the waits use.
        return {reinterpret_cast<const std::uint32_t*>(v.count_word()), v.sleepers_word()};
    }
    // For a thread that sleeps on change_word() outside this reader's own waits (the
    // thread serving async waits): while it holds the pass, close() waits for it.
    std::unique_ptr<CloseGate::Pass> gate_pass() const {
        closing_.check_open(shm_);
        return std::make_unique<CloseGate::Pass>(closing_.gate(), shm_);
    }

protected:
    SlotRingReader(const std::string& name, ChannelKind kind, const ChannelExpectation& expected)
        : shm_(open_channel_for_reader(name, kind, expected, descriptor_, View::segment_size)),
          name_(name) {}

    View view() const noexcept { return View(shm_, descriptor_); }

    // A lease of frame `p` in slot `s` held by `reader`, which has recorded it; it
    // keeps the mapping until destroyed.
    template <typename Lease, typename Reader>
    Lease lease_of(Reader* reader, const View& v, std::uint64_t s, std::uint64_t p) const {
        Lease lease;
        closing_.hold();
        lease.mapping_ = reader;
        lease.reader_ = reader;
        lease.data_ = v.frame(s);
        lease.slot_ = s;
        lease.frame_number_ = p;
        lease.published_ns_ = v.published_ns(s).load(std::memory_order_relaxed);
        return lease;
    }

    // Closes this opener: waits in other threads end with the "closed" error first;
    // `before_unmap` runs once they have left, and the mapping goes with the last lease.
    template <typename BeforeUnmap>
    void close_with(BeforeUnmap before_unmap) noexcept {
        closing_.close(
            shm_,
            [this] {
                if (shm_.get() != nullptr && !shm_.inherited())
                    futex::wake_all(view().count_word());
            },
            before_unmap);
    }

    ChannelDescriptor descriptor_{};
    // Mutable: the last lease of a closed reader unmaps it from a const reference.
    mutable shm::Shm shm_;
    std::string name_;
    mutable detail::ClosingState closing_;

private:
    template <typename Reader>
    friend class SlotLease;

    void drop_mapping() const noexcept { closing_.drop(shm_); }
};

}  // namespace velmora::img
