// Self-describing channel segments: a ShmHeader, then a descriptor saying what the
// segment holds (the channel kind, the record's NumPy dtype text and shape, the slot
// count), then the channel's own data at a fixed offset.
//
// Layout of the first 512 bytes (host byte order):
//   0    ShmHeader: magic, version (kChannelFormatVersion), heartbeat_ns, writer_pid
//   32   ChannelDescriptor (480 bytes)
//   512  the channel's data
//
// Initialisation. The writer creates a zero-filled file, writes the descriptor and the
// version, and stores the magic last with release. A reader that loads the magic with
// acquire and finds it set therefore sees the complete descriptor; a zero magic means
// "not yet initialised". The descriptor never changes afterwards: a writer that finds a
// different descriptor under its name is refused instead of resizing the file.
//
// One writer. A writer holds an exclusive record lock on byte kWriterLockByte of the
// file for as long as it is open (detail/byte_locks.hpp lists the bytes in use); a second
// writer on the name is refused while it is held, and the kernel drops it with the
// writer's descriptor, so a writer that died frees the name at once.
//
// Readers trust nothing in the prefix: validate_descriptor() checks every field, and
// every size derived from them, against the file's real size before anything is sized
// or addressed with it.
//
// The bytes of a record are opaque here. The dtype text is whatever the creator wrote
// (the Python bindings write NumPy's own description); two channel types are equal when
// kind, dtype text, shape, record size and slot count are equal.
#pragma once

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "shm/shm.hpp"
#include "velmora/detail/byte_locks.hpp"
#include "velmora/detail/close_gate.hpp"
#include "velmora/detail/futex.hpp"
#include "velmora/detail/read_stall.hpp"
#include "velmora/dtype_text.hpp"
#include "velmora/shm_header.hpp"
#include "velmora/stamped.hpp"

namespace velmora {

// Version 1: header, 480-byte descriptor, data at offset 512. Version 2: frame rings
// also count their sleeping readers and the lessees of each slot (img/frame_ring.hpp),
// which a version 1 reader would not maintain.
inline constexpr std::uint32_t kChannelFormatVersion = 2;
inline constexpr std::size_t kChannelMaxDims = 8;
inline constexpr std::size_t kDtypeTextSize = 320;  // NUL included
inline constexpr std::size_t kKeyNameSize = 64;     // NUL included
inline constexpr std::uint64_t kNoKey = ~std::uint64_t{0};
inline constexpr std::uint64_t kMaxItemSize = std::uint64_t{1} << 40;
inline constexpr std::uint64_t kMaxSlotCount = 65535;
inline constexpr off_t kWriterLockByte = off_t{1} << 33;

enum class ChannelKind : std::uint32_t {
    record = 1,
    stream = 2,
    frame_ring = 3,
    lossless_frame_ring = 4
};

inline std::string_view kind_name(std::uint32_t kind) noexcept {
    switch (kind) {
        case static_cast<std::uint32_t>(ChannelKind::record): return "record";
        case static_cast<std::uint32_t>(ChannelKind::stream): return "record stream";
        case static_cast<std::uint32_t>(ChannelKind::frame_ring): return "frame ring";
        case static_cast<std::uint32_t>(ChannelKind::lossless_frame_ring):
            return "lossless frame ring";
        default: return "unknown channel";
    }
}

struct ChannelDescriptor {
    std::uint32_t kind;
    std::uint32_t ndim;
    std::uint64_t shape[kChannelMaxDims];
    std::uint64_t item_size;   // bytes of one record or frame: dtype size times the shape
    std::uint64_t slot_count;  // 1 for a record
    std::uint64_t key_offset;  // streams: byte offset of the uint64 key field, else kNoKey
    char dtype[kDtypeTextSize];
    char key_name[kKeyNameSize];
};

static_assert(std::is_trivially_copyable_v<ChannelDescriptor>);
static_assert(sizeof(ChannelDescriptor) == 480);

inline constexpr std::size_t kChannelDataOffset = 512;

struct ChannelPrefix {
    ShmHeader header;
    ChannelDescriptor descriptor;
};
static_assert(sizeof(ChannelPrefix) == kChannelDataOffset);

// What a channel carries, as the caller states it.
struct ChannelType {
    std::string dtype;                 // e.g. "<f8" or "[('t', '<u8'), ('x', '<f8')]"
    std::vector<std::uint64_t> shape;  // empty: one scalar record
    std::uint64_t dtype_size = 0;      // bytes of one dtype element

