// Record streams of a C++ type T, on the same segments as Python's RecordStreamWriter
// and RecordStreamReader (record_stream.hpp has the layout and the protocol):
//
//   struct Sample { std::uint64_t t; double value; };
//   VELMORA_DESCRIBE(Sample, t, value);
//
//   velmora::StreamWriter<Sample> out("imu", 256, "t");   // keyed on t
//   out.insert({1000, 0.5});
//   velmora::StreamReader<Sample> in("imu");
//   std::optional<Sample> near = in.find_closest(990);
//
// T is trivially copyable. A described T (describe.hpp), a number or an array of numbers
// gives the channel its dtype itself; any other T takes the dtype text as an argument,
// which must describe sizeof(T) bytes. A reader checks that the channel holds T: the
// same size and, for a T with a description, the same fields by meaning.
//
// The verbs are Python's: insert, insert_many, get_latest, try_get, read_since,
// find_closest, find_interpolation_pair, get_latest_if_fresh, wait.
//
// Thread rules.
//   Writer: one thread at a time calls insert/insert_many (a stream has one writer; a
//     second thread needs its own lock). Movable.
//   Reader: any number of threads may share one reader and call anything concurrently;
//     the key lookups take turns on the reader's lock (they share its scratch records),
//     everything else runs side by side. close() may run beside wait() in another
//     thread (the wait ends with the "closed" error), not beside other calls. Movable.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <type_traits>
#include <vector>

#include "velmora/describe.hpp"
#include "velmora/detail/wait_options.hpp"
#include "velmora/record_stream.hpp"

namespace velmora {

template <typename T>
class StreamWriter {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    // A stream of `capacity` records of T, keyed on the uint64 field `key_field` (a
    // described T) or on none.
    StreamWriter(const std::string& name, std::uint64_t capacity, const std::string& key_field = {})
        requires Described<T>
        : StreamWriter(name, channel_type_of<T>(), capacity,
                       key_field.empty() ? kNoKey : field_offset<T>(key_field), key_field) {}

    // Unkeyed records of a number or array type (the dtype follows from T).
    StreamWriter(const std::string& name, std::uint64_t capacity)
        requires(HasChannelType<T> && !Described<T>)
        : StreamWriter(name, channel_type_of<T>(), capacity) {}

    // Any T, described by hand: `type` describes sizeof(T) bytes, the key (if any) is
    // the uint64 field `key_field` at `key_offset`.
    StreamWriter(const std::string& name, const ChannelType& type, std::uint64_t capacity,
                 std::uint64_t key_offset = kNoKey, const std::string& key_field = {})
        : writer_(std::make_unique<RecordStreamWriter>(name, record_type_for<T>(name, type),
                                                       capacity, key_offset, key_field)) {}

    // Writer: never waits for readers.
    void insert(const T& record) { writer_->insert(&record); }
    // Writer: the records in order, one wake for all (record_stream.hpp).
    void insert_many(std::span<const T> records) {
        writer_->insert_many(records.data(), records.size());
    }

    std::uint64_t total_writes() const { return writer_->total_writes(); }
    std::uint64_t capacity() const noexcept { return writer_->capacity(); }
    const ChannelDescriptor& descriptor() const noexcept { return writer_->descriptor(); }
    ShmHeader header() const { return writer_->header(); }
    void close() noexcept { writer_->close(); }
    const std::string& name() const noexcept { return writer_->name(); }

private:
    std::unique_ptr<RecordStreamWriter> writer_;
};

// What read_since found (record_stream.hpp's StreamReadResult, with the records).
template <typename T>
struct StreamRecords {
    std::vector<T> records;     // oldest first
    std::uint64_t overwritten;  // replaced by the writer before they could be read
    std::uint64_t next_count;   // what to pass to the next read_since
};

template <typename T>
struct InterpolationPair {
    T before;      // key <= target
    T after;       // key >= target
    double alpha;  // the weight of `after`
};

template <typename T>
class StreamReader {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    explicit StreamReader(const std::string& name)
        : reader_(std::make_unique<RecordStreamReader>(name)),
          lookups_(std::make_unique<std::mutex>()) {
        check_reader_type<T>(name, reader_->descriptor());
    }

