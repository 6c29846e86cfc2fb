#include "bindings.hpp"

namespace pixelswap {

void bind_double_buffer(nb::module_&) {}

}  // namespace pixelswap
