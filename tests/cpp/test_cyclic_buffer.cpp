// The cyclic buffer for payloads and capacities other than the bound Stamped<double>
// x 64: the layout stays "counter, then N seqlock cells", and the protocol (slot
// placement, wrap-around, bounded attempts, stalled reads) does not depend on either.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "shm/shm.hpp"
#include "velmora/cyclic_buffer.hpp"
#include "velmora/time_series.hpp"

namespace {

struct Payload40 {
    std::uint64_t id;
    std::uint64_t twice;
    double as_double;
    std::uint64_t negated;
    std::uint64_t tag;
};

struct Payload5 {
    char bytes[5];
};

using Segment40 = velmora::CyclicBufferSegment<Payload40, 8>;
static_assert(sizeof(Payload40) == 40);
static_assert(sizeof(velmora::SeqlockCell<Payload40>) == 48);
static_assert(offsetof(velmora::SeqlockCell<Payload40>, value) == 8);
static_assert(offsetof(Segment40, slots) == 8);
static_assert(sizeof(Segment40) == 8 + 8 * 48);
static_assert(velmora::CyclicBufferWriter<Payload40, 8>::kSegmentSize == 392);
static_assert(velmora::CyclicBufferReader<Payload40, 8>::capacity == 8);
// Handles are their segment, the name they were given and (readers) the gate that
// close() shares with waits in other threads: no pointer into the segment or counter
// is cached.
constexpr std::size_t kHandle = sizeof(shm::Shm) + sizeof(std::string);
constexpr std::size_t kGate = sizeof(std::unique_ptr<velmora::CloseGate>);
static_assert(sizeof(velmora::CyclicBufferWriter<Payload40, 8>) == kHandle);
static_assert(sizeof(velmora::CyclicBufferReader<Payload40, 8>) == kHandle + kGate);
static_assert(
    sizeof(velmora::TimeSeries<velmora::Stamped<double>, 64, velmora::StampedKeyExtractor>) ==
    kHandle + kGate);

// A payload whose fields all derive from one number, so a torn copy shows.
Payload40 payload(std::uint64_t k) {
    return Payload40{k, 2 * k, static_cast<double>(k), ~k, 0x5a5a5a5a00000000ull | (k & 0xffff)};
}

bool consistent(const Payload40& p) {
    return p.twice == 2 * p.id && p.as_double == static_cast<double>(p.id) && p.negated == ~p.id &&
           p.tag == (0x5a5a5a5a00000000ull | (p.id & 0xffff));
}

std::string unique_name(const char* what) {
    static int counter = 0;
    return "vt_cpp_ring_" + std::string(what) + "_" + std::to_string(::getpid()) + "_" +
           std::to_string(counter++);
}

template <typename T, std::size_t N>
struct Fixture {
    explicit Fixture(const std::string& name)
        : writer(name),
          reader(name),
          raw(shm::path(name), sizeof(velmora::CyclicBufferSegment<T, N>)) {}

    velmora::CyclicBufferSegment<T, N>& segment() {
        return *static_cast<velmora::CyclicBufferSegment<T, N>*>(raw.get());
    }
    std::uint32_t& sequence_word(std::size_t slot) {
        return *reinterpret_cast<std::uint32_t*>(static_cast<char*>(raw.get()) + 8 +
                                                 slot * sizeof(velmora::SeqlockCell<T>));
    }

    velmora::CyclicBufferWriter<T, N> writer;
    velmora::CyclicBufferReader<T, N> reader;
    shm::Shm raw;  // the same file, for looking at and damaging bytes directly
};

TEST(CyclicBufferLayout, InsertsLandAtTheirOffsets) {
    Fixture<Payload40, 8> f(unique_name("layout"));
    for (std::uint64_t k = 0; k < 11; ++k) f.writer.insert(payload(k));

    const char* base = static_cast<const char*>(f.raw.get());
    std::uint64_t count;
    std::memcpy(&count, base, 8);
    EXPECT_EQ(count, 11u);
    for (std::size_t slot = 0; slot < 8; ++slot) {
        std::uint32_t seq;
        std::memcpy(&seq, base + 8 + 48 * slot, 4);
        Payload40 value;
        std::memcpy(&value, base + 16 + 48 * slot, sizeof value);
        // Slots 0..2 took inserts k and k + 8; the others only k.
        const std::uint64_t newest = slot < 3 ? slot + 8 : slot;
        EXPECT_EQ(seq, slot < 3 ? 4u : 2u) << "slot " << slot;
        EXPECT_EQ(value.id, newest) << "slot " << slot;
        EXPECT_TRUE(consistent(value));
    }
}

TEST(CyclicBufferProtocol, WrapAroundKeepsTheNewestN) {
    Fixture<Payload40, 8> f(unique_name("wrap"));
    EXPECT_EQ(f.reader.available(), 0u);
    EXPECT_FALSE(f.reader.try_get(0).has_value());
    EXPECT_EQ(f.reader.get_latest().id, 0u);

    for (std::uint64_t k = 0; k < 11; ++k) f.writer.insert(payload(k));
    EXPECT_EQ(f.reader.available(), 8u);
    EXPECT_EQ(f.reader.total_writes(), 11u);
    EXPECT_EQ(f.writer.total_writes(), 11u);
    EXPECT_EQ(f.reader.get_latest().id, 10u);
    for (std::uint64_t i = 0; i < 8; ++i) {
        auto value = f.reader.try_get(i);
        ASSERT_TRUE(value.has_value()) << i;
        EXPECT_EQ(value->id, 10 - i);
        EXPECT_EQ(f.reader.get(i).id, 10 - i);
        EXPECT_EQ(f.reader.get(i + 8).id, 10 - i);
    }
    EXPECT_FALSE(f.reader.try_get(8).has_value());
}

TEST(CyclicBufferProtocol, CapacityThatIsNoPowerOfTwo) {
    using Writer = velmora::CyclicBufferWriter<Payload5, 5>;
    using Reader = velmora::CyclicBufferReader<Payload5, 5>;
    static_assert(sizeof(velmora::SeqlockCell<Payload5>) == 12);
    static_assert(Reader::kSegmentSize == 8 + 5 * 12);
    const std::string name = unique_name("five");
    Writer writer(name);
    Reader reader(name);
    auto value = [](char c) { return Payload5{{c, c, c, c, c}}; };

    writer.insert(value('a'));
    writer.insert(value('b'));
    // Beyond the inserted values, i and i + 5 still name the same slot.
    for (std::uint64_t i = 0; i < 5; ++i)
        EXPECT_EQ(std::memcmp(reader.get(i).bytes, reader.get(i + 5).bytes, 5), 0) << i;
    EXPECT_EQ(reader.get(1).bytes[0], 'a');
    EXPECT_EQ(reader.get(2).bytes[0], '\0');

    for (char c = 'c'; c <= 'l'; ++c) writer.insert(value(c));
    EXPECT_EQ(reader.available(), 5u);
    for (std::uint64_t i = 0; i < 5; ++i) {
        auto got = reader.try_get(i);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->bytes[4], static_cast<char>('l' - i));
        EXPECT_EQ(reader.get(i + 5).bytes[4], static_cast<char>('l' - i));
    }
}

