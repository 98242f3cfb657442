// The entity tree: child lists and their name index, referrer links and lifetimes, scope
// resolution, pseudo-members, and the small value holders.
//
// Every deletion of an entity goes through a path that checks the in-destruction flag first,
// and every walk that may run script-visible destruction (unlinking a target, destroying a
// child) raises the flag on the entity it is working for, so a cascade can unlink that entity
// but never free it under the walk.
#include "scripter/rootobj.h"

#include <algorithm>
#include <unordered_map>

#include "scripter/array.h"
#include "scripter/report.h"

namespace orv {

namespace {

// ---- messages ----
constexpr std::string_view k_msg_not_a_class = "Runtime Error: Not a class";
constexpr std::string_view k_msg_not_callable_head = "Runtime Error: ";
constexpr std::string_view k_msg_not_callable_tail = " is not a function or method.";
constexpr std::string_view k_msg_set_constant = "Runtime Error: Set a value to constant or final";
constexpr std::string_view k_msg_set_object = "Runtime Error: Set a value to object";
constexpr std::string_view k_msg_illegal_destructor = "Runtime Error: Illegal destructor";
constexpr std::string_view k_msg_no_setter =
    "proxy\x82\xc9set\x83\x41\x83\x4e\x83\x5a\x83\x62\x83\x54\x82\xaa\x82\xa0\x82\xe8\x82\xdc"
    "\x82\xb9\x82\xf1";  // "proxyにsetアクセッサがありません"
constexpr std::string_view k_msg_create_field = "Create a undefined field";

// A node builds its name index once it has this many children; below it a scan is cheaper.
constexpr uint32_t k_index_threshold = 8;
// No legitimate chain of references or derived instances is this long; a longer one loops.
constexpr int k_max_links = 256;
// Scope resolution recurses through parents, homes, owners and super instances; a cycle
// among those is cut here.
constexpr int k_max_resolve_depth = 64;

// Serial numbers are never 0; the counter skips it when it wraps.
uint32_t g_serial_counter = 0;
object* g_live_head = nullptr;
int g_resolve_depth = 0;

struct depth_guard {
  depth_guard() { ++g_resolve_depth; }
  ~depth_guard() { --g_resolve_depth; }
  depth_guard(const depth_guard&) = delete;
  depth_guard& operator=(const depth_guard&) = delete;
};

bool is_registered_builtin(const variable* e) {
  return g_is_registered_builtin && g_is_registered_builtin(e);
}

// Whether `node` is `ancestor` or lies in its subtree.
bool is_inside(const pcbel* node, const pcbel* ancestor) {
  for (; node; node = node->parent())
    if (node == ancestor) return true;
  return false;
}

variable* as_var(pcbel* node) { return node ? node->as_variable() : nullptr; }
object* as_obj(pcbel* node) {
  variable* v = as_var(node);
  return v ? v->as_object() : nullptr;
}

// A scope's own names: its children, then its enum holder and the enums in it.
variable* find_local(const pcbel* scope, std::string_view name) {
  if (pcbel* c = scope->find_child(name)) return c->as_variable();
  if (pcbel* holder = scope->find_child("enum")) {
    if (pcbel* c = holder->find_child(name)) return c->as_variable();
    for (pcbel* e = holder->first_child(); e; e = e->next_sibling())
      if (pcbel* c = e->find_child(name)) return c->as_variable();
  }
  return nullptr;
}

}  // namespace

variable* own_name(const pcbel* scope, std::string_view name) { return find_local(scope, name); }

namespace {

// The global registries, in resolution order.
variable* search_registries(std::string_view name, bool externs_and_builtins) {
  variable* v = nullptr;
  if (g_include_search && (v = g_include_search(name))) return v;
  if (externs_and_builtins) {
    if (g_extern_search && (v = g_extern_search(name))) return v;
    if (g_builtin_search && (v = g_builtin_search(name))) return v;
  }
  if (g_import_search && (v = g_import_search(name))) return v;
  return nullptr;
}

bool is_ident_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || (static_cast<unsigned char>(c) & 0x80);
}

}  // namespace

// ---- child index ----

