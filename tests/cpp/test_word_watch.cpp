// The words a thread watches come and go (the serving thread of the async waits adds
// a reader's word with its first wait and removes it with its last): a removed word is
// never read again, even once unmapped, its wait left in the kernel does not speak for
// the slot's next word, and that next word's changes are reported. Every test runs with
// each way the watch can sleep.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "velmora/detail/futex.hpp"
#include "velmora/detail/word_watch.hpp"

namespace {

using velmora::futex::WordWatch;
using Kernel = WordWatch::Kernel;
using Slots = std::vector<std::size_t>;

// A word on a shared page of its own, as a channel's is.
class SharedWord {
public:
    SharedWord()
        : page_(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0)) {
        if (page_ == MAP_FAILED) throw std::runtime_error("mmap failed");
    }
    SharedWord(const SharedWord&) = delete;
    SharedWord& operator=(const SharedWord&) = delete;
    ~SharedWord() { unmap(); }

    velmora::futex::ChangeWord change() const { return {word(), nullptr}; }

    // What a writer does after each change.
    void store_and_wake(std::uint32_t value) {
        std::atomic_ref<std::uint32_t>(*word()).store(value, std::memory_order_release);
        velmora::futex::wake_all(word());
    }

    void unmap() {
        if (page_ != MAP_FAILED) ::munmap(page_, 4096);
        page_ = MAP_FAILED;
    }

private:
    std::uint32_t* word() const { return static_cast<std::uint32_t*>(page_); }

    void* page_;
};

class WordWatchTest : public ::testing::TestWithParam<Kernel> {
protected:
    void SetUp() override {
        if (GetParam() == Kernel::io_uring && !WordWatch::ring_supported())
            GTEST_SKIP() << "this kernel does not arm futex waits in an io_uring";
    }

    // Sleeps (for at most `limit`) and collects: the slots reported.
    Slots sleep_and_collect(std::chrono::milliseconds limit, bool all = false) {
        const std::uint64_t until =
            velmora::futex::now_ns() + static_cast<std::uint64_t>(limit.count()) * 1'000'000;
        const int error = watch_.sleep(until, own_, own_.load());
        EXPECT_NE(error, EFAULT);
        Slots changed;
        EXPECT_FALSE(
            watch_.collect(all || error != 0, [&](std::size_t s) { changed.push_back(s); }));
        return changed;
    }

    WordWatch watch_{GetParam()};
    std::atomic<std::uint32_t> own_{0};
};

INSTANTIATE_TEST_SUITE_P(Kernels, WordWatchTest,
                         ::testing::Values(Kernel::io_uring, Kernel::futex_waitv),
                         [](const auto& param_info) {
                             return param_info.param == Kernel::io_uring ? "io_uring"
                                                                         : "futex_waitv";
                         });

TEST_P(WordWatchTest, ARemovedWordIsNotReadAndItsSlotReportsTheNextWord) {
    auto gone = std::make_unique<SharedWord>();
    SharedWord stays;
    const std::size_t gone_slot = watch_.add(gone->change());
    const std::size_t stays_slot = watch_.add(stays.change());
    // A quiet sleep leaves a wait armed on both words.
    EXPECT_EQ(sleep_and_collect(std::chrono::milliseconds(2)), Slots{});

    watch_.remove(gone_slot);
    gone->store_and_wake(1);  // a change after the removal is nobody's
    gone.reset();             // and the word may be unmapped
    SharedWord next;
    EXPECT_EQ(watch_.add(next.change()), gone_slot);
    EXPECT_EQ(watch_.size(), 2U);
    EXPECT_EQ(sleep_and_collect(std::chrono::milliseconds(2), true), Slots{});

    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        next.store_and_wake(7);
    });
    EXPECT_EQ(sleep_and_collect(std::chrono::seconds(5)), Slots{gone_slot});
    writer.join();
    stays.store_and_wake(3);
    EXPECT_EQ(sleep_and_collect(std::chrono::seconds(5)), Slots{stays_slot});
}

TEST_P(WordWatchTest, WordsAddedAndRemovedOverAndOverKeepTheWatchWorking) {
    // Far more words than the ring has room for, each in the slot of the last, unmapped
    // after its removal with its wait still armed.
    SharedWord stays;
    const std::size_t stays_slot = watch_.add(stays.change());
    for (int round = 0; round < 2000; ++round) {
        SharedWord quiet;
        const std::size_t slot = watch_.add(quiet.change());
        EXPECT_EQ(sleep_and_collect(std::chrono::milliseconds(0)), Slots{});
        watch_.remove(slot);
    }
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stays.store_and_wake(1);
    });
    EXPECT_EQ(sleep_and_collect(std::chrono::seconds(5)), Slots{stays_slot});
    writer.join();
}

}  // namespace
