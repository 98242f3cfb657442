// A table keyed by source position: the scanner's skip and block caches and the compiled forms
// use it. Positions stay valid while their text lives; whoever releases a text empties every
// table that may hold positions inside it (clear_scan_caches).
#ifndef ORV_SCRIPTER_POSMAP_H
#define ORV_SCRIPTER_POSMAP_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orv {

// Entries added to any position table so far: a text that dies empties the tables only when
// positions may have been learnt while it lived.
inline size_t g_cache_inserts = 0;

// Position-keyed table with linear probing, at most half full. Entries are only added; the
// whole table is emptied at once.
template <class V>
class position_map {
 public:
  const V* find(const char* key) const {
    if (count_ == 0) return nullptr;
    size_t mask = slots_.size() - 1;
    for (size_t i = hash(key) & mask;; i = (i + 1) & mask) {
      const slot& s = slots_[i];
      if (s.key == key) return &s.value;
      if (!s.key) return nullptr;
    }
  }
  void insert(const char* key, const V& value) {
    if (!key) return;
    if ((count_ + 1) * 2 > slots_.size()) grow();
    size_t mask = slots_.size() - 1;
    for (size_t i = hash(key) & mask;; i = (i + 1) & mask) {
      slot& s = slots_[i];
      if (!s.key) {
        s.key = key;
        ++count_;
        ++g_cache_inserts;
      }
      if (s.key == key) {
        s.value = value;
        return;
      }
    }
  }
  void clear() {
    std::vector<slot>().swap(slots_);
    count_ = 0;
  }
  size_t size() const { return count_; }

 private:
  struct slot {
    const char* key = nullptr;
    V value{};
  };
  static size_t hash(const char* p) {
    auto x = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return size_t(x);
  }
  void grow() {
    std::vector<slot> old;
    old.swap(slots_);
    slots_.resize(old.empty() ? 64 : old.size() * 2);
    count_ = 0;
    for (const slot& s : old)
      if (s.key) insert(s.key, s.value);
  }
  std::vector<slot> slots_;
  size_t count_ = 0;
};

}  // namespace orv

#endif
