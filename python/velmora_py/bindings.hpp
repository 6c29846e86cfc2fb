// Registration functions of module velmora_py, called by module.cpp in the order in
// which the module exposes its names.
#pragma once

#include <nanobind/nanobind.h>

namespace velmora_py {

namespace nb = nanobind;

// Interruption check for blocking reads: runs the Python signal handlers and turns a
// raised exception (KeyboardInterrupt) into a C++ exception that abandons the read.
inline void raise_pending_signals() {
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
}

void bind_stamped(nb::module_& m);
void bind_seqlock(nb::module_& m);
void bind_cyclic_buffer(nb::module_& m);
void bind_time_series(nb::module_& m);
void bind_validation(nb::module_& m);
void bind_shm_directory(nb::module_& m);
void bind_shm_header(nb::module_& m);
void bind_record(nb::module_& m);

}  // namespace velmora_py
