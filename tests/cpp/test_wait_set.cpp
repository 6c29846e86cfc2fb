// One thread sleeping on many channels: the WaitSet reports exactly the channels that
// changed, sleeps through none of their wakes (its waits have no slices here, so a
// lost wake hangs until the timeout), registers as a sleeper with writers that wake
// only then, and ends early on cancel(), close(), its timeout and an interrupt check.
// Writers are other threads on their own mappings, as separate processes would be.
// Every test runs with each way the set can sleep: waits armed in an io_uring, and one
// futex_waitv call per sleep.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "velmora/cyclic_buffer.hpp"
#include "velmora/describe.hpp"
#include "velmora/img/frame_ring.hpp"
#include "velmora/img/typed_frame_ring.hpp"
#include "velmora/record_channel.hpp"
#include "velmora/seqlock.hpp"
#include "velmora/stamped.hpp"
#include "velmora/typed_stream.hpp"
#include "velmora/wait_set.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Indices = std::vector<std::size_t>;
using namespace std::chrono_literals;

std::string unique_name(const char* what) {
    static int counter = 0;
    return "vt_cpp_wait_set_" + std::string(what) + "_" + std::to_string(::getpid()) + "_" +
           std::to_string(counter++);
}

velmora::futex::WaitOptions unsliced_within(std::chrono::milliseconds limit) {
    velmora::futex::WaitOptions options;
    options.timeout_ns = static_cast<std::uint64_t>(std::chrono::nanoseconds(limit).count());
    options.slice_ns = velmora::futex::kNoSlices;
    return options;
}

