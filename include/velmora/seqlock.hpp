// Sequence-locked cell: one writer replaces a value, any number of readers in any
// process copy it without ever blocking the writer.
//
// Who may call what. Writer: SeqlockWriter::store, one writer per cell at a time (two
// would interleave their counter stores). Reader: SeqlockReader::load, sequence,
// wait_for_store, wake_waiters, from any number of threads and processes beside the
// writer. Either side: close, name. One object is not shared between threads that
// may call close() except as close() allows (it ends waits in other threads first);
// an object opened before fork() is refused in the child.
//
// Exceptions. Construction: std::runtime_error and std::invalid_argument from
// shm::Shm and shm::path. Every call on a closed or inherited object: the core's
// std::runtime_error. load: the stall std::runtime_error after about a second of
// inconsistent copies, or whatever the interruption check throws. wait_for_store: the
// same stall error for a counter left odd, the "closed while in use" error when
// close() ends it, and what its interruption check throws. store never throws
// otherwise.
//
// Layout (the whole segment): a 32-bit counter at offset 0, the value at its natural
// alignment after it (offset 8 for double and Stamped<double>).
//
// The protocol itself (seqlock_write, seqlock_read) is the one every seqlocked word
// run in this library goes through: these cells, record channels and the slots of
// every ring (detail/seqlock_ring.hpp). Its ordering argument sits beside the two fences and
// two counter accesses it rests on, named W1, W2 (writer) and R1, R2 (reader). On
// x86-64 each of them is a plain load or store; no locked instruction is used.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "shm/shm.hpp"
#include "velmora/detail/close_gate.hpp"
#include "velmora/detail/futex.hpp"
#include "velmora/detail/read_stall.hpp"
#include "velmora/stamped.hpp"

