// One thread sleeping until any of many channels changes.
//
// Every reader that has a wait sleeps on one 32-bit word of its segment that its
// writer wakes after each change (a seqlock counter, the low half of an insert
// count). A WaitSet holds those words and the value it last saw in each, and sleeps
// on all of them at once. Where the kernel allows it (Linux 6.7 and later), the set keeps
// a futex wait armed on every word in an io_uring between its sleeps
// (detail/futex_ring.hpp), so a sleep costs the kernel only the words that changed;
// elsewhere each sleep is one futex_waitv call over every word (Linux 5.16 and later).
// The ring is made at the set's first sleep and holds one file descriptor until the
// set is destroyed; where none can be made (no descriptor left, io_uring refused) the
// set sleeps with futex_waitv.
// Either way the kernel compares every word with its value before it sleeps on it: a
// change that lands between the set's look and its sleep makes the sleep return at
// once, as for a single wait.
//
// What wait() reports is a change of the word since the set last reported that
// channel (or since it was added), not a complete store: a seqlock counter may be odd
// when it is seen, and the reader's own load then waits for the store to finish.
//
// How a sleep meets writers that wake only when a reader declares itself asleep is
// detail/futex_waitv.hpp's: the set declares itself for the length of each sleep only.
//
// Closing a reader. A reader added with add_reader() (or with its close gate) may be
// closed at any time: each wait holds every such reader's close gate while it looks at
// their words and sleeps, so the reader's close() waits for the wait to end, and the
// wait ends with the "reader in the set was closed" error as soon as it sees the reader
// closing (the close wakes it) or finds it closed when it begins. A word added without
// a gate must stay mapped while the set is used.
//
// Thread rules: one thread waits on a set at a time; add() is not allowed while it
// waits; close() and cancel() may come from any thread (not from a signal handler:
// they wait, for microseconds, until the waiter has seen them).
// Throws: std::runtime_error on a kernel without futex_waitv, for a closed set, for
// a word that is not mapped, and for more than kMaxChannels channels; what the
// interrupt check throws.
#pragma once

#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "velmora/detail/close_gate.hpp"
#include "velmora/detail/futex.hpp"
#include "velmora/detail/futex_ring.hpp"
#include "velmora/detail/futex_waitv.hpp"

namespace velmora {

class WaitSet {
public:
    // The kernel's limit on the words of one futex_waitv call.
    static constexpr std::size_t kMaxChannels = futex::kMaxWatchedWords;

    // How the set sleeps: armed waits in an io_uring where this kernel allows them, else
    // one futex_waitv call per sleep; or futex_waitv always.
    enum class Kernel { io_uring, futex_waitv };

    explicit WaitSet(Kernel preferred = Kernel::io_uring)
        : use_ring_(preferred == Kernel::io_uring && ring_supported()) {}
    WaitSet(const WaitSet&) = delete;
    WaitSet& operator=(const WaitSet&) = delete;

    // Adds the word a reader's writer wakes (and the count of sleepers that writer
    // reads before it wakes, if it has one); returns the channel's index. The word's
    // value now is the one the first wait compares with. `gate`, when given, is the
    // reader's close gate, which every wait holds.
    std::size_t add(const futex::ChangeWord& change, CloseGate* gate = nullptr) {
        if (closed()) throw closed_error();
        if (channels_.size() == kMaxChannels) {
            throw std::runtime_error(
                fmt::format("a WaitSet holds at most {} channels (the kernel's futex_waitv limit)",
                            kMaxChannels));
        }
        channels_.push_back({change, load(change.word), false, gate});
        return channels_.size() - 1;
    }

    // Reader of another class: anything with a change_word() accessor; one with a
    // gate_pass() too may be closed while the set waits (see above).
    template <typename Reader>
    std::size_t add_reader(const Reader& reader) {
        if constexpr (requires { reader.gate_pass(); }) {
            return add(reader.change_word(), &reader.gate_pass()->gate());
        } else {
            return add(reader.change_word());
        }
    }

    std::size_t size() const noexcept { return channels_.size(); }

