#include "bindings.hpp"

namespace velmora_py {

void bind_cyclic_buffer(nb::module_&) {}

}  // namespace velmora_py