// Children by name. Each entry is the chain of equally named siblings in list order, so the
// head of a chain is exactly the child a linear scan would find first. The key views the
// head's own name bytes and is re-keyed whenever the head changes.
struct child_index {
  struct chain {
    pcbel* first;
    pcbel* last;
  };
  std::unordered_map<std::string_view, chain> map;

  static std::string_view key(const pcbel* p) { return p->name_.view(); }

  static void build(pcbel* parent) {
    parent->index_ = new child_index;
    for (pcbel* c = parent->first_child_; c; c = c->next_) parent->index_->add_last(c);
  }

  pcbel* find(std::string_view name) const {
    auto it = map.find(name);
    return it == map.end() ? nullptr : it->second.first;
  }

  // `c` is the last child of its parent.
  void add_last(pcbel* c) {
    auto [it, inserted] = map.try_emplace(key(c), chain{c, c});
    c->same_next_ = nullptr;
    c->same_prev_ = inserted ? nullptr : it->second.last;
    if (!inserted) {
      it->second.last->same_next_ = c;
      it->second.last = c;
    }
  }

  // `c` sits anywhere in its parent's list (after a rename).
  void add_in_place(pcbel* c) {
    auto it = map.find(key(c));
    if (it == map.end()) {
      map.emplace(key(c), chain{c, c});
      c->same_prev_ = c->same_next_ = nullptr;
      return;
    }
    pcbel* before = c->prev_;
    while (before && key(before) != key(c)) before = before->prev_;
    c->same_prev_ = before;
    c->same_next_ = before ? before->same_next_ : it->second.first;
    if (c->same_next_)
      c->same_next_->same_prev_ = c;
    else
      it->second.last = c;
    if (before) {
      before->same_next_ = c;
    } else {
      it->second.first = c;
      rekey(it);
    }
  }

  void remove(pcbel* c) {
    auto it = map.find(key(c));
    if (it == map.end()) return;
    chain& ch = it->second;
    if (c->same_next_)
      c->same_next_->same_prev_ = c->same_prev_;
    else
      ch.last = c->same_prev_;
    if (c->same_prev_) {
      c->same_prev_->same_next_ = c->same_next_;
    } else {
      ch.first = c->same_next_;
      if (!ch.first)
        map.erase(it);
      else
        rekey(it);
    }
    c->same_prev_ = c->same_next_ = nullptr;
  }

  void rekey(std::unordered_map<std::string_view, chain>::iterator it) {
    auto node = map.extract(it);
    node.key() = key(node.mapped().first);
    map.insert(std::move(node));
  }
};

// ---- weak links ----

void watch_base::reset(variable* to) {
  if (to_ == to) return;
  if (to_) {
    if (prev_)
      prev_->next_ = next_;
    else
      to_->watchers_ = next_;
    if (next_) next_->prev_ = prev_;
    prev_ = next_ = nullptr;
  }
  to_ = to;
  if (to) {
    next_ = to->watchers_;
    if (next_) next_->prev_ = this;
    to->watchers_ = this;
  }
}

// ---- pcbel ----

pcbel::~pcbel() {
  ++g_name_generation;  // a scope or a found entity of this address may come back as another
  in_destruction_ = true;
  while (pcbel* c = first_child_) destroy(c);  // each child unlinks itself
  unlink();
  delete index_;
}

void pcbel::set_name(text name) {
  bool indexed = parent_ && parent_->index_;
  if (indexed) parent_->index_->remove(this);
  name_ = std::move(name);
  ++g_name_generation;
  if (indexed) parent_->index_->add_in_place(this);
}

void pcbel::append_child(pcbel* child) {
  child->unlink();
  ++g_name_generation;
  child->parent_ = this;
  child->prev_ = last_child_;
  if (last_child_)
    last_child_->next_ = child;
  else
    first_child_ = child;
  last_child_ = child;
  ++child_count_;
  if (index_)
    index_->add_last(child);
  else if (child_count_ >= k_index_threshold)
    child_index::build(this);
}

