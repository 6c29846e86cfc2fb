// The words one thread watches at once, and its sleep until any of them changes: what a
// WaitSet's waiter and the thread serving a process's async waits both are.
//
// Each watched word comes with the value the watcher last saw in it. Where the kernel
// allows it (Linux 6.7 and later, io_uring not refused), a futex wait stays armed on
// every word in an io_uring between sleeps (detail/futex_ring.hpp), so a sleep costs
// the kernel only the words that changed; elsewhere each sleep is one futex_waitv call
// over every word (Linux 5.16 and later). The ring is made at the first sleep and holds
// one file descriptor until release() or the watch's end; where none can be made the
// watch sleeps with futex_waitv from then on. Either way the kernel compares every word
// with its value before it sleeps on it: a change that lands between the watcher's look
// and its sleep makes the sleep return at once.
//
// A change reported is a change of the word since it was last reported (or added),
// not a complete store: a seqlock counter may be odd when it is seen, and the reader's
// own load then waits for the store to finish.
//
// How a sleep meets writers that wake only when a reader declares itself asleep is
// detail/futex_waitv.hpp's: the watcher declares itself for the length of each sleep.
//
// The watcher must keep every watched word mapped from its look through its sleep
// (a reader's close gate held, for one that may be closed). Between sleeps a word may be
// unmapped once it is removed: its armed wait is cancelled and reads nothing after it
// was taken.
//
// Thread rules: one thread looks and sleeps at a time; release() only when no thread
// is looking or sleeping. A ring belongs to the process that made it: a forked child
// makes its own at its first sleep.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "velmora/detail/futex.hpp"
#include "velmora/detail/futex_ring.hpp"
#include "velmora/detail/futex_waitv.hpp"

namespace velmora::futex {

class WordWatch {
public:
    // How the watch sleeps: armed waits in an io_uring where this kernel allows them,
    // else one futex_waitv call per sleep; or futex_waitv always.
    enum class Kernel { io_uring, futex_waitv };

    explicit WordWatch(Kernel preferred)
        : use_ring_(preferred == Kernel::io_uring && ring_supported()) {}
    WordWatch(const WordWatch&) = delete;
    WordWatch& operator=(const WordWatch&) = delete;

    // Watches `change`, with its value now as the one seen; returns its slot, which
    // stays its own until remove() (slots of removed words are given out again).
    std::size_t add(const ChangeWord& change) {
        const auto free =
            std::find_if(slots_.begin(), slots_.end(), [](const Slot& s) { return !s.watched; });
        const std::size_t slot =
            free == slots_.end() ? slots_.size() : static_cast<std::size_t>(free - slots_.begin());
        if (free == slots_.end()) slots_.emplace_back();
        Slot& s = slots_[slot];
        s.change = change;
        s.seen = load_word(change.word);
        s.watched = true;
        s.armed = false;
        ++s.generation;
        ++watched_;
        return slot;
    }

    // Stops watching the word of `slot`, cancelling a wait armed on it.
    void remove(std::size_t slot) noexcept {
        Slot& s = slots_[slot];
        if (s.armed && ring_ && ring_->owned_here()) ring_->cancel(tag_of(slot), kCancelTag);
        s.watched = false;
        s.armed = false;
        ++s.generation;  // a late end of the old wait is not this slot's any more
        --watched_;
    }

    std::size_t size() const noexcept { return watched_; }

    // Calls changed(slot) for every watched word that differs from the value seen in it,
    // in slot order, taking the new value as seen. True, reporting nothing, when a wait
    // of the ring ended on a word that is not mapped.
    //
    // A word whose writer wakes after every change and whose wait is armed cannot have
    // changed unseen: the change ends that wait, and taking the ended waits here marks it
    // unarmed. Only the others are read, which spares a wake most of a hundred loads
    // (each of a page of its own). A writer that died between its store and its wake
    // leaves an armed wait that never ends: `all` reads every word. The watcher passes it
    // after a sleep that no wake ended, and when full_look_due() says so while other
    // words keep waking it: such a change is seen within a slice, as a single wait sees it.
    template <typename Changed>
    bool collect(bool all, Changed changed) {
        if (take_ended_waits()) return true;
        if (all) full_look_ns_ = now_ns();
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            Slot& s = slots_[i];
            if (!s.watched || (!all && s.armed && s.change.sleepers == nullptr)) continue;
            const std::uint32_t now = load_word(s.change.word);
            if (now != s.seen) {
                s.seen = now;
                changed(i);
            }
        }
        return false;
    }

