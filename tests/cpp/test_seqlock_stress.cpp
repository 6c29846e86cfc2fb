// One writer thread against three reader threads, for the seqlock cell and for the
// cyclic buffer with its time-series view, each for most of a second. Every record's
// fields derive from one counter, so a copy mixing two stores shows as inconsistent.
// The sanitizer builds run these too: ThreadSanitizer checks the accesses it can pair
// up (those of threads sharing one mapping, see below) and must find nothing to report.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shm/shm.hpp"
#include "velmora/cyclic_buffer.hpp"
#include "velmora/seqlock.hpp"
#include "velmora/stamped.hpp"
#include "velmora/time_series.hpp"

namespace {

using Record = velmora::Stamped<double>;
using Series = velmora::TimeSeries<Record, 64, velmora::StampedKeyExtractor>;

constexpr std::uint64_t kBaseNs = 1'000'000'000'000ull;
constexpr std::uint64_t kStepNs = 1000;
constexpr int kReaders = 3;
constexpr auto kRunFor = std::chrono::milliseconds(700);

Record record(std::uint64_t k) {
    Record r;
    r.timestamp_ns = kBaseNs + kStepNs * k;
    r.sequence = k;
    r.data = static_cast<double>(k) * 0.25 + 1.0;
    return r;
}

bool consistent(const Record& r) {
    return r.timestamp_ns == kBaseNs + kStepNs * r.sequence &&
           r.data == static_cast<double>(r.sequence) * 0.25 + 1.0;
}

std::string unique_name(const char* what) {
    static int counter = 0;
    return "vt_cpp_stress_" + std::string(what) + "_" + std::to_string(::getpid()) + "_" +
           std::to_string(counter++);
}

// Runs `write(k)` for k = 1, 2, ... until the time is up, with the readers looping
// until the writer has stopped; returns the number of writes made after record 0.
template <typename Write, typename Read>
std::uint64_t run_writer_and_readers(Write write, Read read) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r)
        readers.emplace_back([&, r] {
            while (!stop.load(std::memory_order_relaxed)) read(r);
        });
    std::uint64_t k = 0;
    const auto deadline = std::chrono::steady_clock::now() + kRunFor;
    while (std::chrono::steady_clock::now() < deadline) {
        for (int burst = 0; burst < 64; ++burst) write(++k);
    }
    stop = true;
    for (auto& reader : readers) reader.join();
    return k;
}

// Stores through `store`, loads through `load(r)` in reader r, checks what they saw.
template <typename Store, typename Load>
void stress_one_cell(Store store, Load load) {
    store(record(0));
    std::array<std::uint64_t, kReaders> last{};
    std::array<std::uint64_t, kReaders> reads{};
    std::atomic<std::uint64_t> torn{0};
    std::atomic<std::uint64_t> backwards{0};
    const std::uint64_t written =
        run_writer_and_readers([&](std::uint64_t k) { store(record(k)); },
                               [&](int r) {
                                   const Record got = load(r);
                                   if (!consistent(got))
                                       torn.fetch_add(1, std::memory_order_relaxed);
                                   // One cell has no laps: a load begins after the previous one
                                   // ended, so it returns that store or a later one.
                                   if (got.sequence < last[r])
                                       backwards.fetch_add(1, std::memory_order_relaxed);
                                   last[r] = got.sequence;
                                   ++reads[r];
                               });

    EXPECT_EQ(torn.load(), 0u);
    EXPECT_EQ(backwards.load(), 0u);
    for (int r = 0; r < kReaders; ++r) EXPECT_GT(reads[r], 0u) << "reader " << r;
    EXPECT_GT(written, 0u);
    const Record final_value = load(0);
    EXPECT_EQ(final_value.sequence, written);
    EXPECT_TRUE(consistent(final_value));
}

// Every handle maps the segment on its own, as separate processes do.
TEST(SeqlockStress, WriterAndReaderHandlesSeeOnlyWholeRecordsAndNeverGoBack) {
    const std::string name = unique_name("cell");
    velmora::SeqlockWriter<Record> writer(name);
    std::vector<velmora::SeqlockReader<Record>> readers;
    for (int r = 0; r < kReaders; ++r) readers.emplace_back(name);
    std::uint64_t stores = 0;
    stress_one_cell(
        [&](const Record& value) {
            writer.store(value);
            ++stores;
        },
        [&](int r) { return readers[r].load(); });
    EXPECT_EQ(readers[0].sequence(), 2 * stores);
}

