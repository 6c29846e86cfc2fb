// Frame rings of a C++ frame type T, on the same segments as Python's
// pixelswap.FrameRingWriter and FrameRingReader (frame_ring.hpp has the layout and the
// hand-over protocol), with loans and leases that end themselves:
//
//   using Gray = std::array<std::array<std::uint8_t, 640>, 480>;   // '|u1' (480, 640)
//   velmora::img::RingWriter<Gray> camera("cam", 4);
//   {
//       auto loan = camera.borrow();   // a free slot, filled in place
//       capture_into(*loan);           // an exception here abandons the slot
//       loan.publish();                // only now do readers see it
//   }
//   velmora::img::RingReader<Gray> viewer("cam");
//   if (auto frame = viewer.next()) use(**frame);   // released when `frame` goes
//
// A Loan publishes only when asked; destroyed unpublished (an exception unwinding
// included) it abandons its slot, which then holds no frame, and the writer can borrow
// again. A Lease keeps its frame in its slot, unchanged, until it is released or
// destroyed. Both keep the memory they point at mapped even past their writer's or
// reader's close() or destruction, so a frame in use never disappears under its user.
//
// T is trivially copyable, at most 64-byte aligned (frames start on 64-byte
// boundaries). A described struct, a number or a (nested) std::array of numbers gives
// the ring its dtype and shape; any other T takes a ChannelType of sizeof(T) bytes.
//
// Thread rules.
//   Writer: one thread at a time borrows and publishes (one loan at a time per
//     writer); a loan may be handed to another thread and published or dropped there.
//     Movable, also while a loan is out.
//   Reader: any number of threads may share one reader: latest(), next(), wait() and
//     the counts run concurrently (next() calls take turns, and each frame goes to one
//     of them). Leases may be released in any thread. close() may run beside wait();
//     leases taken stay valid. Movable, also while leases are out.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include "velmora/describe.hpp"
#include "velmora/detail/wait_options.hpp"
#include "velmora/img/frame_ring.hpp"

namespace velmora::img {

template <typename T>
class RingWriter;

// A borrowed slot of a RingWriter: fill *loan in place, then publish().
template <typename T>
class Loan {
public:
    Loan(Loan&& other) noexcept
        : writer_(std::move(other.writer_)), frame_(std::exchange(other.frame_, nullptr)) {}
    Loan& operator=(Loan&& other) noexcept {
        if (this != &other) {
            abandon();
            writer_ = std::move(other.writer_);
            frame_ = std::exchange(other.frame_, nullptr);
        }
        return *this;
    }
    Loan(const Loan&) = delete;
    Loan& operator=(const Loan&) = delete;
    ~Loan() { abandon(); }

    T& operator*() const noexcept { return *frame_; }
    T* operator->() const noexcept { return frame_; }
    T* get() const noexcept { return frame_; }
    // Whether the loan still owns its slot (neither published nor abandoned).
    bool active() const noexcept { return writer_ != nullptr; }

    // Publishes the slot as the next frame and returns its frame number; the loan is
    // then spent (its memory may be reused by the writer).
    std::uint64_t publish() {
        if (!writer_) throw std::logic_error("this loan was already published or abandoned");
        const std::uint64_t p = writer_->publish();
        end();
        return p;
    }

    // Gives the slot back unpublished; nothing of it reaches the readers.
    void abandon() noexcept {
        if (!writer_) return;
        writer_->abandon();
        end();
    }

private:
    friend class RingWriter<T>;
    Loan(std::shared_ptr<FrameRingWriter> writer, T* frame) noexcept
        : writer_(std::move(writer)), frame_(frame) {}

    void end() noexcept {
        std::exchange(writer_, nullptr)->drop_mapping();
        frame_ = nullptr;
    }

    std::shared_ptr<FrameRingWriter> writer_;  // null once spent
    T* frame_;
};

template <typename T>
class RingWriter {
    static_assert(std::is_trivially_copyable_v<T>);
    static_assert(alignof(T) <= 64, "frames start on 64-byte boundaries");

public:
    // A ring of `slot_count` frames of T, its dtype and shape derived from T.
    RingWriter(const std::string& name, std::uint64_t slot_count)
        requires HasChannelType<T>
        : RingWriter(name, channel_type_of<T>(), slot_count) {}

    // Any T: `type` describes sizeof(T) bytes.
    RingWriter(const std::string& name, const ChannelType& type, std::uint64_t slot_count)
        : writer_(std::make_shared<FrameRingWriter>(name, record_type_for<T>(name, type),
                                                    slot_count)) {}

    RingWriter(RingWriter&&) noexcept = default;
    RingWriter& operator=(RingWriter&&) noexcept = default;
    // Closes this opener; a loan still out keeps its memory but can no longer publish.
    ~RingWriter() {
        if (writer_) writer_->close();
    }

    // Writer: a free slot, owned by the loan until it publishes or ends. Throws when
    // every slot is leased, or when a loan of this writer is still out.
    Loan<T> borrow() {
        const FrameLoan slot = writer_->borrow();
        writer_->share_mapping();  // the loan's, until it ends
        return Loan<T>(writer_, reinterpret_cast<T*>(slot.data));
    }

    // Writer: borrows, copies `frame` in and publishes; returns the frame number.
    std::uint64_t write(const T& frame) { return writer_->write(&frame, sizeof(T)); }

