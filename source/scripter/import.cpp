// import: the import list, the lazy search of zip libraries, and the library archive.
//
// Each import entry is an Imports body, a child of the scope its statement ran in (which is
// where the definitions it loads go), and a member of the process-wide import list while it
// lives. Its library is opened only when a name one of its patterns mentions is missing, and
// each member is read and run at most once per entry: a member that defines nothing under
// the wanted name is not run again by the next lookup, and a member that looks up a name while
// it runs cannot read itself again.
#include "scripter/import.h"

#include <algorithm>
#include <set>
#include <vector>

#include "scripter/error.h"
#include "scripter/exec.h"
#include "scripter/function.h"
#include "scripter/includes.h"
#include "scripter/scan.h"
#include "scripter/srcmgr.h"
#include "scripter/term.h"
#include "scripter/zip.h"

namespace orv {

namespace {

// "文字列ではありません"
constexpr std::string_view k_msg_not_string =
    "Syntax Error: \x95\xb6\x8e\x9a\x97\xf1\x82\xc5\x82\xcd\x82\xa0\x82\xe8\x82\xdc\x82\xb9\x82\xf1";
constexpr std::string_view k_msg_no_library = " import failure. no library file";
constexpr std::string_view k_zip_suffix = ".zip";
constexpr std::string_view k_search_body = "__ImportSearch";
constexpr std::string_view k_label_prefix = "//";

std::string g_library_path;  // set by #library / #archive; empty: the default

bool open_library(zip_reader& reader, const std::string& name) {
  return reader.open(name) || reader.open(name + std::string(k_zip_suffix));
}

class import_entry;
std::vector<import_entry*> g_imports;  // newest first

class import_entry : public Imports {
 public:
  explicit import_entry(std::string library) : library(std::move(library)) {
    g_imports.insert(g_imports.begin(), this);
  }
  ~import_entry() override { std::erase(g_imports, this); }

  std::string library;
  std::vector<std::string> patterns;  // in declaration order
  zip_reader reader;
  bool listed = false;
  std::vector<std::string> members;  // directory order, directories left out
  std::set<std::string> read;         // members already run
};

bool is_path_byte(char c) {
  auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || c == '.' || c == '*' || u >= 0x80;
}

// The candidate a pattern gives for `name`, or empty when the pattern does not mention it.
std::string candidate(const std::string& pattern, std::string_view name) {
  if (size_t star = pattern.find('*'); star != std::string::npos)
    return pattern.substr(0, star) + std::string(name) + pattern.substr(star + 1);
  if (pattern.find(name) != std::string::npos) return pattern;
  return {};
}

// A member matches when its name, "/" read as ".", begins with the candidate followed by the
// end or a ".".
bool member_matches(std::string member, const std::string& wanted) {
  std::replace(member.begin(), member.end(), '/', '.');
  return member.starts_with(wanted) &&
         (member.size() == wanted.size() || member[wanted.size()] == '.');
}

// Runs a member's text in a temporary body and moves what it defines to `target`.
variable* run_member(import_entry& entry, const std::string& member, std::string&& code,
                     object* target, std::string_view name) {
  const char* start = keep_source_text(std::move(code));
  std::string label = std::string(k_label_prefix) + entry.library + "/" + member;
  register_unit(label, start, cur());
  auto* body = new Body(text(k_search_body));
  target->append_child(body);
  const char* saved_cursor = cur();
  const char* saved_line = g_scan.line_start;
  pcbel* saved_body = g_scan.body;
  cur() = start;
  g_scan.line_start = start;
  g_scan.body = body;
  result r;
  {
    keep hold(body);
    r = execute_text(body);
    while (pcbel* c = body->first_child()) target->append_child(c);
  }
  cur() = saved_cursor;
  g_scan.line_start = saved_line;
  g_scan.body = saved_body;
  destroy(body);
  if (r == k_exception) return nullptr;
  pcbel* found = target->find_child(name);
  return found ? found->as_variable() : nullptr;
}

variable* search_entry(import_entry& entry, std::string_view name) {
  std::vector<std::string> wanted;
  for (const std::string& p : entry.patterns)
    if (std::string c = candidate(p, name); !c.empty()) wanted.push_back(std::move(c));
  if (wanted.empty()) return nullptr;  // a name no pattern mentions never opens the library
  if (!entry.reader.is_open() && !open_library(entry.reader, entry.library)) {
    if (g_warning_level != 0) report_error(name, k_msg_no_library);
    return nullptr;
  }
  if (!entry.listed) {
    entry.members = entry.reader.names();
    entry.listed = true;
  }
  for (const std::string& c : wanted)
    for (auto m = entry.members.rbegin(); m != entry.members.rend(); ++m) {
      if (!member_matches(*m, c) || entry.read.contains(*m)) continue;
      entry.read.insert(*m);
      std::string code;
      if (!entry.reader.find(*m) || !entry.reader.read_current(code)) continue;
      auto* target = entry.parent() ? entry.parent()->as_variable()->as_object() : nullptr;
      if (!target) target = g_root_object;
      keep hold(&entry);
      return run_member(entry, *m, std::move(code), target, name);
    }
  return nullptr;
}

}  // namespace

std::string library_name() {
  return g_library_path.empty() ? std::string(k_default_library) : g_library_path;
}

void set_library_path(std::string_view path) { g_library_path = std::string(path); }

bool read_library_member(std::string_view member, std::string& out) {
  zip_reader reader;
  return open_library(reader, library_name()) && reader.find(member) &&
         reader.read_current(out);
}

result import_statement(object* body, uint32_t) {
  std::string library = library_name();
  skip_blanks();
  std::string pattern;
  while (!at_end() && is_path_byte(*cur())) pattern += *cur()++;
  if (peek() == ':') {
    ++cur();
    skip_blanks();
    variant v = evaluate_value(body);
    if (g_unwinding) return k_exception;
    if (!v.is(vtype::string) || v.as_string().empty())
      return report_error(k_msg_not_string), k_exception;
    library = std::string(v.as_string().view());
  }
  import_entry* entry = nullptr;
  for (import_entry* e : g_imports)
    if (e->library == library) {
      entry = e;
      break;
    }
  if (!entry) {
    entry = new import_entry(library);
    body->append_child(entry);
  }
  entry->patterns.push_back(std::move(pattern));
  if (peek() == ';') ++cur();
  return k_normal;
}

variable* import_search(std::string_view name) {
  if (name.empty()) return nullptr;
  // A run may drop entries (a frame ends); walk a copy and skip the ones gone meanwhile.
  std::vector<import_entry*> entries = g_imports;
  for (import_entry* e : entries) {
    if (std::find(g_imports.begin(), g_imports.end(), e) == g_imports.end()) continue;
    if (variable* v = search_entry(*e, name)) return v;
    if (g_unwinding) return nullptr;
  }
  return nullptr;
}

}  // namespace orv
