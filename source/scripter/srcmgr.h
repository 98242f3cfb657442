// Source units: which file a text position belongs to, and how a position reads in a report.
//
// Every loaded script text (the main script, each included file) is one `SrcMgr` unit; the
// units form a tree that mirrors who loaded whom, rooted at the first unit registered. Texts
// without a unit (the request prelude, a text given to #eval) are "loose" texts: a report can
// still show their line, bounded by the start the run noted for them.
#ifndef ORV_SCRIPTER_SRCMGR_H
#define ORV_SCRIPTER_SRCMGR_H

#include <string_view>

#include "scripter/text.h"

namespace orv {

// TODO: derive from pcbel once the entity tree exists; the links below then become its own.
class SrcMgr {
 public:
  SrcMgr(std::string_view name, const char* start);
  SrcMgr(const SrcMgr&) = delete;
  SrcMgr& operator=(const SrcMgr&) = delete;

  bool contains(const char* p) const { return p >= start && p <= end; }
  bool included() const { return parent != nullptr; }
  void append_child(SrcMgr* child);
  void detach();

  text name;  // the file path
  const char* start;
  const char* end;  // the terminating zero byte
  SrcMgr* parent = nullptr;
  SrcMgr* first_child = nullptr;
  SrcMgr* last_child = nullptr;
  SrcMgr* prev = nullptr;
  SrcMgr* next = nullptr;
};

// Creates a unit over the zero-terminated text. The first unit becomes the root; a later one
// becomes a child of the unit whose text holds `loading_position`, or stays detached.
SrcMgr* register_unit(std::string_view name, const char* text_start, const char* loading_position);
// Frees a unit. A root hands its place to its first child; others hand their children to
// their parent.
void destroy_unit(SrcMgr* unit);
// Frees every unit (the end of a run).
void destroy_all_units();
SrcMgr* root_unit();

// The unit whose text holds p, searched depth-first from the root, or null.
SrcMgr* find_unit(const char* p);

// "[included ]name:line", and with context_lines > 0 the separator, the context lines up to p,
// " <--- " and the rest of p's line. "Undefined source" when no unit holds p.
text describe_position(const char* p, int context_lines);

// The pieces of a description, for writers that treat text taken from a script apart from the
// description's own fixed parts.
struct position_parts {
  const SrcMgr* unit = nullptr;  // null: "Undefined source"
  int line = 0;
  text before;  // context lines up to the position, carriage returns removed
  text after;   // the rest of the position's line, carriage returns removed
};
position_parts describe_parts(const char* p, int context_lines);
// The description's fixed parts.
inline constexpr std::string_view k_undefined_source = "Undefined source";
inline constexpr std::string_view k_included = "included ";
inline constexpr std::string_view k_context_rule = "\n------------------------------------\n";
inline constexpr std::string_view k_context_marker = " <--- ";

// Loose texts: the run notes the prelude, #eval notes the text it runs while it runs. A
// transient text dies before the run ends (a `#` text, code read back from a serialised value,
// a function's own copy of its source): whatever must outlive it copies what it needs.
void note_loose_text(const char* start, bool transient = false);
void forget_loose_text(const char* start);
// Start of the loose text holding p, or null.
const char* loose_text_start(const char* p);
// Whether p lies in a transient loose text.
bool in_transient_text(const char* p);

}  // namespace orv

#endif
