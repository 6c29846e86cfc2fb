// A C++ reader of a stream that a Python process writes, checking every record.
//
// The Python side inserts stamped records into a 64-slot cyclic buffer:
//
//   import velmora_py as v
//   stream = v.CyclicBufferWriterStampedF64("imu")
//   stream.insert(v.stamp_f64(value, seq=n))
//
// This reader follows the write count and reads each new record once, oldest first.
// It falls behind only if the writer gets a whole lap (64 records) ahead, which it
// detects and counts instead of reading overwritten slots. It expects the values of
// examples/pose_seqlock.py (sin(seq / 1000) * 100) and stops at sequence N.
//
//   stream_reader NAME --count N [--timeout SECONDS]
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

#include <velmora/cyclic_buffer.hpp>
#include <velmora/stamped.hpp>

namespace {

constexpr std::size_t kStreamSlots = 64;

using Stream = velmora::CyclicBufferReader<velmora::Stamped<double>, kStreamSlots>;

double pose_value(std::uint64_t sequence) {
    return std::sin(static_cast<double>(sequence) * 1e-3) * 100.0;
}

// Reads the record that was the index-th insert (0-based). `get` counts back from the
// write count it reads itself, so the read counts only when the count was the same
// before and after it. False once the record's slot has been written over.
bool read_record(const Stream& stream, std::uint64_t index, velmora::Stamped<double>& record) {
    for (;;) {
        const std::uint64_t written = stream.total_writes();
        if (written - index > kStreamSlots) return false;
        record = stream.get(written - 1 - index);
        if (stream.total_writes() == written) return true;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s NAME --count N [--timeout SECONDS]\n", argv[0]);
        return 2;
    }
    const std::string name = argv[1];
    std::uint64_t count = 5000;
    double timeout_s = 60.0;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--count")
            count = std::stoull(argv[i + 1]);
        else if (option == "--timeout")
            timeout_s = std::stod(argv[i + 1]);
    }

    std::uint64_t received = 0, wrong = 0, out_of_order = 0, lapped = 0;
    std::uint64_t last_sequence = 0, last_timestamp = 0;
    try {
        Stream stream(name);
        // Ready: the Python side may start writing (the segment exists now).
        std::printf("ready\n");
        std::fflush(stdout);

        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
        std::uint64_t next_write = 0;  // the write count up to which records were read
        while (last_sequence < count) {
            const std::uint64_t written = stream.total_writes();
            if (written == next_write) {
                if (std::chrono::steady_clock::now() > deadline) break;
                std::this_thread::yield();
                continue;
            }
            if (written - next_write > kStreamSlots) {
                lapped += written - next_write - kStreamSlots;
                next_write = written - kStreamSlots;
            }
            for (; next_write < written; ++next_write) {
                velmora::Stamped<double> record;
                if (!read_record(stream, next_write, record)) {
                    ++lapped;  // overwritten while this reader was catching up
                    continue;
                }
                ++received;
                wrong += record.data != pose_value(record.sequence);
                out_of_order +=
                    record.sequence <= last_sequence || record.timestamp_ns < last_timestamp;
                last_sequence = record.sequence;
                last_timestamp = record.timestamp_ns;
            }
        }
    } catch (const std::exception& error) {
        // A reader whose slot stays mid-store for about a second (a writer killed
        // inside insert) gets std::runtime_error naming the segment.
        std::fprintf(stderr, "stream_reader: %s\n", error.what());
        return 1;
    }
    std::printf(
        "received %llu records, last sequence %llu, wrong %llu, out of order %llu, lapped %llu\n",
        static_cast<unsigned long long>(received), static_cast<unsigned long long>(last_sequence),
        static_cast<unsigned long long>(wrong), static_cast<unsigned long long>(out_of_order),
        static_cast<unsigned long long>(lapped));
    return last_sequence == count && wrong == 0 && out_of_order == 0 ? 0 : 1;
}