void pcbel::prepend_child(pcbel* child) {
  child->unlink();
  ++g_name_generation;
  child->parent_ = this;
  child->prev_ = nullptr;
  child->next_ = first_child_;
  if (first_child_)
    first_child_->prev_ = child;
  else
    last_child_ = child;
  first_child_ = child;
  ++child_count_;
  if (index_)
    index_->add_in_place(child);
  else if (child_count_ >= k_index_threshold)
    child_index::build(this);
}

void pcbel::unlink() {
  if (!parent_) return;
  ++g_name_generation;
  if (parent_->index_) parent_->index_->remove(this);
  if (prev_)
    prev_->next_ = next_;
  else
    parent_->first_child_ = next_;
  if (next_)
    next_->prev_ = prev_;
  else
    parent_->last_child_ = prev_;
  if (--parent_->child_count_ == 0) {
    delete parent_->index_;
    parent_->index_ = nullptr;
  }
  parent_ = prev_ = next_ = nullptr;
}

void pcbel::delete_child_index() {
  delete index_;
  index_ = nullptr;
}

pcbel* pcbel::find_child(std::string_view name) const {
  if (index_) return index_->find(name);
  for (pcbel* c = first_child_; c; c = c->next_)
    if (c->name_.view() == name) return c;
  return nullptr;
}

namespace {

// Destruction cascades (an array's element lets go of the next array, which lets go of the
// next...). Past k_max_destroy_depth a destruction is queued instead of run, and the outermost
// destroy() drains the queue, so the stack a teardown takes does not grow with the chain.
std::vector<pcbel*> g_destroy_queue;

// Why a held entity was dropped (pcbel::dropped_).
constexpr uint8_t k_dropped_orphan = 1;
constexpr uint8_t k_dropped_forced = 2;

}  // namespace

void destroy_held_or_deep(pcbel* e) {
  e->unlink();
  if (e->keeps_) {
    // Held: ended by the last holder. Dropped while referred to (a delete, an owner's
    // teardown) it dies whatever refers to it; dropped by its last referrer, a new referrer
    // may still adopt it before the holder lets go.
    e->dropped_ = std::max(e->dropped_, e->first_referrer() ? k_dropped_forced : k_dropped_orphan);
    return;
  }
  e->in_destruction_ = true;  // queued: every other path only unlinks it
  g_destroy_queue.push_back(e);
  g_destroy_queued = true;
}

void drain_destruction_queue() {
  ++g_destroy_depth;
  for (size_t i = 0; i < g_destroy_queue.size(); ++i) {
    pcbel* q = g_destroy_queue[i];
    if (q->keeps_) {
      q->in_destruction_ = false;  // held since it was queued: its last holder ends it
      q->dropped_ = k_dropped_forced;
    } else {
      delete q;
    }
  }
  g_destroy_queue.clear();
  g_destroy_queued = false;
  --g_destroy_depth;
}

void keep::let_go(variable* e) {
  uint8_t why = e->dropped_;
  e->dropped_ = 0;
  // Adopted while held: it lives on by its new parent or referrer.
  if (e->parent() || e->held_by_container()) return;
  if (variable* r = e->first_referrer(); why == k_dropped_orphan && r && !is_inside(r, e)) return;
  if (g_hold_until_statement_end)
    g_hold_until_statement_end(e);
  else
    destroy(e);
}

// ---- variable: links and lifetime ----

variable::~variable() {
  in_destruction_ = true;
  // Children that others still refer to live on by those references.
  drop_child_index();
  while (pcbel* c = last_child()) {
    variable* v = c->as_variable();
    if (c->in_destruction() || (v && v->first_referrer_ && v->first_referrer_ != this))
      c->unlink();
    else
      destroy(c);
  }
  while (variable* r = first_referrer_) {
    first_referrer_ = r->next_referrer_;
    r->next_referrer_ = nullptr;
    r->target_ = nullptr;
    if (r->owned_target_ == this) r->owned_target_ = nullptr;
    if (r->value_.entity() == this) r->value_ = variant();
  }
  keeper_ = nullptr;
  while (watch_base* w = watchers_) {
    watchers_ = w->next_;
    if (watchers_) watchers_->prev_ = nullptr;
    w->to_ = nullptr;
    w->prev_ = w->next_ = nullptr;
  }
  if (variable* t = target_) {
    bool kill = ((flags_ & k_flag_composition) || t == owned_target_) && !t->in_destruction_ &&
                !is_registered_builtin(t);
    if (kill) destroy(t);  // deleting t detaches this variable from it
    if (target_) unlink_target();  // t lives on (held, or queued for later destruction)
  }
}

