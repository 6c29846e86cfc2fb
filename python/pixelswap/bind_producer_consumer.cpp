#include "bindings.hpp"

namespace pixelswap {

void bind_producer_consumer(nb::module_&) {}

}  // namespace pixelswap
