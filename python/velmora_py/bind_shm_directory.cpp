#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bindings.hpp"
#include "velmora/shm_directory.hpp"

namespace velmora_py {

using namespace nb::literals;

void bind_shm_directory(nb::module_& m) {
    m.def("shm_exists", &velmora::shm_exists, "name"_a);
    m.def("shm_remove", &velmora::shm_remove, "name"_a);
    // Entry names become str as UTF-8; one that is not valid UTF-8 raises
    // UnicodeDecodeError rather than being altered.
    m.def("shm_list", [](const std::string& prefix) { return velmora::shm_list(prefix); },
          "prefix"_a = "");
}

}  // namespace velmora_py
