// Class, module and record entities, and the instance destructor rule.
#include "scripter/class.h"

#include "scripter/script.h"

namespace orv {

namespace {

// ---- messages ----
constexpr std::string_view k_msg_not_proxy =
    "Runtime Error: Object\x82\xcdProxy\x82\xc5\x82\xcd\x82\xa0\x82\xe8\x82\xdc\x82\xb9\x82\xf1";
// "Runtime Error: ObjectはProxyではありません"

bool next_is_dot() { return g_next_token && g_next_token().next == next_token::dot; }

}  // namespace

constructable::constructable(text name, uint32_t kind) : object(std::move(name), kind) {
  set_owner(this);
}

constructable::~constructable() {
  while (include_node* n = includes_) {
    includes_ = n->next;
    delete n;
  }
}

void constructable::add_include(object* module) {
  auto* n = new include_node;
  n->module = module;
  n->next = includes_;
  includes_ = n;
}

object* constructable::find_included(std::string_view name) {
  for (include_node* n = includes_; n; n = n->next)
    if (object* m = n->module.get(); m && m->name().view() == name) return m;
  for (include_node* n = includes_; n; n = n->next)
    if (constructable* c = n->module ? n->module->as_constructable() : nullptr; c && c != this)
      if (object* m = c->find_included(name)) return m;
  return nullptr;
}

Class::Class(text name, uint32_t flags) : constructable(std::move(name), k_kind_class) {
  set_flags(flags);
}

object* Class::new_instance(argument*) { return new Object(name(), this); }

Module::Module(text name, uint32_t flags) : constructable(std::move(name), k_kind_module) {
  set_flags(flags | k_flag_abstract);
}

Record::Record(text name, uint32_t flags) : constructable(std::move(name), k_kind_record) {
  set_flags(flags);
}

object* Record::new_instance(argument*) { return new Object(name(), this); }

Object::Object(text name, object* owner) : object(std::move(name), k_kind_data) {
  if (owner) set_owner(owner);
}

Object::~Object() {
  constexpr uint32_t k_has_destructor = k_kind_data | k_kind_record | k_kind_wrapper;
  if ((kind() & k_has_destructor) && destructor_method() && owner()) {
    in_destruction_ = true;  // the destructor's script must not free this instance again
    object* method = destructor_method();
    set_destructor_method(nullptr);
    variant ignored;
    method->call(ignored, nullptr, this);
  }
  set_destructor_method(nullptr);
}

void Object::get_value(variant& out) {
  if ((kind() & k_kind_proxy) && !next_is_dot()) {
    ORV_ERROR(k_msg_not_proxy);
    out = variant();
    return;
  }
  out = value_;
}

void Object::set_value(const variant& v) {
  if (kind() & k_kind_proxy) {
    ORV_ERROR(k_msg_not_proxy);
    return;
  }
  object::set_value(v);
}

object* Object::clone_object() {
  object* owner = this->owner();
  auto* c = new Object(name(), owner != this ? owner : nullptr);
  c->set_kind(kind());
  c->set_flags(flags());
  return c;
}

}  // namespace orv