void variable::link(variable* e) {
  if (!e || e == target_ || e == this) return;
  bool was = e->in_destruction_;
  e->in_destruction_ = true;  // dropping the old target must not free e
  unlink_target();
  e->in_destruction_ = was;
  target_ = e;
  next_referrer_ = e->first_referrer_;
  e->first_referrer_ = this;
}

void variable::unlink_target() {
  variable* t = target_;
  if (!t) return;
  bool was = in_destruction_;
  in_destruction_ = true;  // a cascade from t must not free this variable
  target_ = nullptr;
  if (owned_target_ == t) owned_target_ = nullptr;
  if (t->keeper_ == this) t->keeper_ = nullptr;
  if (t->first_referrer_ == this) {
    t->first_referrer_ = next_referrer_;
    next_referrer_ = nullptr;
    if (variable* k = t->keeper_; k && t->first_referrer_ == k) {
      // Only the keeper is left: it stops referring, so t's life ends with this reference.
      t->first_referrer_ = k->next_referrer_;
      k->next_referrer_ = nullptr;
      k->target_ = nullptr;
      if (k->owned_target_ == t) k->owned_target_ = nullptr;
    }
    if (!t->first_referrer_ && !t->in_destruction_) {
      if (variable* k = t->keeper_) {
        t->keeper_ = nullptr;
        watch<variable> keeper;
        keeper = k;  // t's destruction may take the keeper with it
        if (t != k && !is_registered_builtin(t)) destroy(t);
        variable* kk = keeper.get();
        if (kk && kk != this && (!kk->target_ || kk->target_ == t)) destroy(kk);
      } else if (!t->parent() && !t->held_by_container() && t != g_root_object) {  // the run owns the root
        destroy(t);
      }
    }
  } else {
    for (variable* r = t->first_referrer_; r; r = r->next_referrer_)
      if (r->next_referrer_ == this) {
        r->next_referrer_ = next_referrer_;
        break;
      }
    next_referrer_ = nullptr;
  }
  in_destruction_ = was;
}

void variable::set_keeper(variable* k) {
  keeper_ = k;
  if (k && k != this) k->link(this);
}

variable* variable::last_target() {
  variable* v = this;
  for (int i = 0; i < k_max_links; ++i) {
    variable* t = v->target_;
    if (!t || t == v) break;
    v = t;
  }
  return v;
}

void variable::store(const variant& v) {
  if (variable* e = v.entity()) {
    variant copy = v;  // v may live in an entity that relinking frees
    link(e);
    value_ = std::move(copy);
  } else {
    unlink_target();
    value_ = v;
  }
}

void variable::set_value(const variant& v) {
  owned_target_ = nullptr;
  if (g_warning_level && !g_unwinding && g_check_declared_type &&
      !g_check_declared_type(*this, v))
    return;
  store(v);
}

variable* variable::clone() {
  auto* c = new variable(name(), flags_, level_);
  c->type_ = type_;
  c->store(value_.entity() == this ? variant(c) : value_);
  return c;
}

void variable::call(variant& out, argument*, object*) { out = variant(); }

variable* variable::resolve(std::string_view name, bool, bool) {
  return as_var(find_child(name));
}

bool variable::member_value(std::string_view name, variant& out) {
  if (name != "value") return false;
  out = value_;
  return true;
}

// ---- object ----

object::object(text name, uint32_t kind, int level, bool array)
    : variable(std::move(name), k_flag_default, level), kind_(kind) {
  array_ = array;
  serial_ = take_serial();
  value_ = variant(this);
  live_next_ = g_live_head;
  if (g_live_head) g_live_head->live_prev_ = this;
  g_live_head = this;
}

