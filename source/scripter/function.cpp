// Executable entities: the parts the object model gives them before calls exist.
#include "scripter/function.h"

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
