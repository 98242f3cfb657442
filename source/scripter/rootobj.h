// The entity tree.
//
// Every named thing a script can reach is a node of one tree rooted at `pcbel`: a node owns its
// children, kept in insertion order, and destroying a node destroys its subtree. A `variable`
// is a node that holds a value and may refer to another entity (its target); the variables
// that refer to an entity form that entity's referrer list, and a parentless entity lives
// exactly as long as that list is not empty. An `object` is a variable with a kind, an owner
// and a serial number, and its own value refers to itself.
//
// Invariants the rest of the interpreter relies on:
//   - a variable's value carries no entity, itself, or its target; nothing else;
//   - every pointer between entities that is not a tree link or a referrer link is a `watch`,
//     cleared when its entity dies, so no link outlives what it points at;
//   - an entity whose in-destruction flag is raised is never deleted again: code that would
//     delete it only unlinks it. Link raises the flag on the entity being linked, so dropping
//     the old target can never free the new one;
//   - every deletion of an entity goes through destroy(): an entity that a `keep` holds is then
//     only detached and marked dropped, and dies when its last holder lets go, so code that
//     runs script while it uses an entity never sees it freed under it.
// Child lookup keeps first-match-wins order through a per-parent name index built once a node
// has many children, so an object used as a dictionary looks names up in constant time.
#ifndef ORV_SCRIPTER_ROOTOBJ_H
#define ORV_SCRIPTER_ROOTOBJ_H

#include <cstdint>
#include <string_view>
#include <vector>

#include "scripter/pool.h"
#include "scripter/text.h"
#include "scripter/variant.h"

namespace orv {

class variable;
class object;
class argument;
class Array;
class constructable;
struct child_index;

// Declaration flags with a fixed meaning.
enum : uint32_t {
  k_flag_abstract = 0x1,
  k_flag_virtual = 0x2,
  k_flag_public = 0x4,
  k_flag_private = 0x8,
  k_flag_protected = 0x10,
  k_flag_final = 0x20,
  k_flag_static = 0x40,
  k_flag_default = 0x80,  // a variable the interpreter created
  k_flag_override = 0x100,
  k_flag_const = 0x200,
  k_flag_composition = 0x400,  // the variable owns the entity it refers to
};

// Category codes of a variable; code that tells a plain variable from an object compares
// against k_level_object.
enum : int {
  k_level_plain = 0,
  k_level_field = 1,
  k_level_object = 2,
  k_level_enum = 3,
  k_level_enum_element = 4,
  k_level_alias = 5,
};

// Kind bits of an object. Tests use masks: an entity may carry several bits.
enum : uint32_t {
  k_kind_data = 0x1,
  k_kind_body = 0x2,
  k_kind_enum_element = 0x4,
  k_kind_function = 0x10,
  k_kind_method = 0x20,
  k_kind_expression = 0x40,
  k_kind_intercepter = 0x80,
  k_kind_class = 0x100,
  k_kind_record = 0x200,
  k_kind_module = 0x400,
  k_kind_mixing = 0x800,  // set on a target's owner while a module is mixed into it
  k_kind_extern = 0x1000,
  k_kind_builtin_class = 0x2000,
  k_kind_preset_method = 0x2020,
  k_kind_block = 0x4000,
  k_kind_exception = 0x8000,
  k_kind_proxy = 0x10000,
  k_kind_wrapper = 0x20000,
};

// Kind masks used by several rules.
enum : uint32_t {
  k_mask_class_or_record = 0x300,
  k_mask_executable_scope = 0x4032,
  k_mask_callable = 0x30,
  k_mask_defined_boundary = 0x132,  // where the existence test stops climbing
  k_mask_module_like = 0xC80,
};

// ---- services of later layers ----
// The object model calls these; each is null (finds nothing) until its layer installs it.

// What follows the name just read in the source text. For "." and "[", `path_assigned` tells
// whether the member path they start ends in an assignment ("a.b.c = 1").
enum class next_token : uint8_t { other, assign, dot, bracket };
struct token_probe {
  next_token next = next_token::other;
  bool path_assigned = false;
};
// Expression evaluator: looks at the source after the current name.
inline token_probe (*g_next_token)() = nullptr;
// Declared-type check of a value about to be assigned; false refuses the assignment (the check
// has reported).
inline bool (*g_check_declared_type)(variable& target, const variant& value) = nullptr;
// Global registries searched last by scope resolution, in this order.
inline variable* (*g_include_search)(std::string_view name) = nullptr;
inline variable* (*g_extern_search)(std::string_view name) = nullptr;
// Built-in registry top level: cache, preset objects, global functions, classes.
inline variable* (*g_builtin_search)(std::string_view name) = nullptr;
inline variable* (*g_import_search)(std::string_view name) = nullptr;
// Array method table: a preset method bound to `self`, or `self`'s length member for "length".
inline variable* (*g_array_method)(object* self, std::string_view name) = nullptr;
// Built-in registry: whether an entity is one of its cached, run-long entities.
inline bool (*g_is_registered_builtin)(const variable* e) = nullptr;
// Error reporter: the description of a source position (null: the current one).
inline text (*g_position_text)(const char* at) = nullptr;

// ---- process-wide state the object model shares with the statement layer ----
// Bumped by every change that can alter what a name resolves to: a child added, removed or
// renamed, an entity destroyed, a link between scopes (home, owner, base or derived part,
// includes list, kind) changed. Caches of resolved names compare it.
inline uint64_t g_name_generation = 1;
inline object* g_root_object = nullptr;
// The object the current statement runs on behalf of; cleared when that object dies.
inline object* g_current_object = nullptr;
// Objects pushed by blocks that run on behalf of an object; searched last, newest first.
inline std::vector<object*> g_scope_stack;

// ---- weak links ----

// A pointer to an entity that becomes null when the entity is destroyed. Watches register in
// the entity's watcher list; they are neither copyable nor movable, so the list stays valid.
class watch_base {
 public:
  watch_base() = default;
  watch_base(const watch_base&) = delete;
  watch_base& operator=(const watch_base&) = delete;
  ~watch_base() { reset(); }
  void reset(variable* to = nullptr);
  variable* raw() const { return to_; }

