// The Python forms of the readers' blocking waits: `wait` sleeps without the
// interpreter lock, `wait_async` hands the reader to the thread that serves the
// process's async waits (async_hub.hpp), which settles an asyncio future.
#pragma once

#include <nanobind/stl/optional.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "async_hub.hpp"
#include "bindings.hpp"
#include "velmora/detail/futex.hpp"
#include "watchable.hpp"

namespace velmora_py {

// `wait(self, after, timeout)` for a reader whose `Wait` member sleeps on `Counter`.
template <typename Reader, typename Counter, auto Wait>
std::optional<Counter> blocking_wait(const Reader& reader, std::optional<Counter> after,
                                     std::optional<double> timeout) {
    const velmora::futex::WaitOptions options{timeout_ns(timeout), check_signals_with_gil, nullptr};
    ReleasedInterpreterLock released;
    return (reader.*Wait)(after, options);
}

// `wait_async(self, after, timeout)`: an asyncio future for the running loop, settled
// by the thread that serves the process's async waits. The default `after` is the
// counter when this is called.
template <typename Reader, typename Counter, auto Wait, auto Current>
nb::object async_wait(nb::object self, std::optional<Counter> after,
                      std::optional<double> timeout) {
    const Reader& reader = nb::cast<const Reader&>(self);
    const Counter base = after ? *after : (reader.*Current)();
    auto wait = hub_wait_of(
        reader,
        [r = &reader, base](velmora::futex::StallWatch& stall) -> std::optional<std::uint64_t> {
            velmora::futex::WaitOptions options{std::uint64_t{0}};
            options.stall_watch = &stall;
            return (r->*Wait)(base, options);
        },
        timeout_ns(timeout));
    return start_hub_wait(wait, std::move(self));
}

}  // namespace velmora_py