object::~object() {
  ++g_name_generation;
  in_destruction_ = true;
  if (g_current_object == this) g_current_object = nullptr;
  unlink_target();
  if (destructor_) {
    ORV_ERROR(k_msg_illegal_destructor);
    destructor_ = nullptr;
  }
  if (object* d = derived_.get(); d && d->super_.get() == this) d->super_ = nullptr;
  set_owner(nullptr);
  while (object* i = first_instance_) {
    first_instance_ = i->instance_next_;
    i->owner_ = nullptr;
    i->instance_prev_ = i->instance_next_ = nullptr;
  }
  if (live_prev_)
    live_prev_->live_next_ = live_next_;
  else
    g_live_head = live_next_;
  if (live_next_) live_next_->live_prev_ = live_prev_;
  destroy(auxiliary_);
  auxiliary_ = nullptr;

  // Rescue the children others still refer to; the last child first.
  drop_child_index();
  while (pcbel* c = last_child()) {
    variable* cv = c->as_variable();
    variable* r = cv ? cv->first_referrer() : nullptr;
    if (c->in_destruction()) {
      c->unlink();
    } else if (!r || r == this) {
      destroy(c);
    } else if (cv->level() < k_level_object) {
      c->unlink();  // lives by its referrers
    } else if (object* co = cv->as_object();
               co && (co->kind_ & k_mask_callable) && !r->as_object()) {
      destroy(c);  // a function held only by a plain variable goes with its scope
    } else if (is_inside(r, c)) {
      destroy(c);  // only referred to from inside itself
    } else if (r->in_destruction()) {
      c->unlink();  // dies when that referrer lets go
    } else {
      r->append_child(c);
      if (co && co->derived_.get() == this) co->derived_ = nullptr;
    }
  }
}

void object::set_owner(object* o) {
  if (owner_ && owner_ != this) {
    if (instance_prev_)
      instance_prev_->instance_next_ = instance_next_;
    else
      owner_->first_instance_ = instance_next_;
    if (instance_next_) instance_next_->instance_prev_ = instance_prev_;
    instance_prev_ = instance_next_ = nullptr;
  }
  owner_ = o;
  ++g_name_generation;
  if (o && o != this) {
    instance_next_ = o->first_instance_;
    if (instance_next_) instance_next_->instance_prev_ = this;
    o->first_instance_ = this;
  }
}

void object::set_super_instance(object* base) {
  if (object* old = super_.get(); old && old->derived_.get() == this) old->derived_ = nullptr;
  super_ = base;
  ++g_name_generation;
  if (base) base->derived_ = this;
}

void object::set_auxiliary(pcbel* a) {
  if (auxiliary_ != a) destroy(auxiliary_);
  auxiliary_ = a;
}

object* object::outermost() {
  object* o = this;
  for (int i = 0; i < k_max_links && o->derived_; ++i) o = o->derived_.get();
  return o;
}

object* live_objects() { return g_live_head; }
uint32_t next_serial() { return g_serial_counter + 1 ? g_serial_counter + 1 : 1; }
void set_next_serial(uint32_t serial) { g_serial_counter = serial - 1; }
uint32_t take_serial() {
  if (++g_serial_counter == 0) ++g_serial_counter;
  return g_serial_counter;
}
void object::renew_serial() { serial_ = take_serial(); }
void skip_serials(uint64_t count) {
  while (count > 0) {
    uint64_t before_wrap = uint64_t(UINT32_MAX) - g_serial_counter;  // steps that do not wrap
    if (count <= before_wrap) {
      g_serial_counter += uint32_t(count);
      return;
    }
    count -= before_wrap + 1;
    g_serial_counter = 1;  // the step past the top skips 0
  }
}

void object::set_value(const variant& v) {
  if (g_warning_level) {
    if (flags_ & (k_flag_const | k_flag_final))
      ORV_ERROR(k_msg_set_constant);
    else if (kind_ == k_kind_data)
      ORV_ERROR(k_msg_set_object);
  }
  variable::set_value(v);
}

void object::call(variant& out, argument*, object*) {
  text message(k_msg_not_callable_head);
  message.append(name()).append(k_msg_not_callable_tail);
  ORV_ERROR(message.view());
  out = variant();
}

object* object::clone_object() {
  auto* c = new object(name(), kind_, level_, array_);
  c->set_flags(flags_);
  c->type() = type();
  if (owner_ != this) c->set_owner(owner_);
  return c;
}