 private:
  friend class variable;
  variable* to_ = nullptr;
  watch_base* prev_ = nullptr;
  watch_base* next_ = nullptr;
};

template <typename T>
class watch : public watch_base {
 public:
  T* get() const { return static_cast<T*>(raw()); }
  T* operator->() const { return get(); }
  explicit operator bool() const { return raw() != nullptr; }
  void operator=(T* to) { reset(to); }
};

// ---- the tree ----

class pcbel {
 public:
  explicit pcbel(text name = text()) : name_(std::move(name)) {}
  // Destroys the remaining children, first to last, then leaves the parent. A child already
  // in destruction is only unlinked.
  virtual ~pcbel();
  pcbel(const pcbel&) = delete;
  pcbel& operator=(const pcbel&) = delete;
  // Entities come from the pool: every call makes and drops several.
  static void* operator new(size_t size) { return pool_allocate(size); }
  static void operator delete(void* block, size_t size) noexcept { pool_release(block, size); }

  const text& name() const { return name_; }
  void set_name(text name);
  pcbel* parent() const { return parent_; }
  pcbel* first_child() const { return first_child_; }
  pcbel* last_child() const { return last_child_; }
  pcbel* prev_sibling() const { return prev_; }
  pcbel* next_sibling() const { return next_; }
  uint32_t child_count() const { return child_count_; }
  bool in_destruction() const { return in_destruction_; }
  // Set when something dropped the node while a `keep` held it: it dies with the last holder.
  bool dropped() const { return dropped_ != 0; }
  // A `keep` holds the node, or it waits for its last holder to let go.
  bool kept() const { return keeps_ != 0 || dropped_ != 0; }

