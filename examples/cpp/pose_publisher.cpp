// A 1 kHz pose publisher in C++ for Python readers.
//
// Every record goes into a seqlock cell NAME (the latest pose, for readers that want
// only that) and into a 64-slot stream NAME_stream (the recent history, for
// readers that interpolate or want every record). The value is derived from the
// sequence number as in examples/pose_seqlock.py, so a reader can check each record:
//
//   import velmora_py as v
//   latest = v.SeqlockReaderStampedF64("pose").load()
//   history = v.TimeSeriesStampedF64("pose_stream")
//
//   pose_publisher NAME [--count N] [--rate HZ]
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

#include <velmora/cyclic_buffer.hpp>
#include <velmora/seqlock.hpp>
#include <velmora/stamped.hpp>

namespace {

// The Python classes are these templates with 64 slots.
constexpr std::size_t kStreamSlots = 64;

double pose_value(std::uint64_t sequence) {
    return std::sin(static_cast<double>(sequence) * 1e-3) * 100.0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s NAME [--count N] [--rate HZ]\n", argv[0]);
        return 2;
    }
    const std::string name = argv[1];
    std::uint64_t count = 5000;
    double rate_hz = 1000.0;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--count")
            count = std::stoull(argv[i + 1]);
        else if (option == "--rate")
            rate_hz = std::stod(argv[i + 1]);
    }

    try {
        // Constructors throw std::invalid_argument for a bad name and
        // std::runtime_error when the segment file cannot be created or mapped.
        velmora::SeqlockWriter<velmora::Stamped<double>> latest(name);
        velmora::CyclicBufferWriter<velmora::Stamped<double>, kStreamSlots> stream(name +
                                                                                   "_stream");

        // Stores never block and never throw: a slow reader cannot hold the loop up.
        const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(1.0 / rate_hz));
        auto next = std::chrono::steady_clock::now();
        for (std::uint64_t sequence = 1; sequence <= count; ++sequence) {
            const auto record = velmora::stamp(pose_value(sequence), sequence);
            latest.store(record);
            stream.insert(record);
            next += period;
            std::this_thread::sleep_until(next);
        }
        std::printf("published %llu poses\n", static_cast<unsigned long long>(count));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "pose_publisher: %s\n", error.what());
        return 1;
    }
    // The writers are closed: the last process to close a name removes it, so readers
    // still open keep reading the last records.
    return 0;
}
