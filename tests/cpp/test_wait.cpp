// The readers' blocking waits, driven by writer threads on their own mappings (as
// separate processes would be): a store wakes the sleeper, timeouts and cancellation
// end the wait without a store, an interruption check can abandon it, a cell left odd
// reports the stall, and a sleeper that always passes the last counter it saw misses
// no store.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "velmora/cyclic_buffer.hpp"
#include "velmora/futex.hpp"
#include "velmora/seqlock.hpp"
#include "velmora/stamped.hpp"

namespace {

using Record = velmora::Stamped<double>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string unique_name(const char* what) {
    static int counter = 0;
    return "vt_cpp_wait_" + std::string(what) + "_" + std::to_string(::getpid()) + "_" +
           std::to_string(counter++);
}

velmora::futex::WaitOptions within(std::chrono::milliseconds limit) {
    return {static_cast<std::uint64_t>(std::chrono::nanoseconds(limit).count()), nullptr, nullptr};
}

TEST(SeqlockWait, ReturnsTheEvenCounterOfTheNextStore) {
    const std::string name = unique_name("cell");
    velmora::SeqlockWriter<double> writer(name);
    velmora::SeqlockReader<double> reader(name);
    std::thread later([&] {
        std::this_thread::sleep_for(50ms);
        writer.store(1.5);
    });
    const auto counter = reader.wait_for_store(std::nullopt, within(20'000ms));
    later.join();
    ASSERT_TRUE(counter.has_value());
    EXPECT_EQ(*counter, 2u);
    EXPECT_EQ(reader.load(), 1.5);
    // A counter the caller already saw is passed explicitly: the store is not missed.
    EXPECT_EQ(reader.wait_for_store(0u, within(0ms)), std::optional<std::uint32_t>(2u));
}

TEST(SeqlockWait, TimesOutCancelsAndInterrupts) {
    const std::string name = unique_name("quiet");
    velmora::SeqlockReader<double> reader(name);
    const auto t0 = Clock::now();
    EXPECT_FALSE(reader.wait_for_store(std::nullopt, within(60ms)).has_value());
    EXPECT_GE(Clock::now() - t0, 60ms);

    std::atomic<bool> cancel{false};
    std::thread canceller([&] {
        std::this_thread::sleep_for(30ms);
        cancel.store(true, std::memory_order_release);
        reader.wake_waiters();
    });
    EXPECT_FALSE(reader.wait_for_store(std::nullopt, {std::nullopt, nullptr, &cancel}).has_value());
    canceller.join();

    static std::atomic<int> checks{0};
    checks = 0;
    const velmora::futex::WaitOptions interruptible{std::nullopt,
                                                    [] {
                                                        if (++checks == 3)
                                                            throw std::runtime_error("stop");
                                                    },
                                                    nullptr};
    EXPECT_THROW(reader.wait_for_store(std::nullopt, interruptible), std::runtime_error);
    EXPECT_EQ(checks.load(), 3);
}

TEST(SeqlockWait, ACellLeftOddReportsTheStall) {
    const std::string name = unique_name("odd");
    velmora::SeqlockReader<double> reader(name);
    shm::Shm raw(shm::path(name), sizeof(velmora::SeqlockCell<double>));
    static_cast<velmora::SeqlockCell<double>*>(raw.get())->counter = 7;
    const auto t0 = Clock::now();
    try {
        reader.wait_for_store(std::nullopt, within(20'000ms));
        FAIL() << "the wait returned";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("seqlock wait"), std::string::npos) << e.what();
    }
    EXPECT_GE(Clock::now() - t0, std::chrono::nanoseconds(velmora::kStallLimitNs));
}

TEST(CyclicBufferWait, ASleeperPassingItsLastCountMissesNoInsert) {
    const std::string name = unique_name("ring");
    velmora::CyclicBufferWriter<Record, 64> writer(name);
    velmora::CyclicBufferReader<Record, 64> reader(name);
    constexpr std::uint64_t kInserts = 200'000;
    std::thread producer([&] {
        for (std::uint64_t k = 1; k <= kInserts; ++k) writer.insert(velmora::stamp(0.0, k));
    });
    std::uint64_t count = 0;
    std::uint64_t next_sequence = 1;
    std::uint64_t wakes = 0;
    bool in_order = true;
    while (count < kInserts) {
        const auto woke = reader.wait_for_insert(count, within(20'000ms));
        ASSERT_TRUE(woke.has_value()) << "asleep with inserts pending at " << count;
        auto since = reader.read_since(count);
        next_sequence += since.missed;
        for (const Record& r : since.values) in_order &= r.sequence == next_sequence++;
        count = since.next;
        ++wakes;
    }
    producer.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(next_sequence, kInserts + 1);
    EXPECT_GT(wakes, 0u);
}

}  // namespace