  // Makes `child` the last child, taking it from its current parent first.
  void append_child(pcbel* child);
  // Puts `child` ahead of every other child: it is found first by its name.
  void prepend_child(pcbel* child);
  // Leaves the parent's child list; the node is then parentless.
  void unlink();

  virtual variable* first_referrer() const { return nullptr; }
  // The first child whose name equals `name` byte for byte; an unnamed child matches "".
  pcbel* find_child(std::string_view name) const;
  // The node as a value holder, or null for nodes that hold no value.
  virtual variable* as_variable() { return nullptr; }

 protected:
  bool in_destruction_ = false;
  // Before a dying node lets go of all its children: they leave without index updates, and
  // lookups meanwhile scan the list.
  void drop_child_index() {
    if (index_) delete_child_index();
  }

 private:
  void delete_child_index();
  friend struct child_index;
  friend class keep;
  friend void destroy(pcbel* e);
  friend void destroy_held_or_deep(pcbel* e);
  friend void drain_destruction_queue();
  uint8_t dropped_ = 0;
  uint32_t keeps_ = 0;  // holders that defer this node's destruction
  text name_;
  pcbel* parent_ = nullptr;
  pcbel* first_child_ = nullptr;
  pcbel* last_child_ = nullptr;
  pcbel* prev_ = nullptr;
  pcbel* next_ = nullptr;
  uint32_t child_count_ = 0;
  // Name index of the children (null until there are many) and this node's links in the
  // index's chain of equally named siblings.
  child_index* index_ = nullptr;
  pcbel* same_prev_ = nullptr;
  pcbel* same_next_ = nullptr;
};

// The declared type of a variable; Part of the declaration layer gives the codes meaning.
struct declared_type {
  uint32_t code = 0;
  uint8_t array_of = 0;
  text class_name;
};

class variable : public pcbel {
 public:
  explicit variable(text name = text(), uint32_t flags = k_flag_default,
                    int level = k_level_plain)
      : pcbel(std::move(name)), flags_(flags), level_(level) {}
  // Rescues or destroys the children, detaches every referrer and watcher, and lets go of the
  // target (destroying it when composed or owned).
  ~variable() override;

  variable* as_variable() override { return this; }
  variable* first_referrer() const override { return first_referrer_; }

  // ---- the virtual operations ----
  virtual variable* clone();
  virtual object* as_object() { return nullptr; }
  // A copy of the value; holders with getters compute it.
  virtual void get_value(variant& out) { out = value_; }
  // Assignment: clears the owned target, runs the declared-type check at a non-zero warning
  // level, then links the value's entity (or drops the target) and copies the value.
  virtual void set_value(const variant& v);
  // A plain variable yields the undefined value.
  virtual void call(variant& out, argument* args, object* self);
  virtual variable* resolve(std::string_view name, bool climb, bool own_only);
  virtual void prepare_member(std::string_view) {}
  // Pseudo-member `name`; false when there is none. A plain variable answers only "value".
  virtual bool member_value(std::string_view name, variant& out);

  // True for an entity another structure owns without being its parent (an array element in
  // its slot): dropping the last reference to it must not destroy it.
  virtual bool held_by_container() const { return false; }

  // Records a value a getter computed (no entity), so that reading through a reference to this
  // variable sees what its get-value gave.
  virtual bool computes_value() const { return false; }
  void remember_value(const variant& v) {
    if (!v.entity() && !value_.entity()) value_ = v;
  }

  // Assignment without checks: link the value's entity (or drop the target) and copy.
  void store(const variant& v);
  // store() of an int over an int held without a target: the number alone changes.
  bool replace_int(const variant& v) {
    if (!v.is(vtype::integer) || v.entity() || !value_.is(vtype::integer) || target_ || value_.entity())
      return false;
    value_.set_int_field(v.int_field());
    return true;
  }
  // The same for a number, when the caller has checked that the variable holds a plain int.
  void replace_int(int32_t n) { value_.set_int_field(n); }
  // Adds `v` to the stored value where it lies, so a string held here alone grows in place.
  // Only for holders that store plainly: not an object, no computed value, no target.
  void add_in_place(const variant& v) { value_.add(v); }

