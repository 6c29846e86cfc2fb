#include "bindings.hpp"

namespace pixelswap {

void bind_snapshot(nb::module_&) {}

}  // namespace pixelswap
