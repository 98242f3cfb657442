// Enum entities, the enum statement and the navigation pseudo-members of an element.
//
// The running counter of a definition is always an integer: each element takes it and bumps
// it, and an element given an integer constant restarts it after that constant. A constant of
// any other kind leaves the counter running.
#include "scripter/enum.h"

#include "scripter/array.h"
#include "scripter/exec.h"
#include "scripter/function.h"
#include "scripter/report.h"
#include "scripter/scan.h"
#include "scripter/term.h"
#include "scripter/var.h"

namespace orv {

namespace {

// ---- messages ----
constexpr std::string_view k_msg_syntax = "Syntax Error";
constexpr std::string_view k_msg_already_defined = "Already defined";

constexpr std::string_view k_holder_name = "enum";

result status() { return g_unwinding ? k_exception : k_normal; }

EnumElement* as_element(pcbel* node) {
  variable* v = node ? node->as_variable() : nullptr;
  return v && v->is_enum_element() ? static_cast<EnumElement*>(v) : nullptr;
}

// The scope's enum holder, created on first use.
object* enum_holder(object* scope) {
  pcbel* found = scope->find_child(k_holder_name);
  variable* v = found ? found->as_variable() : nullptr;
  if (object* o = v ? v->as_object() : nullptr; o && o->is_array()) return o;
  auto* holder = new Array(text(k_holder_name));
  scope->append_child(holder);
  return holder;
}

// Reads "{ elements }" into `e`; the cursor is at "{".
void read_elements(object* scope, Enum* e) {
  if (peek() != '{') return (void)ORV_ERROR(k_msg_syntax);
  ++cur();
  keep hold(e);
  int32_t running = 0;
  while (!g_unwinding) {
    skip_blanks();
    if (at_end()) return (void)ORV_ERROR(k_msg_syntax);
    if (peek() == '}') {
      ++cur();
      return;
    }
    const char* before = cur();
    std::string_view name = read_name();
    if (name.empty()) return (void)ORV_ERROR(k_msg_syntax);
    if (e->find_child(name)) return (void)ORV_ERROR(k_msg_already_defined);
    auto* element = new EnumElement(text(name), variant(running));
    keep hold_element(element);
    ++running;
    bool assigned = (peek() == '=' && cur()[1] != '=') || (peek() == ':' && cur()[1] == '=');
    if (assigned) {
      cur() += peek() == ':' ? 2 : 1;
      variant v;
      evaluate(scope, v);
      settle_value(v);
      if (g_unwinding) return destroy(element);
      element->store(v);
      if (v.is(vtype::integer)) running = v.as_int() + 1;
    }
    if (peek() == ';') ++cur();
    e->append_child(element);
    if (peek() == ',') ++cur();
    if (cur() == before) return (void)ORV_ERROR(k_msg_syntax);
  }
}

// enum NAME { … } or enum { … }: the enum joins the scope's holder, replacing one of that name.
result define_enum(object* scope, uint32_t) {
  std::string_view name = read_name();
  object* holder = enum_holder(scope);
  if (!name.empty()) {
    if (pcbel* old = holder->find_child(name)) {
      if (g_warning_level) ORV_WARNING(k_msg_already_defined);
      if (g_unwinding) return k_exception;
      destroy(old);
    }
  }
  auto* e = new Enum(text(name));
  holder->append_child(e);
  read_elements(scope, e);
  if (peek() == ';') ++cur();
  return status();
}

// `enum { … }` inside an expression: an unnamed enum that lives by its referrers.
void enum_literal(object* scope, variant& out) {
  out = variant();
  auto* e = new Enum(text());
  keep hold(e);
  read_elements(scope, e);
  if (g_unwinding) return destroy(e);
  hold_call_result(e);
  out = variant(static_cast<variable*>(e));
}

}  // namespace

Enum::Enum(text name) : object(std::move(name), k_kind_data, k_level_enum) {
  set_flags(k_flag_const);
}

EnumElement::EnumElement(text name, const variant& constant)
    : object(std::move(name), k_kind_enum_element, k_level_enum_element) {
  set_flags(k_flag_const);
  store(constant);
}

bool EnumElement::member_value(std::string_view name, variant& out) {
  object* group = parent() && parent()->as_variable() ? parent()->as_variable()->as_object() : nullptr;
  if (name == "toString") {
    const char* p = cur();
    if (peek() != '(' || (++cur(), peek() != ')')) {
      cur() = p;
      return object::member_value(name, out);
    }
    ++cur();
    out = variant(value().to_text());
    return true;
  }
  if (name == "value") {
    out = value();
    for (int hops = 0; hops < 1000; ++hops) {
      EnumElement* next = as_element(out.entity());
      if (!next) break;
      out = next->value();
    }
    return true;
  }
  if (name == "ident") return out = variant(this->name()), true;
  EnumElement* found = nullptr;
  if (name == "prev")
    found = as_element(prev_sibling());
  else if (name == "next")
    found = as_element(next_sibling());
  else if (name == "top")
    found = group ? as_element(group->first_child()) : nullptr;
  else if (name == "last")
    found = group ? as_element(group->last_child()) : nullptr;
  else if (name == "group")
    return out = group ? variant(static_cast<variable*>(group)) : variant(), true;
  else
    return object::member_value(name, out);
  out = found ? variant(static_cast<variable*>(found)) : variant();
  return true;
}

void install_enums() {
  g_statements.enum_definition = define_enum;
  g_definitions.enum_literal = enum_literal;
}

}  // namespace orv
