#include "bindings.hpp"

namespace velmora_py {

void bind_time_series(nb::module_&) {}

}  // namespace velmora_py
