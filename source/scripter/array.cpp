// Array storage: segments, element slots, range insertion and removal, length trimming.
#include "scripter/array.h"

#include <algorithm>
#include <limits>

#include "scripter/pool.h"
#include "scripter/report.h"

namespace orv {

// Index start + j lives in slots[base + j]. A segment made in front of a close neighbour puts
// its slots at the top (base > 0), so inserting at its start only lowers base.
struct Array::segment {
  int64_t start = 0;  // shifted starts may leave the 32-bit range; such slots are unreachable
  int32_t count = 0;  // slots in use; the slots outside [base, base + count) are null
  int32_t base = 0;
  segment* next = nullptr;

  segment() = default;
  segment(const segment&) = delete;
  segment& operator=(const segment&) = delete;
  ~segment() { release_slots(); }
  // Segments and their slot storage come from the pool: a call's arguments make both.
  static void* operator new(size_t size) { return pool_allocate(size); }
  static void operator delete(void* block, size_t size) noexcept { pool_release(block, size); }

  // Slot k of the segment's 8192-slot window. Storage covers only the part of the window in
  // use, growing on demand: a small array (a call's arguments) must not cost 64 KiB.
  Element*& slot(int32_t k) {
    if (k < lo_ || k >= hi_) grow(k);
    return slots_[k - lo_];
  }
  Element*& at(int64_t j) { return slot(base + int32_t(j)); }
  // Moves the used slots to the bottom so the segment can grow to its full window.
  void compact() {
    if (base == 0) return;
    for (int32_t i = 0; i < count; ++i) {
      Element* from = slot(base + i);
      slot(base + i) = nullptr;
      Element*& to = slot(i);
      to = from;
      if (from) from->slot_ = &to;
    }
    base = 0;
  }

 private:
  void grow(int32_t k) {
    int32_t want = std::max<int32_t>(8, 2 * (hi_ - lo_));
    int32_t nlo = hi_ == lo_ ? k : std::min(lo_, k);
    int32_t nhi = hi_ == lo_ ? k + 1 : std::max(hi_, k + 1);
    int32_t extra = want - (nhi - nlo);
    if (extra > 0) {
      if (k < lo_) {
        int32_t down = std::min(extra, nlo);
        nlo -= down;
        nhi = std::min<int32_t>(k_segment_slots, nhi + (extra - down));
      } else {
        int32_t up = std::min(extra, k_segment_slots - nhi);
        nhi += up;
        nlo = std::max(0, nlo - (extra - up));
      }
    }
    auto* fresh = static_cast<Element**>(pool_allocate(size_t(nhi - nlo) * sizeof(Element*)));
    std::fill_n(fresh, nhi - nlo, nullptr);
    for (int32_t i = lo_; i < hi_; ++i) {
      Element* e = slots_[i - lo_];
      fresh[i - nlo] = e;
      if (e) e->slot_ = &fresh[i - nlo];
    }
    release_slots();
    slots_ = fresh;
    lo_ = nlo;
    hi_ = nhi;
  }

  void release_slots() { pool_release(slots_, size_t(hi_ - lo_) * sizeof(Element*)); }

  Element** slots_ = nullptr;
  int32_t lo_ = 0;  // storage covers window slots [lo_, hi_)
  int32_t hi_ = 0;
};

namespace {

// ---- messages ----
constexpr std::string_view k_msg_no_name = "Runtime Error: no name.";

// Element destruction can run any entity's destruction. While it runs the array is marked as
// in destruction, so a cascade can unlink it from its parent but never free it mid-operation.
class busy {
 public:
  explicit busy(bool& flag) : flag_(flag), was_(flag) { flag_ = true; }
  ~busy() { flag_ = was_; }
  busy(const busy&) = delete;
  busy& operator=(const busy&) = delete;

