// The entity tree: child lists, target chains and serial numbers.
#include "scripter/rootobj.h"

namespace orv {

namespace {

// Serial numbers are never 0; the counter skips it when it wraps.
uint32_t g_serial_counter = 0;

// No legitimate chain of references is this long; a longer one loops.
constexpr int k_max_target_links = 256;

}  // namespace

pcbel::~pcbel() {
  while (first_child_) delete first_child_;  // each child unlinks itself
  unlink();
}

void pcbel::append_child(pcbel* child) {
  child->unlink();
  child->parent_ = this;
  child->prev_ = last_child_;
  if (last_child_)
    last_child_->next_ = child;
  else
    first_child_ = child;
  last_child_ = child;
}

void pcbel::unlink() {
  if (!parent_) return;
  if (prev_)
    prev_->next_ = next_;
  else
    parent_->first_child_ = next_;
  if (next_)
    next_->prev_ = prev_;
  else
    parent_->last_child_ = prev_;
  parent_ = prev_ = next_ = nullptr;
}

pcbel* pcbel::find_child(std::string_view name) const {
  for (pcbel* c = first_child_; c; c = c->next_)
    if (c->name_.view() == name) return c;
  return nullptr;
}

void variable::set_value(const variant& v) {
  // TODO(step 4): the full assignment (owned target, declared-type check, link and unlink).
  value_ = v;
  if (variable* e = v.entity(); e && e != this)
    target_ = e;
  else if (!v.entity())
    target_ = nullptr;
}

variable* variable::last_target() {
  variable* v = this;
  for (int i = 0; i < k_max_target_links; ++i) {
    variable* t = v->target_;
    if (!t || t == v) break;
    v = t;
  }
  return v;
}

object::object(text name, uint32_t kind, int level, bool array)
    : variable(std::move(name), k_flag_default, level), kind_(kind) {
  array_ = array;
  if (++g_serial_counter == 0) ++g_serial_counter;
  serial_ = g_serial_counter;
  value_ = variant(this);
}

void object::set_super_instance(object* base) {
  super_ = base;
  if (base) base->derived_ = this;
}

}  // namespace orv
