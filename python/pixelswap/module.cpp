#include "bindings.hpp"

NB_MODULE(pixelswap, m) {
    using namespace pixelswap;
    bind_image(m);
    bind_snapshot(m);
    bind_producer_consumer(m);
    bind_double_buffer(m);
    bind_frame_ring(m);
}
