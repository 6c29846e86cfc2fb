// The segment header record and the writer-liveness test built on it. Pure functions
// of the record and the clock: any thread or process may call them; nothing throws.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "velmora/stamped.hpp"

namespace velmora {

inline constexpr std::uint32_t kShmHeaderMagic = 0x53484D48;  // bytes "HMHS" on the host

// Identifies a segment as ours and carries its writer's process id and heartbeat.
// Its bytes are a shared-memory format, so the layout is pinned below.
struct ShmHeader {
    std::uint32_t magic = 0;
    std::uint32_t version = 0;
    std::uint64_t heartbeat_ns = 0;  // CLOCK_MONOTONIC, as monotonic_now_ns()
    std::int32_t writer_pid = 0;
    std::uint8_t reserved[12] = {};
};

static_assert(std::is_trivially_copyable_v<ShmHeader>);
static_assert(sizeof(ShmHeader) == 32 && alignof(ShmHeader) == 8);
static_assert(offsetof(ShmHeader, magic) == 0);
static_assert(offsetof(ShmHeader, version) == 4);
static_assert(offsetof(ShmHeader, heartbeat_ns) == 8);
static_assert(offsetof(ShmHeader, writer_pid) == 16);
static_assert(offsetof(ShmHeader, reserved) == 20);

// `now_ns` is called only when the heartbeat matters, and only after the heartbeat has
// been read: a writer refreshing it in between must not look as if it beat in the future.
template <typename Clock>
bool is_writer_alive(const ShmHeader& header, std::uint64_t max_stale_ns, Clock&& now_ns) noexcept {
    if (header.magic != kShmHeaderMagic) return false;
    // kill() reads 0 as the caller's own process group and negative values as other
    // groups; none of them names a writer, and they would always look alive.
    const pid_t pid = header.writer_pid;
    if (pid <= 0) return false;
    // EPERM means the process exists but belongs to someone we may not signal: a writer
    // running under another user is still alive.
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    if (max_stale_ns == 0) return true;
    const std::uint64_t heartbeat = header.heartbeat_ns;
    // Unsigned on purpose: a heartbeat ahead of the clock wraps to a huge age and fails.
    const std::uint64_t age = static_cast<std::uint64_t>(now_ns()) - heartbeat;
    return age <= max_stale_ns;
}

inline bool is_writer_alive(const ShmHeader& header, std::uint64_t max_stale_ns = 0) noexcept {
    return is_writer_alive(header, max_stale_ns, monotonic_now_ns);
}

}  // namespace velmora