namespace velmora {

template <typename T>
struct SeqlockCell {
    static_assert(std::is_trivially_copyable_v<T>, "cells hold trivially copyable values");
    std::uint32_t counter;  // even: stable; odd: a store is in progress
    T value;
};

static_assert(offsetof(SeqlockCell<double>, value) == 8 && sizeof(SeqlockCell<double>) == 16);
static_assert(offsetof(SeqlockCell<Stamped<double>>, value) == 8 &&
              sizeof(SeqlockCell<Stamped<double>>) == 32);

namespace detail {

// Payload bytes move in relaxed atomic words, so a copy racing a store is a defined
// read whose result the counter check discards, never a data race. A size that is not
// a whole number of words ends in one partial word (the tail bytes of the last word
// are zero in the segment and not copied out).
template <typename Word>
inline void store_words(Word* dst, const void* src, std::size_t size) noexcept {
    static_assert(std::atomic_ref<Word>::is_always_lock_free);
    const auto* bytes = static_cast<const unsigned char*>(src);
    const std::size_t whole = size / sizeof(Word);
    for (std::size_t i = 0; i < whole; ++i) {
        Word w;
        std::memcpy(&w, bytes + sizeof(Word) * i, sizeof(Word));
        std::atomic_ref<Word>(dst[i]).store(w, std::memory_order_relaxed);
    }
    if (const std::size_t tail = size % sizeof(Word); tail != 0) {
        Word w = 0;
        std::memcpy(&w, bytes + sizeof(Word) * whole, tail);
        std::atomic_ref<Word>(dst[whole]).store(w, std::memory_order_relaxed);
    }
}

template <typename Word>
inline void load_words(void* dst, Word* src, std::size_t size) noexcept {
    auto* bytes = static_cast<unsigned char*>(dst);
    const std::size_t whole = size / sizeof(Word);
    for (std::size_t i = 0; i < whole; ++i) {
        const Word w = std::atomic_ref<Word>(src[i]).load(std::memory_order_relaxed);
        std::memcpy(bytes + sizeof(Word) * i, &w, sizeof(Word));
    }
    if (const std::size_t tail = size % sizeof(Word); tail != 0) {
        const Word w = std::atomic_ref<Word>(src[whole]).load(std::memory_order_relaxed);
        std::memcpy(bytes + sizeof(Word) * whole, &w, tail);
    }
}

// A cell's value moves in the widest unsigned words that both its size and its
// alignment allow (8, 4, 2 or 1 bytes).
template <typename T>
inline constexpr std::size_t kCopyWord = sizeof(T) % 8 == 0 && alignof(T) >= 8   ? 8
                                         : sizeof(T) % 4 == 0 && alignof(T) >= 4 ? 4
                                         : sizeof(T) % 2 == 0 && alignof(T) >= 2 ? 2
                                                                                 : 1;

template <typename T>
using CellWord = std::conditional_t<
    kCopyWord<T> == 8, std::uint64_t,
    std::conditional_t<kCopyWord<T> == 4, std::uint32_t,
                       std::conditional_t<kCopyWord<T> == 2, std::uint16_t, std::uint8_t>>>;

template <typename T>
inline CellWord<T>* words_of(T& value) noexcept {
    return reinterpret_cast<CellWord<T>*>(&value);
}

}  // namespace detail

// Writer: one at a time per counter. `copy_in` stores the payload words with relaxed
// atomic stores (detail::store_words). The counter is even while the payload is stable
// and odd while a store is in progress; each store adds 2.
template <typename CopyIn>
inline void seqlock_write(std::uint32_t& counter_word, CopyIn&& copy_in) noexcept {
    std::atomic_ref<std::uint32_t> counter(counter_word);
    // An odd counter at the start of a store was left by a writer that died between
    // its two counter stores. Continuing from it would invert the parity for good:
    // the cell would rest odd (every load stalls) and read even in the middle of each
    // store (a load could accept a half-written value). Rounding up to the next even
    // value keeps odd meaning "store in progress"; the dead writer's partial payload is
    // overwritten whole before the counter turns even.
    std::uint32_t s = counter.load(std::memory_order_relaxed);
    s += s & 1u;
    counter.store(s + 1, std::memory_order_relaxed);
    // W1, pairs with R2: keeps the payload stores below the odd counter store, so a
    // reader whose copy took any byte of this store reads s + 1 or later in its second
    // counter load.
    std::atomic_thread_fence(std::memory_order_release);
    copy_in();
    // W2, pairs with R1: a reader that reads s + 2 sees every payload store above.
    counter.store(s + 2, std::memory_order_release);
}

// Reader: one attempt from any thread or process. `copy_out` loads the payload words
// with relaxed atomic loads (detail::load_words); its result is to be used only when
// this returns true: the counter was even before the copy and unchanged after it.
template <typename CopyOut>
inline bool seqlock_read(std::uint32_t& counter_word, CopyOut&& copy_out) noexcept {
    std::atomic_ref<std::uint32_t> counter(counter_word);
    // R1, pairs with W2: an even `a` means the copy sees the whole store that wrote it.
    const std::uint32_t a = counter.load(std::memory_order_acquire);
    if (a & 1u) return false;
    copy_out();
    // R2, pairs with W1: if any byte copied came from a later store, the load below
    // reads that store's odd counter or a later one, so it differs from `a`.
    std::atomic_thread_fence(std::memory_order_acquire);
    return counter.load(std::memory_order_relaxed) == a;
}

// The same protocol on a SeqlockCell<T>. Writer: continues from whatever counter the
// cell holds.
template <typename T>
inline void seqlock_store(SeqlockCell<T>& cell, const T& value) noexcept {
    seqlock_write(cell.counter,
                  [&] { detail::store_words(detail::words_of(cell.value), &value, sizeof(T)); });
}

// Reader: one attempt; true and `out` filled when the copy is consistent.
template <typename T>
inline bool seqlock_try_load(SeqlockCell<T>& cell, T& out) noexcept {
    return seqlock_read(cell.counter, [&] {
        detail::load_words(static_cast<void*>(&out), detail::words_of(cell.value), sizeof(T));
    });
}

template <typename T>
class SeqlockWriter {
public:
    static constexpr std::size_t kSegmentSize = sizeof(SeqlockCell<T>);

    explicit SeqlockWriter(const std::string& name)
        : shm_(shm::path(name), kSegmentSize), name_(name) {}

    // Writer: never waits for readers. Ends with a process-shared wake on the counter
    // for readers sleeping in wait_for_store.
    void store(const T& value) {
        shm_.check_usable();
        auto& c = cell();
        seqlock_store(c, value);
        futex::wake_all(&c.counter);
    }

    // Closes this opener (the name goes with the last one); later calls throw.
    void close() noexcept { shm_.destroy(); }
    bool closed() const noexcept { return shm_.get() == nullptr; }
    const std::string& name() const noexcept { return name_; }

private:
    SeqlockCell<T>& cell() const noexcept { return *static_cast<SeqlockCell<T>*>(shm_.get()); }

