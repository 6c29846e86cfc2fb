#include "throwslab/throwslab.hpp"

#include <gtest/gtest.h>

#include <cxxabi.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace {

using throwslab::header_size;
using throwslab::slot_count;
using throwslab::slot_size;

void* allocate(std::size_t size) { return abi::__cxa_allocate_exception(size); }
void release(void* p) { abi::__cxa_free_exception(p); }

testing::KilledBySignal trap() { return testing::KilledBySignal(SIGILL); }

// A thread that keeps its thread-local search hint between steps: each call runs one
// step on it and waits for that step to finish.
class Worker {
public:
    Worker() : thread_([this] { loop(); }) {}
    ~Worker() {
        run({});
        thread_.join();
    }
    void run(std::function<void()> step) {
        std::unique_lock lock(mutex_);
        step_ = std::move(step);
        pending_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !pending_; });
    }

private:
    void loop() {
        for (;;) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return pending_; });
            auto step = std::move(step_);
            if (!step) {
                pending_ = false;
                changed_.notify_all();
                return;
            }
            lock.unlock();
            step();
            lock.lock();
            pending_ = false;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void()> step_;
    bool pending_ = false;
    std::thread thread_;
};

// The object address of slot 0: a fresh thread's first allocation in an empty pool.
unsigned char* slot0() {
    static unsigned char* const base = [] {
        unsigned char* p = nullptr;
        std::thread([&] {
            p = static_cast<unsigned char*>(allocate(8));
            release(p);
        }).join();
        return p;
    }();
    return base;
}

std::ptrdiff_t slot_of(const void* p) {
    const auto distance = static_cast<const unsigned char*>(p) - slot0();
    return distance % static_cast<std::ptrdiff_t>(slot_size) == 0
               ? distance / static_cast<std::ptrdiff_t>(slot_size)
               : -1;
}

// Every test starts from an empty pool; slot 0's address is found while it still is.
class ThrowslabPool : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(throwslab::slots_in_use(), 0u);
        slot0();
    }
};

TEST_F(ThrowslabPool, AcceptsExactlyTheLargestObjectAndStopsAboveIt) {
    void* p = allocate(THROWSLAB_MAX_THROWN_SIZE);
    EXPECT_TRUE(throwslab::owns(p));
    std::memset(p, 0x5a, THROWSLAB_MAX_THROWN_SIZE);
    release(p);
    EXPECT_EQ(throwslab::slots_in_use(), 0u);

    EXPECT_EXIT(allocate(THROWSLAB_MAX_THROWN_SIZE + 1), trap(),
                "^throwslab: thrown object size exceeds THROWSLAB_MAX_THROWN_SIZE\n$");
    struct Oversized {
        char bytes[THROWSLAB_MAX_THROWN_SIZE + 1];
    };
    EXPECT_EXIT(throw Oversized{}, trap(),
                "throwslab: thrown object size exceeds THROWSLAB_MAX_THROWN_SIZE");
}

TEST_F(ThrowslabPool, NinthLiveObjectStopsTheProcess) {
    std::vector<void*> live;
    for (std::size_t i = 0; i < slot_count; ++i) live.push_back(allocate(16));
    EXPECT_EQ(throwslab::slots_in_use(), 8u);
    EXPECT_EXIT(allocate(16), trap(), "^throwslab: all exception slots exhausted\n$");
    EXPECT_EXIT(throw std::runtime_error("one too many"), trap(),
                "throwslab: all exception slots exhausted");
    for (void* p : live) release(p);
    EXPECT_EQ(throwslab::slots_in_use(), 0u);
}

TEST_F(ThrowslabPool, EachThreadWalksTheSlotsRoundRobin) {
    std::vector<void*> got;
    std::thread([&] {
        void* first = allocate(8);
        void* second = allocate(8);
        release(first);
        void* third = allocate(8);
        got = {first, second, third};
        release(second);
        release(third);
    }).join();
    EXPECT_EQ(slot_of(got[0]), 0);
    EXPECT_EQ(slot_of(got[1]), 1);
    EXPECT_EQ(slot_of(got[2]), 2) << "a freed slot is not retried before the others";
    EXPECT_EQ(throwslab::slots_in_use(), 0u);
}

