// include: loading sources by name and running each once in its own body under the root.
//
// The include records are Includes bodies kept under the root's "include" child, one per
// name. An include runs its text once, when its statement first runs; what it defines stays in
// its body, and the include search of scope resolution only looks there, so a lookup never
// runs a text again. Every text loaded here belongs to the process-wide text store and is never
// moved or freed while the process runs.
#include "scripter/includes.h"

#include <cstdio>
#include <deque>
#include <memory>

#include "scramble.h"
#include "scripter/error.h"
#include "scripter/exec.h"
#include "scripter/function.h"
#include "scripter/import.h"
#include "scripter/scan.h"
#include "scripter/srcmgr.h"
#include "scripter/term.h"

namespace orv {

namespace {

// "文字列ではありません"
constexpr std::string_view k_msg_not_string =
    "Syntax Error: \x95\xb6\x8e\x9a\x97\xf1\x82\xc5\x82\xcd\x82\xa0\x82\xe8\x82\xdc\x82\xb9\x82\xf1";
// " の include に失敗しました"
constexpr std::string_view k_msg_include_failed =
    " \x82\xcc include \x82\xc9\x8e\xb8\x94s\x82\xb5\x82\xdc\x82\xb5\x82\xbd";
constexpr std::string_view k_msg_syntax = "Syntax Error";
constexpr std::string_view k_container_name = "include";
constexpr std::string_view k_page_open = "%%%";
constexpr std::string_view k_page_close = "%%";
constexpr size_t k_read_chunk = 8192;
// A source larger than this is refused (a device or a runaway file is not a script).
constexpr size_t k_source_limit = size_t(64) << 20;

std::deque<std::unique_ptr<std::string>>& text_store() {
  static std::deque<std::unique_ptr<std::string>> store;
  return store;
}

// One include: its name, and whether its text has been read and run.
class include_record : public Includes {
 public:
  explicit include_record(text file) : file_name(std::move(file)) {}
  text file_name;
  bool loaded = false;
};

bool is_url(std::string_view name) {
  auto prefix = [&](std::string_view p) {
    if (name.size() < p.size()) return false;
    for (size_t i = 0; i < p.size(); ++i)
      if (std::toupper(static_cast<unsigned char>(name[i])) != p[i]) return false;
    return true;
  };
  return prefix("HTTP://") || prefix("HTTPS://");
}

bool read_local_file(std::string_view name, std::string& out) {
  std::string path(name);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char chunk[k_read_chunk];
  size_t n;
  bool sound = true;
  while (sound && (n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
    out.append(chunk, n);
    sound = out.size() <= k_source_limit;
  }
  sound = sound && !std::ferror(f);
  std::fclose(f);
  return sound;
}

object* container(bool create) {
  object* root = g_root_object;
  if (!root) return nullptr;
  if (pcbel* c = root->find_child(k_container_name))
    if (variable* v = c->as_variable()) return v->as_object();
  if (!create) return nullptr;
  auto* c = new object(text(k_container_name), k_kind_data);
  root->append_child(c);
  return c;
}

include_record* find_record(object* holder, std::string_view name) {
  for (pcbel* c = holder ? holder->first_child() : nullptr; c; c = c->next_sibling())
    if (auto* r = dynamic_cast<include_record*>(c); r && r->file_name.view() == name) return r;
  return nullptr;
}

// Runs a whole text in `body`, the scan state saved around it. The text's own start is its
// first line start, so page text de-indents by its own lines, never the includer's.
result run_text(object* body, const char* start) {
  const char* saved_cursor = cur();
  const char* saved_line = g_scan.line_start;
  pcbel* saved_body = g_scan.body;
  cur() = start;
  g_scan.line_start = start;
  g_scan.body = body;
  result r = execute_text(body);
  cur() = saved_cursor;
  g_scan.line_start = saved_line;
  g_scan.body = saved_body;
  return r;
}

// The code after ":": a block's inside, or the text of one expression.
std::string inline_code() {
  const char* from;
  const char* to;
  if (peek() == '{') {
    ++cur();
    from = cur();
    block_extent extent = find_block_extent();
    to = extent.end;
    cur() = extent.after;
  } else {
    from = cur();
    skip_expression();
    to = cur();
  }
  return std::string(from, size_t(to - from));
}

}  // namespace

const char* keep_source_text(std::string&& bytes) {
  auto& store = text_store();
  store.push_back(std::make_unique<std::string>(std::move(bytes)));
  return store.back()->c_str();
}

bool load_source(std::string_view name, std::string& out) {
  out.clear();
  bool read = is_url(name) ? g_fetch_source && g_fetch_source(name, out)
                           : read_local_file(name, out);
  if (read && out.size() > k_source_limit) read = false;
  if (!read) out.clear();
  if (!read && !read_library_member(name, out)) return false;
  if (out.size() >= 2 && out[0] == '#' && out[1] == '+') {
    char* end = unscramble(out.data(), -1);
    out.resize(size_t(end - out.data()));
  }
  if (name.find(".htm") != std::string_view::npos)
    out = std::string(k_page_open) + out + std::string(k_page_close);
  return true;
}

result include_statement(object* body, uint32_t) {
  const char* statement = cur();
  skip_blanks();
  bool reload = match_keyword("reload");
  bool tolerant = false;
  if (peek() == '?') {
    tolerant = true;
    ++cur();
  }
  skip_blanks();
  variant v = evaluate_value(body);
  if (g_unwinding) return k_exception;
  if (!v.is(vtype::string) || v.as_string().empty())
    return report_error(k_msg_not_string), k_exception;
  text name = v.as_string();

  std::string code;
  bool given = peek() == ':' && (++cur(), true);
  if (given) code = inline_code();

  object* holder = container(true);
  include_record* record = find_record(holder, name.view());
  if (record && reload) {
    destroy(record);
    record = nullptr;
  }
  if (!record) {
    record = new include_record(name);
    holder->append_child(record);
  }
  if (record->loaded) {  // an include runs once
    if (peek() == ';') ++cur();
    return k_normal;
  }
  if (!given && !load_source(name.view(), code)) {
    if (!tolerant || g_warning_level != 0) {
      text quoted = variant(name).to_text(nullptr, true);
      return report_error(quoted.view(), k_msg_include_failed), k_exception;
    }
    if (peek() == ';') ++cur();
    return k_normal;
  }
  if (peek() == ';') ++cur();
  record->loaded = true;
  const char* start = keep_source_text(std::move(code));
  register_unit(name.view(), start, statement);
  keep hold(record);  // the text may reload or drop its own record
  result r = run_text(record, start);
  return r == k_exception ? k_exception : k_normal;
}

variable* include_search(std::string_view name) {
  object* holder = container(false);
  for (pcbel* c = holder ? holder->first_child() : nullptr; c; c = c->next_sibling())
    if (auto* r = dynamic_cast<include_record*>(c))
      if (pcbel* found = r->find_child(name)) return found->as_variable();
  return nullptr;
}

namespace {

// "#include", "#import": the statements; "#library", "#archive": set the library archive's
// path from the expression that follows.
result directive_statement_hook(object* body, uint32_t flags) {
  directive_match m = route_directive(cur());
  switch (m.kind) {
    case directive::include:
      cur() += m.length;
      return include_statement(body, flags);
    case directive::import:
      cur() += m.length;
      return import_statement(body, flags);
    case directive::archive:
    case directive::library: {
      cur() += m.length;
      skip_blanks();
      variant v = evaluate_value(body);
      if (g_unwinding) return k_exception;
      if (!v.is(vtype::string)) return report_error(k_msg_not_string), k_exception;
      set_library_path(v.as_string().view());
      if (peek() == ';') ++cur();
      return k_normal;
    }
    default:
      ++cur();
      return report_error(k_msg_syntax), k_exception;
  }
}

}  // namespace

void install_includes() {
  set_library_path({});  // each run starts with the default library
  g_statements.include = include_statement;
  g_statements.import = import_statement;
  g_statements.directive = directive_statement_hook;
  g_include_search = include_search;
  g_import_search = import_search;
}

}  // namespace orv
