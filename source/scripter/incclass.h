// The built-in registry: one record form describes every built-in function, class and preset
// object, and the registry turns the records a script touches into run-long entities.
//
// Tables of records end with a record whose name is null. When the first record of a member
// table carries the name of the class that owns the table, it is a base link, not a member:
// its members are searched after the table's own records (this is how _Object extends Object).
// Fields default to null, so a row names only what it uses:
//   constexpr builtin k_math_members[] = {{.name = "abs", .call = math_abs}, {}};
#ifndef ORV_SCRIPTER_INCCLASS_H
#define ORV_SCRIPTER_INCCLASS_H

#include <cstdint>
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
  // Native data for a copy of an instance (its bytes, its fields); null: a fresh construct.
  void* (*copy)(const void* native) = nullptr;
};

// ---- start-up ----

// Installs the registry's hooks into the object model, the string methods and the Array maker
// of split. Safe to call more than once.
void install_builtins();

// ---- resolution ----

// A top-level name: the cache, then the preset objects, the global functions and the class
// table. The entity lives for the rest of the run; null when no table holds the name.
variable* builtin_search(std::string_view name);
// Whether a top-level name reaches a built-in, without making its entity.
bool is_builtin_name(std::string_view name);
// The container of the top-level entities.
object* builtin_cache();
// The record of that name in a null-terminated table, or null.
const builtin* find_record(const builtin* table, std::string_view name);

// ---- arguments ----

int32_t arg_count(const argument* args);
// The value of argument i as the callee sees it (a by-reference argument reads through); the
// undefined value beyond the count.
variant arg_value(const argument* args, int32_t i);
// Argument i is a boolean holding true; any other type counts as not given.
bool arg_true(const argument* args, int32_t i);
// Argument i is a boolean holding false.
bool arg_false(const argument* args, int32_t i);

// ---- tables ----

// The class table: Preset first, whose members are this table again.
extern const builtin k_class_table[];
// Member tables of the Object, _Object, Class, Record and Exception classes. They belong to
// the object-methods module; incclass.cpp holds empty weak stand-ins until that module links.
// The _Object table starts with its base link to the Object table.
extern const builtin k_object_members[];
extern const builtin k_object_base_members[];
extern const builtin k_class_members[];
extern const builtin k_record_members[];
extern const builtin k_exception_members[];

}  // namespace orv

#endif