  // The stored value, as dereferencing sees it.
  const variant& value() const { return value_; }
  // The entity this variable refers to, or null.
  variable* target() const { return target_; }
  // The last entity along the target links: this one when it has no target. A chain that
  // loops is cut after a bounded number of links.
  variable* last_target();
  // Makes `e` this variable's target (null drops the target).
  void link(variable* e);
  // Drops the target; a parentless target whose referrer list empties is destroyed.
  void unlink_target();

  variable* next_referrer() const { return next_referrer_; }
  variable* keeper() const { return keeper_; }
  // Makes `k` this entity's keeper: `k` refers to this entity and is destroyed with it when the
  // last other referrer lets go (a call frame kept for its result).
  void set_keeper(variable* k);
  variable* owned_target() const { return owned_target_; }
  // Marks the current target as created by this variable; it dies with the variable.
  void own_target() { owned_target_ = target_; }
  void disown_target() { owned_target_ = nullptr; }
  variable* weak_target() const { return weak_target_.get(); }
  void set_weak_target(variable* e) { weak_target_ = e; }

  uint32_t flags() const { return flags_; }
  void set_flags(uint32_t f) { flags_ = f; }
  int level() const { return level_; }
  void set_level(int l) { level_ = l; }
  bool is_array() const { return array_; }
  bool is_enum() const { return level_ == k_level_enum; }
  bool is_enum_element() const { return level_ == k_level_enum_element; }
  // Nothing refers to, watches, keeps or hangs from this variable and it refers to nothing, so
  // a container may replace it by its bare value.
  bool unattached() const {
    return !first_referrer_ && !watchers_ && !target_ && !keeper_ && !weak_target_ &&
           !first_child() && !parent() && !kept() && !in_destruction_;
  }
  bool watched() const { return watchers_ != nullptr; }
  declared_type& type() { return type_; }
  const declared_type& type() const { return type_; }

 protected:
  variant value_;
  uint32_t flags_;
  int level_;
  bool array_ = false;  // set once by the Array constructor, read on every variant(entity)

 private:
  friend class watch_base;
  variable* target_ = nullptr;
  variable* next_referrer_ = nullptr;
  variable* first_referrer_ = nullptr;
  variable* keeper_ = nullptr;
  variable* owned_target_ = nullptr;  // null or the target
  watch<variable> weak_target_;
  watch_base* watchers_ = nullptr;
  declared_type type_;
};

class object : public variable {
 public:
  // `array` marks an Array: its own value is then tagged Array.
  object(text name, uint32_t kind, int level = k_level_object, bool array = false);
  // Leaves the live list, the owner's instances and the current-object pointer, then rescues
  // the children that others still refer to and destroys the rest.
  ~object() override;

  object* as_object() override { return this; }

