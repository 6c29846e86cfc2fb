#include <nanobind/stl/string.h>

#include "bindings.hpp"
#include "velmora/shm_directory.hpp"

namespace velmora_py {

using namespace nb::literals;

namespace {

// Entry names become str as os.listdir makes them for a str argument: decoded with
// the file-system encoding, bytes that do not decode kept as surrogate escapes, so a
// name that is not UTF-8 neither fails the listing nor changes (os.fsencode restores
// its bytes).
nb::typed<nb::list, nb::str> list_names(const std::string& prefix) {
    nb::typed<nb::list, nb::str> out;
    for (const std::string& name : velmora::shm_list(prefix)) {
        PyObject* text =
            PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
        if (text == nullptr) throw nb::python_error();
        out.append(nb::steal(text));
    }
    return out;
}

}  // namespace

void bind_shm_directory(nb::module_& m) {
    m.def("shm_exists", &velmora::shm_exists, "name"_a);
    m.def("shm_remove", &velmora::shm_remove, "name"_a);
    m.def("shm_list", &list_names, "prefix"_a = "");
}

}  // namespace velmora_py