    // True when a slice (kNoSlices: never) has passed since collect() last read every word.
    bool full_look_due(std::uint64_t slice_ns) const noexcept {
        return slice_ns != kNoSlices && now_ns() - full_look_ns_ >= slice_ns;
    }

    // Sleeps until a watched word differs from its value seen or is woken, `own` (a word
    // of this process, woken with a private wake: how another thread interrupts the
    // sleep) differs from `own_seen` or is woken, `until_ns` (CLOCK_MONOTONIC; 0 for no
    // limit) passes, or a signal arrives. Returns 0 when a wake ended it, else an errno:
    // EAGAIN (a word had changed already), ETIMEDOUT or EINTR (nothing ended it), EFAULT
    // (a word is not mapped), ENOSYS (a kernel without futex_waitv). With every word of
    // futex_waitv's limit watched, `own` is left out there and must be woken through
    // the watched words.
    int sleep(std::uint64_t until_ns, const std::atomic<std::uint32_t>& own,
              std::uint32_t own_seen) {
        if (use_ring_) {
            if (const std::optional<int> error = sleep_in_ring(until_ns, own, own_seen)) {
                return *error;
            }
        }
        if (!waitv_supported()) return ENOSYS;
        std::vector<WatchedWord>& words = sleep_words_;
        words.clear();
        for (const Slot& s : slots_) {
            if (s.watched) words.push_back({s.change, s.seen});
        }
        const bool room = words.size() < kMaxWatchedWords;
        return sleep_until_any_changes(words, room ? &own : nullptr, own_seen, until_ns);
    }

    // Wakes every sleeper on the watched words: how another thread ends a sleep from
    // which the own word was left out. From any thread, while no word is added or removed.
    void wake_all() const noexcept {
        for (const Slot& s : slots_) {
            if (s.watched) futex::wake_all(s.change.word);
        }
    }

    Kernel kernel() const noexcept { return use_ring_ ? Kernel::io_uring : Kernel::futex_waitv; }

    // Gives the ring's descriptor back (its armed waits end with it); a later sleep
    // makes a new one.
    void release() noexcept {
        ring_.reset();
        for (Slot& s : slots_) s.armed = false;
        own_armed_ = false;
    }

    // True when this kernel arms futex waits in an io_uring; found once per process.
    static bool ring_supported() noexcept {
        static const bool present = WaitRing::create(1) != nullptr;
        return present;
    }

private:
    struct Slot {
        ChangeWord change;
        std::uint32_t seen = 0;
        bool watched = false;
        bool armed = false;  // a wait on the word is in the ring
        // Told apart from the waits of the slot's earlier words by this, in its tag.
        std::uint32_t generation = 0;
    };

    // At most every slot armed again, as many cancelled, and the own word in one sleep.
    static constexpr unsigned kRingCapacity = 2 * kMaxWatchedWords + 1;
    // The tag of the ring's wait on the own word; a slot's waits carry its index and
    // generation.
    static constexpr std::uint64_t kOwnTag = ~std::uint64_t{0};
    // The tag of a cancellation's own end, which tells nothing.
    static constexpr std::uint64_t kCancelTag = kOwnTag - 1;

    std::uint64_t tag_of(std::size_t slot) const noexcept {
        return (std::uint64_t{slots_[slot].generation} << 32) | slot;
    }

