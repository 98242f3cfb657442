// The built-in record: one form describes every built-in function, class and preset object.
//
// Tables of records end with a record whose name is null. When the first record of a member
// table carries the name of the class that owns the table, it is a base link, not a member:
// its members are searched after the table's own records (this is how _Object extends Object).
// Fields default to null, so a row names only what it uses:
//   constexpr builtin k_math_members[] = {{.name = "abs", .call = math_abs}, {}};
#ifndef ORV_SCRIPTER_INCCLASS_H
#define ORV_SCRIPTER_INCCLASS_H

#include <string_view>

#include "scripter/rootobj.h"

namespace orv {

struct builtin {
  const char* name = nullptr;
  // A function or method: fills `out` and returns it.
  variant& (*call)(variant& out, Equipment* self, argument* args) = nullptr;
  // Members the table does not hold (constants, dynamic members); null when unknown.
  variable* (*resolve)(Equipment* self, std::string_view name) = nullptr;
  const builtin* members = nullptr;
  // A class: makes the native data the new instance keeps.
  void* (*construct)(Equipment* instance, argument* args) = nullptr;
  // Reading and assigning the name itself.
  variant& (*get)(variant& out, Equipment* self) = nullptr;
  void (*set)(Equipment* self, const variant& value) = nullptr;
  // Frees the native data made by construct when the instance dies.
  void (*release)(void* native) = nullptr;
};

}  // namespace orv

#endif
