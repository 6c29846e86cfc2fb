#include "bindings.hpp"

namespace velmora_py {

void bind_shm_header(nb::module_&) {}

}  // namespace velmora_py
