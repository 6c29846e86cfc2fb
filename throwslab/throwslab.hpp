// Fixed pool of exception-object storage. Each module that links this library defines
// the run time's two allocation entry points itself (__cxa_allocate_exception and
// __cxa_free_exception, declared in <cxxabi.h>), so a throw never reaches the heap:
// eight static slots, each a 128-byte area for the run time's exception header
// followed by room for a thrown object of at most THROWSLAB_MAX_THROWN_SIZE bytes.
// A request the pool cannot serve stops the process with a message on fd 2.
#pragma once

#include <cstddef>

#define THROWSLAB_MAX_THROWN_SIZE 256

#define THROWSLAB_EXPORT __attribute__((visibility("default")))

namespace throwslab {

inline constexpr std::size_t slot_count = 8;
inline constexpr std::size_t slot_size = 384;
inline constexpr std::size_t header_size = 128;

static_assert(header_size + THROWSLAB_MAX_THROWN_SIZE == slot_size);
static_assert(slot_size % 16 == 0 && header_size % 16 == 0,
              "every object address must keep the array's 16-byte alignment");

// How many objects the pool had handed out and not yet taken back at one moment during
// the call; another thread may allocate or release right after it.
THROWSLAB_EXPORT std::size_t slots_in_use() noexcept;

// True exactly when p is one of the eight object addresses, in use or not.
THROWSLAB_EXPORT bool owns(const void* p) noexcept;

}  // namespace throwslab
