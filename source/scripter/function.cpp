// Executable entities: the parts the object model gives them before calls exist.
#include "scripter/function.h"

#include "scripter/scan.h"
#include "scripter/term.h"

namespace orv {

void exectable::call(variant& out, argument*, object*) { out = variant(); }

Intercepter* exectable::intercepter() const {
  return static_cast<Intercepter*>(intercepter_.get());
}

void exectable::set_intercepter(Intercepter* i) { intercepter_ = i; }

void AgentMethod::get_value(variant& out) {
  if (g_next_token && g_next_token().next == next_token::dot) {
    out = variant(this);
    return;
  }
  call(out, nullptr, home());
}

void AgentMethod::set_value(const variant& v) {
  auto* holder = new variable(text("setValue"));
  holder->set_value(v);
  append_child(holder);
  variant ignored;
  call(ignored, nullptr, home());
}

void PresetMethod::call(variant& out, argument* args, object*) {
  out = variant();
  if (handler_) handler_(out, context_, args);
  if (name().empty()) reusable_ = false;
}

}  // namespace orv

namespace orv {

void RuntimeExpression::get_value(variant& out) {
  const char* start = source();
  if (!start) {
    out = variant();
    return;
  }
  const char* save = g_scan.cursor;
  const char* save_line = g_scan.line_start;
  g_scan.cursor = start;
  object* scope = parent() && parent()->as_variable() ? parent()->as_variable()->as_object() : g_root_object;
  out = evaluate_value(scope);
  g_scan.cursor = save;
  g_scan.line_start = save_line;
}

void RuntimeExpression::call(variant& out, argument*, object*) { get_value(out); }

void RuntimeExpression::keep_copy(const char* start, const char* end) {
  copy_ = text(start, end);
  set_source(copy_.c_str());
  set_source_end(copy_.c_str() + copy_.length());
}

}  // namespace orv