TEST_F(ThrowslabPool, SkipsSlotsTakenByOtherThreadsAndWrapsAround) {
    Worker a;
    Worker b;
    std::vector<void*> held_by_a;
    std::vector<void*> held_by_b;

    // a claims 0..6 and keeps 6; its hint now points at 7.
    a.run([&] {
        for (int i = 0; i < 7; ++i) held_by_a.push_back(allocate(8));
        for (int i = 0; i < 6; ++i) release(held_by_a[i]);
        held_by_a.erase(held_by_a.begin(), held_by_a.begin() + 6);
    });
    // b takes 0..5, finds 6 taken and goes on to 7; it keeps only 7.
    b.run([&] {
        for (int i = 0; i < 7; ++i) held_by_b.push_back(allocate(8));
    });
    EXPECT_EQ(slot_of(held_by_b[5]), 5);
    EXPECT_EQ(slot_of(held_by_b[6]), 7);
    b.run([&] {
        for (int i = 0; i < 6; ++i) release(held_by_b[i]);
    });

    // a's hint names 7, which b holds: a moves on past the end to slot 0.
    void* wrapped = nullptr;
    a.run([&] { wrapped = allocate(8); });
    EXPECT_EQ(slot_of(wrapped), 0);
    EXPECT_EQ(throwslab::slots_in_use(), 3u);

    a.run([&] {
        release(wrapped);
        release(held_by_a[0]);
    });
    b.run([&] { release(held_by_b[6]); });
    EXPECT_EQ(throwslab::slots_in_use(), 0u);
}

TEST_F(ThrowslabPool, ReusedSlotHasAZeroHeaderAndKeepsItsOldObjectBytes) {
    std::thread([] {
        auto* p = static_cast<unsigned char*>(allocate(64));
        std::memset(p - header_size, 0xab, slot_size);
        release(p);
        // Each allocation starts one slot further on, so the eighth comes back to p.
        unsigned char* again = nullptr;
        for (std::size_t i = 0; i < slot_count && again != p; ++i) {
            again = static_cast<unsigned char*>(allocate(64));
            release(again);
        }
        ASSERT_EQ(again, p);
        const std::vector<unsigned char> header(p - header_size, p);
        EXPECT_EQ(header, std::vector<unsigned char>(header_size, 0));
        const std::vector<unsigned char> object(p, p + THROWSLAB_MAX_THROWN_SIZE);
        EXPECT_EQ(object, std::vector<unsigned char>(THROWSLAB_MAX_THROWN_SIZE, 0xab));
    }).join();
}

TEST_F(ThrowslabPool, ReleaseAcceptsOnlyObjectAddressesAndNull) {
    release(nullptr);
    EXPECT_EQ(throwslab::slots_in_use(), 0u);

    auto* p = static_cast<unsigned char*>(allocate(16));
    int outside = 0;
    const char* message = "^throwslab: freeing unknown exception pointer\n$";
    EXPECT_EXIT(release(p - header_size), trap(), message);
    EXPECT_EXIT(release(p + 1), trap(), message);
    EXPECT_EXIT(release(&outside), trap(), message);
    EXPECT_EQ(throwslab::slots_in_use(), 1u);
    release(p);
    EXPECT_EQ(throwslab::slots_in_use(), 0u);
    EXPECT_EXIT(release(p), trap(), "^throwslab: freeing an exception slot that is not in use\n$");
    EXPECT_EQ(throwslab::slots_in_use(), 0u);
}

TEST_F(ThrowslabPool, OwnsExactlyTheEightObjectAddresses) {
    std::vector<unsigned char*> objects;
    for (std::size_t i = 0; i < slot_count; ++i)
        objects.push_back(static_cast<unsigned char*>(allocate(16)));
    for (auto* p : objects) EXPECT_TRUE(throwslab::owns(p));
    for (auto* p : objects) release(p);

    for (std::size_t i = 0; i < slot_count; ++i) {
        unsigned char* object = slot0() + i * slot_size;
        EXPECT_TRUE(throwslab::owns(object)) << "free slot " << i;
        EXPECT_FALSE(throwslab::owns(object - header_size)) << "slot start " << i;
        EXPECT_FALSE(throwslab::owns(object + 1));
        EXPECT_FALSE(throwslab::owns(object + 16));
    }
    int outside = 0;
    EXPECT_FALSE(throwslab::owns(nullptr));
    EXPECT_FALSE(throwslab::owns(&outside));
    EXPECT_FALSE(throwslab::owns(slot0() - slot_size));
    EXPECT_FALSE(throwslab::owns(slot0() + slot_count * slot_size));
}

