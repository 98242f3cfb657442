// Free lists for the small blocks the interpreter makes and drops by the thousand: entities
// (every call makes a frame, an argument list, its array and a variable per parameter) and
// array segments.
//
// Blocks are grouped in 16-byte size classes up to k_pool_max_block; a freed block goes to the
// head of its class's list and the next request of that class takes it back, so a call that
// runs again reuses the blocks its predecessor freed and does not reach malloc. Memory held by
// the lists is never returned to the system; larger blocks go to the global heap. The lists
// are the process-wide state of this module (script threads are coroutines on one OS thread,
// so they need no lock). Sanitizer builds pass every request through to the global heap, so
// use after free is still caught there.
#ifndef ORV_SCRIPTER_POOL_H
#define ORV_SCRIPTER_POOL_H

#include <cstddef>

namespace orv {

inline constexpr size_t k_pool_max_block = 1024;

// A block of at least `size` bytes, aligned for any entity.
void* pool_allocate(size_t size);
// Gives back a block pool_allocate returned for the same `size`.
void pool_release(void* block, size_t size) noexcept;

// Blocks taken from the system and not yet given back, for tests and measurements.
size_t pool_blocks_in_use();

}  // namespace orv

#endif
