// Writes docs/reference.md from the registry's own tables: the built-in classes, the preset
// objects, the global functions and the string and array methods, each in table order. The
// reference test compares the committed file with this output, so the document cannot drift
// from what the interpreter knows; `make reference` writes it anew.
#include <cstdio>
#include <set>
#include <string>
#include <string_view>

#include "scripter/array_methods.h"
#include "scripter/dbman.h"
#include "scripter/incclass.h"
#include "scripter/incfunc.h"
#include "scripter/preset.h"
#include "scripter/text_methods.h"

namespace {

using orv::builtin;

// Appends `name` in code quotes, separated from what came before by ", ".
void append_name(std::string& out, std::string_view name) {
  if (!out.empty()) out += ", ";
  out += '`';
  out.append(name);
  out += '`';
}

// The member names of a table in order; a base link (a first row named after the owner) adds
// the base's members after the table's own.
std::string member_list(const builtin* table, std::string_view owner) {
  std::string out;
  std::set<std::string_view> seen;
  const builtin* base = nullptr;
  for (const builtin* r = table; r->name; ++r) {
    if (r == table && r->name == owner && r->members && r->members != table) {
      base = r->members;
      continue;
    }
    if (seen.insert(r->name).second) append_name(out, r->name);
  }
  for (const builtin* r = base; r && r->name; ++r)
    if (seen.insert(r->name).second) append_name(out, r->name);
  return out.empty() ? "—" : out;
}

void table_section(const char* title, const char* intro, const builtin* table, bool skip_preset) {
  std::printf("## %s\n\n%s\n\n| name | members |\n|---|---|\n", title, intro);
  for (const builtin* r = table; r->name; ++r) {
    if (skip_preset && std::string_view(r->name) == "Preset") continue;
    std::string members = r->members ? member_list(r->members, r->name) : std::string("—");
    std::printf("| `%s` | %s |\n", r->name, members.c_str());
  }
  std::printf("\n");
}

template <typename Rows>
void name_section(const char* title, const char* intro, const Rows& rows) {
  std::printf("## %s\n\n%s\n\n", title, intro);
  std::string line;
  std::set<std::string_view> seen;
  for (const auto& r : rows) {
    std::string_view name = r.name;
    if (seen.insert(name).second) append_name(line, name);
  }
  std::printf("%s\n\n", line.c_str());
}

struct named {
  const char* name;
};

}  // namespace

int main() {
  std::printf(
      "# Built-in reference\n\n"
      "Generated from the interpreter's registry tables by `tools/reference.cpp` (`make "
      "reference`); a test keeps this file equal to what the interpreter knows. Names are listed "
      "in table order; `docs/guide.md` shows the library by example.\n\n");
  table_section("Classes", "Built-in classes (`new Name(…)` where the class makes instances).",
                orv::k_class_table, true);
  table_section("Preset objects", "Objects that exist in every run.", orv::k_preset_objects,
                false);
  std::vector<named> functions;
  for (const builtin* r = orv::k_global_functions; r->name; ++r) functions.push_back({r->name});
  name_section("Global functions", "Functions callable by name anywhere.", functions);
  std::vector<named> records;
  for (const builtin* r = orv::k_dbrec_members; r->name; ++r) records.push_back({r->name});
  name_section("DBREC methods",
               "Methods of the record handles that `DBMAN` methods return (`db.record(\"key\")`); "
               "see `docs/dbman.md`.",
               records);
  name_section("String methods", "Methods of every string value (`\"abc\".toUpperCase()`).",
               orv::string_methods());
  name_section("Array methods", "Methods of every array (`[3, 1].sort()`).",
               orv::array_member_table());
  return 0;
}
