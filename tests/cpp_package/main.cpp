// An outside program built against an installed (or embedded) velmora: a pose goes
// through a seqlock cell and a stream, a bad name is refused, and the image headers
// (fmt, threads) compile and link.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

#include <unistd.h>

#include <shm/shm.hpp>
#include <velmora/cyclic_buffer.hpp>
#include <velmora/img/double_buffer.hpp>
#include <velmora/img/image.hpp>
#include <velmora/seqlock.hpp>
#include <velmora/stamped.hpp>
#include <velmora/time_series.hpp>

namespace {

void report_copy_error(std::string_view text) {
    std::fprintf(stderr, "%.*s", static_cast<int>(text.size()), text.data());
}

}  // namespace

int main() {
    const std::string name = "velmora_outside_" + std::to_string(::getpid());
    velmora::SeqlockWriter<velmora::Stamped<double>> writer(name);
    velmora::SeqlockReader<velmora::Stamped<double>> reader(name);
    writer.store(velmora::stamp(1.25, 7));
    const auto pose = reader.load();

    velmora::CyclicBufferWriter<velmora::Stamped<double>, 64> stream(name + "_stream");
    velmora::CyclicBufferReader<velmora::Stamped<double>, 64> history(name + "_stream");
    for (int i = 1; i <= 100; ++i) stream.insert(velmora::stamp(i * 0.5, static_cast<unsigned>(i)));

    bool refused = false;
    try {
        velmora::SeqlockReader<double> bad("a/b");
    } catch (const std::invalid_argument&) {
        refused = true;
    }

    velmora::DoubleBufferShm<velmora::img::Image<4, 2, velmora::img::ImageType::RGB>> frames(
        name + "_frames", report_copy_error);
    std::printf("pose %llu %.2f; stream %zu %llu %.1f; refused %d; %s\n",
                static_cast<unsigned long long>(pose.sequence), pose.data, history.available(),
                static_cast<unsigned long long>(history.total_writes()), history.get_latest().data,
                refused, shm::path(name).c_str());
    return 0;
}