    // Sleeps until at least one channel's word differs from the value the set last
    // saw in it; returns the indices of all such channels, in order, and takes their
    // new values as seen. No value when the timeout passes or the wait is cancelled
    // first. A set without channels sleeps until its timeout, cancel() or close().
    std::optional<std::vector<std::size_t>> wait(const futex::WaitOptions& options = {}) {
        const std::uint32_t generation = cancels_.load();
        const Sleeping sleeping(*this, generation);
        if (closed()) throw closed_error();
        const Holding holding(channels_);
        const std::uint64_t started = futex::now_ns();
        std::uint64_t last_check = started;
        // After a sleep that no wake ended, every word is looked at (see collect_changes).
        bool look_at_all = false;
        for (bool slept = false;; slept = true) {
            // Holding refused a reader already closing; one closing since wakes the sleep.
            if (slept && holding.some_reader_closing()) throw reader_closed_error();
            std::vector<std::size_t> changed = collect_changes(look_at_all);
            if (!changed.empty()) return changed;
            if (closed()) throw closed_error();
            if (cancels_.load() != generation ||
                (options.cancel != nullptr && options.cancel->load(std::memory_order_acquire)))
                return std::nullopt;
            const std::uint64_t now = futex::now_ns();
            std::uint64_t slice = options.slice_ns;
            if (options.timeout_ns) {
                const std::uint64_t waited = now - started;
                if (waited >= *options.timeout_ns) return std::nullopt;
                slice = std::min(slice, *options.timeout_ns - waited);
            }
            const int error = sleep(slice == futex::kNoSlices ? 0 : now + slice);
            look_at_all = error != 0;
            if (options.interrupt_check != nullptr) {
                const std::uint64_t after = futex::now_ns();
                // EINTR: a signal's handler has its verdict due now.
                if (error == EINTR || after - last_check >= options.slice_ns) {
                    last_check = after;
                    options.interrupt_check();
                }
            }
        }
    }

    // Ends the wait under way (it returns no value); later waits are not affected.
    // Returns once that wait has seen it.
    void cancel() noexcept {
        const std::uint32_t cancelled = cancels_.fetch_add(1);
        wake_until([&] { return sleeping_.load() != cancelled + 1; });
    }

    // Ends the wait under way with the "closed" error, and returns once it has left;
    // every later call throws that error, and the ring's descriptor goes back.
    // Idempotent.
    void close() noexcept {
        closed_.store(true);
        wake_until([&] { return sleeping_.load() == 0; });
        // No wait touches the ring any more: one that began before the flag has left,
        // and one that begins after it sees the flag (both sequentially consistent)
        // and throws before its sleep.
        ring_.reset();
    }

    bool closed() const noexcept { return closed_.load(); }

    // True when this kernel has futex_waitv; the answer is found once per process.
    static bool supported() noexcept { return futex::waitv_supported(); }

    // How this set sleeps.
    Kernel kernel() const noexcept { return use_ring_ ? Kernel::io_uring : Kernel::futex_waitv; }

    // True when this kernel arms futex waits in an io_uring; found once per process.
    static bool ring_supported() noexcept {
        static const bool present = futex::WaitRing::create(1) != nullptr;
        return present;
    }

private:
    struct Channel {
        futex::ChangeWord change;
        std::uint32_t seen;
        bool armed = false;  // a wait on the word is in the ring
        CloseGate* gate = nullptr;
    };

    // The close gates of the channels' readers, held for the length of a wait: taken
    // before any word is read, given back when the wait returns.
    class Holding {
    public:
        explicit Holding(const std::vector<Channel>& channels) : channels_(channels) {
            for (; held_ < channels_.size(); ++held_) {
                CloseGate* gate = channels_[held_].gate;
                if (gate != nullptr && !gate->try_hold()) {
                    release();
                    throw reader_closed_error();
                }
            }
        }
        Holding(const Holding&) = delete;
        Holding& operator=(const Holding&) = delete;
        ~Holding() { release(); }

        bool some_reader_closing() const noexcept {
            return std::any_of(channels_.begin(), channels_.end(), [](const Channel& c) {
                return c.gate != nullptr && c.gate->closing();
            });
        }

