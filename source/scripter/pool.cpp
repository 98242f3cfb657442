// Size-class free lists behind the entities' operator new and delete.
#include "scripter/pool.h"

#include <cstdlib>
#include <new>

namespace orv {

namespace {

constexpr size_t k_granule = 16;
constexpr size_t k_classes = k_pool_max_block / k_granule;
// Fresh blocks are carved from chunks of this size.
constexpr size_t k_chunk_bytes = 64 * 1024;

struct free_block {
  free_block* next;
};

struct size_class {
  free_block* free = nullptr;
};

size_class g_classes[k_classes];
char* g_chunk_next = nullptr;
char* g_chunk_end = nullptr;
size_t g_in_use = 0;

size_t class_of(size_t size) { return (size + k_granule - 1) / k_granule - 1; }

void* carve(size_t bytes) {
  if (size_t(g_chunk_end - g_chunk_next) < bytes) {
    // The tail of the old chunk is too small for this class; it stays unused.
    auto* chunk = static_cast<char*>(std::malloc(k_chunk_bytes));
    if (!chunk) throw std::bad_alloc();
    g_chunk_next = chunk;
    g_chunk_end = chunk + k_chunk_bytes;
  }
  void* block = g_chunk_next;
  g_chunk_next += bytes;
  return block;
}

}  // namespace

#ifdef ORV_SANITIZED

void* pool_allocate(size_t size) {
  ++g_in_use;
  return ::operator new(size);
}

void pool_release(void* block, size_t) noexcept {
  if (!block) return;
  --g_in_use;
  ::operator delete(block);
}

#else

void* pool_allocate(size_t size) {
  ++g_in_use;
  if (size == 0) size = 1;
  if (size > k_pool_max_block) return ::operator new(size);
  size_class& c = g_classes[class_of(size)];
  if (free_block* b = c.free) {
    c.free = b->next;
    return b;
  }
  return carve((class_of(size) + 1) * k_granule);
}

void pool_release(void* block, size_t size) noexcept {
  if (!block) return;
  --g_in_use;
  if (size == 0) size = 1;
  if (size > k_pool_max_block) return ::operator delete(block);
  size_class& c = g_classes[class_of(size)];
  auto* b = static_cast<free_block*>(block);
  b->next = c.free;
  c.free = b;
}

#endif

size_t pool_blocks_in_use() { return g_in_use; }

}  // namespace orv
