#include "velmora/img/frame_ring.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "velmora/record_channel.hpp"
#include "velmora/record_stream.hpp"

namespace {

using velmora::ChannelType;
using velmora::img::FrameRingReader;
using velmora::img::FrameRingWriter;

std::string unique_name(const char* what) {
    return fmt::format("vt_cpp_{}_{}_{}", what, ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

ChannelType mono() { return ChannelType{"|u1", {48, 64}, 1}; }

// The first byte of the newest frame, or -1 (and a failure) when there is none.
int first_byte_of_latest(const FrameRingReader& r) {
    const auto lease = r.latest();
    if (!lease) {
        ADD_FAILURE() << "no frame published";
        return -1;
    }
    return lease->data()[0];
}

void fill(FrameRingWriter& w, std::uint8_t value) {
    const velmora::img::FrameLoan loan = w.borrow();
    std::memset(loan.data, value, w.item_size());
    w.publish();
}

TEST(FrameRing, LeasedSlotsAreNeverReusedAndAFullRingIsRefused) {
    const std::string name = unique_name("ring");
    FrameRingWriter w(name, mono(), 3);
    FrameRingReader r(name);
    EXPECT_FALSE(r.latest().has_value());
    fill(w, 1);
    std::optional<velmora::img::FrameLease> first = r.latest();
    fill(w, 2);
    std::optional<velmora::img::FrameLease> second = r.latest();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(r.leased_slots(), 2u);
    for (int k = 3; k < 20; ++k) fill(w, static_cast<std::uint8_t>(k));  // one slot left
    EXPECT_EQ(first->data()[0], 1);
    EXPECT_EQ(second->data()[w.item_size() - 1], 2);
    std::optional<velmora::img::FrameLease> third = r.latest();
    EXPECT_THROW(w.borrow(), std::runtime_error);
    third.reset();
    first.reset();
    EXPECT_NO_THROW(fill(w, 50));
    EXPECT_EQ(first_byte_of_latest(r), 50);
}

TEST(FrameRing, ClosingKeepsLentMemoryAndPublishesNothingHalfFilled) {
    const std::string name = unique_name("ring");
    const std::string file = "/dev/shm/" + name;
    FrameRingWriter w(name, mono(), 3);
    FrameRingReader r(name);
    fill(w, 1);
    std::optional<velmora::img::FrameLease> lease = r.latest();
    ASSERT_TRUE(lease);
    r.close();
    r.close();
    EXPECT_THROW(r.latest(), std::runtime_error);
    EXPECT_THROW(r.published(), std::runtime_error);
    for (int k = 2; k < 10; ++k) fill(w, static_cast<std::uint8_t>(k));
    EXPECT_EQ(lease->data()[w.item_size() - 1], 1);  // still mapped and still pinned

    FrameRingReader other(name);
    const std::uint64_t published = other.published();
    const velmora::img::FrameLoan loan = w.borrow();
    std::memset(loan.data, 77, w.item_size());
    w.close();
    EXPECT_THROW(w.publish(), std::runtime_error);
    EXPECT_EQ(other.published(), published);
    EXPECT_EQ(first_byte_of_latest(other), 9);

    other.close();
    EXPECT_EQ(::access(file.c_str(), F_OK), 0);  // the lease keeps the closed reader open
    lease.reset();
    EXPECT_NE(::access(file.c_str(), F_OK), 0);
}

TEST(FrameRing, AKilledReaderLeavesNoLease) {
    const std::string name = unique_name("ring");
    FrameRingWriter w(name, mono(), 2);
    fill(w, 1);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        FrameRingReader r(name);
        std::optional<velmora::img::FrameLease> lease = r.latest();
        const char byte = lease ? 'y' : 'n';
        (void)::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');
    fill(w, 2);  // the other slot
    FrameRingReader mine(name);
    {
        std::optional<velmora::img::FrameLease> newest = mine.latest();
        EXPECT_THROW(w.borrow(), std::runtime_error);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    for (int k = 3; k < 7; ++k) fill(w, static_cast<std::uint8_t>(k));
    EXPECT_EQ(first_byte_of_latest(mine), 6);
}

// A word of the ring's segment, read through the file as another process would.
std::uint64_t word_at(const std::string& name, off_t offset, std::size_t size) {
    const int fd = ::open(("/dev/shm/" + name).c_str(), O_RDONLY);
    std::uint64_t value = 0;
    EXPECT_EQ(::pread(fd, &value, size, offset), static_cast<ssize_t>(size));
    ::close(fd);
    return value;
}

// The words that let the writer skip its system calls must follow the leases and waits
// exactly: a lessee word left at zero under a lease would let the writer refill it.
TEST(FrameRing, LesseeAndSleeperWordsFollowLeasesAndWaits) {
    namespace d = velmora::img::detail;
    const std::string name = unique_name("ring");
    constexpr std::uint64_t kSlots = 3;
    FrameRingWriter w(name, mono(), kSlots);
    FrameRingReader r(name);
    FrameRingReader other(name);
    const auto lessees = [&](std::uint64_t slot) {
        return word_at(name, static_cast<off_t>(d::kSlotRecordsOffset + 24 * kSlots + 8 * slot), 8);
    };
    fill(w, 1);
    std::optional<velmora::img::FrameLease> a = r.latest();
    std::optional<velmora::img::FrameLease> b = r.latest();
    std::optional<velmora::img::FrameLease> c = other.latest();
    ASSERT_TRUE(a && b && c);
    const std::uint64_t slot = a->slot();
    EXPECT_EQ(lessees(slot), 2u);  // one per reader object, however many leases it holds
    a.reset();
    EXPECT_EQ(lessees(slot), 2u);
    b.reset();
    EXPECT_EQ(lessees(slot), 1u);
    for (int k = 2; k < 8; ++k) fill(w, static_cast<std::uint8_t>(k));
    EXPECT_EQ(c->data()[0], 1);
    c.reset();
    for (std::uint64_t s = 0; s < kSlots; ++s) EXPECT_EQ(lessees(s), 0u);

    const std::uint64_t before = r.published();
    std::optional<std::uint64_t> woke;
    std::thread waiter([&] { woke = r.wait_for_publish(before, 20'000'000'000); });
    bool saw_sleeper = false;
    for (int i = 0; i < 5000 && !saw_sleeper; ++i) {
        saw_sleeper = word_at(name, d::kSleepersOffset, 4) == 1;
        if (!saw_sleeper) ::usleep(1000);
    }
    EXPECT_TRUE(saw_sleeper);
    fill(w, 9);
    waiter.join();
    EXPECT_EQ(woke, before + 1);
    EXPECT_EQ(word_at(name, d::kSleepersOffset, 4), 0u);
}

TEST(FrameRing, TypesAreCheckedAgainstTheDescriptor) {
    const std::string name = unique_name("ring");
    FrameRingWriter w(name, mono(), 3);
    EXPECT_THROW(FrameRingWriter(name, ChannelType{"|u1", {48, 65}, 1}, 3), std::runtime_error);
    velmora::ChannelExpectation wrong;
    wrong.dtype = "<u2";
    EXPECT_THROW(FrameRingReader(name, wrong), std::runtime_error);
    EXPECT_THROW(velmora::RecordReader{name}, std::runtime_error);
    EXPECT_THROW(FrameRingWriter(unique_name("other"), mono(), 1), std::invalid_argument);
}

struct Pose {
    double xyz[3];
    double q[4];
};

TEST(Records, TypedRecordsRoundTripAndWaitForStores) {
    const std::string name = unique_name("pose");
    velmora::TypedRecordWriter<Pose> w(name, ChannelType{"<f8", {7}, 8});
    velmora::TypedRecordReader<Pose> r(name);
    EXPECT_EQ(r.load().q[3], 0.0);
    EXPECT_FALSE(r.wait_for_store(0, 1'000'000).has_value());
    w.store(Pose{{1, 2, 3}, {0, 0, 0, 1}});
    EXPECT_EQ(r.wait_for_store(0, std::nullopt), 2u);
    EXPECT_EQ(r.load().q[3], 1.0);
    EXPECT_THROW(velmora::TypedRecordWriter<Pose>(name, ChannelType{"<f8", {6}, 8}),
                 std::invalid_argument);
    EXPECT_THROW(velmora::TypedRecordReader<double>{name}, std::runtime_error);
}

TEST(Streams, ReadSinceCountsWhatWasOverwritten) {
    const std::string name = unique_name("stream");
    struct Sample {
        std::uint64_t t;
        double value;
    };
    velmora::RecordStreamWriter w(name, ChannelType{"[('t', '<u8'), ('value', '<f8')]", {}, 16}, 4,
                                  0, "t");
    velmora::RecordStreamReader r(name);
    for (std::uint64_t k = 0; k < 10; ++k) {
        const Sample s{100 * k, -double(k)};
        w.insert(&s);
    }
    std::vector<Sample> out(4);
    const velmora::StreamReadResult res = r.read_since(3, out.data());
    EXPECT_EQ(res.copied, 4u);
    EXPECT_EQ(res.overwritten, 3u);
    EXPECT_EQ(res.next_count, 10u);
    EXPECT_EQ(out[0].t, 600u);
    Sample closest{};
    ASSERT_TRUE(r.find_closest(740, std::nullopt, &closest));
    EXPECT_EQ(closest.t, 700u);
}

// Run by tests/test_frame_ring.py with VELMORA_RING_NAME set: a camera driver that
// publishes 1080p mono frames whose pixels hold the frame number.
TEST(CrossProcess, CameraDriver) {
    const char* name = std::getenv("VELMORA_RING_NAME");
    if (name == nullptr) GTEST_SKIP() << "run by the Python frame ring tests";
    const char* frames_text = std::getenv("VELMORA_RING_FRAMES");
    ASSERT_NE(frames_text, nullptr) << "VELMORA_RING_FRAMES says how many frames to publish";
    const int frames = std::stoi(frames_text);
    FrameRingWriter w(name, ChannelType{"|u1", {1080, 1920}, 1}, 4);
    for (int k = 0; k < frames; ++k) {
        const velmora::img::FrameLoan loan = w.borrow();
        std::memset(loan.data, k % 256, w.item_size());
        EXPECT_EQ(w.publish(), static_cast<std::uint64_t>(k));
        ::usleep(1000);
    }
}

}  // namespace