// The same protocol with every thread on one mapping. ThreadSanitizer tracks accesses
// by address, so only this form lets it check the writer's stores against the
// readers' copies; through separate mappings it sees no shared memory at all.
TEST(SeqlockStress, ThreadsSharingOneMappingSeeOnlyWholeRecordsAndNeverGoBack) {
    shm::Shm segment(shm::path(unique_name("mapped")), sizeof(velmora::SeqlockCell<Record>));
    auto& cell = *static_cast<velmora::SeqlockCell<Record>*>(segment.get());
    stress_one_cell([&](const Record& value) { velmora::seqlock_store(cell, value); },
                    [&](int) {
                        Record out;
                        while (!velmora::seqlock_try_load(cell, out)) {
                        }
                        return out;
                    });
}

// Values whose size is not a multiple of 8 move in narrower atomic words. Each field
// derives from one counter, so a copy mixing two stores shows; under ThreadSanitizer a
// plain byte copy racing the writer would be reported here.
struct ThreeWords {
    std::uint32_t a, b, c;
};
struct ThreeBytes {
    std::uint8_t a, b, c;
};

ThreeWords make_value(ThreeWords, std::uint64_t k) {
    const auto v = static_cast<std::uint32_t>(k);
    return {v, v * 3u, ~v};
}
ThreeBytes make_value(ThreeBytes, std::uint64_t k) {
    const auto v = static_cast<std::uint8_t>(k);
    return {v, static_cast<std::uint8_t>(v * 3u), static_cast<std::uint8_t>(~v)};
}
float make_value(float, std::uint64_t k) { return static_cast<float>(k % (1u << 20)); }
bool whole(const ThreeWords& v) { return v.b == v.a * 3u && v.c == ~v.a; }
bool whole(const ThreeBytes& v) {
    return v.b == static_cast<std::uint8_t>(v.a * 3u) && v.c == static_cast<std::uint8_t>(~v.a);
}
bool whole(float v) { return v == static_cast<float>(static_cast<std::uint32_t>(v)); }

template <typename V>
class OddSizeCell : public ::testing::Test {};
using OddSizes = ::testing::Types<ThreeWords, ThreeBytes, float>;
TYPED_TEST_SUITE(OddSizeCell, OddSizes);

TYPED_TEST(OddSizeCell, ThreadsSharingOneMappingSeeOnlyWholeValues) {
    using V = TypeParam;
    static_assert(sizeof(V) % 8 != 0);
    shm::Shm segment(shm::path(unique_name("odd")), sizeof(velmora::SeqlockCell<V>));
    auto& cell = *static_cast<velmora::SeqlockCell<V>*>(segment.get());
    velmora::seqlock_store(cell, make_value(V{}, 0));
    std::atomic<std::uint64_t> torn{0};
    std::atomic<std::uint64_t> reads{0};
    run_writer_and_readers(
        [&](std::uint64_t k) { velmora::seqlock_store(cell, make_value(V{}, k)); },
        [&](int) {
            V out;
            while (!velmora::seqlock_try_load(cell, out)) {
            }
            if (!whole(out)) torn.fetch_add(1, std::memory_order_relaxed);
            reads.fetch_add(1, std::memory_order_relaxed);
        });
    EXPECT_EQ(torn.load(), 0u);
    EXPECT_GT(reads.load(), 0u);
}

// The buffer packs such slots at their own stride after the 8-byte count.
TEST(OddSizeCyclicBuffer, SlotsOfTwelveBytesHoldTheirValues) {
    const std::string name = unique_name("odd_ring");
    using Writer = velmora::CyclicBufferWriter<ThreeWords, 5>;
    static_assert(Writer::kSegmentSize == 8 + 5 * 16);
    Writer writer(name);
    velmora::CyclicBufferReader<ThreeWords, 5> reader(name);
    for (std::uint64_t k = 1; k <= 7; ++k) writer.insert(make_value(ThreeWords{}, k));
    for (std::uint64_t i = 0; i < 5; ++i) {
        const auto got = reader.try_get(i);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->a, 7 - i);
        EXPECT_TRUE(whole(*got));
    }
}

