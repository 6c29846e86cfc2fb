// Registration functions of module pixelswap, called by module.cpp in the order in
// which the module exposes its classes.
#pragma once

#include <nanobind/nanobind.h>

namespace pixelswap {

namespace nb = nanobind;

void bind_image(nb::module_& m);
void bind_snapshot(nb::module_& m);
void bind_producer_consumer(nb::module_& m);
void bind_double_buffer(nb::module_& m);

}  // namespace pixelswap
