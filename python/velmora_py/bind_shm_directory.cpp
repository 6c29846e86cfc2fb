#include "bindings.hpp"

namespace velmora_py {

void bind_shm_directory(nb::module_&) {}

}  // namespace velmora_py
