#include "bindings.hpp"

namespace pixelswap {

void bind_image(nb::module_&) {}

}  // namespace pixelswap