object* object::new_instance(argument*) {
  ORV_ERROR(k_msg_not_a_class);
  return nullptr;
}

object* object::new_by_class_name(std::string_view name) {
  object* c = find_class(name);
  if (!c) c = find_module_or_record(name);
  return c ? c->new_instance(nullptr) : nullptr;
}

object* object::attach_base_instance(std::string_view class_name, const variant& initial) {
  object* base = new_by_class_name(class_name);
  if (!base) return nullptr;
  base->set_value(initial);
  append_child(base);
  set_super_instance(base);
  return base;
}

namespace {

// Definition lookup shared by the class and the module-or-record searches: own children, the
// parent chain, the home's owner, the root, then the registries. A hit counts only when its
// kind has a bit of `mask`.
object* find_definition(object* self, std::string_view name, uint32_t mask, bool all_registries) {
  auto accept = [mask](variable* v) -> object* {
    object* o = v ? v->as_object() : nullptr;
    return o && (o->kind() & mask) ? o : nullptr;
  };
  for (pcbel* p = self; p; p = p->parent())
    if (object* o = accept(as_var(p->find_child(name)))) return o;
  if (object* h = self->home(); h && h->owner() && h->owner() != self)
    if (object* o = accept(as_var(h->owner()->find_child(name)))) return o;
  if (g_root_object)
    if (object* o = accept(as_var(g_root_object->find_child(name)))) return o;
  variable* v = nullptr;
  if (g_include_search && (v = accept(g_include_search(name)))) return v->as_object();
  if (all_registries) {
    if (g_extern_search && (v = accept(g_extern_search(name)))) return v->as_object();
    if (g_builtin_search && (v = accept(g_builtin_search(name)))) return v->as_object();
  }
  if (g_import_search && (v = accept(g_import_search(name)))) return v->as_object();
  return nullptr;
}

}  // namespace

object* object::find_class(std::string_view name) {
  if (name == "enum") return nullptr;
  if (name == "_Object") return g_builtin_search ? as_obj(g_builtin_search(name)) : nullptr;
  return find_definition(this, name, k_kind_class, true);
}

object* object::find_module_or_record(std::string_view name) {
  if (name == "enum") return nullptr;
  return find_definition(this, name, k_kind_module | k_kind_record, false);
}

// ---- scope resolution ----

variable* resolve_past_frame(object* function, std::string_view name) {
  if (g_resolve_depth >= k_max_resolve_depth) return nullptr;
  depth_guard guard;  // the frame's own resolve would be one level up
  return function->resolve(name, true, false);
}