    std::uint64_t published() const { return writer_->published(); }
    std::uint64_t slot_count() const noexcept { return writer_->slot_count(); }
    const ChannelDescriptor& descriptor() const noexcept { return writer_->descriptor(); }
    ShmHeader header() const { return writer_->header(); }
    void close() noexcept { writer_->close(); }
    const std::string& name() const noexcept { return writer_->name(); }

private:
    // Shared with the loans, which reach the writer to publish or abandon.
    std::shared_ptr<FrameRingWriter> writer_;
};

template <typename T>
class RingReader;

// A frame held by a RingReader: it stays in its slot, unchanged, until released.
template <typename T>
class Lease {
public:
    Lease(Lease&&) noexcept = default;
    // The held lease goes first, while the reader it points back at is still kept.
    Lease& operator=(Lease&& other) noexcept {
        lease_ = std::move(other.lease_);
        reader_ = std::move(other.reader_);
        return *this;
    }

    const T& operator*() const noexcept { return *frame(); }
    const T* operator->() const noexcept { return frame(); }
    const T* get() const noexcept { return frame(); }
    bool held() const noexcept { return lease_.held(); }
    std::uint64_t frame_number() const noexcept { return lease_.frame_number(); }
    std::uint64_t published_ns() const noexcept { return lease_.published_ns(); }
    // Frames passed over before this one (next() only): the writer refilled them first.
    std::uint64_t skipped() const noexcept { return lease_.skipped(); }
    // Lets the writer reuse the slot; the frame must not be read afterwards.
    void release() noexcept { lease_.release(); }

private:
    friend class RingReader<T>;
    Lease(std::shared_ptr<const FrameRingReader> reader, FrameLease lease) noexcept
        : reader_(std::move(reader)), lease_(std::move(lease)) {}
    const T* frame() const noexcept { return reinterpret_cast<const T*>(lease_.data()); }

    // Declared first, so destroyed after the lease that points back at it.
    std::shared_ptr<const FrameRingReader> reader_;
    FrameLease lease_;
};

template <typename T>
class RingReader {
    static_assert(std::is_trivially_copyable_v<T>);
    static_assert(alignof(T) <= 64, "frames start on 64-byte boundaries");

public:
    // Attaches to an existing ring of T's; next() starts at its newest frame.
    explicit RingReader(const std::string& name) : state_(std::make_shared<State>(name)) {
        check_reader_type<T>(name, state_->reader.descriptor());
    }

    RingReader(RingReader&&) noexcept = default;
    RingReader& operator=(RingReader&&) noexcept = default;
    // Closes this opener; leases still out stay valid until they go.
    ~RingReader() {
        if (state_) state_->reader.close();
    }

    // The newest published frame; no value before the first publish.
    std::optional<Lease<T>> latest() const { return lease(state_->reader.latest()); }

    // The oldest frame after the last one next() returned (see skipped()); no value
    // when nothing newer has been published.
    std::optional<Lease<T>> next() { return lease(state_->reader.next()); }

    // Blocks until the publish count differs from `after`; returns it, or no value
    // when `timeout` passes or `stop` is requested first.
    std::optional<std::uint64_t> wait(
        std::uint64_t after, std::optional<std::chrono::nanoseconds> timeout = std::nullopt,
        std::stop_token stop = {}) const {
        return velmora::detail::wait_until_stopped(stop, [&](const CancelFlag* cancel) {
            return state_->reader.wait_for_publish(after, velmora::detail::timeout_ns(timeout),
                                                   nullptr, cancel);
        });
    }

    // Blocks until a frame is published after this call (Python's wait() without
    // `after`).
    std::optional<std::uint64_t> wait(
        std::optional<std::chrono::nanoseconds> timeout = std::nullopt,
        std::stop_token stop = {}) const {
        return wait(published(), timeout, std::move(stop));
    }

    std::uint64_t published() const { return state_->reader.published(); }
    // The number of the frame next() wants next.
    std::uint64_t position() const { return state_->reader.position(); }
    std::uint64_t leased_slots() const { return state_->reader.leased_slots(); }
    std::uint64_t slot_count() const noexcept { return state_->reader.slot_count(); }
    const ChannelDescriptor& descriptor() const noexcept { return state_->reader.descriptor(); }
    ShmHeader header() const { return state_->reader.header(); }
    void close() noexcept { state_->reader.close(); }
    const std::string& name() const noexcept { return state_->reader.name(); }
    // For a WaitSet (wait_set.hpp).
    futex::ChangeWord change_word() const { return state_->reader.change_word(); }
    std::unique_ptr<CloseGate::Pass> gate_pass() const { return state_->reader.gate_pass(); }

private:
    // On the heap, shared with the leases: the byte-level reader cannot move (its
    // leases point back at it) and must outlive them.
    struct State {
        explicit State(const std::string& name) : reader(name) {}
        FrameRingReader reader;
    };

    std::optional<Lease<T>> lease(std::optional<FrameLease> taken) const {
        if (!taken) return std::nullopt;
        return Lease<T>(std::shared_ptr<const FrameRingReader>(state_, &state_->reader),
                        std::move(*taken));
    }

    std::shared_ptr<State> state_;
};

}  // namespace velmora::img