    private:
        void release() noexcept {
            for (std::size_t i = 0; i < held_; ++i) {
                if (channels_[i].gate != nullptr) channels_[i].gate->release_hold();
            }
            held_ = 0;
        }

        const std::vector<Channel>& channels_;
        std::size_t held_ = 0;
    };

    // The tag of the ring's wait on cancels_; channels are tagged with their index.
    static constexpr std::uint64_t kCancelsTag = ~std::uint64_t{0};

    // Marks a wait under way, with the cancel generation it started in (plus one, so
    // that 0 means none) for cancel() and close().
    class Sleeping {
    public:
        Sleeping(WaitSet& set, std::uint32_t generation) : set_(set) {
            set_.sleeping_.store(generation + 1);
        }
        Sleeping(const Sleeping&) = delete;
        Sleeping& operator=(const Sleeping&) = delete;
        ~Sleeping() { set_.sleeping_.store(0); }

    private:
        WaitSet& set_;
    };

    // A wake can come just before the waiter's sleep, which compares the words only,
    // and be lost: so cancel() and close() wake again until the waiter has gone. Every
    // flag is sequentially consistent: either the waiter sees the flag before it
    // sleeps, or this loop sees it still marked and wakes it once more.
    template <typename Gone>
    void wake_until(Gone gone) noexcept {
        for (;;) {
            wake_all_words();
            if (gone()) return;
            const timespec pause{0, 50'000};
            ::nanosleep(&pause, nullptr);
        }
    }

    static std::uint32_t load(const std::uint32_t* word) noexcept { return futex::load_word(word); }

    // A channel whose writer wakes after every change and whose wait is armed in the ring
    // cannot have changed unseen: the change ends that wait, and taking the ended waits
    // here marks it unarmed. Only the others are looked at, which spares a wake most of
    // a hundred loads (each of a page of its own). A writer that died between its store
    // and its wake leaves an armed wait that never ends: `all`, after a sleep that no
    // wake ended, looks at every word, so such a change is seen within a slice, as a
    // single wait sees it.
    std::vector<std::size_t> collect_changes(bool all) {
        if (take_ended_waits()) throw unmapped_error();
        std::vector<std::size_t> changed;
        for (std::size_t i = 0; i < channels_.size(); ++i) {
            Channel& c = channels_[i];
            if (!all && c.armed && c.change.sleepers == nullptr) continue;
            const std::uint32_t now = load(c.change.word);
            if (now != c.seen) {
                c.seen = now;
                changed.push_back(i);
            }
        }
        return changed;
    }

    // One sleep on every word; `until_ns` is a CLOCK_MONOTONIC time, 0 for none.
    // Returns the errno of the call, 0 when a wake ended it.
    int sleep(std::uint64_t until_ns) {
        if (use_ring_) {
            if (const std::optional<int> error = sleep_in_ring(until_ns)) return *error;
        }
        if (!supported()) throw unsupported_error();
        std::vector<futex::WatchedWord>& words = sleep_words_;
        words.clear();
        for (const Channel& c : channels_) words.push_back({c.change, c.seen});
        // The cancel counter joins the sleep while the kernel's limit leaves room for it;
        // a full set is woken through its channels' words instead.
        const bool room = channels_.size() < kMaxChannels;
        const int error = futex::sleep_until_any_changes(words, room ? &cancels_ : nullptr,
                                                         cancels_.load(), until_ns);
        if (error == EFAULT) throw unmapped_error();
        if (error == ENOSYS) throw unsupported_error();
        return error;
    }

    // The sleep with waits armed in the ring: arms the words whose waits have ended, then
    // sleeps until one ends. No value when the ring cannot be used: the set then sleeps
    // with futex_waitv from here on.
    std::optional<int> sleep_in_ring(std::uint64_t until_ns) {
        if (!ring_ || !ring_->owned_here()) {
            // A forked child's waits complete into a ring of its own.
            ring_ = futex::WaitRing::create(static_cast<unsigned>(kMaxChannels) + 1);
            for (Channel& c : channels_) c.armed = false;
            cancels_armed_ = false;
            if (!ring_) {
                use_ring_ = false;
                return std::nullopt;
            }
        }
        for (std::size_t i = 0; i < channels_.size(); ++i) {
            Channel& c = channels_[i];
            if (c.armed) continue;
            // An armed wait stays armed until it ends, even when its word has changed since
            // (a writer that wakes only counted sleepers changed it while the set was
            // awake): that writer's next wake ends it, and the look before the sleep
            // catches the change itself.
            ring_->arm(c.change.word, c.seen, i, true);
            c.armed = true;
        }
        if (!cancels_armed_) {
            // Armed with the generation the wait compares with, or a later one (which
            // ends the wait at once).
            ring_->arm(reinterpret_cast<const std::uint32_t*>(&cancels_), cancels_.load(),
                       kCancelsTag, false);
            cancels_armed_ = true;
        }
        // Only writers that wake counted sleepers can change a word without ending its
        // armed wait; the kernel compares the others' words as it takes their waits.
        std::vector<futex::WatchedWord>& counted = sleep_words_;
        counted.clear();
        for (const Channel& c : channels_) {
            if (c.change.sleepers != nullptr) counted.push_back({c.change, c.seen});
        }
        const futex::DeclaredAsleep asleep(counted);
        if (!asleep.nothing_changed()) return EAGAIN;
        bool unmapped = false;
        const int ended = ring_->sleep(
            until_ns, [&](std::uint64_t tag, int result) { unmapped |= mark_ended(tag, result); });
        if (unmapped) throw unmapped_error();
        if (ended < 0) {
            ring_.reset();
            use_ring_ = false;
            // Every word is looked at from here on: no wait of the ring will end.
            for (Channel& c : channels_) c.armed = false;
            return std::nullopt;
        }
        // Nothing ended: the timeout passed or a signal came, whose handler may have a
        // verdict due.
        return ended > 0 ? 0 : EINTR;
    }

    // Marks the wait tagged `tag` ended; true when it ended on a word that is not mapped.
    bool mark_ended(std::uint64_t tag, int result) noexcept {
        if (tag == kCancelsTag) {
            cancels_armed_ = false;
            return false;
        }
        channels_[tag].armed = false;
        return result == -EFAULT;
    }

    // Takes the waits of the ring that ended since the last look, without a system call;
    // true when one ended on a word that is not mapped.
    bool take_ended_waits() noexcept {
        if (!ring_ || !ring_->owned_here()) return false;
        bool unmapped = false;
        ring_->take_ended(
            [&](std::uint64_t tag, int result) { unmapped |= mark_ended(tag, result); });
        return unmapped;
    }

    void wake_all_words() noexcept {
        for (const Channel& c : channels_) futex::wake_all(c.change.word);
        futex::wake_own(&cancels_);
    }

    static std::runtime_error closed_error() { return std::runtime_error("WaitSet is closed"); }

    static std::runtime_error reader_closed_error() {
        return std::runtime_error("WaitSet: a reader in the set was closed");
    }

    static std::runtime_error unmapped_error() {
        return std::runtime_error(
            "WaitSet: a channel's word is not mapped (a reader in the set was closed)");
    }

    static std::runtime_error unsupported_error() {
        utsname host{};
        ::uname(&host);
        return std::runtime_error(
            fmt::format("WaitSet needs the futex_waitv system call of Linux 5.16 or later; this "
                        "kernel ({}) does not have it",
                        host.release));
    }

    std::vector<Channel> channels_;
    std::vector<futex::WatchedWord> sleep_words_;  // kept between sleeps: no allocation each
    bool use_ring_;
    std::unique_ptr<futex::WaitRing> ring_;  // made at the first sleep
    bool cancels_armed_ = false;
    // Bumped by cancel(): a wait ends when it differs from the value at its start. A
    // 32-bit word, so that an empty set can sleep on it.
    std::atomic<std::uint32_t> cancels_{0};
    std::atomic<std::uint32_t> sleeping_{0};
    std::atomic<bool> closed_{false};
};

}  // namespace velmora