variable* object::resolve(std::string_view name, bool climb, bool own_only) {
  if (g_resolve_depth >= k_max_resolve_depth) return nullptr;
  depth_guard guard;
  variable* v = find_local(this, name);
  if (v) return v;
  object* owner = owner_;
  object* home = home_.get();
  object* top = home ? home->outermost() : nullptr;
  variable* parent_var = as_var(parent());
  auto search = [&](variable* scope, bool c, bool own) {
    if (scope && scope != this) v = scope->resolve(name, c, own);
    return v != nullptr;
  };

  // 2. Executable scopes: arguments, then the enclosing scope and the home.
  if (kind_ & k_mask_executable_scope) {
    if (own_only) return nullptr;
    if (object* a = argument_scope(); a && (v = find_local(a, name))) return v;
    if (climb) {
      if (parent_var != top && search(parent_var, climb, own_only)) return v;
      if (search(home, climb, own_only)) return v;
    }
  }
  // 3. Data objects: the enclosing data object, the class, derived parts, the base part.
  if (kind_ & k_kind_data) {
    object* derived = derived_.get();
    if (climb && !own_only) {
      object* p = as_obj(parent());
      if (p && p->level_ == k_level_object && (p->kind_ & k_kind_data) && p != derived &&
          p != owner && search(p, climb, own_only))
        return v;
    }
    if (owner && owner != this && (v = find_local(owner, name))) return v;
    if (climb && g_warning_level < 2) {
      int links = 0;
      for (object* d = derived; d && links++ < k_max_links; d = d->derived_.get()) {
        if ((v = find_local(d, name))) return v;
        object* o = d->owner_;
        if (o && o->owner_ == o && (o->kind_ & k_kind_class) && (v = find_local(o, name)))
          return v;
      }
    }
    object* base = super_.get();
    if (!base && owner && owner != this) base = owner->super_.get();
    if (search(base, false, own_only)) return v;
    if (climb && !own_only && owner && owner != this && search(as_var(owner->parent()), climb, own_only))
      return v;
  }
  // 4. Classes and records: the base class, then the defining scope.
  if (kind_ & k_mask_class_or_record) {
    object* base = super_.get();
    if (base && (base->kind_ & k_mask_class_or_record) && search(base, false, own_only)) return v;
    if (climb && !own_only && search(parent_var, climb, own_only)) return v;
  }
  // 5. Modules and intercepters see their defining scope.
  if ((kind_ & k_mask_module_like) && search(parent_var, climb, own_only)) return v;
  // 6. Enclosing scopes up to the outermost instance, the root, the registries.
  if (climb && !own_only) {
    for (pcbel* p = parent(); p && p != top; p = p->parent())
      if ((v = find_local(p, name))) return v;
    if (g_root_object && g_root_object != this && (v = find_local(g_root_object, name))) return v;
    if ((v = search_registries(name, true))) return v;
  }
  // 7. Every object answers the array methods, unless its deepest part is a wrapper.
  if (!climb && g_array_method) {
    object* deepest = this;
    for (int i = 0; i < k_max_links && deepest->super_; ++i) deepest = deepest->super_.get();
    if (!(deepest->kind_ & k_kind_wrapper) && (v = g_array_method(this, name))) return v;
  }
  // 8. Modules named by a pending includes list, searched lazily.
  if (const char* p = pending_includes_) {
    while (*p) {
      while (*p == ' ' || *p == '\t' || *p == ',') ++p;
      const char* start = p;
      while (is_ident_byte(*p)) ++p;
      if (p == start) break;
      variable* module_name = resolve(std::string_view(start, size_t(p - start)), true, false);
      variable* module = module_name ? module_name->last_target() : nullptr;
      if (module && module != this && (v = find_local(module, name))) return v;
    }
  }
  // 9. The objects blocks run on behalf of, newest first, hidden from nested lookups.
  if (climb && g_warning_level < 2 && !g_scope_stack.empty()) {
    std::vector<object*> stack;
    stack.swap(g_scope_stack);
    for (auto it = stack.rbegin(); it != stack.rend() && !v; ++it)
      if (*it != this) v = (*it)->resolve(name, true, false);
    stack.swap(g_scope_stack);
    if (v) return v;
  }
  return nullptr;
}

bool object::is_defined(std::string_view name) {
  if (g_resolve_depth >= k_max_resolve_depth) return false;
  depth_guard guard;
  if (find_local(this, name)) return true;
  object* home = home_.get();
  if (home && home != this && find_local(home, name)) return true;
  for (pcbel* p = parent(); p; p = p->parent()) {
    if (find_local(p, name)) return true;
    if (object* o = as_obj(p); o && (o->kind_ & k_mask_defined_boundary)) break;
  }
  if (object* o = home ? home->owner_ : nullptr; o && o->owner_ == o && find_local(o, name))
    return true;
  if (object* s = super_.get(); s && s != this && s->is_defined(name)) return true;
  if (g_root_object && find_local(g_root_object, name)) return true;
  if (g_extern_search && g_extern_search(name)) return true;
  return g_builtin_search && g_builtin_search(name);
}

// ---- pseudo-members ----

namespace {

enum class pseudo { klass, caller, here_info, caller_info, root, entry, parent, super, derived,
                    value, entity, self };
struct pseudo_name {
  std::string_view name;
  pseudo which;
};
constexpr pseudo_name k_pseudo_members[] = {
    {"class", pseudo::klass},   {"caller", pseudo::caller}, {"hereInfo", pseudo::here_info},
    {"callerInfo", pseudo::caller_info}, {"root", pseudo::root}, {"entry", pseudo::entry},
    {"parent", pseudo::parent}, {"super", pseudo::super},   {"derived", pseudo::derived},
    {"value", pseudo::value},   {"entity", pseudo::entity}, {"this", pseudo::self},
};

variant position_text(const char* at) {
  return g_position_text ? variant(g_position_text(at)) : variant();
}

}  // namespace