    shm::Shm shm_;
    std::string name_;
};

template <typename T>
class SeqlockReader {
public:
    static constexpr std::size_t kSegmentSize = sizeof(SeqlockCell<T>);

    explicit SeqlockReader(const std::string& name)
        : shm_(shm::path(name), kSegmentSize), name_(name) {}

    // Reader: a value that one store wrote completely. Retries while a store is in
    // progress; a cell that stays inconsistent is handled by ReadStall.
    T load(InterruptCheck check = nullptr) const {
        shm_.check_usable();
        auto& c = cell();
        T out;
        read_until_consistent("seqlock read", shm_, check,
                              [&] { return seqlock_try_load(c, out); });
        return out;
    }

    // Reader: the raw counter; odd while a store is in progress.
    std::uint32_t sequence() const {
        shm_.check_usable();
        return std::atomic_ref<std::uint32_t>(cell().counter).load(std::memory_order_relaxed);
    }

    // Reader: sleeps until the counter differs from `after` (default: its value now)
    // and is even, that is until a store that was not complete at `after` has
    // completed; returns that counter, or no value when the timeout passed or the wait
    // was cancelled first. A counter that stays odd at one value for the stall limit
    // (its writer died mid-store) throws the stall error; close() from another thread
    // ends the wait with the "closed" error.
    std::optional<std::uint32_t> wait_for_store(std::optional<std::uint32_t> after = std::nullopt,
                                                const futex::WaitOptions& options = {}) const {
        shm_.check_usable();
        const CloseGate::Pass pass(*gate_, shm_);
        std::uint32_t& word = cell().counter;
        std::atomic_ref<std::uint32_t> counter(word);
        const std::uint32_t base = after ? *after : counter.load(std::memory_order_relaxed);
        futex::Sleeper sleeper(options, gate_->flag());
        futex::StallWatch own_watch;
        futex::StallWatch& odd = options.stall_watch != nullptr ? *options.stall_watch : own_watch;
        for (;;) {
            // Acquire pairs with the writer's release of the even counter, as in a load.
            const std::uint32_t c = counter.load(std::memory_order_acquire);
            if (c != base && (c & 1u) == 0) return c;
            if (c & 1u) {
                const std::uint64_t now = futex::now_ns();
                if (odd.since_ns == 0 || c != odd.value) {
                    odd.value = c;
                    odd.since_ns = now;
                } else if (now - odd.since_ns >= kStallLimitNs) {
                    throw stall_error("seqlock wait", shm_);
                }
            }
            // The writer wakes the word after its closing store, odd or even.
            if (!sleeper.sleep(&word, c)) {
                if (gate_->closing()) throw CloseGate::closed_error(shm_);
                return std::nullopt;
            }
        }
    }

    // Wakes every thread of any process sleeping in wait_for_store on this cell; each
    // checks the counter again (and its cancel flag) and sleeps on if nothing changed.
    // Does nothing once this object is closed or in a forked child.
    void wake_waiters() const noexcept {
        if (shm_.get() != nullptr && !shm_.inherited()) futex::wake_all(&cell().counter);
    }

    // Closes this opener (the name goes with the last one); a wait in another thread
    // ends with the "closed" error first. Later calls throw.
    void close() noexcept {
        if (gate_) gate_->close(shm_, [this] { wake_waiters(); });
    }
    const std::string& name() const noexcept { return name_; }
    // Reader: the word wait_for_store sleeps on, for a WaitSet.
    futex::ChangeWord change_word() const {
        shm_.check_usable();
        return {&cell().counter};
    }
    // For a thread that sleeps on change_word() outside this reader's own waits (the
    // thread serving async waits): while it holds the pass, close() waits for it.
    std::unique_ptr<CloseGate::Pass> gate_pass() const {
        return std::make_unique<CloseGate::Pass>(*gate_, shm_);
    }

private:
    SeqlockCell<T>& cell() const noexcept { return *static_cast<SeqlockCell<T>*>(shm_.get()); }

    shm::Shm shm_;
    std::string name_;
    // On the heap so that the reader stays movable.
    std::unique_ptr<CloseGate> gate_ = std::make_unique<CloseGate>();
};

}  // namespace velmora
