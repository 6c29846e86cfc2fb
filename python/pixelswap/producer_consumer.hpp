// Frame hand-off with strict turn-taking between producer and consumer processes.
//
// One image segment N holds one frame; two named semaphores count the turns:
//   N + "_read_sem"   frames stored and not yet loaded (0 or 1), starts at 0
//   N + "_write_sem"  free slots for a producer (0 or 1), starts at 1
// For one producer and one consumer the counts (read, write) go (0,1) idle, (0,0) while
// the producer copies, (1,0) frame pending, (0,0) while the consumer copies, (0,1).
// The segment is written only by whoever holds the free slot and read only by whoever
// holds the pending frame, so the copies never overlap.
//
// Included only by the binding of this class: the type is private to the module.
#pragma once

#include <cstring>
#include <memory>
#include <string>

#include "bindings.hpp"
#include "shm/semaphore.hpp"
#include "shm/shm.hpp"

namespace pixelswap {
namespace {

class ShmProducerConsumer {
public:
    // Each count of the pair lies in [0, 1] whenever both sides follow the protocol.
    // A side that attaches while a frame is pending finds read_sem at 1, above its
    // starting value: that is the frame waiting for it, so it joins the existing
    // semaphore instead of replacing it (which would leave the peer on an unlinked
    // semaphore and both sides blocked). Anything above 1 is still reset.
    static constexpr int kMaxCount = 1;

    // The segment is opened first: shm::path refuses a bad name before any semaphore
    // exists. A failing step destroys the members already built, in reverse order.
    explicit ShmProducerConsumer(const std::string& name)
        : shm_(shm::path(name), sizeof(Image)),
          read_sem_(name + "_read_sem", 0, kMaxCount),
          write_sem_(name + "_write_sem", 1, kMaxCount),
          image_(std::make_shared<Image>()) {}

    // Producer: waits for the free slot, copies the whole record (header and pixels)
    // into the segment, then announces it. `check` runs when a signal interrupts the
    // wait; if it throws, no slot was taken and nothing was copied.
    void store(const Image& image, shm::InterruptCheck check = nullptr) {
        write_sem_.wait_interruptible(check);
        std::memcpy(shm_.get(), &image, sizeof(Image));
        read_sem_.post();
    }

    // Consumer: waits for the pending frame, copies it over the receive image in place
    // and frees the slot. Everyone holding the receive image sees the newest frame.
    std::shared_ptr<Image> load(shm::InterruptCheck check = nullptr) {
        read_sem_.wait_interruptible(check);
        std::memcpy(image_.get(), shm_.get(), sizeof(Image));
        write_sem_.post();
        return image_;
    }

    // Member order gives the destruction order: the receive image, then write_sem and
    // read_sem (each posted once, releasing a peer blocked on it, and unlinked), then
    // the segment file.
private:
    shm::Shm shm_;
    shm::Semaphore read_sem_;
    shm::Semaphore write_sem_;
    std::shared_ptr<Image> image_;
};

static_assert(sizeof(Image) == 24883216);

}  // namespace
}  // namespace pixelswap
