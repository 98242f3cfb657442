// Array storage.
//
// An Array keeps its elements in a singly linked list of 8192-slot segments in ascending order
// of start index. Each used slot range [start, start + count) ends at or before the next
// segment's start, so reading index i means finding the last segment starting at or below i.
// Inserting or removing a range splits a segment at the range boundaries and shifts the start
// of every later segment, so later elements move without being copied. A segment may leave
// slots free below its first used one; inserting at its start then takes those, and removing
// from its start gives them back, so work at the front of an array moves nothing.
//
// A slot holds a plain value (undefined, int, real, bool or string) in place, or an Element:
// a full variable, made when something needs the slot as an entity (a reference, a link, a
// member, an object value) and pointing back at its slot, which it clears when it dies. An
// Element made for a reference is remembered until the statement that made it ends; if by
// then nothing holds it and its value is plain again, the slot takes its value back and the
// Element goes. Arrays with a declared type or composition keep full Elements throughout, and
// so does every array with the fast path off (ORV_FAST=0), which proves plain slots invisible.
#ifndef ORV_SCRIPTER_ARRAY_H
#define ORV_SCRIPTER_ARRAY_H

#include <cstdint>
#include <vector>

#include "scripter/rootobj.h"

namespace orv {

class Element;

// One array slot.
struct array_cell {
  enum : uint8_t { empty, element, undefined, integer, real, boolean, string };
  uint8_t kind = empty;
  int32_t i = 0;  // integer, boolean
  union {
    double r = 0;  // real
    text* s;       // string, owned by the cell
    Element* e;    // element
  };
};

// One array slot's value holder.
class Element : public variable {
 public:
  Element() : variable(text("$ELEMENT")) {}
  ~Element() override;
  bool held_by_container() const override {
    return slot_ && slot_->kind == array_cell::element && slot_->e == this;
  }

  // Kept by the array code alone.
  array_cell* slot_ = nullptr;
  int32_t pending_ = -1;  // position in the list of Elements made for the running statements
};

// Elements made since the mark (taken when a statement starts) go back to plain slots where
// nothing holds them any more. Statements that return or unwind leave theirs to an enclosing
// statement: the value they hand on may refer to one.
struct made_element {
  Element* element;
  uint32_t context;
};
inline std::vector<made_element> g_made_elements;
inline size_t elements_mark() { return g_made_elements.size(); }
void settle_elements_after(size_t mark);
inline void settle_elements(size_t mark) {
  if (g_made_elements.size() > mark) settle_elements_after(mark);
}

class Array : public object {
 public:
  static constexpr int32_t k_segment_slots = 8192;

  explicit Array(text name = text()) : object(std::move(name), k_kind_data, k_level_object, true) {}
  ~Array() override;

  // One past the highest index holding a defined value; trailing elements that are missing or
  // undefined are destroyed on the way.
  // Member resolution: "length", the own children, the Array method table, then (climbing)
  // the enclosing object. A null name reports "Runtime Error: no name.".
  variable* resolve(std::string_view name, bool climb, bool own_only) override;
  int32_t length() override;
  // The Element at `index`, made from a plain slot when needed; null for an empty slot.
  variable* element_at(int32_t index) override;
  bool element_value(int32_t index, variant& out) override;
  void put_element(int32_t index, const variant& v) override { write(index, v); }
  // For stores that skip the Element: false when the array keeps Elements or the slot at
  // `index` holds one; else `present` tells whether the slot holds a value (then in `out`).
  bool plain_slot(int32_t index, variant& out, bool& present) const;
  // Assigns `v` to the element at `index`, creating it (with the array's declared type and
  // composition flag) when the slot is empty; a plain value goes into a plain slot in place.
  void write(int32_t index, const variant& v);
  // Moves the elements at and after `index` up by `count`, leaving empty slots. False (with a
  // report, nothing moved) when the array would pass its bound.
  bool insert_range(int32_t index, int32_t count);
  // Destroys the elements in [index, index + count) and moves the later ones down.
  void remove_range(int32_t index, int32_t count);
  // Destroys the element at `index`, leaving its slot empty; nothing moves. Empty slots at the
  // end of its segment are released, and the segment itself once it is empty.
  void erase(int32_t index);
  // Destroys every element.
  void clear();
  // clear(), keeping the storage of a lone segment that starts at index 0 for the next writes
  // (a pooled call's arguments).
  void clear_keeping_storage();
  // Sorts the first `count` slots when they all hold plain numbers or all plain strings,
  // leaving what the exchange sort would. False (nothing done) otherwise, and always with the
  // fast path off.
  bool sort_plain(int32_t count, bool descending);

  struct segment_info {
    int64_t start;
    int32_t count;
  };
  // How many slots hold an Element rather than a plain value.
  int32_t element_count() const;
  // The segment list as (start, used count) pairs, head first.
  std::vector<segment_info> segments() const;

 private:
  struct segment;
  // Plain values go into slots in place unless elements take a declared type or composition.
  bool plain_slots() const {
    return !(flags_ & k_flag_composition) && type().code == 0 && !type().array_of &&
           type().class_name.empty();
  }
  array_cell* cell_at(int32_t index) const;
  // The last segment starting at or below `index`, or null. Looking from the one found last
  // makes walking an array in order cost one step per segment, not the whole list each time.
  segment* segment_for(int64_t index) const;
  // Splits the segment whose used range strictly contains `index` so that a segment starts
  // there.
  void split_at(int64_t index);
  segment* head_ = nullptr;
  mutable segment* hint_ = nullptr;  // a segment of the list; null whenever one is freed
};

}  // namespace orv

#endif
