// One frame shared by name, double-buffered per reader: writers copy whole frames into
// the segment N under the lock of N + "_lock"; each reader's runner thread copies the
// segment, under the same lock, into that reader's private image and publishes it.
// Readers look at their private image without any lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <sys/xattr.h>

#include <fmt/format.h>

#include "shm/shm.hpp"
#include "velmora/img/futex_lock.hpp"
#include "velmora/img/swap_runner.hpp"

namespace velmora {

// The handle shows whatever image its double buffer currently publishes, read at the
// moment of each access; it is a live view, not a frozen copy.
template <class Image>
struct Snapshot {
    // The current image pointer changes on the runner thread while the reader looks.
    const std::atomic<const Image*>* ref;

    const Image& image() const noexcept {
        // Acquire: pairs with the swap's release store, so a newly published private
        // image is seen whole.
        return *ref->load(std::memory_order_acquire);
    }
    std::uint64_t timestamp() const noexcept { return image().timestamp; }
    std::uint64_t frame_number() const noexcept { return image().frame_number; }
};

template <class Image>
std::string repr(const Snapshot<Image>& snapshot) {
    const Image& image = snapshot.image();
    const std::uint64_t timestamp = image.timestamp;
    const std::uint64_t frame_number = image.frame_number;
    return fmt::format("Snapshot(ptr={:p}, timestamp={}, frame_number={})",
                       static_cast<const void*>(&image), timestamp, frame_number);
}

// The error function of the Python module: the runner's text goes to standard output
// exactly as given.
inline void print_error(std::string_view text) { fmt::print("{}", text); }

template <class Image>
class DoubleBufferShm {
public:
    using ErrorFunction = void (*)(std::string_view);

    // Members are built in declaration order; a throw destroys the ones already built,
    // which removes the files they opened.
    DoubleBufferShm(const std::string& name, ErrorFunction error_function)
        : shm(shm::path(name), sizeof(Image)),
          lock(shm::path(name + "_lock"), sizeof(std::uint32_t)),
          lock_word(lock),
          pre_allocated(std::make_unique<Image>()),
          published(nullptr),
          current(nullptr),
          target(&published),
          destination(pre_allocated.get()),
          source(nullptr),
          runner(std::make_unique<SwapRunner>(
              [this] { swap(); },
              [error_function](std::string_view text) { error_function(text); })) {
        *target = segment();
        // Nothing can read this before the constructor returns.
        current.store(published, std::memory_order_relaxed);
    }

    DoubleBufferShm(const DoubleBufferShm&) = delete;
    DoubleBufferShm& operator=(const DoubleBufferShm&) = delete;

    // No swap may run once the files and the private image start to go.
    ~DoubleBufferShm() {
        runner.reset();
        lock.destroy();
        pre_allocated.reset();
        shm.destroy();
    }

    void store(const Image& image) {
        FutexLock::Guard held(lock_word);
        mark_partial(true);
        std::memcpy(shm.get(), &image, sizeof(Image));
        mark_partial(false);
    }

    Snapshot<Image> load() noexcept {
        // Published to the runner by the trigger's release store.
        source.store(segment(), std::memory_order_relaxed);
        runner->trigger();
        return Snapshot<Image>{&current};
    }

    void wait() noexcept { runner->wait(); }

    const Image* segment() const noexcept { return static_cast<const Image*>(shm.get()); }

    shm::Shm shm;
    shm::Shm lock;
    FutexLock lock_word;
    std::unique_ptr<Image> pre_allocated;
    const Image* published;
    std::atomic<const Image*> current;
    const Image** target;
    Image* destination;
    // Set by `load` on the Python thread while the runner may be copying; the swap
    // takes it with an exchange, so a `load` during a copy leaves it set for one more
    // copy, and a run that finds it already taken (its `load` was served by the copy
    // before) copies nothing.
    std::atomic<const Image*> source;
    std::unique_ptr<SwapRunner> runner;

private:
    // A store marks the segment file while it copies, with an extended attribute: the
    // mark outlives a writer killed in the middle of the copy, when the frame in the
    // segment is part new, part old. Swaps hold the lock, so no live store is under
    // way when they look: a mark they see was left by a dead one, and they keep
    // showing their last whole frame until the next store completes and clears it.
    // Where the file system keeps no such attributes the calls fail and nothing is
    // detected, as before.
    static constexpr const char* kPartialStoreMark = "user.velmora.partial_store";

    void mark_partial(bool partial) noexcept {
        if (partial) {
            ::fsetxattr(shm.descriptor(), kPartialStoreMark, "1", 1, 0);
        } else {
            ::fremovexattr(shm.descriptor(), kPartialStoreMark);
        }
    }

    bool left_partial() const noexcept {
        char mark;
        return ::fgetxattr(shm.descriptor(), kPartialStoreMark, &mark, sizeof mark) >= 0;
    }

    void swap() {
        // Ordered by the runner's acquiring take of the request.
        const Image* from = source.exchange(nullptr, std::memory_order_relaxed);
        if (from == nullptr) return;
        FutexLock::Guard held(lock_word, FutexLock::Role::swap);
        if (!left_partial()) std::memcpy(destination, from, sizeof(Image));
        *target = destination;
        // Release: a snapshot that sees the private image sees the finished copy.
        current.store(published, std::memory_order_release);
    }
};

template <class Image>
std::string repr(const DoubleBufferShm<Image>& buffer) {
    return fmt::format("DoubleBufferShm(shm={:p}, pre_allocated={:p})", buffer.shm.get(),
                       static_cast<const void*>(buffer.pre_allocated.get()));
}

}  // namespace velmora
