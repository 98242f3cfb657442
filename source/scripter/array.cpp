// Array storage: segments, element slots, range insertion and removal, length trimming.
#include "scripter/array.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "scripter/exec.h"
#include "scripter/fastpath.h"
#include "scripter/pool.h"
#include "scripter/report.h"

namespace orv {

namespace {

// Moves a slot's content; an Element follows its slot.
void move_cell(array_cell& from, array_cell& to) {
  to = from;
  from = array_cell();
  if (to.kind == array_cell::element) to.e->slot_ = &to;
}

}  // namespace

// Index start + j lives in slots[base + j]. A segment made in front of a close neighbour puts
// its slots at the top (base > 0), so inserting at its start only lowers base.
struct Array::segment {
  int64_t start = 0;  // shifted starts may leave the 32-bit range; such slots are unreachable
  int32_t count = 0;  // slots in use; the slots outside [base, base + count) are empty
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
  array_cell& slot(int32_t k) {
    if (k < lo_ || k >= hi_) grow(k);
    return slots_[k - lo_];
  }
  array_cell& at(int64_t j) { return slot(base + int32_t(j)); }
  // Moves the used slots to the bottom so the segment can grow to its full window.
  void compact() {
    if (base == 0) return;
    // Storage down to slot 0 first: growing moves the cells, so no reference may be held
    // across it (the two arguments below may be evaluated in either order).
    slot(0);
    for (int32_t i = 0; i < count; ++i) move_cell(slot(base + i), slot(i));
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
    auto* fresh = static_cast<array_cell*>(pool_allocate(size_t(nhi - nlo) * sizeof(array_cell)));
    std::uninitialized_value_construct_n(fresh, nhi - nlo);
    for (int32_t i = lo_; i < hi_; ++i) move_cell(slots_[i - lo_], fresh[i - nlo]);
    release_slots();
    slots_ = fresh;
    lo_ = nlo;
    hi_ = nhi;
  }

  // Cells hold nothing to destroy: a string's text is freed by whoever empties the cell.
  static_assert(std::is_trivially_destructible_v<array_cell>);
  void release_slots() { pool_release(slots_, size_t(hi_ - lo_) * sizeof(array_cell)); }