TEST(CyclicBufferStress, ReadersAndLookupsSeeOnlyWholeRecordsAndTheCountAgrees) {
    const std::string name = unique_name("ring");
    velmora::CyclicBufferWriter<Record, 64> writer(name);
    writer.insert(record(0));
    std::vector<velmora::CyclicBufferReader<Record, 64>> readers;
    std::vector<Series> series;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back(name);
        series.emplace_back(name);
    }

    std::atomic<std::uint64_t> torn{0};
    std::atomic<std::uint64_t> stale{0};
    std::atomic<std::uint64_t> count_backwards{0};
    std::atomic<std::uint64_t> wrong_lookup{0};
    std::atomic<std::uint64_t> lookups_answered{0};
    std::atomic<std::uint64_t> lookups_required{0};
    std::atomic<std::uint64_t> missed_lookup{0};
    std::array<std::uint64_t, kReaders> last_count{};
    const auto check = [&](const Record& got) {
        if (!consistent(got)) torn.fetch_add(1, std::memory_order_relaxed);
    };
    const std::uint64_t written = run_writer_and_readers(
        [&](std::uint64_t k) { writer.insert(record(k)); },
        [&](int r) {
            const auto& reader = readers[r];
            const auto& view = series[r];
            const std::uint64_t before = reader.total_writes();
            if (before < last_count[r]) count_backwards.fetch_add(1, std::memory_order_relaxed);
            last_count[r] = before;

            // A later lap is allowed, an older value than the count promised is not.
            const Record latest = reader.get_latest();
            check(latest);
            if (latest.sequence + 1 < before) stale.fetch_add(1, std::memory_order_relaxed);
            for (std::uint64_t i = 0; i < 64; i += 9) {
                if (const auto got = reader.try_get(i)) check(*got);
            }

            // Targets inside the stored window, between two samples' keys.
            const std::uint64_t back = (before * 7 + static_cast<std::uint64_t>(r)) % 60;
            const std::uint64_t k = before > back + 1 ? before - 1 - back : 0;
            const std::uint64_t target = record(k).timestamp_ns + kStepNs / 3;
            const auto closest_answer = view.find_closest(target, kStepNs * 70);
            const auto pair_answer = view.find_interpolation_pair(target);
            // Samples k and k + 1 held for both whole calls (the oldest slot may be mid-
            // overwrite, so it does not count): each lookup must find exactly them.
            if (k + 63 >= reader.total_writes() && k + 1 < before) {
                lookups_required.fetch_add(1, std::memory_order_relaxed);
                if (!closest_answer || closest_answer->sequence != k)
                    missed_lookup.fetch_add(1, std::memory_order_relaxed);
                if (!pair_answer || pair_answer->before.sequence != k ||
                    pair_answer->after.sequence != k + 1)
                    missed_lookup.fetch_add(1, std::memory_order_relaxed);
            }
            if (const auto& closest = closest_answer) {
                check(*closest);
                const std::uint64_t key = closest->timestamp_ns;
                if ((key > target ? key - target : target - key) > kStepNs * 70)
                    wrong_lookup.fetch_add(1, std::memory_order_relaxed);
                lookups_answered.fetch_add(1, std::memory_order_relaxed);
            }
            if (const auto& pair = pair_answer) {
                check(pair->before);
                check(pair->after);
                if (pair->before.timestamp_ns > target || pair->after.timestamp_ns < target ||
                    !(pair->alpha >= 0.0 && pair->alpha <= 1.0))
                    wrong_lookup.fetch_add(1, std::memory_order_relaxed);
                lookups_answered.fetch_add(1, std::memory_order_relaxed);
            }
            if (const auto fresh = view.get_latest_if_fresh(target)) {
                check(*fresh);
                if (fresh->timestamp_ns < target)
                    wrong_lookup.fetch_add(1, std::memory_order_relaxed);
            }
        });

    EXPECT_EQ(torn.load(), 0u);
    EXPECT_EQ(stale.load(), 0u);
    EXPECT_EQ(count_backwards.load(), 0u);
    EXPECT_EQ(wrong_lookup.load(), 0u);
    EXPECT_GT(lookups_answered.load(), 0u);
    EXPECT_EQ(missed_lookup.load(), 0u) << "of " << lookups_required.load();

    // Quiet again: every reader agrees with the writer on the count, and the window
    // holds exactly the last 64 records, newest first.
    ASSERT_GT(written, 64u);
    EXPECT_EQ(writer.total_writes(), written + 1);
    for (int r = 0; r < kReaders; ++r) {
        EXPECT_EQ(readers[r].total_writes(), written + 1) << "reader " << r;
        EXPECT_EQ(series[r].total_writes(), written + 1) << "reader " << r;
        EXPECT_EQ(readers[r].available(), 64u);
    }
    for (std::uint64_t i = 0; i < 64; ++i) {
        const auto got = readers[0].try_get(i);
        ASSERT_TRUE(got.has_value()) << i;
        EXPECT_EQ(got->sequence, written - i);
        EXPECT_TRUE(consistent(*got));
    }
    const std::uint64_t newest = record(written).timestamp_ns;
    const auto closest = series[0].find_closest(newest - 5 * kStepNs - kStepNs / 3);
    ASSERT_TRUE(closest.has_value());
    EXPECT_EQ(closest->sequence, written - 5);
    const auto pair = series[0].find_interpolation_pair(newest - 10 * kStepNs - kStepNs / 4);
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(pair->before.sequence, written - 11);
    EXPECT_EQ(pair->after.sequence, written - 10);
    EXPECT_DOUBLE_EQ(pair->alpha, 0.75);
}

}  // namespace