    // The sleep with waits armed in the ring: arms the words whose waits have ended, then
    // sleeps until one ends. No value when the ring cannot be used: the watch then
    // sleeps with futex_waitv from here on.
    std::optional<int> sleep_in_ring(std::uint64_t until_ns, const std::atomic<std::uint32_t>& own,
                                     std::uint32_t own_seen) {
        if (!ring_ || !ring_->owned_here()) {
            // A forked child's waits complete into a ring of its own.
            ring_ = WaitRing::create(kRingCapacity);
            for (Slot& s : slots_) s.armed = false;
            own_armed_ = false;
            if (!ring_) {
                use_ring_ = false;
                return std::nullopt;
            }
        }
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            Slot& s = slots_[i];
            if (!s.watched || s.armed) continue;
            // An armed wait stays armed until it ends, even when its word has changed since
            // (a writer that wakes only counted sleepers changed it while the watcher was
            // awake): that writer's next wake ends it, and the look before the sleep
            // catches the change itself.
            ring_->arm(s.change.word, s.seen, tag_of(i), true);
            s.armed = true;
        }
        if (!own_armed_) {
            // Armed with the value the caller compares with, or a later one (which ends
            // the wait at once).
            ring_->arm(reinterpret_cast<const std::uint32_t*>(&own), own_seen, kOwnTag, false);
            own_armed_ = true;
        }
        // Only writers that wake counted sleepers can change a word without ending its
        // armed wait; the kernel compares the others' words as it takes their waits.
        std::vector<WatchedWord>& counted = sleep_words_;
        counted.clear();
        for (const Slot& s : slots_) {
            if (s.watched && s.change.sleepers != nullptr) counted.push_back({s.change, s.seen});
        }
        const DeclaredAsleep asleep(counted);
        if (!asleep.nothing_changed()) return EAGAIN;
        for (;;) {
            Ends ends;
            const int ended = ring_->sleep(until_ns, [&](std::uint64_t tag, int result) {
                ends.add(mark_ended(tag, result));
            });
            if (ends.unmapped) return EFAULT;
            if (ended < 0) {
                release();
                use_ring_ = false;
                return std::nullopt;
            }
            // Nothing ended: the timeout passed or a signal came, whose handler may have a
            // verdict due.
            if (ended == 0) return EINTR;
            // Ends of removed words' waits alone (a removal's cancellation) wake nobody.
            if (ends.watched) return 0;
        }
    }

    enum class End { nobodys, watched, unmapped };
    struct Ends {
        bool watched = false;
        bool unmapped = false;
        void add(End end) noexcept {
            watched |= end != End::nobodys;
            unmapped |= end == End::unmapped;
        }
    };

    // Marks the wait tagged `tag` ended. Ends of cancelled waits, and the
    // cancellations' own, are nobody's.
    End mark_ended(std::uint64_t tag, int result) noexcept {
        if (tag == kOwnTag) {
            own_armed_ = false;
            return End::watched;
        }
        const std::size_t slot = tag & 0xffff'ffffU;
        if (slot >= slots_.size() || tag != tag_of(slot) || !slots_[slot].watched)
            return End::nobodys;
        slots_[slot].armed = false;
        return result == -EFAULT ? End::unmapped : End::watched;
    }

    // Takes the waits of the ring that ended since the last look, without a system call;
    // true when one ended on a word that is not mapped.
    bool take_ended_waits() noexcept {
        if (!ring_ || !ring_->owned_here()) return false;
        Ends ends;
        ring_->take_ended(
            [&](std::uint64_t tag, int result) { ends.add(mark_ended(tag, result)); });
        return ends.unmapped;
    }

    std::vector<Slot> slots_;
    std::size_t watched_ = 0;
    std::uint64_t full_look_ns_ = now_ns();
    std::vector<WatchedWord> sleep_words_;  // kept between sleeps: no allocation each
    bool use_ring_;
    std::unique_ptr<WaitRing> ring_;  // made at the first sleep
    bool own_armed_ = false;
};

}  // namespace velmora::futex