  array_cell* slots_ = nullptr;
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

// Elements made from plain slots (or met in their slots) by the running statements, with the
// script thread whose statement made them.

void remember(Element* e) {
  if (e->pending_ >= 0 || !g_fast) return;
  e->pending_ = int32_t(g_made_elements.size());
  g_made_elements.push_back({e, g_context_id});
}

// Whether a value can live in a slot in place.
bool plain_value(const variant& v) {
  if (v.entity()) return false;
  switch (v.type()) {
    case vtype::null:
    case vtype::integer:
    case vtype::real:
    case vtype::boolean:
    case vtype::string:
      return true;
    default:
      return false;
  }
}

// Stores a plain value in a slot that holds no Element.
void put_plain(array_cell& c, const variant& v) {
  if (c.kind == array_cell::string) {
    if (v.is(vtype::string)) {
      *c.s = v.as_string();
      return;
    }
    delete c.s;
  }
  c.i = 0;
  c.r = 0;
  switch (v.type()) {
    case vtype::integer:
      c.kind = array_cell::integer;
      c.i = v.int_field();
      break;
    case vtype::boolean:
      c.kind = array_cell::boolean;
      c.i = v.int_field();
      break;
    case vtype::real:
      c.kind = array_cell::real;
      c.r = v.as_real();
      break;
    case vtype::string:
      c.kind = array_cell::string;
      c.s = new text(v.as_string());
      break;
    default:
      c.kind = array_cell::undefined;
      break;
  }
}

void plain_value_of(const array_cell& c, variant& out) {
  switch (c.kind) {
    case array_cell::integer:
      out = variant(c.i);
      break;
    case array_cell::boolean:
      out = variant(true);
      out.set_int_field(c.i);
      break;
    case array_cell::real:
      out = variant(c.r);
      break;
    case array_cell::string:
      out = variant(*c.s);
      break;
    default:
      out = variant();
      break;
  }
}

// Empties a slot, handing back its Element (detached from the slot) if it held one.
Element* take(array_cell& c) {
  Element* e = nullptr;
  if (c.kind == array_cell::element) {
    e = c.e;
    e->slot_ = nullptr;
  } else if (c.kind == array_cell::string) {
    delete c.s;
  }
  c = array_cell();
  return e;
}

// The Element of a non-empty slot, made from its plain value when it has none.
Element* materialise(array_cell& c) {
  if (c.kind == array_cell::element) {
    remember(c.e);
    return c.e;
  }
  auto* e = new Element;
  variant v;
  plain_value_of(c, v);
  e->store(v);
  take(c);
  c.kind = array_cell::element;
  c.e = e;
  e->slot_ = &c;
  remember(e);
  return e;
}

}  // namespace

Element::~Element() {
  if (slot_ && slot_->kind == array_cell::element && slot_->e == this) *slot_ = array_cell();
  if (pending_ >= 0) g_made_elements[size_t(pending_)].element = nullptr;
}

void settle_elements_after(size_t mark) {
  while (g_made_elements.size() > mark) {
    auto [e, context] = g_made_elements.back();
    g_made_elements.pop_back();
    if (!e) continue;
    e->pending_ = -1;
    // Another script thread's statement is still running and may hold it: it stays an Element.
    if (context != g_context_id) continue;
    array_cell* c = e->slot_;
    if (!c || !e->unattached() || e->flags() != k_flag_default || e->level() != k_level_plain ||
        e->type().code || e->type().array_of || !e->type().class_name.empty() ||
        !plain_value(e->value()) || e->name().view() != "$ELEMENT")
      continue;
    e->slot_ = nullptr;
    *c = array_cell();
    put_plain(*c, e->value());
    delete e;
  }
}

Array::~Array() {
  in_destruction_ = true;
  hint_ = nullptr;
  while (segment* s = head_) {
    head_ = s->next;
    for (int32_t i = 0; i < s->count; ++i)
      if (Element* e = take(s->at(i))) destroy(e);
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

Array::segment* Array::segment_for(int64_t index) const {
  segment* at = nullptr;
  segment* s = head_;
  if (hint_ && hint_->start <= index) {  // the list is in ascending order
    at = hint_;
    s = hint_->next;
  }
  for (; s && s->start <= index; s = s->next) at = s;
  hint_ = at;
  return at;
}

array_cell* Array::cell_at(int32_t index) const {
  segment* at = segment_for(index);
  if (!at || index < 0 || index - at->start >= at->count) return nullptr;
  array_cell& c = at->at(index - at->start);
  return c.kind == array_cell::empty ? nullptr : &c;
}

variable* Array::element_at(int32_t index) {
  array_cell* c = cell_at(index);
  return c ? materialise(*c) : nullptr;
}

bool Array::element_value(int32_t index, variant& out) {
  array_cell* c = cell_at(index);
  if (!c) return false;
  if (c->kind == array_cell::element)
    out = c->e->value();
  else
    plain_value_of(*c, out);
  return true;
}

bool Array::plain_slot(int32_t index, variant& out, bool& present) const {
  if (!g_fast || !plain_slots()) return false;
  array_cell* c = cell_at(index);
  present = c != nullptr;
  if (!c) return true;
  if (c->kind == array_cell::element) return false;
  plain_value_of(*c, out);
  return true;
}

void Array::write(int32_t index, const variant& v) {
  if (index < 0) return;
  if (!elements_fit(int64_t(index) + 1)) {
    report_error(k_msg_too_many_elements);
    return;
  }
  segment* at = segment_for(index);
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
  array_cell& slot = at->at(offset);
  if (slot.kind != array_cell::element && g_fast && plain_slots() && plain_value(v)) {
    put_plain(slot, v);
    return;
  }
  Element* e;
  if (slot.kind == array_cell::empty) {
    e = new Element;
    slot.kind = array_cell::element;
    slot.e = e;
    e->slot_ = &slot;
    e->type() = type();
    if (flags_ & k_flag_composition) e->set_flags(e->flags() | k_flag_composition);
  } else {
    e = materialise(slot);
  }
  busy guard(in_destruction_);
  e->set_value(v);
}

void Array::split_at(int64_t index) {
  for (segment* s = head_; s && s->start < index; s = s->next) {
    int64_t offset = index - s->start;
    if (offset >= s->count) continue;
    auto* tail = new segment;
    tail->start = index;
    tail->count = s->count - int32_t(offset);
    for (int32_t i = 0; i < tail->count; ++i) move_cell(s->at(offset + i), tail->slot(i));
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
  auto drop = [&doomed](array_cell& slot) {
    if (Element* e = take(slot)) doomed.push_back(e);
  };
  segment** link = &head_;
  while (segment* s = *link) {
    if (s->start >= index && s->start < end) {
      int64_t cut = end - s->start;
      if (cut < s->count) {
        // The range ends inside this segment: drop its front part in place, nothing moves.
        for (int32_t i = 0; i < cut; ++i) drop(s->at(i));
        s->base += int32_t(cut);
        s->count -= int32_t(cut);
        s->start = index;
        link = &s->next;
        continue;
      }
      for (int32_t i = 0; i < s->count; ++i) drop(s->at(i));
      *link = s->next;
      hint_ = nullptr;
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
  array_cell& slot = s->at(index - s->start);
  if (slot.kind == array_cell::empty) return;
  Element* e = take(slot);
  while (s->count > 0 && s->at(s->count - 1).kind == array_cell::empty) --s->count;
  if (s->count == 0) {
    *link = s->next;
    hint_ = nullptr;
    delete s;
  }
  busy guard(in_destruction_);
  destroy(e);
}

void Array::clear() {
  segment* s = head_;
  head_ = nullptr;
  hint_ = nullptr;
  std::vector<Element*> doomed;
  while (s) {
    for (int32_t i = 0; i < s->count; ++i)
      if (Element* e = take(s->at(i))) doomed.push_back(e);
    segment* next = s->next;
    delete s;
    s = next;
  }
  busy guard(in_destruction_);
  for (Element* e : doomed) destroy(e);
}

void Array::clear_keeping_storage() {
  segment* s = head_;
  if (!s || s->next || s->start != 0 || s->base != 0) return clear();
  for (int32_t i = 0; i < s->count; ++i)
    if (s->at(i).kind == array_cell::element) return clear();
  for (int32_t i = 0; i < s->count; ++i) (void)take(s->at(i));
  s->count = 0;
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
      hint_ = nullptr;
      delete last;
      continue;
    }
    array_cell& c = last->at(last->count - 1);
    switch (c.kind) {
      case array_cell::empty:
      case array_cell::undefined:
        break;
      case array_cell::element:
        if (!c.e->value().is_null()) return clamp_index(last->start + last->count);
        break;
      default:
        return clamp_index(last->start + last->count);
    }
    --last->count;
    if (Element* e = take(c)) destroy(e);  // may run anything, so the walk starts over
  }
}

bool Array::sort_plain(int32_t count, bool descending) {
  if (!g_fast) return false;
  std::vector<array_cell*> cells;
  cells.reserve(size_t(count));
  bool ints = true, numbers = true, strings = true;
  for (int32_t i = 0; i < count; ++i) {
    array_cell* c = cell_at(i);
    if (!c) return false;
    ints = ints && c->kind == array_cell::integer;
    numbers = numbers && (c->kind == array_cell::integer || c->kind == array_cell::real);
    strings = strings && c->kind == array_cell::string;
    if (!numbers && !strings) return false;
    cells.push_back(c);
  }
  std::vector<array_cell> values;
  values.reserve(cells.size());
  for (array_cell* c : cells) values.push_back(*c);
  auto by_int = [](const array_cell& x, const array_cell& y) { return x.i < y.i; };
  auto by_text = [](const array_cell& x, const array_cell& y) { return x.s->compare(*y.s) < 0; };
  if (ints) {
    if (descending)
      std::sort(values.rbegin(), values.rend(), by_int);
    else
      std::sort(values.begin(), values.end(), by_int);
  } else if (strings) {
    if (descending)
      std::sort(values.rbegin(), values.rend(), by_text);
    else
      std::sort(values.begin(), values.end(), by_text);
  } else {
    // Ints and reals mixed: 1 and 1.0 are equal yet print apart, and NaN orders nothing, so
    // the exchange sort runs as it is, on the copies, with the comparison it would make.
    auto number = [](const array_cell& c) { return c.kind == array_cell::integer ? double(c.i) : c.r; };
    auto less_equal = [&](const array_cell& x, const array_cell& y) {
      if (x.kind == array_cell::integer && y.kind == array_cell::integer) return x.i <= y.i;
      return number(y) > number(x) || number(x) == number(y);
    };
    int32_t n = count;
    for (int32_t gap = n / 2; gap > 0; gap /= 2)
      for (int32_t i = gap; i < n; ++i)
        for (int32_t j = i - gap; j >= 0; j -= gap) {
          const array_cell& earlier = values[size_t(descending ? j + gap : j)];
          const array_cell& later = values[size_t(descending ? j : j + gap)];
          if (less_equal(earlier, later)) break;
          std::swap(values[size_t(j)], values[size_t(j + gap)]);
        }
  }
  for (size_t k = 0; k < cells.size(); ++k) *cells[k] = values[k];
  return true;
}

int32_t Array::element_count() const {
  int32_t n = 0;
  for (segment* s = head_; s; s = s->next)
    for (int32_t i = 0; i < s->count; ++i) n += s->at(i).kind == array_cell::element;
  return n;
}

std::vector<Array::segment_info> Array::segments() const {
  std::vector<segment_info> out;
  for (segment* s = head_; s; s = s->next) out.push_back({s->start, s->count});
  return out;
}

}  // namespace orv
