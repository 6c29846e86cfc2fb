#include "velmora/img/lossless_ring.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "velmora/img/frame_ring.hpp"

namespace {

using velmora::ChannelType;
using velmora::img::LosslessLease;
using velmora::img::LosslessRingReader;
using velmora::img::LosslessRingWriter;
using velmora::img::TimeoutError;

std::string unique_name(const char* what) {
    return fmt::format("vt_cpp_{}_{}_{}", what, ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

constexpr std::size_t kFrameBytes = std::size_t{48} * 64;
ChannelType mono() { return ChannelType{"|u1", {48, 64}, 1}; }

// A frame that says which it is in every byte, so that a torn or stale frame shows.
void fill(unsigned char* data, std::uint64_t k) {
    std::memset(data, static_cast<int>(k % 251), kFrameBytes);
    std::memcpy(data, &k, sizeof k);
}

bool intact(const unsigned char* data, std::uint64_t k) {
    std::uint64_t stamped = 0;
    std::memcpy(&stamped, data, sizeof stamped);
    if (stamped != k) return false;
    for (std::size_t i = sizeof k; i < kFrameBytes; ++i)
        if (data[i] != static_cast<unsigned char>(k % 251)) return false;
    return true;
}

std::uint64_t write_frame(LosslessRingWriter& w, std::uint64_t k,
                          std::optional<std::uint64_t> timeout_ns = std::nullopt) {
    const velmora::img::FrameLoan loan = w.borrow(timeout_ns);
    fill(loan.data, k);
    return w.publish();
}

constexpr std::uint64_t kNoWait = 0;
constexpr std::uint64_t kSecond = 1'000'000'000;

// Readers in threads of their own, each with its own reader object, against a writer
// that never drops a frame: every reader sees every frame once, in order, intact.
TEST(LosslessRing, EveryReaderGetsEveryFrameInOrder) {
    const std::string name = unique_name("lossless");
    constexpr std::uint64_t kFrames = 3000;
    for (int readers = 1; readers <= 3; ++readers) {
        const std::string ring = fmt::format("{}_{}", name, readers);
        LosslessRingWriter w(ring, mono(), 3);
        std::vector<std::unique_ptr<LosslessRingReader>> attached;
        for (int i = 0; i < readers; ++i)
            attached.push_back(std::make_unique<LosslessRingReader>(ring));
        std::vector<std::uint64_t> bad(readers, 0);
        std::vector<std::thread> threads;
        for (int i = 0; i < readers; ++i)
            threads.emplace_back([&, i] {
                LosslessRingReader& r = *attached[i];
                std::uint64_t expect = 0;
                try {
                    while (expect < kFrames) {
                        std::optional<LosslessLease> lease = r.next();
                        if (!lease) {
                            r.wait_for_publish(expect, kSecond);
                            continue;
                        }
                        if (lease->frame_number() != expect || !intact(lease->data(), expect))
                            ++bad[i];
                        expect = lease->frame_number() + 1;
                    }
                } catch (const std::exception&) {
                    ++bad[i];  // a slot that no longer holds the frame it should
                }
            });
        for (std::uint64_t k = 0; k < kFrames; ++k) ASSERT_EQ(write_frame(w, k, 10 * kSecond), k);
        for (std::thread& t : threads) t.join();
        for (int i = 0; i < readers; ++i) EXPECT_EQ(bad[i], 0u) << "reader " << i;
    }
}

TEST(LosslessRing, TheWriterWaitsForAnUnreadFrameThenTimesOut) {
    const std::string name = unique_name("lossless");
    LosslessRingWriter w(name, mono(), 3);
    LosslessRingReader r(name);
    for (std::uint64_t k = 0; k < 3; ++k) write_frame(w, k, kNoWait);
    EXPECT_THROW(write_frame(w, 3, kNoWait), TimeoutError);
    const auto start = std::chrono::steady_clock::now();
    try {
        write_frame(w, 3, 50'000'000);
        ADD_FAILURE() << "the writer overwrote a frame nobody had read";
    } catch (const TimeoutError& e) {
        EXPECT_NE(std::string(e.what()).find(fmt::format("reader pid {}", ::getpid())),
                  std::string::npos)
            << e.what();
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_FALSE(w.has_loan());
    EXPECT_EQ(w.published(), 3u);
    // A lease holds its frame: reading frame 0 leaves no room until it is released.
    std::optional<LosslessLease> first = r.next();
    ASSERT_TRUE(first);
    EXPECT_THROW(write_frame(w, 3, kNoWait), TimeoutError);
    std::jthread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        first->release();
    });
    EXPECT_EQ(write_frame(w, 3, 5 * kSecond), 3u);  // woken by the release
    later.join();
    for (std::uint64_t k = 1; k <= 3; ++k) {
        std::optional<LosslessLease> lease = r.next();
        ASSERT_TRUE(lease);
        EXPECT_EQ(lease->frame_number(), k);
        EXPECT_TRUE(intact(lease->data(), k));
    }
    EXPECT_FALSE(r.next());
}

TEST(LosslessRing, ALateReaderStartsAtTheNewestFrame) {
    const std::string name = unique_name("lossless");
    LosslessRingWriter w(name, mono(), 4);
    {
        LosslessRingReader before(name);
        EXPECT_FALSE(before.next());
        write_frame(w, 0);
        const std::optional<LosslessLease> first = before.next();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->frame_number(), 0u);
    }
    for (std::uint64_t k = 1; k < 10; ++k) write_frame(w, k, kNoWait);  // nobody attached
    LosslessRingReader late(name);
    EXPECT_EQ(late.position(), 9u);
    std::optional<LosslessLease> lease = late.next();
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->frame_number(), 9u);
    EXPECT_TRUE(intact(lease->data(), 9));
    lease->release();
    // From here on the late reader holds the writer back like any other.
    for (std::uint64_t k = 10; k < 14; ++k) write_frame(w, k, kNoWait);
    EXPECT_THROW(write_frame(w, 14, kNoWait), TimeoutError);
}