    std::uint64_t item_size() const noexcept {
        std::uint64_t n = dtype_size;
        for (std::uint64_t d : shape) n *= d;
        return n;
    }
};

inline std::string shape_text(const std::uint64_t* shape, std::size_t ndim) {
    std::string s = "(";
    for (std::size_t i = 0; i < ndim; ++i) {
        s += fmt::format("{}", shape[i]);
        if (ndim == 1 || i + 1 < ndim) s += ndim == 1 ? "," : ", ";
    }
    return s + ")";
}

// A text field of a descriptor as it may appear in a message, which becomes a Python
// str: printable ASCII as it is (what writers store), every other byte as \xNN.
inline std::string message_text(const char* field, std::size_t size) {
    std::string text;
    for (const char ch : std::string_view(field, ::strnlen(field, size))) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7f) {
            text += ch;
        } else {
            text += fmt::format("\\x{:02x}", c);
        }
    }
    return text;
}

inline std::string describe(const ChannelDescriptor& d) {
    std::string text = fmt::format(
        "{} of dtype {} shape {}", kind_name(d.kind), message_text(d.dtype, kDtypeTextSize),
        shape_text(d.shape, std::min<std::size_t>(d.ndim, kChannelMaxDims)));
    if (d.kind != static_cast<std::uint32_t>(ChannelKind::record))
        text += fmt::format(" with {} slots", d.slot_count);
    if (d.key_offset != kNoKey)
        text += fmt::format(" keyed on '{}'", message_text(d.key_name, kKeyNameSize));
    return text;
}

// Builds the descriptor for a new channel; throws std::invalid_argument on a type the
// layout cannot hold.
inline ChannelDescriptor make_descriptor(ChannelKind kind, const ChannelType& type,
                                         std::uint64_t slot_count,
                                         std::uint64_t key_offset = kNoKey,
                                         std::string_view key_name = {}) {
    ChannelDescriptor d{};
    d.kind = static_cast<std::uint32_t>(kind);
    if (type.dtype.empty() || type.dtype.size() >= kDtypeTextSize)
        throw std::invalid_argument(
            fmt::format("the dtype description must be 1 to {} characters long, not {}",
                        kDtypeTextSize - 1, type.dtype.size()));
    if (type.dtype.find('\0') != std::string::npos)
        throw std::invalid_argument("the dtype description holds a NUL character");
    if (type.shape.size() > kChannelMaxDims)
        throw std::invalid_argument(
            fmt::format("a channel record has at most {} dimensions, not {}", kChannelMaxDims,
                        type.shape.size()));
    if (type.dtype_size == 0) throw std::invalid_argument("the dtype has no size");
    std::uint64_t size = type.dtype_size;
    for (std::uint64_t dim : type.shape) {
        if (dim == 0) throw std::invalid_argument("a channel record has no zero-length dimension");
        if (size > kMaxItemSize / dim)
            throw std::invalid_argument("a channel record must be smaller than 1 TiB");
        size *= dim;
    }
    if (slot_count == 0 || slot_count > kMaxSlotCount)
        throw std::invalid_argument(
            fmt::format("the slot count must be 1 to {}, not {}", kMaxSlotCount, slot_count));
    std::memcpy(d.dtype, type.dtype.data(), type.dtype.size());
    d.ndim = static_cast<std::uint32_t>(type.shape.size());
    std::copy(type.shape.begin(), type.shape.end(), d.shape);
    d.item_size = size;
    d.slot_count = slot_count;
    d.key_offset = key_offset;
    if (key_name.size() >= kKeyNameSize)
        throw std::invalid_argument(
            fmt::format("the key field name must be shorter than {} characters", kKeyNameSize));
    key_name.copy(d.key_name, key_name.size());  // an empty view may have no data pointer
    if (key_offset != kNoKey && (key_offset > size || size - key_offset < 8))
        throw std::invalid_argument("the key field must lie inside the record");
    return d;
}

// `d` once its dtype text is known to describe its records and key (dtype_text.hpp).
inline ChannelDescriptor checked_descriptor(const std::string& name, const ChannelDescriptor& d) {
    std::uint64_t elements = 1;
    for (std::uint32_t i = 0; i < d.ndim; ++i) elements *= d.shape[i];
    check_dtype_layout(name, d.dtype, d.item_size / elements,
                       d.key_offset == kNoKey ? std::nullopt : std::optional(d.key_offset),
                       std::string_view(d.key_name, ::strnlen(d.key_name, kKeyNameSize)));
    return d;
}