  uint32_t kind() const { return kind_; }
  void set_kind(uint32_t k) {
    if (kind_ != k) ++g_name_generation;
    kind_ = k;
  }
  object* owner() const { return owner_; }
  // Sets the owner; an object owned by another entity joins that owner's instance list.
  void set_owner(object* o);
  object* super_instance() const { return super_.get(); }
  object* derived_instance() const { return derived_.get(); }
  void set_derived_instance(object* d) {
    ++g_name_generation;
    derived_ = d;
  }
  // Makes `base` this object's super instance and this object its derived instance.
  void set_super_instance(object* base);
  // Sets the super link alone (a class's base class has many derived classes).
  void set_base(object* base) {
    ++g_name_generation;
    super_ = base;
  }
  object* home() const { return home_.get(); }
  void set_home(object* h) {
    if (home_.get() != h) ++g_name_generation;
    home_ = h;
  }
  object* destructor_method() const { return destructor_.get(); }
  void set_destructor_method(object* m) { destructor_ = m; }
  object* caller() const { return caller_.get(); }
  void set_caller(object* c) { caller_ = c; }
  const char* call_site() const { return call_site_; }
  void set_call_site(const char* at) { call_site_ = at; }
  const char* source() const { return source_; }
  void set_source(const char* at) { source_ = at; }
  const char* pending_includes() const { return pending_includes_; }
  void set_pending_includes(const char* at) {
    if (pending_includes_ != at) ++g_name_generation;
    pending_includes_ = at;
  }
  pcbel* auxiliary() const { return auxiliary_; }
  void set_auxiliary(pcbel* a);
  uint32_t serial() const { return serial_; }
  void renew_serial();  // takes the next serial, as if made now (a reused frame)
  // Set: the object is an associative container rather than a class instance (asHash).
  bool hash_flag() const { return hash_flag_ != 0; }
  void set_hash_flag(bool on) { hash_flag_ = on ? 1 : 0; }
  object* next_live() const { return live_next_; }
  // The objects whose owner is this one, newest first (the list runs through next_instance()).
  object* first_instance() const { return first_instance_; }
  object* next_instance() const { return instance_next_; }
  // The outermost derived instance: follows derived links to the top.
  object* outermost();

  // ---- the virtual operations ----
  void set_value(const variant& v) override;
  void call(variant& out, argument* args, object* self) override;
  variable* resolve(std::string_view name, bool climb, bool own_only) override;
  bool member_value(std::string_view name, variant& out) override;
  // True for entities whose dump is their value (hash, Proxy, AgentMethod, RuntimeExpression).
  virtual bool trait_query_a() const { return false; }
  // True when reading the entity by name yields its computed value rather than the entity.
  virtual bool reads_as_value() const { return trait_query_a() && !(kind_ & k_kind_data); }
  // A value referring to the outermost derived instance.
  virtual void self_value(variant& out) { out = variant(outermost()); }
  void root_value(variant& out) const { out = variant(g_root_object); }
  // A new object of the same class; the caller owns it.
  virtual object* clone_object();
  // The existence test: whether `name` is visible here without creating anything new.
  bool is_defined(std::string_view name);
  // Creates an instance; "Runtime Error: Not a class" and null for anything but a class.
  virtual object* new_instance(argument* args);
  // A new instance of the class (else module or record) named `name`, or null.
  object* new_by_class_name(std::string_view name);
  // As new_by_class_name, then assigns `initial`, appends the instance and makes it this
  // object's super instance.
  object* attach_base_instance(std::string_view class_name, const variant& initial);
  virtual constructable* as_constructable() { return nullptr; }
  // The native record of a built-in instance (a `wrapper` for kind 0x20000), or null.
  virtual void* native_data() const { return nullptr; }
  virtual bool trait_query_b() const { return true; }
  virtual bool trait_query_c() const { return false; }
  // One past the highest index holding a defined value (0 for non-arrays).
  virtual int32_t length() { return 0; }
  // The element at `index`, or null for an absent slot.
  virtual variable* element_at(int32_t) { return nullptr; }
  // The value at `index` without making an entity for it; false for an absent slot.
  virtual bool element_value(int32_t index, variant& out) {
    variable* e = element_at(index);
    if (!e) return false;
    out = e->value();
    return true;
  }
  // Writes `v` to the element at `index`, creating it; nothing for non-arrays.
  virtual void put_element(int32_t, const variant&) {}
  virtual text description_text() const { return text(); }
  // The scope of a running call's arguments, searched after an executable's own names.
  virtual object* argument_scope() { return nullptr; }

  // Class lookup by name: a hit counts only when it is a class.
  object* find_class(std::string_view name);
  // The same search accepting a module or record, without externs and built-ins.
  object* find_module_or_record(std::string_view name);

