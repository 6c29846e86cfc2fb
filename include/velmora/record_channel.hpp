// Latest-value records of any size in a self-describing segment: one writer stores a
// record, any number of readers copy the newest complete one.
//
// Layout after the channel prefix (segment_descriptor.hpp), at offset 512: a 32-bit
// counter, a 32-bit count of reader threads asleep on it, then the record rounded up to
// whole 8-byte words. A store wakes the counter only when a reader sleeps (the count;
// see futex::Sleeper), so a store that nobody waits for makes no system call. The
// count was padding, zero, before readers kept it: a reader built before that sleeps
// without raising it and sees each store within its 10 ms wait slice instead of at once.
// The counter and the record words go through the seqlock protocol of seqlock.hpp
// (even while stable, odd while a store is in progress, +2 per store), the record in
// 8-byte relaxed atomic words whatever its size.
//
// Closing. Every class here holds its name until close() or destruction (the name goes
// with the last opener in any process); close() is idempotent and every later call
// throws the "is closed" runtime_error. A reader's close() first ends waits running in
// other threads (they throw the "closed while in use" error) and unmaps only after they
// have left.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>

#include "shm/shm.hpp"
#include "velmora/describe.hpp"
#include "velmora/detail/close_gate.hpp"
#include "velmora/detail/futex.hpp"
#include "velmora/detail/read_stall.hpp"
#include "velmora/detail/wait_options.hpp"
#include "velmora/segment_descriptor.hpp"
#include "velmora/seqlock.hpp"

namespace velmora {

namespace detail {

// The seqlock word and the words of one record, as laid out in record segments.
struct RecordCell {
    std::uint32_t* counter;
    std::uint64_t* words;
};

inline void cell_store(RecordCell cell, const void* src, std::size_t size) noexcept {
    seqlock_write(*cell.counter, [&] { store_words(cell.words, src, size); });
}

inline bool cell_try_load(RecordCell cell, void* dst, std::size_t size) noexcept {
    return seqlock_read(*cell.counter, [&] { load_words(dst, cell.words, size); });
}

inline std::uint64_t record_segment_size(const ChannelDescriptor& d) noexcept {
    return kChannelDataOffset + 8 + round_up(d.item_size, 8);
}

inline std::uint32_t* record_sleepers(const shm::Shm& segment) noexcept {
    return reinterpret_cast<std::uint32_t*>(static_cast<unsigned char*>(segment.get()) +
                                            kChannelDataOffset + 4);
}

inline RecordCell record_cell(const shm::Shm& segment) noexcept {
    auto* base = static_cast<unsigned char*>(segment.get()) + kChannelDataOffset;
    return {reinterpret_cast<std::uint32_t*>(base), reinterpret_cast<std::uint64_t*>(base + 8)};
}

}  // namespace detail

class RecordWriter {
public:
    RecordWriter(const std::string& name, const ChannelType& type)
        : descriptor_(checked_descriptor(name, make_descriptor(ChannelKind::record, type, 1))),
          shm_(
              open_channel_for_writer(name, descriptor_, detail::record_segment_size(descriptor_))),
          name_(name) {}

    // Never waits for readers; `record` holds item_size() bytes. One process-shared
    // wake on the counter per store, when a reader sleeps on it.
    void store(const void* record) {
        shm_.check_usable();
        const detail::RecordCell cell = detail::record_cell(shm_);
        detail::cell_store(cell, record, descriptor_.item_size);
        beat(shm_);
        // Partner of the sleeper's fence in futex::Sleeper::sleep.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (std::atomic_ref<std::uint32_t>(*detail::record_sleepers(shm_))
                .load(std::memory_order_relaxed) != 0)
            futex::wake_all(cell.counter);
    }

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

class RecordReader {
public:
    explicit RecordReader(const std::string& name, const ChannelExpectation& expected = {})
        : shm_(open_channel_for_reader(name, ChannelKind::record, expected, descriptor_,
                                       detail::record_segment_size)),
          name_(name) {}

    // Copies the newest complete record into `out` (item_size() bytes): all zero before
    // the first store. Retries while a store is in progress; a counter that never
    // settles ends in ReadStall's error.
    void load(void* out, InterruptCheck check = nullptr) const {
        shm_.check_usable();
        const detail::RecordCell cell = detail::record_cell(shm_);
        read_until_consistent("record read", shm_, check, [&] {
            return detail::cell_try_load(cell, out, descriptor_.item_size);
        });
    }

    // The raw counter; odd while a store is in progress, 2 per store.
    std::uint32_t sequence() const {
        shm_.check_usable();
        return std::atomic_ref<std::uint32_t>(*detail::record_cell(shm_).counter)
            .load(std::memory_order_acquire);
    }

