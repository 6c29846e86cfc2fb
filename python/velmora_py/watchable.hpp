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

#include "velmora/detail/futex.hpp"

namespace velmora_py {

namespace nb = nanobind;

using ChangeWordOf = std::function<velmora::futex::ChangeWord(nb::handle)>;

inline std::vector<std::pair<nb::handle, ChangeWordOf>>& watchable_classes() {
    static std::vector<std::pair<nb::handle, ChangeWordOf>> classes;
    return classes;
}

// Lets a WaitSet watch readers of `cls`; `word` gives the word of one.
template <typename Class, typename Word>
void watchable(nb::class_<Class>& cls, Word word) {
    watchable_classes().emplace_back(
        cls, [word](nb::handle reader) { return word(nb::cast<const Class&>(reader)); });
}

// What crosses between the modules: the word of a reader of the other module (0, or
// -1 with a Python exception set), and the function that adds a class with one.
using ForeignChangeWord = int (*)(PyObject* reader, velmora::futex::ChangeWord* word);
using AddForeignClass = void (*)(PyObject* cls, ForeignChangeWord word_of);
inline constexpr const char* kWatchableCapsule = "velmora_py._watchable_classes";

// velmora_py's side, at import: exports the capsule.
inline void export_watchable_classes(nb::module_& m) {
    static const AddForeignClass add = [](PyObject* cls, ForeignChangeWord word_of) {
        watchable_classes().emplace_back(nb::handle(cls), [word_of](nb::handle reader) {
            velmora::futex::ChangeWord word;
            if (word_of(reader.ptr(), &word) != 0) throw nb::python_error();
            return word;
        });
    };
    m.attr("_watchable_classes") =
        nb::steal(PyCapsule_New(reinterpret_cast<void*>(add), kWatchableCapsule, nullptr));
}

// The other module's side, at its import: lets velmora_py's WaitSet watch readers of
// `cls`, whose word `Word` (a function of a `const Class&`) gives.
template <typename Class, auto Word>
void watchable_from_other_module(nb::class_<Class>& cls) {
    const ForeignChangeWord word_of = [](PyObject* reader, velmora::futex::ChangeWord* word) {
        try {
            *word = Word(nb::cast<const Class&>(nb::handle(reader)));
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
    add(cls.ptr(), word_of);
}

}  // namespace velmora_py
