// Records and named objects.
//
// A record remembers where its body lies (just after the base-record clause) and re-runs it
// into each new instance; its static statements run once, at definition, on the record. While
// an instance is built it is an unnamed child of its record, so nothing the body does can free
// it; it leaves the record once the body has run, before the initializer list is read.
#include "scripter/record.h"

#include <utility>

#include "scripter/class.h"
#include "scripter/exec.h"
#include "scripter/function.h"
#include "scripter/objmethods.h"
#include "scripter/report.h"
#include "scripter/scan.h"
#include "scripter/term.h"
#include "scripter/var.h"

namespace orv {

namespace {

// ---- messages ----
constexpr std::string_view k_msg_syntax = "Syntax Error";
constexpr std::string_view k_msg_no_name =
    "Syntax Error: \x96\xbc\x91\x4f\x82\xaa\x82\xa0\x82\xe8\x82\xdc\x82\xb9\x82\xf1";
// "Syntax Error: 名前がありません"
constexpr std::string_view k_msg_already_defined = "Already defined";
constexpr std::string_view k_msg_no_base = "No base record defined";
constexpr std::string_view k_msg_undefined_module = "Undefined module";
constexpr std::string_view k_msg_no_member =
    "\x92\xe8\x8b\x60\x82\xdc\x82\xbd\x82\xcd\x8a\xf9\x92\xe8\x92\x6c\x82\xaa\x82\xa0\x82\xe8"
    "\x82\xdc\x82\xb9\x82\xf1";
// "定義または既定値がありません"

result status() { return g_unwinding ? k_exception : k_normal; }

object* object_of(const variant& v) {
  return v.entity() ? v.entity()->last_target()->as_object() : nullptr;
}

// The body the running statement executes in: initializer expressions are evaluated there.
object* current_scope() {
  variable* v = g_scan.body ? g_scan.body->as_variable() : nullptr;
  object* o = v ? v->as_object() : nullptr;
  return o ? o : g_root_object;
}

// Saves the scan state around work that reads another part of the text.
class cursor_guard {
 public:
  cursor_guard() : saved_(g_scan) {}
  ~cursor_guard() { g_scan = saved_; }
  cursor_guard(const cursor_guard&) = delete;
  cursor_guard& operator=(const cursor_guard&) = delete;