// The same kind, shape, sizes and key, and a dtype of the same meaning however it is
// spelled (NumPy's text, a described struct's, or one written by hand).
inline bool same_type(const ChannelDescriptor& a, const ChannelDescriptor& b) noexcept {
    ChannelDescriptor a_rest = a;
    ChannelDescriptor b_rest = b;
    std::memset(a_rest.dtype, 0, sizeof a_rest.dtype);
    std::memset(b_rest.dtype, 0, sizeof b_rest.dtype);
    return std::memcmp(&a_rest, &b_rest, sizeof(ChannelDescriptor)) == 0 &&
           same_dtype_meaning(std::string_view(a.dtype, ::strnlen(a.dtype, kDtypeTextSize)),
                              std::string_view(b.dtype, ::strnlen(b.dtype, kDtypeTextSize)));
}

// What a reader expects a channel to carry; an absent part is not checked.
struct ChannelExpectation {
    std::optional<std::string> dtype;
    std::optional<std::vector<std::uint64_t>> shape;

    bool any() const noexcept { return dtype || shape; }
    std::string text() const {
        return fmt::format("dtype {} shape {}", dtype ? *dtype : std::string("(any)"),
                           shape ? shape_text(shape->data(), shape->size()) : std::string("(any)"));
    }
};

inline bool matches(const ChannelDescriptor& d, const ChannelExpectation& e) noexcept {
    if (e.dtype && !same_dtype_meaning(
                       std::string_view(d.dtype, ::strnlen(d.dtype, kDtypeTextSize)), *e.dtype))
        return false;
    if (e.shape &&
        (d.ndim != e.shape->size() || !std::equal(e.shape->begin(), e.shape->end(), d.shape)))
        return false;
    return true;
}