// A reader in another process that dies holding a frame (SIGKILL: no clean-up of its
// own) holds the writer back only until the writer finds its lock gone.
TEST(LosslessRing, AKilledReaderIsDroppedAndNeverBlocksTheWriter) {
    const std::string name = unique_name("lossless");
    LosslessRingWriter w(name, mono(), 3);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        LosslessRingReader r(name);
        std::optional<LosslessLease> held;
        while (!held) held = r.next();  // waits for the first frame and keeps it
        const char one = 1;
        if (::write(ready[1], &one, 1) != 1) ::_exit(2);
        ::pause();
        ::_exit(0);
    }
    write_frame(w, 0);
    char got = 0;
    ASSERT_EQ(::read(ready[0], &got, 1), 1);
    EXPECT_EQ(w.readers(), 1u);
    write_frame(w, 1, kNoWait);
    write_frame(w, 2, kNoWait);
    EXPECT_THROW(write_frame(w, 3, kNoWait), TimeoutError);
    std::jthread killer([child] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::kill(child, SIGKILL);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(write_frame(w, 3, 5 * kSecond), 3u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    killer.join();
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(w.readers(), 0u);
    for (std::uint64_t k = 4; k < 10; ++k) write_frame(w, k, kNoWait);
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST(LosslessRing, AReaderClosedWithALeaseStaysAttachedUntilItIsReleased) {
    const std::string name = unique_name("lossless");
    LosslessRingWriter w(name, mono(), 2);
    auto r = std::make_unique<LosslessRingReader>(name);
    write_frame(w, 0);
    write_frame(w, 1);
    std::optional<LosslessLease> lease = r->next();
    ASSERT_TRUE(lease);
    r->close();
    EXPECT_THROW(r->next(), std::runtime_error);
    EXPECT_THROW(write_frame(w, 2, kNoWait), TimeoutError);
    EXPECT_TRUE(intact(lease->data(), 0));
    lease->release();
    EXPECT_EQ(write_frame(w, 2, kNoWait), 2u);
    EXPECT_EQ(write_frame(w, 3, kNoWait), 3u);  // the closed reader holds nothing back
}

TEST(LosslessRing, TheTwoKindsOfRingRefuseEachOther) {
    const std::string name = unique_name("lossless");
    LosslessRingWriter w(name, mono(), 3);
    try {
        velmora::img::FrameRingReader newest_wins(name);
        ADD_FAILURE() << "a newest-wins reader attached to a lossless ring";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("lossless frame ring"), std::string::npos) << e.what();
    }
    const std::string other = unique_name("newest");
    velmora::img::FrameRingWriter lossy(other, mono(), 3);
    EXPECT_THROW(LosslessRingReader{other}, std::runtime_error);
    EXPECT_THROW(LosslessRingWriter(other, mono(), 3), std::runtime_error);
    EXPECT_THROW(LosslessRingWriter(unique_name("one"), mono(), 1), std::invalid_argument);
}

// A full ring (its reader has read nothing) whose writer another thread closes after
// `delay` while the writer borrows: the borrow ends with the "closed" error.
void expect_a_close_to_end_a_borrow_after(std::chrono::microseconds delay) {
    const std::string name = unique_name("lossless");
    LosslessRingWriter w(name, mono(), 2);
    LosslessRingReader r(name);
    write_frame(w, 0);
    write_frame(w, 1);
    std::jthread closer([&] {
        std::this_thread::sleep_for(delay);
        w.close();
    });
    EXPECT_THROW(write_frame(w, 2), std::runtime_error);
}

// A writer asleep waiting for its reader.
TEST(LosslessRing, AWaitingWriterEndsWhenClosedFromAnotherThread) {
    expect_a_close_to_end_a_borrow_after(std::chrono::milliseconds(30));
}

// The close may come at any point of the borrow, before its wait too: the borrow
// reads the mapping and the writer's loan, which close() releases.
TEST(LosslessRing, ACloseFromAnotherThreadEndsABorrowAtAnyPoint) {
    for (int delay_us = 0; delay_us < 400; delay_us += 8)
        expect_a_close_to_end_a_borrow_after(std::chrono::microseconds(delay_us));
}

}  // namespace