 private:
  uint32_t kind_;
  // The owner, and this object's links in the owner's instance list (not used when the
  // object owns itself).
  object* owner_ = nullptr;
  object* first_instance_ = nullptr;
  object* instance_prev_ = nullptr;
  object* instance_next_ = nullptr;
  watch<object> super_;
  watch<object> derived_;
  watch<object> home_;
  watch<object> destructor_;
  watch<object> caller_;
  const char* call_site_ = nullptr;
  const char* source_ = nullptr;
  const char* pending_includes_ = nullptr;
  pcbel* auxiliary_ = nullptr;
  uint32_t serial_;
  uint8_t hash_flag_ = 0;
  object* live_prev_ = nullptr;
  object* live_next_ = nullptr;
};

// The newest live object; the list runs through next_live().
object* live_objects();
// The serial the next object will take (tests and serialisation peek at it).
uint32_t next_serial();
void set_next_serial(uint32_t serial);
// The next serial, taken as a new object takes it; skip_serials takes `count` of them unused
// (work that makes no objects where the text path makes and frees some keeps later serials).
uint32_t take_serial();
// A name as a call frame of `function` (a Func without a home) resolves it once it is none of
// the frame's own names (its parameters and "arguments").
variable* resolve_past_frame(object* function, std::string_view name);
void skip_serials(uint64_t count);

// Deletes an entity unless it is already being destroyed (then it only leaves its parent) or
// held by a `keep` (then it leaves its parent and dies when the last holder lets go). Nested
// destruction deeper than a fixed bound is queued and finished by the outermost call, so
// tearing down a chain of any length takes bounded stack.
void destroy(pcbel* e);
// The parts of destroy() off its common path.
void destroy_held_or_deep(pcbel* e);
void drain_destruction_queue();
// How deep destroy() calls nest now, and whether destructions wait in the queue.
inline int g_destroy_depth = 0;
inline bool g_destroy_queued = false;
inline constexpr int k_max_destroy_depth = 64;

inline void destroy(pcbel* e) {
  if (!e) return;
  if (e->in_destruction_) {
    e->unlink();
    return;
  }
  if (e->keeps_ || g_destroy_depth >= k_max_destroy_depth) [[unlikely]]
    return destroy_held_or_deep(e);
  ++g_destroy_depth;
  delete e;
  if (--g_destroy_depth == 0 && g_destroy_queued) [[unlikely]]
    drain_destruction_queue();
}

// Where a dropped entity goes when its last holder lets go: the statement layer destroys it
// when the running statement ends, so values that still point at it stay readable until then;
// null destroys it at once.
inline void (*g_hold_until_statement_end)(variable* e) = nullptr;

// A scoped keep-alive. While it lives, the entity it holds is not freed: a referrer letting go,
// its parent dying or its array dropping its slot only detaches it and marks it dropped. When
// the last holder lets go, a dropped entity is handed to g_hold_until_statement_end unless it
// was adopted meanwhile: given a parent, or, when it was dropped for having no referrer left,
// given a referrer from outside itself. Every operation that uses an entity across script it
// runs (the callee and `this` of a call, an assignment target, a container being indexed, an
// array being walked) holds it. Holding costs a counter on the entity; it never allocates, so
// a call can afford several.
// A name among a scope's own (its children and its enumerations' members): the first place
// resolve looks.
variable* own_name(const pcbel* scope, std::string_view name);

class keep {
 public:
  explicit keep(variable* e) : at_(e) {
    if (e) ++e->keeps_;
  }
  ~keep() {
    if (at_ && --at_->keeps_ == 0 && at_->dropped_) let_go(at_);
  }
  keep(const keep&) = delete;
  keep& operator=(const keep&) = delete;
  variable* get() const { return at_; }

 private:
  // The last holder of a dropped entity lets go.
  static void let_go(variable* e);
  variable* at_;
};

// ---- value holders ----

// A plain data object for fields created on the fly ("a.b.c = 1" makes b a hash).
class hash : public object {
 public:
  explicit hash(text name = text()) : object(std::move(name), k_kind_data) {}
  bool trait_query_a() const override { return true; }
};

// A variable bound to native getter and setter functions (built-in global variables).
class ActiveVariable : public variable {
 public:
  using getter_fn = void (*)(variant& out);
  using setter_fn = void (*)(const variant& v);
  ActiveVariable(text name, getter_fn get, setter_fn set)
      : variable(std::move(name)), get_(get), set_(set) {}
  bool computes_value() const override { return true; }
  void get_value(variant& out) override;
  void set_value(const variant& v) override;

