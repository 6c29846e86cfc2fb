#include <nanobind/stl/tuple.h>

#include "bindings.hpp"

namespace pixelswap {

namespace {

using PixelInput =
    nb::ndarray<const std::uint8_t, nb::shape<Image::height, Image::width, Image::channels>>;

void set_data(Image& image, const PixelInput& pixels) {
    if (pixels.device_type() != nb::device::cpu::value)
        throw nb::type_error("set_data(): the array must live in host memory");
    image.set_pixels(pixels.data(), pixels.stride_ptr());
}

}  // namespace

void bind_image(nb::module_& m) {
    nb::class_<Image>(m, "Image4K_RGB")
        .def(nb::init<>())
        .def_prop_rw(
            "timestamp", [](const Image& i) { return i.timestamp; },
            [](Image& i, std::uint64_t v) { i.timestamp = v; })
        .def_prop_rw(
            "frame_number", [](const Image& i) { return i.frame_number; },
            [](Image& i, std::uint64_t v) { i.frame_number = v; })
        .def("shape",
             [](const Image&) {
                 return std::make_tuple(Image::height, Image::width, Image::channels);
             })
        .def("get_data", &pixel_view, nb::rv_policy::reference_internal)
        .def("set_data", &set_data);
}

}  // namespace pixelswap
