// One C++ thread following many stamped cells that other processes store, asleep in a
// WaitSet between changes.
//
// Python processes store the cells NAME_0 ... NAME_{N-1}, each stamping its records:
//
//   import velmora_py as v
//   cells = [v.SeqlockWriterStampedF64(f"joints_{i}") for i in range(100)]
//   cells[7].store(v.stamp_f64(angle, seq=k))
//
// This reader waits until any of them changes, loads the ones that did, and counts the
// stores it saw and those it never saw (a sequence number skipped: the cell was stored
// twice between two of its loads). It prints "ready" once it waits on every cell, and
// ends after S seconds or once it has counted N stores; then it prints one line of
// figures: stores seen and never seen, the store-to-load delay (p50 and p99,
// microseconds, from each record's stamp; both clocks are CLOCK_MONOTONIC) and its own
// CPU, as a share of a core.
//
//   many_cells_reader NAME --cells C [--seconds S] [--count N]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <velmora/seqlock.hpp>
#include <velmora/stamped.hpp>
#include <velmora/wait_set.hpp>

namespace {

using Cell = velmora::SeqlockReader<velmora::Stamped<double>>;

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The cells exist once their writers have made them.
std::unique_ptr<Cell> open_when_made(const std::string& name) {
    for (int attempt = 0;; ++attempt) {
        try {
            return std::make_unique<Cell>(name);
        } catch (const std::exception&) {
            if (attempt == 1000) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

double percentile_us(std::vector<std::uint64_t>& delays_ns, double share) {
    if (delays_ns.empty()) return 0.0;
    const auto at = delays_ns.begin() + static_cast<std::ptrdiff_t>(share * (delays_ns.size() - 1));
    std::nth_element(delays_ns.begin(), at, delays_ns.end());
    return static_cast<double>(*at) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s NAME --cells C [--seconds S] [--count N]\n", argv[0]);
        return 2;
    }
    const std::string name = argv[1];
    std::size_t cell_count = 100;
    double seconds = 5.0;
    std::uint64_t count = UINT64_MAX;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--cells") {
            cell_count = std::stoul(argv[i + 1]);
        } else if (option == "--seconds") {
            seconds = std::stod(argv[i + 1]);
        } else if (option == "--count") {
            count = std::stoull(argv[i + 1]);
        } else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }
    try {
        std::vector<std::unique_ptr<Cell>> cells;
        velmora::WaitSet set;
        for (std::size_t i = 0; i < cell_count; ++i) {
            cells.push_back(open_when_made(name + "_" + std::to_string(i)));
            set.add_reader(*cells.back());
        }
        std::vector<std::uint64_t> last(cell_count, 0);
        std::vector<std::uint64_t> delays_ns;
        std::uint64_t never_seen = 0;
        velmora::futex::WaitOptions options;
        options.timeout_ns = 100'000'000;

        std::printf("ready\n");
        std::fflush(stdout);
        const double cpu_at_start = cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + std::chrono::duration<double>(seconds);
        while (delays_ns.size() + never_seen < count && std::chrono::steady_clock::now() < end) {
            const auto changed = set.wait(options);
            if (!changed) continue;
            const std::uint64_t now = velmora::monotonic_now_ns();
            for (const std::size_t i : *changed) {
                const velmora::Stamped<double> record = cells[i]->load();
                if (record.sequence <= last[i]) continue;
                delays_ns.push_back(now - record.timestamp_ns);
                never_seen += record.sequence - last[i] - 1;
                last[i] = record.sequence;
            }
        }
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cpu = (cpu_seconds() - cpu_at_start) / elapsed;
        const std::size_t seen = delays_ns.size();
        std::printf("seen %zu never_seen %llu p50_us %.2f p99_us %.2f cpu %.4f\n", seen,
                    static_cast<unsigned long long>(never_seen), percentile_us(delays_ns, 0.5),
                    percentile_us(delays_ns, 0.99), cpu);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "many_cells_reader: %s\n", e.what());
        return 1;
    }
}