constexpr std::chrono::milliseconds kWakeLimit{5'000};

// The result of a wait that sleeps without slices for at most kWakeLimit, or none
// when it slept that long: its wake was lost, whatever it found afterwards.
template <typename Wait>
auto woken_in_time(Wait wait) -> decltype(wait(velmora::futex::WaitOptions{})) {
    const auto start = Clock::now();
    auto result = wait(unsliced_within(kWakeLimit));
    if (Clock::now() - start >= kWakeLimit) return std::nullopt;
    return result;
}

velmora::ChannelType f64() { return {"<f8", {}, 8}; }

std::size_t open_descriptors() {
    const std::filesystem::directory_iterator entries("/proc/self/fd");
    return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

using Kernel = velmora::WaitSet::Kernel;

class WaitSet : public ::testing::TestWithParam<Kernel> {
protected:
    void SetUp() override {
        if (GetParam() == Kernel::io_uring && !velmora::WaitSet::ring_supported())
            GTEST_SKIP() << "this kernel does not arm futex waits in an io_uring";
    }
};

INSTANTIATE_TEST_SUITE_P(Kernels, WaitSet, ::testing::Values(Kernel::io_uring, Kernel::futex_waitv),
                         [](const auto& param_info) {
                             return param_info.param == Kernel::io_uring ? "io_uring"
                                                                         : "futex_waitv";
                         });

TEST_P(WaitSet, ReportsExactlyTheChannelsThatChangedOnce) {
    const std::string cells = unique_name("cells");
    const std::string ring = unique_name("ring");
    std::vector<std::unique_ptr<velmora::SeqlockWriter<double>>> writers;
    std::vector<std::unique_ptr<velmora::SeqlockReader<double>>> readers;
    velmora::WaitSet set(GetParam());
    for (int i = 0; i < 3; ++i) {
        writers.push_back(
            std::make_unique<velmora::SeqlockWriter<double>>(cells + std::to_string(i)));
        readers.push_back(
            std::make_unique<velmora::SeqlockReader<double>>(cells + std::to_string(i)));
        EXPECT_EQ(set.add_reader(*readers.back()), static_cast<std::size_t>(i));
    }
    velmora::CyclicBufferWriter<velmora::Stamped<double>, 64> ring_writer(ring);
    velmora::CyclicBufferReader<velmora::Stamped<double>, 64> ring_reader(ring);
    EXPECT_EQ(set.add_reader(ring_reader), 3u);

    EXPECT_EQ(set.kernel(), GetParam());
    EXPECT_EQ(set.wait(unsliced_within(0ms)), std::nullopt);
    writers[0]->store(1.0);
    writers[2]->store(2.0);
    writers[2]->store(3.0);
    EXPECT_EQ(set.wait(unsliced_within(1000ms)), (Indices{0, 2}));
    // Reported once: nothing has changed since.
    EXPECT_EQ(set.wait(unsliced_within(20ms)), std::nullopt);

    std::thread later([&] {
        std::this_thread::sleep_for(30ms);
        ring_writer.insert(velmora::stamp(1.0, 1));
    });
    EXPECT_EQ(woken_in_time([&](const auto& o) { return set.wait(o); }), (Indices{3}));
    later.join();
}

// Writers that wake only while their sleepers count is not zero (a record channel, a
// frame ring): the set must count itself with each, or these waits hang.
template <typename Reader, typename Store>
void expect_every_store_to_wake_the_set(Kernel kernel, const Reader& reader, Store store) {
    velmora::WaitSet set(kernel);
    set.add_reader(reader);
    for (int k = 1; k <= 200; ++k) {
        std::thread later([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(k % 7 * 100));
            store(k);
        });
        const auto woke = woken_in_time([&](const auto& o) { return set.wait(o); });
        later.join();
        ASSERT_EQ(woke, (Indices{0})) << "store " << k;
    }
}

TEST_P(WaitSet, WakesOnWritersThatWakeOnlyDeclaredSleepers) {
    const std::string record = unique_name("record");
    velmora::RecordWriter record_writer(record, f64());
    velmora::RecordReader record_reader(record);
    expect_every_store_to_wake_the_set(GetParam(), record_reader, [&](int k) {
        const double value = k;
        record_writer.store(&value);
    });

    const std::string ring = unique_name("frames");
    velmora::img::FrameRingWriter ring_writer(ring, velmora::ChannelType{"|u1", {4, 4}, 1}, 3);
    velmora::img::FrameRingReader ring_reader(ring);
    expect_every_store_to_wake_the_set(GetParam(), ring_reader, [&](int k) {
        const velmora::img::FrameLoan loan = ring_writer.borrow();
        std::memset(loan.data, k, ring_writer.item_size());
        ring_writer.publish();
    });
}

// Lost wake-ups across many channels: a writer thread stores bursts on channels
// chosen at random, then sleeps until the reader has acknowledged the burst on a cell
// of its own; no later store can rescue a wake the set lost.
TEST_P(WaitSet, SleepsThroughNoStoreOnAnyOf128Channels) {
    const std::string base = unique_name("many");
    constexpr std::size_t kChannels = velmora::WaitSet::kMaxChannels;
    constexpr std::uint64_t kBursts = 3'000;
    std::vector<std::unique_ptr<velmora::SeqlockReader<double>>> readers;
    velmora::WaitSet set(GetParam());
    for (std::size_t i = 0; i < kChannels; ++i) {
        readers.push_back(
            std::make_unique<velmora::SeqlockReader<double>>(base + std::to_string(i)));
        set.add_reader(*readers.back());
    }
    EXPECT_THROW(set.add_reader(*readers.front()), std::runtime_error);
    velmora::SeqlockWriter<double> ack(base + "_ack");
    std::atomic<bool> failed{false};
    std::thread producer([&] {
        std::vector<std::unique_ptr<velmora::SeqlockWriter<double>>> writers;
        for (std::size_t i = 0; i < kChannels; ++i)
            writers.push_back(
                std::make_unique<velmora::SeqlockWriter<double>>(base + std::to_string(i)));
        velmora::SeqlockReader<double> acks(base + "_ack");
        // NOLINTNEXTLINE(bugprone-random-generator-seed): a failure repeats with the same pauses
        std::minstd_rand random(3);
        for (std::uint64_t burst = 1; burst <= kBursts && !failed; ++burst) {
            const auto pause_until = Clock::now() + std::chrono::nanoseconds(random() % 20'000);
            while (Clock::now() < pause_until) {
            }
            for (std::uint64_t n = 1 + random() % 4; n > 0; --n)
                writers[random() % kChannels]->store(static_cast<double>(burst));
            for (;;) {
                const std::uint32_t seen = acks.sequence();
                if (static_cast<std::uint64_t>(acks.load()) >= burst) break;
                if (!woken_in_time([&](const auto& o) { return acks.wait_for_store(seen, o); })) {
                    failed = true;
                    return;
                }
            }
        }
    });
    std::uint64_t acknowledged = 0;
    while (acknowledged < kBursts && !failed) {
        const auto changed = woken_in_time([&](const auto& o) { return set.wait(o); });
        if (!changed) {
            failed = true;
            ADD_FAILURE() << "lost wake-up: asleep for 5 s after burst " << acknowledged;
            break;
        }
        for (std::size_t i : *changed)
            acknowledged = std::max(acknowledged, static_cast<std::uint64_t>(readers[i]->load()));
        ack.store(static_cast<double>(acknowledged));
    }
    producer.join();
    EXPECT_FALSE(failed);
    EXPECT_EQ(acknowledged, kBursts);
}

TEST_P(WaitSet, CancelCloseTimeoutAndInterruptEndAWait) {
    const std::string name = unique_name("quiet");
    velmora::SeqlockReader<double> reader(name);
    velmora::WaitSet set(GetParam());
    set.add_reader(reader);

    const auto t0 = Clock::now();
    EXPECT_EQ(set.wait(unsliced_within(60ms)), std::nullopt);
    EXPECT_GE(Clock::now() - t0, 60ms);

    std::thread canceller([&] {
        std::this_thread::sleep_for(30ms);
        set.cancel();
    });
    EXPECT_EQ(set.wait(unsliced_within(10'000ms)), std::nullopt);
    canceller.join();

    static std::atomic<int> checks;
    checks = 0;
    velmora::futex::WaitOptions interruptible;
    interruptible.slice_ns = 5'000'000;
    interruptible.interrupt_check = [] {
        if (++checks == 3) throw std::runtime_error("interrupted");
    };
    EXPECT_THROW(set.wait(interruptible), std::runtime_error);
    EXPECT_EQ(checks.load(), 3);

    // An empty set sleeps until closed. Closing gives the ring's descriptor back.
    const std::size_t descriptors = open_descriptors();
    velmora::WaitSet empty(GetParam());
    std::thread closer([&] {
        std::this_thread::sleep_for(30ms);
        set.close();
        empty.close();
    });
    EXPECT_THROW(set.wait(unsliced_within(10'000ms)), std::runtime_error);
    EXPECT_THROW(empty.wait(unsliced_within(10'000ms)), std::runtime_error);
    closer.join();
    EXPECT_THROW(set.add_reader(reader), std::runtime_error);
    EXPECT_EQ(open_descriptors(), descriptors - (GetParam() == Kernel::io_uring ? 1 : 0));
}

// A writer that dies between its store and its wake leaves a change that no wake
// announces (and a wait armed on the old value that never ends): the set still sees it
// within a slice, as a single wait does, whether the set is otherwise quiet or another
// channel keeps waking it.
TEST_P(WaitSet, AChangeThatNoWakeAnnouncesIsSeenWithinASlice) {
    for (const bool busy_neighbour : {false, true}) {
        SCOPED_TRACE(busy_neighbour ? "beside a busy channel" : "alone");
        void* page =
            ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(page, MAP_FAILED);
        auto* word = static_cast<std::uint32_t*>(page);
        auto* neighbour = word + 16;
        velmora::WaitSet set(GetParam());
        set.add(velmora::futex::ChangeWord{word});
        set.add(velmora::futex::ChangeWord{neighbour});
        velmora::futex::WaitOptions sliced;
        sliced.slice_ns = 20'000'000;
        sliced.timeout_ns = 30'000'000;
        EXPECT_EQ(set.wait(sliced), std::nullopt);  // its waits are armed from here on

        std::atomic<bool> stop{false};
        std::thread silent([&] {
            std::this_thread::sleep_for(30ms);
            std::atomic_ref<std::uint32_t>(*word).store(1);
        });
        std::thread busy([&] {
            for (std::uint32_t k = 1; busy_neighbour && !stop.load(); ++k) {
                std::atomic_ref<std::uint32_t>(*neighbour).store(k);
                velmora::futex::wake_all(neighbour);
                std::this_thread::sleep_for(1ms);
            }
        });
        sliced.timeout_ns = 5'000'000'000;
        const auto t0 = Clock::now();
        bool seen = false;
        while (!seen && Clock::now() - t0 < 2s) {
            const auto changed = set.wait(sliced);
            seen = changed && !changed->empty() && changed->front() == 0;
        }
        EXPECT_TRUE(seen);
        EXPECT_LT(Clock::now() - t0, 1s);
        stop.store(true);
        silent.join();
        busy.join();
        ::munmap(page, 4096);
    }
}

// The ring's waits belong to the thread that armed them and to the process that made
// the ring: a thread that ends takes its waits with it, and a forked child inherits a
// ring whose waits complete for its parent. Neither may cost a wake.
TEST_P(WaitSet, WaitsFromAnotherThreadAndAForkedChildAreWoken) {
    const std::string name = unique_name("moved");
    velmora::SeqlockWriter<double> writer(name);
    velmora::SeqlockReader<double> reader(name);
    velmora::WaitSet set(GetParam());
    set.add_reader(reader);
    EXPECT_EQ(set.wait(unsliced_within(10ms)), std::nullopt);  // arms in this thread

    for (int round = 1; round <= 3; ++round) {
        std::optional<Indices> woke;
        std::thread waiter(
            [&] { woke = woken_in_time([&](const auto& o) { return set.wait(o); }); });
        std::this_thread::sleep_for(20ms);
        writer.store(round);
        waiter.join();
        EXPECT_EQ(woke, (Indices{0})) << "round " << round;
    }

    // Waits armed by this thread, which lives on: the child must not count on them.
    EXPECT_EQ(set.wait(unsliced_within(10ms)), std::nullopt);
    const pid_t child = ::fork();
    if (child == 0) {
        // Exit codes: 0 woken, 1 asleep past the limit, 2 woken wrongly.
        const auto woke = woken_in_time([&](const auto& o) { return set.wait(o); });
        ::_exit(!woke ? 1 : *woke == Indices{0} ? 0 : 2);
    }
    std::this_thread::sleep_for(50ms);
    writer.store(10.0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    // The parent's set saw the same store, and sleeps on.
    EXPECT_EQ(set.wait(unsliced_within(1000ms)), (Indices{0}));
    std::thread later([&] {
        std::this_thread::sleep_for(30ms);
        writer.store(11.0);
    });
    EXPECT_EQ(woken_in_time([&](const auto& o) { return set.wait(o); }), (Indices{0}));
    later.join();
}

struct Reading {
    std::uint64_t t;
    double value;
};

VELMORA_DESCRIBE(Reading, t, value);

// The typed readers a C++ program holds go into a set as the byte-level ones do.
TEST_P(WaitSet, TypedReadersJoinASet) {
    using Frame = std::array<std::array<std::uint8_t, 8>, 4>;
    const std::string name = unique_name("typed");
    velmora::StreamWriter<Reading> stream_writer(name + "_stream", 16, "t");
    velmora::StreamReader<Reading> stream(name + "_stream");
    velmora::TypedRecordWriter<Reading> record_writer(name + "_record");
    velmora::TypedRecordReader<Reading> record(name + "_record");
    velmora::img::RingWriter<Frame> ring_writer(name + "_ring", 3);
    velmora::img::RingReader<Frame> ring(name + "_ring");
    velmora::WaitSet set(GetParam());
    EXPECT_EQ(set.add_reader(stream), 0u);
    EXPECT_EQ(set.add_reader(record), 1u);
    EXPECT_EQ(set.add_reader(ring), 2u);
    stream_writer.insert({1, 1.0});
    EXPECT_EQ(set.wait(unsliced_within(1000ms)), (Indices{0}));
    record_writer.store({2, 2.0});
    EXPECT_EQ(set.wait(unsliced_within(1000ms)), (Indices{1}));
    auto loan = ring_writer.borrow();
    loan.publish();
    EXPECT_EQ(set.wait(unsliced_within(1000ms)), (Indices{2}));
}

// A reader closed by another thread while the set sleeps on its word: the close wakes
// the set, waits for it to leave (never unmapping a word the set reads), and the wait
// ends with the error at once, without slices; later waits refuse the same way.
TEST_P(WaitSet, AReaderClosedDuringAWaitEndsItWithAnError) {
    const std::string name = unique_name("closed");
    velmora::SeqlockWriter<double> writer(name);
    velmora::SeqlockReader<double> quiet(name + "_quiet");
    velmora::SeqlockReader<double> reader(name);
    velmora::WaitSet set(GetParam());
    set.add_reader(quiet);
    set.add_reader(reader);
    std::thread closer([&] {
        std::this_thread::sleep_for(50ms);
        reader.close();
    });
    const auto start = Clock::now();
    EXPECT_THROW(
        {
            try {
                set.wait(unsliced_within(10'000ms));
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "WaitSet: a reader in the set was closed");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_LT(Clock::now() - start, 2'000ms);
    closer.join();
    EXPECT_THROW(set.wait(unsliced_within(10ms)), std::runtime_error);
}

// A signal ends the sleep at once so that its handler's verdict is heard, without
// waiting for a slice to pass (here there are none).
TEST_P(WaitSet, ASignalRunsTheInterruptCheckAtOnce) {
    struct sigaction quiet{};
    quiet.sa_handler = [](int) {};
    struct sigaction before{};
    ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &before), 0);
    const std::string name = unique_name("signalled");
    velmora::SeqlockReader<double> reader(name);
    velmora::WaitSet set(GetParam());
    set.add_reader(reader);
    static std::atomic<bool> signalled{false};
    signalled = false;
    velmora::futex::WaitOptions options = unsliced_within(10'000ms);
    options.interrupt_check = [] {
        if (signalled) throw std::runtime_error("interrupted");
    };
    const pthread_t waiter = ::pthread_self();
    std::thread signaller([&] {
        std::this_thread::sleep_for(50ms);
        signalled = true;
        ::pthread_kill(waiter, SIGUSR1);
    });
    const auto start = Clock::now();
    EXPECT_THROW(set.wait(options), std::runtime_error);
    EXPECT_LT(Clock::now() - start, 2'000ms);
    signaller.join();
    ::sigaction(SIGUSR1, &before, nullptr);
}

}  // namespace
