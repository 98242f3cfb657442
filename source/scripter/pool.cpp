// Size-class free lists behind the entities' operator new and delete.
#include "scripter/pool.h"

#include <cstdlib>
#include <new>

namespace orv {

namespace {

size_t g_in_use = 0;

}  // namespace

size_t pool_blocks_in_use() { return g_in_use; }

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

namespace {

constexpr size_t k_granule = 16;
constexpr size_t k_classes = k_pool_max_block / k_granule;
// Fresh blocks are carved from chunks of this size.
constexpr size_t k_chunk_bytes = 64 * 1024;

struct free_block {
  free_block* next;
};

free_block* g_free[k_classes];
char* g_chunk_next = nullptr;
char* g_chunk_end = nullptr;

size_t class_of(size_t size) { return size ? (size - 1) / k_granule : 0; }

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

void* pool_allocate(size_t size) {
  ++g_in_use;
  if (size > k_pool_max_block) return ::operator new(size);
  size_t c = class_of(size);
  if (free_block* b = g_free[c]) {
    g_free[c] = b->next;
    return b;
  }
  return carve((c + 1) * k_granule);
}

void pool_release(void* block, size_t size) noexcept {
  if (!block) return;
  --g_in_use;
  if (size > k_pool_max_block) return ::operator delete(block);
  auto* b = static_cast<free_block*>(block);
  size_t c = class_of(size);
  b->next = g_free[c];
  g_free[c] = b;
}

#endif

}  // namespace orv