    // Blocks until the counter differs from `after` and is even (a complete store);
    // returns it, or no value when the timeout passes or `cancel` is set first;
    // close() from another thread ends it with the "closed" error. `stall_watch`: see
    // futex::StallWatch.
    std::optional<std::uint32_t> wait_for_store(std::uint32_t after,
                                                std::optional<std::uint64_t> timeout_ns,
                                                InterruptCheck check = nullptr,
                                                const CancelFlag* cancel = nullptr,
                                                futex::StallWatch* stall_watch = nullptr) const {
        const CloseGate::Pass pass(*gate_, shm_);
        std::uint32_t* counter = detail::record_cell(shm_).counter;
        const auto r = wait_for_change(
            shm_, "record wait", counter,
            [counter] {
                return std::uint64_t{
                    std::atomic_ref<std::uint32_t>(*counter).load(std::memory_order_acquire)};
            },
            [](std::uint64_t v) { return (v & 1u) == 0; }, after, timeout_ns, check, cancel,
            gate_->flag(), detail::record_sleepers(shm_), stall_watch);
        if (!r) return std::nullopt;
        return static_cast<std::uint32_t>(*r);
    }

    std::size_t item_size() const noexcept { return descriptor_.item_size; }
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
                    futex::wake_all(detail::record_cell(shm_).counter);
            });
    }
    const std::string& name() const noexcept { return name_; }
    // The word wait_for_store sleeps on, and the sleepers count its writer reads.
    futex::ChangeWord change_word() const {
        shm_.check_usable();
        return {detail::record_cell(shm_).counter, detail::record_sleepers(shm_)};
    }
    // For a thread that sleeps on change_word() outside this reader's own waits (the
    // thread serving async waits): while it holds the pass, close() waits for it.
    std::unique_ptr<CloseGate::Pass> gate_pass() const {
        return std::make_unique<CloseGate::Pass>(*gate_, shm_);
    }

private:
    ChannelDescriptor descriptor_{};
    shm::Shm shm_;
    std::string name_;
    // On the heap so that the reader stays movable.
    std::unique_ptr<CloseGate> gate_ = std::make_unique<CloseGate>();
};

// Typed views for C++ programs: T's bytes are the record, `dtype` is its NumPy
// description (what Python readers see), e.g. "<f8" with shape {7} for double[7]. A
// described struct, a number or an array of numbers (describe.hpp) needs no dtype.
// Thread rules: one thread stores at a time; a reader's calls may run in any number of
// threads at once, and its close() beside a wait(). Both are movable.
template <typename T>
class TypedRecordWriter {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    explicit TypedRecordWriter(const std::string& name)
        requires HasChannelType<T>
        : writer_(name, channel_type_of<T>()) {}
    TypedRecordWriter(const std::string& name, ChannelType type) : writer_(name, checked(type)) {}
    void store(const T& value) { writer_.store(&value); }
    ShmHeader header() const { return writer_.header(); }
    void close() noexcept { writer_.close(); }
    const std::string& name() const noexcept { return writer_.name(); }

private:
    static ChannelType checked(ChannelType type) {
        if (type.item_size() != sizeof(T))
            throw std::invalid_argument(
                fmt::format("the record type has {} bytes but dtype {} with its shape describes {}",
                            sizeof(T), type.dtype, type.item_size()));
        return type;
    }
    RecordWriter writer_;
};

template <typename T>
class TypedRecordReader {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    explicit TypedRecordReader(const std::string& name, const ChannelExpectation& expected = {})
        : reader_(name, expected) {
        check_reader_type<T>(name, reader_.descriptor());
    }
    T load(InterruptCheck check = nullptr) const {
        T out;
        reader_.load(&out, check);
        return out;
    }
    std::uint32_t sequence() const { return reader_.sequence(); }
    const ChannelDescriptor& descriptor() const noexcept { return reader_.descriptor(); }
    // Blocks until the counter differs from `after` and is even (a complete store);
    // returns it, or no value when `timeout` passes or `stop` is requested first.
    std::optional<std::uint32_t> wait(
        std::uint32_t after, std::optional<std::chrono::nanoseconds> timeout = std::nullopt,
        std::stop_token stop = {}) const {
        return detail::wait_until_stopped(stop, [&](const CancelFlag* cancel) {
            return reader_.wait_for_store(after, detail::timeout_ns(timeout), nullptr, cancel);
        });
    }
    // Blocks until a store after this call (Python's wait() without `after`).
    std::optional<std::uint32_t> wait(
        std::optional<std::chrono::nanoseconds> timeout = std::nullopt,
        std::stop_token stop = {}) const {
        return wait(sequence(), timeout, std::move(stop));
    }
    // The earlier name of wait(), in nanoseconds.
    std::optional<std::uint32_t> wait_for_store(std::uint32_t after,
                                                std::optional<std::uint64_t> timeout_ns,
                                                InterruptCheck check = nullptr,
                                                const CancelFlag* cancel = nullptr) const {
        return reader_.wait_for_store(after, timeout_ns, check, cancel);
    }
    ShmHeader header() const { return reader_.header(); }
    void close() noexcept { reader_.close(); }
    const std::string& name() const noexcept { return reader_.name(); }
    futex::ChangeWord change_word() const { return reader_.change_word(); }
    std::unique_ptr<CloseGate::Pass> gate_pass() const { return reader_.gate_pass(); }

private:
    RecordReader reader_;
};

}  // namespace velmora