namespace detail {

inline std::uint64_t round_up(std::uint64_t n, std::uint64_t to) noexcept {
    return (n + to - 1) / to * to;
}

// Reads the prefix of an existing file through a private read-only mapping: the magic
// with acquire (pairs with the writer's release store of it), then the descriptor.
// No value when the file is absent, shorter than the prefix, or not yet initialised.
struct Peek {
    bool exists = false;
    std::uint64_t file_size = 0;
    bool initialised = false;
    bool all_zero = false;
    ShmHeader header{};
    ChannelDescriptor descriptor{};
};

inline Peek peek_prefix(const std::string& path) {
    Peek p;
    struct stat st{};
    const int fd = shm::open_existing(path, O_RDONLY, st);
    if (fd < 0) return p;
    p.exists = true;
    p.file_size = static_cast<std::uint64_t>(st.st_size);
    if (p.file_size < sizeof(ChannelPrefix)) {
        ::close(fd);
        p.all_zero = p.file_size == 0;
        return p;
    }
    void* addr = ::mmap(nullptr, sizeof(ChannelPrefix), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (addr == MAP_FAILED)
        throw std::runtime_error(fmt::format("cannot map {}: {}", path, std::strerror(errno)));
    auto* prefix = static_cast<ChannelPrefix*>(addr);
    const std::uint32_t magic =
        std::atomic_ref<std::uint32_t>(prefix->header.magic).load(std::memory_order_acquire);
    if (magic == kShmHeaderMagic) {
        p.initialised = true;
        std::memcpy(&p.header, &prefix->header, sizeof(ShmHeader));
        std::memcpy(&p.descriptor, &prefix->descriptor, sizeof(ChannelDescriptor));
    } else {
        const auto* bytes = static_cast<const unsigned char*>(addr);
        p.all_zero = std::all_of(bytes, bytes + sizeof(ChannelPrefix),
                                 [](unsigned char b) { return b == 0; });
    }
    ::munmap(addr, sizeof(ChannelPrefix));
    return p;
}

inline ChannelPrefix& prefix_of(const shm::Shm& segment) noexcept {
    return *static_cast<ChannelPrefix*>(segment.get());
}

inline void check_version(const std::string& path, const ShmHeader& header) {
    if (header.version != kChannelFormatVersion)
        throw std::runtime_error(
            fmt::format("{} holds a channel of format version {}; this library reads version {}",
                        path, header.version, kChannelFormatVersion));
}

}  // namespace detail

// The slot counts each kind's writer makes.
inline std::pair<std::uint64_t, std::uint64_t> slot_range(ChannelKind kind) noexcept {
    switch (kind) {
        case ChannelKind::record: return {1, 1};
        case ChannelKind::frame_ring:
        case ChannelKind::lossless_frame_ring: return {2, kMaxSlotCount};
        case ChannelKind::stream: break;
    }
    return {1, kMaxSlotCount};
}

// Reader: checks a descriptor of kind `kind` found in the file at `path`, `file_size`
// bytes long, before anything is sized or addressed with it: every field against
// what a writer of that kind makes and this library reads, every product of fields
// without overflow, and the layout's size (`segment_size_of`, called only once the
// fields are known to be in range) against the file's. Throws std::runtime_error
// naming the path and the first field that does not add up.
inline void validate_descriptor(const std::string& path, const ChannelDescriptor& d,
                                ChannelKind kind, std::uint64_t file_size,
                                std::uint64_t (*segment_size_of)(const ChannelDescriptor&)) {
    const auto refuse = [&](std::string_view field, auto value, std::string_view why) {
        throw std::runtime_error(
            fmt::format("{} has a descriptor that no {} writer makes: its {} is {} ({})", path,
                        kind_name(static_cast<std::uint32_t>(kind)), field, value, why));
    };
    if (d.kind != static_cast<std::uint32_t>(kind)) refuse("kind", d.kind, "another kind");
    const std::size_t dtype_length = ::strnlen(d.dtype, kDtypeTextSize);
    if (dtype_length == 0 || dtype_length == kDtypeTextSize)
        refuse("dtype", fmt::format("{} bytes long", dtype_length),
               fmt::format("a NUL-terminated text of 1 to {} characters", kDtypeTextSize - 1));
    if (::strnlen(d.key_name, kKeyNameSize) == kKeyNameSize)
        refuse("key_name", "without an end", "a NUL-terminated text");
    if (d.ndim > kChannelMaxDims)
        refuse("ndim", d.ndim, fmt::format("at most {}", kChannelMaxDims));
    if (d.item_size == 0 || d.item_size > kMaxItemSize)
        refuse("item_size", d.item_size, fmt::format("1 to {} bytes", kMaxItemSize));
    std::uint64_t elements = 1;
    for (std::uint32_t i = 0; i < d.ndim; ++i) {
        if (d.shape[i] == 0 || __builtin_mul_overflow(elements, d.shape[i], &elements) ||
            elements > d.item_size)
            refuse(fmt::format("shape[{}]", i), d.shape[i],
                   fmt::format("the dimensions must multiply to a divisor of item_size {}",
                               d.item_size));
    }
    if (d.item_size % elements != 0)
        refuse("shape", shape_text(d.shape, d.ndim),
               fmt::format("its {} elements do not divide item_size {}", elements, d.item_size));
    const auto [fewest, most] = slot_range(kind);
    if (d.slot_count < fewest || d.slot_count > most)
        refuse("slot_count", d.slot_count, fmt::format("{} to {}", fewest, most));
    if (kind == ChannelKind::stream
            ? d.key_offset != kNoKey && (d.item_size < 8 || d.key_offset > d.item_size - 8)
            : d.key_offset != kNoKey)
        refuse("key_offset", d.key_offset,
               kind == ChannelKind::stream
                   ? fmt::format("a uint64 key inside the {}-byte record, or none", d.item_size)
                   : std::string("none"));
    // Every layout needs less than 8 KiB plus 64 bytes of bookkeeping per slot beside
    // its slots of item_size rounded up to 64 bytes; with that bound free of overflow,
    // no layout's size can overflow either.
    std::uint64_t bound = 0;
    if (__builtin_mul_overflow(d.slot_count, detail::round_up(d.item_size, 64) + 64, &bound) ||
        __builtin_add_overflow(bound, std::uint64_t{8192}, &bound))
        refuse("slot_count", d.slot_count,
               fmt::format("{} slots of {} bytes overflow", d.slot_count, d.item_size));
    const std::uint64_t needed = segment_size_of(d);
    if (needed != file_size)
        refuse("size", fmt::format("{} bytes", needed),
               fmt::format("the file has {} bytes", file_size));
}

// Opens (creating when absent) the segment of a channel for its writer. A name that
// holds a channel of another type, or something that is not a channel, is refused and
// left as it is.
inline shm::Shm open_channel_for_writer(const std::string& name, const ChannelDescriptor& wanted,
                                        std::uint64_t segment_size) {
    const std::string path = shm::path(name);
    const detail::Peek before = detail::peek_prefix(path);
    const auto refuse_other = [&](const detail::Peek& p) {
        if (p.initialised) {
            detail::check_version(path, p.header);
            if (!same_type(p.descriptor, wanted))
                throw std::runtime_error(fmt::format(
                    "{} holds a {}; a writer of a {} cannot use it (remove the name or choose "
                    "another)",
                    path, describe(p.descriptor), describe(wanted)));
        } else if (p.exists && !p.all_zero) {
            throw std::runtime_error(fmt::format(
                "{} exists but is not a channel ({} bytes without a channel header); a writer "
                "of a {} leaves it alone (remove the name or choose another)",
                path, p.file_size, describe(wanted)));
        }
    };
    refuse_other(before);
    if (before.exists && before.file_size != 0 && before.file_size != segment_size &&
        before.initialised)
        throw std::runtime_error(fmt::format("{} has {} bytes where its descriptor needs {}", path,
                                             before.file_size, segment_size));

    shm::Shm segment(path, segment_size);
    ChannelPrefix& prefix = detail::prefix_of(segment);
    if (!byte_locks::try_set(segment.descriptor(), kWriterLockByte, F_WRLCK))
        throw std::runtime_error(fmt::format(
            "{} already has a writer (pid {}); a channel has one writer at a time (close it, "
            "or choose another name)",
            path,
            std::atomic_ref<std::int32_t>(prefix.header.writer_pid)
                .load(std::memory_order_relaxed)));
    std::atomic_ref<std::uint32_t> magic(prefix.header.magic);
    if (magic.load(std::memory_order_acquire) == kShmHeaderMagic) {
        // Someone initialised it between the peek and the open.
        detail::Peek now;
        now.exists = now.initialised = true;
        std::memcpy(&now.header, &prefix.header, sizeof(ShmHeader));
        std::memcpy(&now.descriptor, &prefix.descriptor, sizeof(ChannelDescriptor));
        refuse_other(now);
    } else {
        std::memcpy(&prefix.descriptor, &wanted, sizeof(ChannelDescriptor));
        prefix.header.version = kChannelFormatVersion;
        magic.store(kShmHeaderMagic, std::memory_order_release);  // pairs with peek_prefix
    }
    std::atomic_ref<std::int32_t>(prefix.header.writer_pid)
        .store(static_cast<std::int32_t>(::getpid()), std::memory_order_relaxed);
    std::atomic_ref<std::uint64_t>(prefix.header.heartbeat_ns)
        .store(monotonic_now_ns(), std::memory_order_relaxed);
    return segment;
}

inline constexpr std::uint64_t kAttachWaitNs = 1'000'000'000;

// Opens an existing channel for a reader and returns it with its descriptor. A name
// that exists but is still being initialised is waited for up to a second; an absent
// name is an error at once (readers never create channels: they do not know the type).
// A channel of another kind, or of a type other than `expected`, is refused naming both.
inline shm::Shm open_channel_for_reader(
    const std::string& name, ChannelKind kind, const ChannelExpectation& expected,
    ChannelDescriptor& found, std::uint64_t (*segment_size_of)(const ChannelDescriptor&)) {
    const std::string path = shm::path(name);
    const std::uint64_t start = monotonic_now_ns();
    detail::Peek p;
    for (;;) {
        p = detail::peek_prefix(path);
        if (!p.exists)
            throw std::runtime_error(fmt::format(
                "no channel named '{}' ({} does not exist): start its writer first", name, path));
        if (p.initialised) break;
        if (!p.all_zero)
            throw std::runtime_error(
                fmt::format("{} exists but is not a channel ({} bytes without a channel header)",
                            path, p.file_size));
        if (monotonic_now_ns() - start >= kAttachWaitNs)
            throw std::runtime_error(fmt::format(
                "{} exists but its writer has not initialised it within {} ms (a writer may "
                "have died while creating it)",
                path, kAttachWaitNs / 1'000'000));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    detail::check_version(path, p.header);
    if (p.descriptor.kind != static_cast<std::uint32_t>(kind))
        throw std::runtime_error(fmt::format("{} holds a {}, not a {}", path,
                                             describe(p.descriptor),
                                             kind_name(static_cast<std::uint32_t>(kind))));
    validate_descriptor(path, p.descriptor, kind, p.file_size, segment_size_of);
    if (!matches(p.descriptor, expected))
        throw std::runtime_error(fmt::format("{} holds a {}; the reader expects {}", path,
                                             describe(p.descriptor), expected.text()));
    shm::Shm segment(path, p.file_size);
    found = detail::prefix_of(segment).descriptor;
    if (!same_type(found, p.descriptor))
        throw std::runtime_error(fmt::format("{} was replaced while attaching", path));
    return segment;
}

// A copy of the header, field by field (the writer refreshes the heartbeat concurrently).
inline ShmHeader read_header(const shm::Shm& segment) noexcept {
    ChannelPrefix& prefix = detail::prefix_of(segment);
    ShmHeader h;
    h.magic = std::atomic_ref<std::uint32_t>(prefix.header.magic).load(std::memory_order_acquire);
    h.version = prefix.header.version;
    h.heartbeat_ns =
        std::atomic_ref<std::uint64_t>(prefix.header.heartbeat_ns).load(std::memory_order_relaxed);
    h.writer_pid =
        std::atomic_ref<std::int32_t>(prefix.header.writer_pid).load(std::memory_order_relaxed);
    return h;
}

// The header of the channel under `name`, read without opening it as a channel; throws
// when the name holds no initialised channel.
inline ShmHeader channel_header(const std::string& name) {
    const std::string path = shm::path(name);
    const detail::Peek p = detail::peek_prefix(path);
    if (!p.initialised)
        throw std::runtime_error(fmt::format("{} holds no initialised channel", path));
    return p.header;
}

inline void beat(const shm::Shm& segment, std::uint64_t now_ns) noexcept {
    std::atomic_ref<std::uint64_t>(detail::prefix_of(segment).header.heartbeat_ns)
        .store(now_ns, std::memory_order_relaxed);
}

inline void beat(const shm::Shm& segment) noexcept { beat(segment, monotonic_now_ns()); }

// Set from another thread to end a wait early (an abandoned asynchronous wait).
using CancelFlag = std::atomic<bool>;

// Blocks until `current()` differs from `after` and `complete(value)` holds, then
// returns that value; no value once `timeout_ns` has passed or `cancel` is set.
// `word` holds the low 32 bits of `current()`; the writer wakes it after each change
// (only while `sleepers`, when given, is not zero: see futex::Sleeper). A value that
// stays incomplete (a writer that died mid-store) ends in the stall error after the
// stall bound; the owner's close() sets `closing` and wakes the word, and the wait
// leaves with the "closed" error (the mapping stays until it has left: see CloseGate).
template <typename Load, typename Complete>
std::optional<std::uint64_t> wait_for_change(
    const shm::Shm& segment, std::string_view what, const void* word, Load current,
    Complete complete, std::uint64_t after, std::optional<std::uint64_t> timeout_ns,
    InterruptCheck check, const CancelFlag* cancel, const CancelFlag* closing = nullptr,
    std::uint32_t* sleepers = nullptr, futex::StallWatch* stall_watch = nullptr) {
    const futex::WaitOptions options{timeout_ns, check, cancel};
    futex::Sleeper sleeper(options, closing);
    futex::StallWatch own_watch;
    futex::StallWatch& incomplete = stall_watch != nullptr ? *stall_watch : own_watch;
    for (;;) {
        const std::uint64_t value = current();
        const bool done = complete(value);
        if (value != after && done) return value;
        if (!done) {
            const std::uint64_t now = monotonic_now_ns();
            if (incomplete.since_ns == 0) incomplete.since_ns = now;
            if (now - incomplete.since_ns >= kStallLimitNs)
                throw std::runtime_error(fmt::format(
                    "{} of {} found no consistent value for {} ms: its counter stays odd (a "
                    "writer may have died in the middle of a store)",
                    what, segment.file_path(), kStallLimitNs / 1'000'000));
        } else {
            incomplete.since_ns = 0;
        }
        if (!sleeper.sleep(word, static_cast<std::uint32_t>(value), sleepers)) {
            if (closing != nullptr && closing->load(std::memory_order_acquire))
                throw CloseGate::closed_error(segment);
            return std::nullopt;
        }
    }
}

}  // namespace velmora
