// What the bindings of the two frame rings (bind_frame_ring.cpp, bind_lossless_ring.cpp)
// share: the reader's holder, and the methods whose Python form is the same on both
// rings' writers, readers, loans and leases. Each ring binds its own methods between
// these pieces, so that every class keeps its order of methods.
//
// A holder gives access to its ring object through ring(), and has `type` and `name`;
// a loan is a LoanBase with array(); a lease holder
// has array(self) and `lease`.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "../velmora_py/channel_support.hpp"
#include "../velmora_py/object_repr.hpp"
#include "../velmora_py/watchable.hpp"
#include "bindings.hpp"
#include "shm/shm.hpp"
#include "velmora/img/slot_ring.hpp"

namespace pixelswap::rings {

using namespace nb::literals;
namespace ch = velmora_channels;

// A ring's reader as Python holds it, with the record type its frames have.
template <typename Reader>
struct ReaderHolder {
    ReaderHolder(const std::string& shm_name, nb::handle dtype, nb::handle shape)
        : reader(shm_name, ch::expectation(dtype, shape)),
          type(ch::record_type(reader.descriptor(), shm::path(shm_name))),
          name(shm_name) {}
    void close() {
        ReleasedInterpreterLock unlocked;
        reader.close();
    }
    const Reader& ring() const noexcept { return reader; }

    Reader reader;
    ch::RecordType type;
    std::string name;
};

// What a loan of either ring does with its writer: `writer_ref` keeps the writer alive,
// and the loan holds the writer's mapping for as long as it lives. `Loan`, the ring's
// own, hands out the arrays and seals them in seal(); its destructor calls abandon().
template <typename Owner, typename Loan>
class LoanBase {
public:
    LoanBase(const LoanBase&) = delete;
    LoanBase& operator=(const LoanBase&) = delete;
    ~LoanBase() { owner->writer->drop_mapping(); }

    void check_open() const {
        if (!open) throw std::logic_error("this slot was already published or abandoned");
    }
    std::uint64_t publish() {
        check_open();
        static_cast<Loan*>(this)->seal();
        return owner->writer->publish();
    }
    void abandon() noexcept {
        if (open) owner->writer->abandon();
        static_cast<Loan*>(this)->seal();
    }

    Owner* owner;
    nb::object writer_ref;
    velmora::img::FrameLoan loan;
    bool open = true;

private:
    friend Loan;
    LoanBase(Owner* o, nb::object ref, velmora::img::FrameLoan l)
        : owner(o), writer_ref(std::move(ref)), loan(l) {
        owner->writer->hold_mapping();
        owner->current_loan = static_cast<Loan*>(this);
    }
};

// The segment's ShmHeader, as velmora_py's own type (so is_writer_alive accepts it).
inline nb::object header_of(const std::string& name) {
    return nb::module_::import_("velmora_py").attr("channel_header")(name);
}

template <typename Holder>
ch::BlockingWait waiter(const Holder& holder) {
    const auto* reader = &holder.ring();
    return [reader](std::uint64_t after, std::optional<std::uint64_t> timeout,
                    velmora::InterruptCheck check, velmora::futex::StallWatch*) {
        // Its count only grows: nothing to stall on.
        return reader->wait_for_publish(after, timeout, check);
    };
}

template <typename Holder>
const auto& ring_of(const Holder& holder) {
    return holder.ring();
}

// wait, wait_async, published and position of a reader; a WaitSet takes it too.
template <typename Holder>
void bind_reader_waits(nb::class_<Holder>& cls) {
    velmora_py::watchable_from_other_module<Holder, &ring_of<Holder>>(cls);
    cls.def(
           "wait",
           [](const Holder& r, std::optional<std::uint64_t> after, std::optional<double> timeout) {
               return ch::wait_blocking(waiter(r), after.value_or(r.ring().published()), timeout);
           },
           "after"_a = nb::none(), "timeout"_a = nb::none())
        .def(
            "wait_async",
            [](nb::object self, std::optional<std::uint64_t> after, std::optional<double> timeout) {
                const auto& r = nb::cast<const Holder&>(self);
                return ch::wait_async(self, r.ring(), waiter(r),
                                      after.value_or(r.ring().published()), timeout);
            },
            "after"_a = nb::none(), "timeout"_a = nb::none())
        .def("published", [](const Holder& r) { return r.ring().published(); })
        .def("position", [](const Holder& r) { return r.ring().position(); });
}

// slot_count, dtype, shape, header, close(), `with`, name and the repr of a writer or
// reader. Each close() gives up the interpreter lock while it waits: it may wait for a
// call in another thread to leave, and that thread may need the lock to get out.
template <typename Holder>
void bind_ring_end(nb::class_<Holder>& cls) {
    cls.def_prop_ro("slot_count", [](const Holder& h) { return h.ring().slot_count(); })
        .def_prop_ro("dtype", [](const Holder& h) { return h.type.dtype; })
        .def_prop_ro("shape", [](const Holder& h) { return h.type.shape; })
        .def("header",
             [](const Holder& h) {
                 h.ring().check_open();
                 return header_of(h.name);
             })
        .def("close", &Holder::close)
        .def("__enter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__exit__", [](Holder& h, nb::args) { h.close(); })
        .def_prop_ro("name", [](const Holder& h) { return h.name; })
        .def("__repr__",
             [](nb::handle self) { return velmora_py::channel_repr(self, nullptr, "header"); });
}

// A loan's array, publish, abandon, repr and `with` (which publishes at the end of the
// block, and abandons on an exception).
template <typename Loan>
void bind_loan(nb::class_<Loan>& cls, const char* class_name) {
    cls.def_prop_ro("array", [](Loan& l) { return l.array(); })
        .def("publish", [](Loan& l) { return l.publish(); })
        .def("abandon", [](Loan& l) { l.abandon(); })
        .def("__repr__",
             [class_name](const Loan& l) {
                 return fmt::format("{}(name='{}', slot={}, {})", class_name, l.owner->name,
                                    l.loan.slot, l.open ? "open" : "published or abandoned");
             })
        .def("__enter__", [](Loan& l) { return l.array(); })
        .def(
            "__exit__",
            [](Loan& l, nb::handle exc_type, nb::handle, nb::handle) {
                if (exc_type.is_none() && l.open) {
                    l.publish();
                } else {
                    l.abandon();
                }
                return false;
            },
            "exc_type"_a.none(), "exc_value"_a.none(), "traceback"_a.none());
}

// A lease's array, frame_number and published_ns.
template <typename Held>
void bind_lease_start(nb::class_<Held>& cls) {
    cls.def_prop_ro("array",
                    [](nb::handle self) { return nb::cast<const Held&>(self).array(self); })
        .def_prop_ro("frame_number", [](const Held& l) { return l.lease.frame_number(); })
        .def_prop_ro("published_ns", [](const Held& l) { return l.lease.published_ns(); });
}

// A lease's held, repr, release and `with` (which releases at the end).
template <typename Held, typename Repr>
void bind_lease_end(nb::class_<Held>& cls, Repr repr) {
    cls.def_prop_ro("held", [](const Held& l) { return l.lease.held(); })
        .def("__repr__", repr)
        .def("release", [](Held& l) { l.lease.release(); })
        .def("__enter__", [](nb::handle self) { return nb::cast<const Held&>(self).array(self); })
        .def(
            "__exit__",
            [](Held& l, nb::handle, nb::handle, nb::handle) {
                l.lease.release();
                return false;
            },
            "exc_type"_a.none(), "exc_value"_a.none(), "traceback"_a.none());
}

}  // namespace pixelswap::rings