    // The newest record; no value before the first insert.
    std::optional<T> get_latest() const {
        T out;
        if (!reader_->get_latest(&out)) return std::nullopt;
        return out;
    }

    // Record `reverse_index` back from the newest (0 = newest); no value when there is
    // none, or its slot stayed mid-insert for every retry.
    std::optional<T> try_get(std::uint64_t reverse_index) const {
        T out;
        if (!reader_->try_get(reverse_index, &out)) return std::nullopt;
        return out;
    }

    // Every record inserted since `count` (from total_writes() or the last
    // read_since), at most a stream's capacity of them.
    StreamRecords<T> read_since(std::uint64_t count) const {
        const std::uint64_t inserted = reader_->total_writes();
        const std::uint64_t room =
            count < inserted ? std::min(inserted - count, reader_->capacity()) : 0;
        StreamRecords<T> r{std::vector<T>(room), 0, 0};
        const StreamReadResult res = reader_->read_since(count, r.records.data(), room);
        r.records.resize(res.copied);
        r.overwritten = res.overwritten;
        r.next_count = res.next_count;
        return r;
    }

    // read_since into the caller's memory: at most out.size() records.
    StreamReadResult read_since(std::uint64_t count, std::span<T> out) const {
        return reader_->read_since(count, out.data(), out.size());
    }

    // The record whose key is nearest `target` (no farther than `max_distance`).
    std::optional<T> find_closest(std::uint64_t target,
                                  std::optional<std::uint64_t> max_distance = std::nullopt) const {
        T out;
        const std::lock_guard lock(*lookups_);
        if (!reader_->find_closest(target, max_distance, &out)) return std::nullopt;
        return out;
    }

    // The two records around `target` and the weight of the later one.
    std::optional<InterpolationPair<T>> find_interpolation_pair(std::uint64_t target) const {
        InterpolationPair<T> pair;
        const std::lock_guard lock(*lookups_);
        const std::optional<double> alpha =
            reader_->find_interpolation_pair(target, &pair.before, &pair.after);
        if (!alpha) return std::nullopt;
        pair.alpha = *alpha;
        return pair;
    }

    // The newest record if its key is at least `min_key`.
    std::optional<T> get_latest_if_fresh(std::uint64_t min_key) const {
        T out;
        const std::lock_guard lock(*lookups_);
        if (!reader_->get_latest_if_fresh(min_key, &out)) return std::nullopt;
        return out;
    }

    // Blocks until the count of inserts differs from `after`; returns it, or no value
    // when `timeout` passes or `stop` is requested first.
    std::optional<std::uint64_t> wait(
        std::uint64_t after, std::optional<std::chrono::nanoseconds> timeout = std::nullopt,
        std::stop_token stop = {}) const {
        return detail::wait_until_stopped(stop, [&](const CancelFlag* cancel) {
            return reader_->wait_for_insert(after, detail::timeout_ns(timeout), nullptr, cancel);
        });
    }

    // Blocks until a record is inserted after this call (Python's wait() without `after`).
    std::optional<std::uint64_t> wait(
        std::optional<std::chrono::nanoseconds> timeout = std::nullopt,
        std::stop_token stop = {}) const {
        return wait(total_writes(), timeout, std::move(stop));
    }

    std::uint64_t total_writes() const { return reader_->total_writes(); }
    // Records readable now; stale the moment it returns while the writer inserts.
    std::uint64_t available() const { return reader_->available(); }
    std::uint64_t capacity() const noexcept { return reader_->capacity(); }
    bool has_key() const noexcept { return reader_->has_key(); }
    const ChannelDescriptor& descriptor() const noexcept { return reader_->descriptor(); }
    ShmHeader header() const { return reader_->header(); }
    void close() noexcept { reader_->close(); }
    const std::string& name() const noexcept { return reader_->name(); }
    // For a WaitSet (wait_set.hpp).
    futex::ChangeWord change_word() const { return reader_->change_word(); }
    std::unique_ptr<CloseGate::Pass> gate_pass() const { return reader_->gate_pass(); }

private:
    std::unique_ptr<RecordStreamReader> reader_;
    std::unique_ptr<std::mutex> lookups_;
};

}  // namespace velmora
