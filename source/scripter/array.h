// Array storage.
//
// An Array keeps its elements in a singly linked list of 8192-slot segments in ascending order
// of start index. Each used slot range [start, start + count) ends at or before the next
// segment's start, so reading index i means finding the last segment starting at or below i.
// Inserting or removing a range splits a segment at the range boundaries and shifts the start
// of every later segment, so later elements move without being copied. A segment may leave
// slots free below its first used one; inserting at its start then takes those, and removing
// from its start gives them back, so work at the front of an array moves nothing. Elements are created on
// first write and point back at their slot, which they clear when they die.
#ifndef ORV_SCRIPTER_ARRAY_H
#define ORV_SCRIPTER_ARRAY_H

#include <cstdint>
#include <vector>

#include "scripter/rootobj.h"

namespace orv {

// One array slot's value holder.
class Element : public variable {
 public:
  Element() : variable(text("$ELEMENT")) {}
  ~Element() override;
  bool held_by_container() const override { return slot_ && *slot_ == this; }

 private:
  friend class Array;
  Element** slot_ = nullptr;
};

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
  variable* element_at(int32_t index) override;
  void put_element(int32_t index, const variant& v) override { write(index, v); }
  // Assigns `v` to the element at `index`, creating it (with the array's declared type and
  // composition flag) when the slot is empty. Null for a negative index.
  Element* write(int32_t index, const variant& v);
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

  struct segment_info {
    int64_t start;
    int32_t count;
  };
  // The segment list as (start, used count) pairs, head first.
  std::vector<segment_info> segments() const;

 private:
  struct segment;
  // Splits the segment whose used range strictly contains `index` so that a segment starts
  // there.
  void split_at(int64_t index);
  segment* head_ = nullptr;
};

}  // namespace orv

#endif