TEST_F(ThrowslabPool, ConcurrentThreadsNeverShareASlot) {
    // Each thread fills its object with its own byte and checks that nobody else
    // wrote there while it held the slot. At most four objects are alive at once: a
    // search that meets a nearly full pool can miss a slot freed behind it.
    constexpr int kThreads = 4;
    constexpr int kRounds = 40000;
    std::vector<int> faults(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &faults] {
            const auto mark = static_cast<unsigned char>(0x10 + t);
            for (int round = 0; round < kRounds; ++round) {
                auto* p = static_cast<unsigned char*>(allocate(64));
                std::memset(p, mark, 64);
                if (round % 64 == 0) std::this_thread::yield();
                for (int i = 0; i < 64; ++i) faults[t] += p[i] != mark;
                release(p);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(faults, std::vector<int>(kThreads, 0));
    EXPECT_EQ(throwslab::slots_in_use(), 0u);
}

TEST_F(ThrowslabPool, CountSeenFromOtherThreadsNeverExceedsTheObjectsHeld) {
    // One thread holds at most one object at any moment, moving one slot further on
    // with each allocation; the readers on other threads must never see two. Half a
    // second gives the readers many chances to be interrupted in the middle of a read
    // while the slot they have already passed is released and the next one taken.
    std::atomic<bool> churning{true};
    std::thread churn([&] {
        while (churning.load(std::memory_order_relaxed)) release(allocate(16));
    });
    constexpr int kReaders = 2;
    std::vector<std::size_t> highest(kReaders, 0);
    std::vector<std::thread> readers;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([r, until, &highest] {
            while (std::chrono::steady_clock::now() < until) {
                for (int i = 0; i < 1000; ++i)
                    highest[r] = std::max(highest[r], throwslab::slots_in_use());
            }
        });
    }
    for (auto& reader : readers) reader.join();
    churning = false;
    churn.join();
    EXPECT_EQ(highest, std::vector<std::size_t>(kReaders, 1u));
    EXPECT_EQ(throwslab::slots_in_use(), 0u);
}

// The run time itself must take every exception object from the pool and give it
// back, whoever throws it and however it is kept alive.
TEST(ThrowslabRuntime, ThrownObjectsLiveInThePoolUntilTheLastReferenceGoes) {
    try {
        throw std::runtime_error("caught here");
    } catch (const std::runtime_error& e) {
        EXPECT_TRUE(throwslab::owns(&e));
        EXPECT_EQ(throwslab::slots_in_use(), 1u);
        try {
            throw std::invalid_argument("nested");
        } catch (const std::invalid_argument& inner) {
            EXPECT_TRUE(throwslab::owns(&inner));
            EXPECT_EQ(throwslab::slots_in_use(), 2u);
        }
        EXPECT_EQ(throwslab::slots_in_use(), 1u);
    }
    EXPECT_EQ(throwslab::slots_in_use(), 0u);

    try {
        (void)fmt::format(fmt::runtime("{"), 1);
        ADD_FAILURE() << "fmt accepted an unterminated field";
    } catch (const fmt::format_error& e) {
        EXPECT_TRUE(throwslab::owns(&e));
    }
    EXPECT_EQ(throwslab::slots_in_use(), 0u);
}

TEST(ThrowslabRuntime, ExceptionPointersShareOneSlotAcrossRethrows) {
    for (int round = 0; round < 100; ++round) {
        std::exception_ptr kept;
        try {
            throw std::runtime_error(fmt::format("round {}", round));
        } catch (...) {
            kept = std::current_exception();
        }
        EXPECT_EQ(throwslab::slots_in_use(), 1u);
        std::exception_ptr copy = kept;
        for (int again = 0; again < 3; ++again) {
            try {
                std::rethrow_exception(copy);
            } catch (const std::runtime_error& e) {
                // The rethrow's own record comes from the run time, not from a slot.
                EXPECT_TRUE(throwslab::owns(&e));
                EXPECT_EQ(throwslab::slots_in_use(), 1u);
            }
        }
        kept = nullptr;
        EXPECT_EQ(throwslab::slots_in_use(), 1u);
        copy = nullptr;
        EXPECT_EQ(throwslab::slots_in_use(), 0u);
    }
    auto made = std::make_exception_ptr(std::out_of_range("made"));
    EXPECT_EQ(throwslab::slots_in_use(), 1u);
    made = nullptr;
    EXPECT_EQ(throwslab::slots_in_use(), 0u);
}

TEST(ThrowslabRuntime, ThreadsThrowAndCatchConcurrently) {
    constexpr int kThreads = 4;
    std::vector<int> misses(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &misses] {
            for (int round = 0; round < 5000; ++round) {
                try {
                    throw std::runtime_error(fmt::format("thread {} round {}", t, round));
                } catch (const std::runtime_error& e) {
                    misses[t] += !throwslab::owns(&e);
                    misses[t] += throwslab::slots_in_use() == 0;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(misses, std::vector<int>(kThreads, 0));
    EXPECT_EQ(throwslab::slots_in_use(), 0u);
}

}  // namespace