 private:
  bool& flag_;
  bool was_;
};

int32_t clamp_index(int64_t i) {
  return int32_t(std::min<int64_t>(i, std::numeric_limits<int32_t>::max()));
}

}  // namespace

Element::~Element() {
  if (slot_ && *slot_ == this) *slot_ = nullptr;
}

Array::~Array() {
  in_destruction_ = true;
  while (segment* s = head_) {
    head_ = s->next;
    for (int32_t i = 0; i < s->count; ++i)
      if (Element* e = s->at(i)) {
        e->slot_ = nullptr;
        destroy(e);
      }
    delete s;
  }
}

variable* Array::resolve(std::string_view name, bool climb, bool own_only) {
  if (!name.data()) {
    ORV_ERROR(k_msg_no_name);
    return nullptr;
  }
  if (name == "length" && g_array_method) return g_array_method(this, name);
  if (pcbel* c = find_child(name)) return c->as_variable();
  if (g_array_method)
    if (variable* m = g_array_method(this, name)) return m;
  if (!climb || own_only) return nullptr;
  variable* p = parent() ? parent()->as_variable() : nullptr;
  if (!p) return nullptr;
  if (object* o = p->as_object()) return o != derived_instance() ? o->resolve(name, climb, false) : nullptr;
  // An array held by a plain variable or field sees what that variable's scope sees.
  pcbel* grand = p->parent();
  object* g = grand && grand->as_variable() ? grand->as_variable()->as_object() : nullptr;
  if (g_warning_level < 2 && p->level() <= k_level_field && g && g->kind())
    return g->resolve(name, climb, false);
  return nullptr;
}

variable* Array::element_at(int32_t index) {
  segment* at = nullptr;
  for (segment* s = head_; s && s->start <= index; s = s->next) at = s;
  if (!at || index < 0 || index - at->start >= at->count) return nullptr;
  return at->at(index - at->start);
}

Element* Array::write(int32_t index, const variant& v) {
  if (index < 0) return nullptr;
  if (!elements_fit(int64_t(index) + 1)) {
    report_error(k_msg_too_many_elements);
    return nullptr;
  }
  segment* at = nullptr;
  for (segment* s = head_; s && s->start <= index; s = s->next) at = s;
  if (!at || index - at->start >= k_segment_slots) {
    auto* s = new segment;
    s->start = int64_t(index) / k_segment_slots * k_segment_slots;
    // After a shift the previous segment's used slots may reach past that multiple; the new
    // segment starts after them so used ranges never overlap.
    if (at) s->start = std::max(s->start, at->start + at->count);
    // Squeezed in front of a neighbour (an insertion at the front): fill from the top.
    if (segment* next = at ? at->next : head_; next && next->start - s->start < k_segment_slots)
      s->base = int32_t(k_segment_slots - (next->start - s->start));
    if (at) {
      s->next = at->next;
      at->next = s;
    } else {
      s->next = head_;
      head_ = s;
    }
    at = s;
  }
  auto offset = int32_t(index - at->start);
  if (at->base + offset >= k_segment_slots) at->compact();
  at->count = std::max(at->count, offset + 1);
  Element*& slot = at->at(offset);
  if (!slot) {
    slot = new Element;
    slot->slot_ = &slot;
    slot->type() = type();
    if (flags_ & k_flag_composition) slot->set_flags(slot->flags() | k_flag_composition);
  }
  Element* e = slot;
  busy guard(in_destruction_);
  e->set_value(v);
  return e;
}

void Array::split_at(int64_t index) {
  for (segment* s = head_; s && s->start < index; s = s->next) {
    int64_t offset = index - s->start;
    if (offset >= s->count) continue;
    auto* tail = new segment;
    tail->start = index;
    tail->count = s->count - int32_t(offset);
    for (int32_t i = 0; i < tail->count; ++i) {
      Element* from = s->at(offset + i);
      s->at(offset + i) = nullptr;
      Element*& to = tail->slot(i);
      to = from;
      if (from) from->slot_ = &to;
    }
    s->count = int32_t(offset);
    tail->next = s->next;
    s->next = tail;
    return;
  }
}

bool Array::insert_range(int32_t index, int32_t count) {
  if (index < 0 || count <= 0) return true;
  int64_t end = 0;  // one past the last used slot; trailing empty ones count, nothing is destroyed
  for (segment* s = head_; s; s = s->next) end = std::max(end, s->start + s->count);
  if (!elements_fit(std::max(end, int64_t(index)) + count)) {
    report_error(k_msg_too_many_elements);
    return false;
  }
  segment* s = head_;
  while (s && s->start < index) s = s->next;
  if (s && s->start == index && s->base >= count) {
    // Room below the segment's first slot: the new slots open there, nothing moves.
    s->base -= count;
    s->count += count;
    s = s->next;
  } else {
    split_at(index);
    s = head_;
    while (s && s->start < index) s = s->next;
  }
  for (; s; s = s->next) s->start += count;
  return true;
}

void Array::remove_range(int32_t index, int32_t count) {
  if (index < 0 || count <= 0) return;
  int64_t end = int64_t(index) + count;
  split_at(index);
  std::vector<Element*> doomed;
  auto take = [&doomed](Element*& slot) {
    if (Element* e = slot) {
      e->slot_ = nullptr;
      doomed.push_back(e);
    }
    slot = nullptr;
  };
  segment** link = &head_;
  while (segment* s = *link) {
    if (s->start >= index && s->start < end) {
      int64_t cut = end - s->start;
      if (cut < s->count) {
        // The range ends inside this segment: drop its front part in place, nothing moves.
        for (int32_t i = 0; i < cut; ++i) take(s->at(i));
        s->base += int32_t(cut);
        s->count -= int32_t(cut);
        s->start = index;
        link = &s->next;
        continue;
      }
      for (int32_t i = 0; i < s->count; ++i) take(s->at(i));
      *link = s->next;
      delete s;
      continue;
    }
    if (s->start >= end) s->start -= count;
    link = &s->next;
  }
  busy guard(in_destruction_);
  for (Element* e : doomed) destroy(e);
}

void Array::erase(int32_t index) {
  segment** link = &head_;
  while (*link && (*link)->next && (*link)->next->start <= index) link = &(*link)->next;
  segment* s = *link;
  if (!s || index < s->start || index - s->start >= s->count) return;
  Element*& slot = s->at(index - s->start);
  Element* e = slot;
  if (!e) return;
  slot = nullptr;
  e->slot_ = nullptr;
  while (s->count > 0 && !s->at(s->count - 1)) --s->count;
  if (s->count == 0) {
    *link = s->next;
    delete s;
  }
  busy guard(in_destruction_);
  destroy(e);
}

void Array::clear() {
  segment* s = head_;
  head_ = nullptr;
  std::vector<Element*> doomed;
  while (s) {
    for (int32_t i = 0; i < s->count; ++i)
      if (Element* e = s->at(i)) {
        e->slot_ = nullptr;
        doomed.push_back(e);
      }
    segment* next = s->next;
    delete s;
    s = next;
  }
  busy guard(in_destruction_);
  for (Element* e : doomed) destroy(e);
}

int32_t Array::length() {
  busy guard(in_destruction_);
  for (;;) {
    if (!head_) return 0;
    segment** link = &head_;
    while ((*link)->next) link = &(*link)->next;
    segment* last = *link;
    if (last->count == 0) {
      *link = nullptr;
      delete last;
      continue;
    }
    Element* e = last->at(last->count - 1);
    if (e && !e->value().is_null()) return clamp_index(last->start + last->count);
    last->at(--last->count) = nullptr;
    if (e) {
      e->slot_ = nullptr;
      destroy(e);  // may run anything, so the walk starts over
    }
  }
}

std::vector<Array::segment_info> Array::segments() const {
  std::vector<segment_info> out;
  for (segment* s = head_; s; s = s->next) out.push_back({s->start, s->count});
  return out;
}

}  // namespace orv