bool object::member_value(std::string_view name, variant& out) {
  for (const auto& row : k_pseudo_members) {
    if (row.name != name) continue;
    switch (row.which) {
      case pseudo::caller:
        out = variant();
        for (pcbel* p = this; p; p = p->parent())
          if (object* o = as_obj(p); o && o->caller()) {
            out = variant(o->caller());
            break;
          }
        return true;
      case pseudo::here_info: out = position_text(nullptr); return true;
      case pseudo::caller_info: out = call_site_ ? position_text(call_site_) : variant(); return true;
      case pseudo::root: root_value(out); return true;
      case pseudo::parent: out = variant(as_var(parent())); return true;
      case pseudo::super: out = variant(super_.get()); return true;
      case pseudo::derived: out = variant(derived_.get()); return true;
      case pseudo::value: out = value_; return true;
      case pseudo::entity: self_value(out); return true;
      case pseudo::klass:
      case pseudo::entry:
      case pseudo::self:
        return false;  // the evaluator answers these from its context before asking
    }
  }
  // A field created by assigning to it; a path through it makes it a container.
  token_probe probe = g_next_token ? g_next_token() : token_probe{};
  bool through = probe.next == next_token::dot || probe.next == next_token::bracket;
  if (probe.next != next_token::assign && !(through && probe.path_assigned)) return false;
  if (g_warning_level) ORV_WARNING(k_msg_create_field);
  variable* field;
  if (probe.next == next_token::dot)
    field = new hash(text(name));
  else if (probe.next == next_token::bracket)
    field = new Array(text(name));
  else
    field = new variable(text(name), k_flag_default);
  append_child(field);
  out = variant(field);
  return true;
}

// ---- value holders ----

void ActiveVariable::get_value(variant& out) {
  if (get_)
    get_(out);
  else
    out = value_;
}

void ActiveVariable::set_value(const variant& v) {
  if (set_)
    set_(v);
  else
    variable::set_value(v);
}

argument::argument(variable* context) : variable(text("$argument")) { context_ = context; }

// The array is the list's target; while the list owns it, it is also the owned target, which
// the variable part destroys with the list.
argument::~argument() = default;

void argument::append(const variant& v) {
  Array* a = values();
  if (!a) {
    a = new Array(text("arguments"));
    link(a);
    if (owns_) own_target();
  }
  a->put_element(count_++, v);
}

Array* argument::values() const {
  variable* t = target();
  return t && t->is_array() ? static_cast<Array*>(t) : nullptr;
}

variable* argument::at(int32_t i) const {
  Array* a = values();
  return a && i >= 0 && i < count_ ? a->element_at(i) : nullptr;
}

Array* argument::release_values() {
  owns_ = false;
  disown_target();
  return values();
}

argument::Refer::Refer(variable* e) : variable(text("$Referer")) {
  store(variant(e));
  set_weak_target(e);
}

linker::linker(variable* operand, variable* owned) : variable(text()) {
  link(operand);
  owned_ = owned;
}

linker::~linker() { destroy(owned_.get()); }

void Proxy::get_value(variant& out) {
  if (g_next_token && g_next_token().next == next_token::dot) {
    out = variant(this);
    return;
  }
  if (!looked_up_getter_) {
    getter_ = as_var(find_child("getValue"));
    looked_up_getter_ = true;
  }
  out = variant();
  if (variable* g = getter_.get()) g->call(out, nullptr, this);
}

void Proxy::set_value(const variant& v) {
  if (!looked_up_setter_) {
    setter_ = as_var(find_child("setValue"));
    looked_up_setter_ = true;
  }
  if (variable* s = setter_.get()) {
    argument args(this);
    args.append(v);
    variant ignored;
    s->call(ignored, &args, this);
  } else if (g_warning_level) {
    ORV_WARNING(k_msg_no_setter);
  }
}

}  // namespace orv
