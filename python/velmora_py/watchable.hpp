// Which reader classes a WaitSet takes, and how it finds the word each one's wait
// sleeps on. velmora_py's classes enter the list when they are bound; the frame
// rings of pixelswap (another extension module, with its own binding library state)
// enter it through a capsule that velmora_py exports as `_watchable_classes`. The
// capsule holds a plain C function, and the word function it is given reports errors
// as a set Python exception: nothing thrown crosses from one module into the other.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <exception>
#include <functional>
#include <utility>
#include <vector>

#include "velmora/detail/close_gate.hpp"
#include "velmora/detail/futex.hpp"

namespace velmora_py {

namespace nb = nanobind;

// What a WaitSet needs of a reader: its word, and the close gate each wait holds.
struct Watched {
    velmora::futex::ChangeWord word;
    velmora::CloseGate* gate = nullptr;
};

using WatchedOf = std::function<Watched(nb::handle)>;

inline std::vector<std::pair<nb::handle, WatchedOf>>& watchable_classes() {
    static std::vector<std::pair<nb::handle, WatchedOf>> classes;
    return classes;
}

// Lets a WaitSet watch readers of `cls`; `reader_of` gives (a pointer to) the C++
// reader of one, which is the object itself when not given.
template <typename Class, typename ReaderOf>
void watchable(nb::class_<Class>& cls, ReaderOf reader_of) {
    watchable_classes().emplace_back(cls, [reader_of](nb::handle object) {
        const auto* reader = reader_of(nb::cast<const Class&>(object));
        return Watched{reader->change_word(), &reader->gate_pass()->gate()};
    });
}

template <typename Class>
void watchable(nb::class_<Class>& cls) {
    watchable(cls, [](const Class& reader) { return &reader; });
}

// What crosses between the modules, as plain C: the word and the close gate of a reader
// of the other module (0), or -1 with a Python exception set; and the function that
// adds a class with one. Nothing thrown crosses from one module into the other. The
// gate is a header-only pair of atomics, the same in both modules.
using ForeignWatched = int (*)(PyObject* reader, velmora::futex::ChangeWord* word,
                               velmora::CloseGate** gate);
using AddForeignClass = void (*)(PyObject* cls, ForeignWatched watched_of);
inline constexpr const char* kWatchableCapsule = "velmora_py._watchable_classes";

// velmora_py's side, at import: exports the capsule.
inline void export_watchable_classes(nb::module_& m) {
    static const AddForeignClass add = [](PyObject* cls, ForeignWatched watched_of) {
        watchable_classes().emplace_back(nb::handle(cls), [watched_of](nb::handle reader) {
            Watched watched;
            if (watched_of(reader.ptr(), &watched.word, &watched.gate) != 0)
                throw nb::python_error();
            return watched;
        });
    };
    m.attr("_watchable_classes") =
        nb::steal(PyCapsule_New(reinterpret_cast<void*>(add), kWatchableCapsule, nullptr));
}

// The other module's side, at its import: lets velmora_py's WaitSet watch readers of
// `cls`, whose C++ reader `ReaderOf` (a function of a `const Class&`) gives.
template <typename Class, auto ReaderOf>
void watchable_from_other_module(nb::class_<Class>& cls) {
    const ForeignWatched watched_of = [](PyObject* object, velmora::futex::ChangeWord* word,
                                         velmora::CloseGate** gate) {
        try {
            const auto& reader = ReaderOf(nb::cast<const Class&>(nb::handle(object)));
            *word = reader.change_word();
            *gate = &reader.gate_pass()->gate();
            return 0;
        } catch (nb::python_error& e) {
            e.restore();
        } catch (const std::exception& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
        }
        return -1;
    };
    nb::object capsule = nb::module_::import_("velmora_py").attr("_watchable_classes");
    auto* add =
        reinterpret_cast<AddForeignClass>(PyCapsule_GetPointer(capsule.ptr(), kWatchableCapsule));
    if (add == nullptr) throw nb::python_error();
    add(cls.ptr(), watched_of);
}

}  // namespace velmora_py
