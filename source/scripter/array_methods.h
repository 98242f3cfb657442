// Array methods: the two method tables, the "length" member and the handlers behind them.
//
// A method name is not a member. Member access that misses an array's own children looks the
// name up in a table and gets a PresetMethod bound to the array. Bound methods, the "length"
// member and the link that keeps a method's result alive live in one cache in the array's
// auxiliary slot: one method per name and array, created on first use and never a child, so
// they never show up among the array's members and repeated calls allocate nothing.
//
// Handlers work on any object through its length and element operations; only an Array can
// open or close ranges (push, remove, splice...), other objects leave their storage as it is.
// Out-of-range or missing indexes never fail: they give undefined, -1 or no change.
#ifndef ORV_SCRIPTER_ARRAY_METHODS_H
#define ORV_SCRIPTER_ARRAY_METHODS_H

#include <span>
#include <string_view>

#include "scripter/function.h"

namespace orv {

struct array_method {
  std::string_view name;
  PresetMethod::handler_fn call = nullptr;
};

// Used by member access on an Array after its own children (23 entries).
std::span<const array_method> array_member_table();
// Offered on every object by scope resolution: the same handlers without getMember,
// getValue and setValue (20 entries).
std::span<const array_method> object_array_table();

// The bound method `name` of `self` (the Array table for an Array, the object table for any
// other object), or for "length" the length member: a method when "(" follows in the source,
// else a variable that reads the length and truncates on assignment. Null for other names.
variable* array_member(object* self, std::string_view name);
// Makes member access and scope resolution offer array_member.
void install_array_methods();

// The value of `path` (a member path such as "name" or "pos.x") evaluated on `on`; false when
// the path does not lead anywhere. The expression evaluator may take over key paths; until it
// does, names, element indexes and "." are followed natively.
bool key_path_value(const variant& on, const text& path, variant& out);
inline bool (*g_eval_key_path)(const variant& on, const text& path, variant& out) = nullptr;

// Removes the missing and undefined elements of `a`, closing the gaps; with `unique`, an
// element equal to an earlier defined one is made undefined first.
void purge_elements(object* a, bool unique);

// Keeps `result` alive until the caller stores it: the last result of a method called on
// `self` is held by `self`'s cache, never by `self`'s own target, so reading `self` still
// yields `self`. The next result replaces it.
void hold_result(object* self, variable* result);

}  // namespace orv

#endif