 private:
  getter_fn get_;
  setter_fn set_;
};

// The argument list of one call: the calling context and the values by position, held in an
// Array named "arguments" that the list owns until a callee takes it.
class argument : public variable {
 public:
  // A by-reference argument: refers to the caller's variable, which is also its weak target,
  // so the callee can assign through it.
  class Refer : public variable {
   public:
    explicit Refer(variable* e);
  };

  explicit argument(variable* context = nullptr);
  ~argument() override;
  variable* context() const { return context_.get(); }
  int32_t count() const { return count_; }
  // Stores `v` at index count and increments count.
  void append(const variant& v);
  // The "arguments" array, or null before the first append.
  Array* values() const;
  // The element at `i` (null beyond the count).
  variable* at(int32_t i) const;
  bool owns_values() const { return owns_; }
  // The callee takes the array; the list no longer destroys it.
  Array* release_values();

 private:
  watch<variable> context_;
  watch<object> values_;
  int32_t count_ = 0;
  bool owns_ = true;
};

// An unnamed temporary that refers to an operand entity and owns a second one, so a
// temporary lives as long as the reference to it.
class linker : public variable {
 public:
  linker(variable* operand, variable* owned);
  ~linker() override;

 private:
  watch<variable> owned_;
};

// A named alias of another entity (level 5); its declaration layer fills it in.
class Alias : public variable {
 public:
  explicit Alias(text name) : variable(std::move(name), k_flag_default, k_level_alias) {}
};

// An object whose value is computed by its "getValue" member and assigned through its
// "setValue" member (both looked up once).
class Proxy : public object {
 public:
  explicit Proxy(text name) : object(std::move(name), k_kind_proxy) {}
  void get_value(variant& out) override;
  void set_value(const variant& v) override;
  bool trait_query_a() const override { return true; }

 private:
  watch<variable> getter_;
  watch<variable> setter_;
  bool looked_up_getter_ = false;
  bool looked_up_setter_ = false;
};

// A built-in class, object or function as scripts see it. The registry (incclass.cpp) makes
// one per record a script touches and defines these operations; an instance made by `new`
// keeps the native data its class's constructor returned and frees it through the record.
struct builtin;
class Equipment : public object {
 public:
  Equipment(text name, uint32_t kind, const builtin* record, void* native = nullptr)
      : object(std::move(name), kind), record_(record), native_(native) {}
  ~Equipment() override;
  const builtin* record() const { return record_; }
  void* native_data() const override { return native_; }
  void set_native_data(void* n) { native_ = n; }
  bool is_instance() const { return instance_; }
  void mark_instance() { instance_ = true; }
  // Functions have no generic "length" member.
  bool has_length() const { return has_length_; }
  void set_has_length(bool on) { has_length_ = on; }

  void get_value(variant& out) override;
  void set_value(const variant& v) override;
  bool reads_as_value() const override;
  void call(variant& out, argument* args, object* self) override;
  variable* resolve(std::string_view name, bool climb, bool own_only) override;
  bool member_value(std::string_view name, variant& out) override;
  void self_value(variant& out) override { out = variant(this); }
  object* clone_object() override;
  object* new_instance(argument* args) override;
  int32_t length() override;
  variable* element_at(int32_t index) override;
  text description_text() const override;

 private:
  const builtin* record_;
  void* native_;
  bool instance_ = false;
  bool has_length_ = true;
};

// A remote object reached through extern calls (filled by the extern layer).
class Ext : public object {
 public:
  explicit Ext(text name) : object(std::move(name), k_kind_extern) {}
};

}  // namespace orv

#endif
