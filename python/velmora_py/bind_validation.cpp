#include "bindings.hpp"

namespace velmora_py {

void bind_validation(nb::module_&) {}

}  // namespace velmora_py
