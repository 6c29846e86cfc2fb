#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include "bindings.hpp"
#include "producer_consumer.hpp"

namespace pixelswap {

namespace {

// Runs on a thread that gave up the interpreter lock to wait: a signal handler has
// interrupted sem_wait, so take the lock back and let Python run its handlers, as its
// own blocking calls do. KeyboardInterrupt abandons the wait; anything that does not
// raise (another signal, or a thread other than the main one) resumes it.
void check_signals_with_gil() {
    nb::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
}

// The waits and the 24 MB copies run without the interpreter lock, so that a producer
// thread and a consumer thread of one interpreter can hand frames to each other and
// other threads run meanwhile. The call holds its own references to the
// ProducerConsumer and to the image argument for that time: another thread dropping
// the last outside reference cannot free either under the copy. Python objects never
// move, and the semaphores keep the copies of concurrent calls on one object apart.
// Other threads reading the receive image while a load runs see it being overwritten,
// as they would between two loads.
void store(nb::pointer_and_handle<ShmProducerConsumer> self,
           nb::pointer_and_handle<Image> image) {
    const nb::object keep_self = nb::borrow(self.h);
    const nb::object keep_image = nb::borrow(image.h);
    nb::gil_scoped_release unlocked;
    self.p->store(*image.p, &check_signals_with_gil);
}

std::shared_ptr<Image> load(nb::pointer_and_handle<ShmProducerConsumer> self) {
    const nb::object keep_self = nb::borrow(self.h);
    nb::gil_scoped_release unlocked;
    return self.p->load(&check_signals_with_gil);
}

}  // namespace

void bind_producer_consumer(nb::module_& m) {
    // Returning the shared pointer lets nanobind hand back the Python object that
    // already exists for the receive image, or make one sharing its ownership.
    nb::class_<ShmProducerConsumer>(m, "ProducerConsumer")
        .def(nb::init<const std::string&>())
        .def("store", &store)
        .def("load", &load);
}

}  // namespace pixelswap
