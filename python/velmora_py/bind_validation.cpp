#include "bindings.hpp"
#include "velmora/validation.hpp"

namespace velmora_py {

using namespace nb::literals;

void bind_validation(nb::module_& m) {
    m.def("validate_monotonic_ns", &velmora::validate_monotonic_ns, "value"_a,
          "Validate that a value is a plausible CLOCK_MONOTONIC nanosecond timestamp. "
          "Raises ValueError if not.");
    m.def("validate_range", &velmora::validate_range, "value"_a, "min_val"_a, "max_val"_a,
          "Validate that a value is within [min_val, max_val]. Raises ValueError if not.");
    m.def("validate_proximity", &velmora::validate_proximity, "value"_a, "reference"_a,
          "tolerance"_a,
          "Validate that a value is within tolerance of a reference. Catches unit "
          "mismatches (e.g., ns vs ms). Raises ValueError if not.");
}

}  // namespace velmora_py