TEST(CyclicBufferProtocol, AttemptsOnASlotStuckOdd) {
    Fixture<Payload40, 8> f(unique_name("attempts"));
    f.writer.insert(payload(7));
    auto& cell = f.segment().slots[0];
    f.sequence_word(0) += 1;  // a writer that died between its two sequence stores

    Payload40 out;
    for (std::uint32_t retries : {0u, 1u, 4u, 100u}) {
        const auto load = velmora::detail::load_with_retries(cell, out, retries);
        EXPECT_FALSE(load.ok);
        EXPECT_EQ(load.attempts, std::uint64_t{retries} + 1);
    }
    EXPECT_FALSE(f.reader.try_get(0, 0).has_value());
    EXPECT_FALSE(f.reader.try_get(0).has_value());

    f.sequence_word(0) += 1;
    const auto load = velmora::detail::load_with_retries(cell, out, 0);
    EXPECT_TRUE(load.ok);
    EXPECT_EQ(load.attempts, 1u);
    EXPECT_EQ(out.id, 7u);
}

TEST(CyclicBufferProtocol, LargestRetryCountWaitsForTheSlotToSettle) {
    Fixture<Payload40, 8> f(unique_name("settle"));
    f.writer.insert(payload(3));
    f.sequence_word(0) += 1;
    std::thread finisher([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::atomic_ref<std::uint32_t>(f.sequence_word(0)).fetch_add(1);
    });
    const auto got = f.reader.try_get(0, UINT32_MAX);
    finisher.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->id, 3u);
}

struct Interrupted {};

TEST(CyclicBufferStall, StuckSlotIsInterruptibleAndThenReported) {
    const std::string name = unique_name("stall");
    Fixture<Payload40, 8> f(name);
    f.writer.insert(payload(1));
    f.sequence_word(0) += 1;

    EXPECT_THROW(f.reader.get_latest([] { throw Interrupted{}; }), Interrupted);
    EXPECT_THROW(f.reader.get(0, [] { throw Interrupted{}; }), Interrupted);

    try {
        f.reader.get_latest();
        FAIL() << "a stuck slot must not produce a value";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("/dev/shm/" + name), std::string::npos) << e.what();
    }
}

TEST(CyclicBufferConcurrency, ReadersNeverSeeATornPayload) {
    Fixture<Payload40, 8> f(unique_name("race"));
    f.writer.insert(payload(0));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (std::uint64_t k = 1; !stop.load(std::memory_order_relaxed); ++k)
            f.writer.insert(payload(k));
    });
    std::uint64_t last = 0;
    std::uint64_t torn = 0;
    std::uint64_t stale = 0;
    std::uint64_t found = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < deadline) {
        // Never older than the newest insert complete before the read began. Successive
        // reads may still go backwards: a reader delayed between the count and the slot
        // returns a later lap, and its next read then finds the true newest value.
        const std::uint64_t before = f.reader.total_writes();
        const Payload40 latest = f.reader.get_latest();
        torn += !consistent(latest);
        stale += latest.id + 1 < before;
        last = latest.id;
        for (std::uint64_t i = 0; i < 8; ++i) {
            if (auto got = f.reader.try_get(i)) {
                torn += !consistent(*got);
                ++found;
            }
        }
    }
    stop = true;
    writer.join();
    EXPECT_EQ(torn, 0u);
    EXPECT_EQ(stale, 0u);
    EXPECT_GT(last, 0u);
    EXPECT_GT(found, 0u);
}

}  // namespace
