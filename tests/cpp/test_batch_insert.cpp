// Batch inserts of the cyclic buffer and the record stream: a batch is as many inserts
// in order, a reader looking mid-batch sees a prefix of it, and a reader woken by the
// batch's one wake sees all of it. Runs under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "velmora/cyclic_buffer.hpp"
#include "velmora/record_stream.hpp"
#include "velmora/stamped.hpp"

namespace {

using Stamped = velmora::Stamped<double>;
using Writer = velmora::CyclicBufferWriter<Stamped, 64>;
using Reader = velmora::CyclicBufferReader<Stamped, 64>;

std::string unique_name(const char* what) {
    static int counter = 0;
    return "vt_cpp_batch_" + std::string(what) + "_" + std::to_string(::getpid()) + "_" +
           std::to_string(counter++);
}

Stamped record(std::uint64_t k) { return Stamped{1000 + k, k, static_cast<double>(k) * 0.5}; }

std::vector<Stamped> batch(std::uint64_t first, std::size_t n) {
    std::vector<Stamped> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(record(first + i));
    return out;
}

bool consistent(const Stamped& s) {
    return s.timestamp_ns == 1000 + s.sequence && s.data == static_cast<double>(s.sequence) * 0.5;
}

TEST(CyclicBufferBatch, BatchIsInsertsInOrderAcrossTheWrap) {
    const std::string name = unique_name("order");
    Writer writer(name);
    Reader reader(name);
    writer.insert(record(0));
    // 100 records from count 1: more than a lap, so the ring holds the last 64.
    const std::vector<Stamped> values = batch(1, 100);
    writer.insert_many(values.data(), values.size());
    EXPECT_EQ(writer.total_writes(), 101u);
    for (std::uint64_t i = 0; i < 64; ++i) EXPECT_EQ(reader.get(i).sequence, 100 - i);

    std::vector<Stamped> out(64);
    // The ring holds inserts 37..100; a read a whole lap behind leaves out the oldest
    // (the next insert may be rewriting it): from 30 on, eight are missed.
    const auto got = reader.read_since(30, out.data());
    EXPECT_EQ(got.next, 101u);
    EXPECT_EQ(got.copied, 63u);
    EXPECT_EQ(got.missed, 8u);
    for (std::uint64_t i = 0; i < got.copied; ++i) EXPECT_EQ(out[i].sequence, 38 + i);

    writer.insert_many(values.data(), 0);
    EXPECT_EQ(writer.total_writes(), 101u);
    writer.close();
    reader.close();
}

TEST(CyclicBufferBatch, PackedReadMatchesTheVectorRead) {
    const std::string name = unique_name("packed");
    Writer writer(name);
    Reader reader(name);
    for (std::uint64_t since : {0u, 5u, 9u, 30u}) {
        const std::vector<Stamped> values = batch(writer.total_writes(), 9);
        writer.insert_many(values.data(), values.size());
        const auto as_vector = reader.read_since(since);
        std::vector<Stamped> out(64);
        const auto into = reader.read_since(since, out.data());
        ASSERT_EQ(into.copied, as_vector.values.size());
        EXPECT_EQ(into.missed, as_vector.missed);
        EXPECT_EQ(into.next, as_vector.next);
        for (std::size_t i = 0; i < as_vector.values.size(); ++i) {
            EXPECT_EQ(out[i].timestamp_ns, as_vector.values[i].timestamp_ns);
            EXPECT_EQ(out[i].sequence, as_vector.values[i].sequence);
            EXPECT_EQ(out[i].data, as_vector.values[i].data);
        }
    }
    writer.close();
    reader.close();
}

// A reader that sleeps until the count moves, then reads since its last count: every
// record arrives once, in order, whole, whether it looked mid-batch or after one.
TEST(CyclicBufferBatch, WaitingReaderGetsEveryRecordInOrder) {
    const std::string name = unique_name("wait");
    Writer writer(name);
    Reader reader(name);
    constexpr std::uint64_t kBatches = 2000;
    constexpr std::size_t kBatch = 16;
    std::atomic<bool> failed{false};
    std::atomic<std::uint64_t> consumed{0};
    std::thread consumer([&] {
        std::uint64_t next = 0;
        std::uint64_t expect = 0;
        std::vector<Stamped> out(64);
        while (expect < kBatches * kBatch) {
            velmora::futex::WaitOptions options;
            options.timeout_ns = 5'000'000'000ull;
            if (!reader.wait_for_insert(next, options)) break;
            const auto got = reader.read_since(next, out.data());
            // The writer stays within a lap of this reader: nothing is overwritten unread.
            if (got.missed != 0) failed = true;
            expect += got.missed;
            for (std::uint64_t i = 0; i < got.copied; ++i) {
                if (out[i].sequence != expect || !consistent(out[i])) failed = true;
                ++expect;
            }
            next = got.next;
            consumed.store(expect, std::memory_order_relaxed);
        }
        if (expect != kBatches * kBatch) failed = true;
        consumed.store(kBatches * kBatch, std::memory_order_relaxed);
    });
    for (std::uint64_t b = 0; b < kBatches; ++b) {
        // Less than a lap ahead of the reader: a read a whole lap behind leaves out the
        // oldest record, whose slot the next insert may be rewriting.
        while ((b + 1) * kBatch - consumed.load(std::memory_order_relaxed) >= Reader::capacity)
            std::this_thread::yield();
        const std::vector<Stamped> values = batch(b * kBatch, kBatch);
        writer.insert_many(values.data(), values.size());
    }
    consumer.join();
    EXPECT_FALSE(failed.load());
    writer.close();
    reader.close();
}

// A record of two words; record i holds (i, 3 i).
velmora::ChannelType word_pair() { return {"[('t', '<u8'), ('value', '<f8')]", {}, 16}; }

std::vector<std::uint64_t> word_pairs(std::uint64_t count) {
    std::vector<std::uint64_t> words;
    for (std::uint64_t i = 0; i < count; ++i) {
        words.push_back(i);
        words.push_back(i * 3);
    }
    return words;
}

TEST(RecordStreamBatch, BatchIsInsertsInOrderWithTheirNumbers) {
    const std::string name = unique_name("stream");
    velmora::RecordStreamWriter writer(name, word_pair(), 8);
    velmora::RecordStreamReader reader(name);
    const std::vector<std::uint64_t> words = word_pairs(12);
    writer.insert_many(words.data(), 12);
    EXPECT_EQ(writer.total_writes(), 12u);
    std::vector<std::uint64_t> out(std::size_t{2} * 8);
    const velmora::StreamReadResult got = reader.read_since(0, out.data());
    EXPECT_EQ(got.copied, 8u);
    EXPECT_EQ(got.overwritten, 4u);
    EXPECT_EQ(got.next_count, 12u);
    for (std::uint64_t i = 0; i < 8; ++i) {
        EXPECT_EQ(out[2 * i], 4 + i);
        EXPECT_EQ(out[2 * i + 1], (4 + i) * 3);
    }
    writer.close();
    reader.close();
}

TEST(RecordStreamBatch, ReadStopsAtTheRoomGivenAndTheNextReadGoesOn) {
    const std::string name = unique_name("stream_room");
    velmora::RecordStreamWriter writer(name, word_pair(), 8);
    velmora::RecordStreamReader reader(name);
    const std::vector<std::uint64_t> words = word_pairs(12);
    writer.insert_many(words.data(), 12);
    // Room for 3 of the 8 still there: the oldest 3 come back and the rest wait.
    std::vector<std::uint64_t> out(std::size_t{2} * 3, ~std::uint64_t{0});
    velmora::StreamReadResult got = reader.read_since(0, out.data(), 3);
    EXPECT_EQ(got.copied, 3u);
    EXPECT_EQ(got.overwritten, 4u);
    EXPECT_EQ(got.next_count, 7u);
    EXPECT_EQ(out[0], 4u);
    EXPECT_EQ(out[4], 6u);
    got = reader.read_since(got.next_count, out.data(), 3);
    EXPECT_EQ(got.copied, 3u);
    EXPECT_EQ(got.overwritten, 0u);
    EXPECT_EQ(got.next_count, 10u);
    EXPECT_EQ(out[0], 7u);
    got = reader.read_since(got.next_count, out.data(), 3);
    EXPECT_EQ(got.copied, 2u);
    EXPECT_EQ(got.next_count, 12u);
    EXPECT_EQ(out[2], 11u);
    got = reader.read_since(got.next_count, out.data(), 0);
    EXPECT_EQ(got.copied, 0u);
    EXPECT_EQ(got.next_count, 12u);
    writer.close();
    reader.close();
}

}  // namespace