 private:
  scan_state saved_;
};

bool at_colon() { return peek() == ':' && cur()[1] != ':'; }

// Moves past "=", ":=" or ":" (not "==" or "::"); false when none follows.
bool match_entry_operator(bool& owning) {
  owning = false;
  if (peek() == '=' && cur()[1] != '=') return ++cur(), true;
  if (peek() == ':' && cur()[1] == '=') return owning = true, cur() += 2, true;
  if (at_colon()) return ++cur(), true;
  return false;
}

// The modules of an "includes" clause, each resolved from `scope` (climbing): a class, record
// or module of the script, else "Undefined module" and an empty list with the error pending.
std::vector<object*> read_includes(object* scope) {
  std::vector<object*> modules;
  skip_blanks();
  if (!match_keyword("includes")) return modules;
  for (;;) {
    std::string_view name = read_name();
    variable* v = name.empty() ? nullptr : scope->resolve(name, true, false);
    object* m = v ? v->last_target()->as_object() : nullptr;
    if (!m || m->owner() != m || (m->kind() & k_kind_builtin_class)) {
      ORV_ERROR(k_msg_undefined_module);
      return {};
    }
    modules.push_back(m);
    if (peek() != ',') break;
    ++cur();
  }
  return modules;
}

// Passes over what is left of a definition: up to its ";" or past its block.
void skip_definition_rest() {
  while (!at_end() && *cur() != '{' && *cur() != ';') ++cur();
  if (at_end()) return;
  if (*cur() == ';') return (void)++cur();
  skip_statement_cached();
}

// ---- the record statement ----

result define_record(object* scope, uint32_t flags) {
  bool taken;
  std::string_view name = read_definition_head(scope, taken);
  if (name.empty()) {
    if (taken && !g_unwinding) skip_definition_rest();
    return status();
  }
  auto* record = new Record(text(name), flags & ~k_flag_default);
  scope->append_child(record);
  watch<object> alive;
  alive = record;
  auto fail = [&]() {
    destroy(alive.get());
    return k_exception;
  };
  if (at_colon() ? (++cur(), true) : match_keyword("extends")) {
    std::string_view base_name = read_name();
    object* base = base_name.empty() ? nullptr : scope->find_module_or_record(base_name);
    if (!base) return ORV_ERROR(k_msg_no_base), fail();
    record->set_base(base);
  }
  record->set_source(cur());
  for (object* m : read_includes(scope)) {
    if (record->find_included(m->name().view())) continue;
    mix_in(record, m, mix_mode::statics);
    if (g_unwinding || !alive) return fail();
    record->add_include(m);
  }
  if (g_unwinding) return fail();
  if (peek() == ';') {
    ++cur();
    record->set_source_end(cur());
    return k_normal;
  }
  if (peek() != '{') return ORV_ERROR(k_msg_syntax), fail();
  ++cur();
  block_extent extent = find_block_extent();
  record->set_source_end(extent.after);
  while (alive && !at_end()) {
    skip_blanks();
    if (cur() >= extent.end) break;
    if (!starts_static()) {
      pass_over_statement();
      continue;
    }
    if (execute_statement(record) != k_normal && g_unwinding) break;
  }
  cur() = extent.after;
  return status();
}

// ---- the initializer list ----

// A named entry: "member = value" on one of the instance's own members.
void initialize_member(object* scope, object* inst, std::string_view name) {
  bool owning = false;
  if (!match_entry_operator(owning)) return (void)ORV_ERROR(k_msg_syntax);
  pcbel* found = inst->find_child(name);
  variable* member = found ? found->as_variable() : nullptr;
  if (!member) {
    ORV_ERROR(k_msg_no_member);
    if (!g_unwinding) skip_expression();
    return;
  }
  keep hold(member);
  variant v;
  evaluate(scope, v);
  settle_value(v);
  if (g_unwinding) return;
  object* member_object = member->as_object();
  object* source = object_of(v);
  if (member_object && member_object->value().entity() == member_object && source) {
    import_members(member_object, source);
    return;
  }
  member->set_value(v);
  if (owning && v.entity()) member->own_target();
}

// Reads "{ entries }" after a new record instance: named entries set members, bare expressions copy
// the fields of the object they give.
void read_initializer_list(object* inst) {
  object* scope = current_scope();
  keep hold(inst);
  ++cur();  // "{"
  while (!g_unwinding) {
    skip_blanks();
    if (at_end()) return (void)ORV_ERROR(k_msg_syntax);
    if (peek() == '}') {
      ++cur();
      return;
    }
    const char* before = cur();
    int n = identifier_length(cur());
    bool named = false;
    bool path = false;
    if (n > 0) {
      cur() += n;
      skip_blanks();
      named = (peek() == '=' && cur()[1] != '=') || peek() == ':';
      // "member.field = value" on a member that refers to an entity runs as a member path.
      if (peek() == '.' && cur()[1] != '.') {
        pcbel* m = inst->find_child(std::string_view(before, size_t(n)));
        path = m && m->as_variable() && m->as_variable()->value().entity();
      }
      if (!named) cur() = before;
    }
    if (path) {
      variant ignored;
      evaluate(inst, ignored);
    } else if (named) {
      initialize_member(scope, inst, std::string_view(before, size_t(n)));
    } else {
      variant v;
      evaluate(scope, v);
      v.dereference();
      if (object* source = object_of(v); source && !g_unwinding) import_members(inst, source);
    }
    if (peek() == ',' || peek() == ';') ++cur();
    if (cur() == before) return (void)ORV_ERROR(k_msg_syntax);
  }
}

// ---- the object statement ----

result define_object(object* scope, uint32_t flags) {
  // Looked for before blanks are skipped, since skipping blanks passes over comments.
  const char* p = cur();
  while (*p == ' ' || *p == '\t') ++p;
  if (starts_with(p, "/*def") || starts_with(p, "/*ref")) {
    cur() = p;
    variant v;
    if (g_definitions.object_literal) g_definitions.object_literal(scope, v);
    if (!g_unwinding && object_of(v) != scope) scope->set_value(v);
    return status();
  }
  if (at_colon()) ++cur();
  std::string_view name = read_name();
  if (name.empty()) return ORV_ERROR(k_msg_no_name), status();
  if (scope->find_child(name)) {
    ORV_ERROR(k_msg_already_defined);
    if (!g_unwinding) skip_definition_rest();
    return status();
  }
  if (at_colon()) ++cur();
  if (peek() != '{') return ORV_ERROR(k_msg_syntax), status();
  auto* o = new Object(text(name));
  o->set_flags(flags & ~k_flag_default);
  scope->append_child(o);
  read_initialiser(scope, o);
  if (peek() == ';') ++cur();
  return status();
}

// `object NAME { … }` or `object { … }` inside an expression: an object that lives by its
// referrers.
void object_literal(object* scope, variant& out) {
  out = variant();
  if (at_colon()) ++cur();
  std::string_view name = read_name();
  if (at_colon()) ++cur();
  if (peek() != '{') return (void)ORV_ERROR(k_msg_syntax);
  auto* o = new Object(text(name));
  keep hold(o);
  read_initialiser(scope, o);
  if (g_unwinding) return destroy(o);
  hold_call_result(o);
  out = variant(static_cast<variable*>(o));
}

}  // namespace

object* build_record_instance(Record* record, argument* args, object* inst) {
  bool created = inst == nullptr;
  watch<object> alive;
  {
    cursor_guard guard;
    cur() = record->source();
    if (created) {
      inst = new Object(text(), record);
      record->append_child(inst);  // owned by its record until it is complete
    }
    alive = inst;
    object* base = record->super_instance();
    if (base && base->kind() == k_kind_record) build_record_instance(static_cast<Record*>(base), args, inst);
    if (!g_unwinding && alive)
      for (object* m : read_includes(record)) {
        mix_in(inst, m, mix_mode::instance);
        if (g_unwinding || !alive) break;
      }
    if (!g_unwinding && alive && peek() == '{') {
      ++cur();
      block_extent extent = find_block_extent();
      result r = k_normal;
      while (r == k_normal && alive && !at_end()) {
        skip_blanks();
        if (cur() >= extent.end) break;
        if (starts_static())
          pass_over_statement();
        else
          r = execute_statement(inst);
      }
    }
    if (created && alive) alive->unlink();
  }
  if (!created) return inst;
  if (!alive) return nullptr;
  if (g_unwinding) {
    destroy(alive.get());
    return nullptr;
  }
  inst->set_name(record->name());
  return inst;
}

bool read_record_initializer(object* inst) {
  if (peek() != '{') return true;
  watch<object> alive;
  alive = inst;
  read_initializer_list(inst);
  if (!alive) return false;
  if (g_unwinding) {
    destroy(inst);
    return false;
  }
  return true;
}

object* Record::new_instance(argument* args) { return build_record_instance(this, args, nullptr); }

void install_records() {
  g_statements.record_definition = define_record;
  g_statements.object_definition = define_object;
  g_definitions.object_literal = object_literal;
}

}  // namespace orv
