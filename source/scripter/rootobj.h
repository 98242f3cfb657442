// The entity tree.
//
// Every named thing a script can reach is a node of one tree rooted at `pcbel`: a node owns its
// children, kept in insertion order, and destroying a node destroys its subtree. A `variable`
// is a node that holds a value and may refer to another entity (its target); an `object` is a
// variable with a kind, an owner and a serial number, and its own value refers to itself.
//
// This is the part of the object model that values read: names and tree links, a variable's
// value, target, flags and level, an object's kind, owner, super instance and serial, and the
// virtual operations behind dumps and Array set operations. The rest of the object model
// (referrer lists and lifetime, scope resolution, Array storage, the concrete entity classes)
// extends these classes in place.
#ifndef ORV_SCRIPTER_ROOTOBJ_H
#define ORV_SCRIPTER_ROOTOBJ_H

#include <cstdint>
#include <string_view>

#include "scripter/text.h"
#include "scripter/variant.h"

namespace orv {

class object;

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
  k_kind_extern = 0x1000,
  k_kind_builtin_class = 0x2000,
  k_kind_preset_method = 0x2020,
  k_kind_block = 0x4000,
  k_kind_exception = 0x8000,
  k_kind_proxy = 0x10000,
  k_kind_wrapper = 0x20000,
};

class pcbel {
 public:
  explicit pcbel(text name = text()) : name_(std::move(name)) {}
  // Destroys the children, first to last, then leaves the parent.
  virtual ~pcbel();
  pcbel(const pcbel&) = delete;
  pcbel& operator=(const pcbel&) = delete;

  const text& name() const { return name_; }
  void set_name(text name) { name_ = std::move(name); }
  pcbel* parent() const { return parent_; }
  pcbel* first_child() const { return first_child_; }
  pcbel* last_child() const { return last_child_; }
  pcbel* prev_sibling() const { return prev_; }
  pcbel* next_sibling() const { return next_; }

  // Makes `child` the last child, taking it from its current parent first.
  void append_child(pcbel* child);
  // Leaves the parent's child list; the node is then parentless.
  void unlink();

  virtual variable* first_referrer() const { return nullptr; }
  // The first child whose name equals `name` byte for byte; an unnamed child matches "".
  virtual pcbel* find_child(std::string_view name) const;
  // The node as a value holder, or null for nodes that hold no value.
  virtual variable* as_variable() { return nullptr; }

 private:
  text name_;
  pcbel* parent_ = nullptr;
  pcbel* first_child_ = nullptr;
  pcbel* last_child_ = nullptr;
  pcbel* prev_ = nullptr;
  pcbel* next_ = nullptr;
};

class variable : public pcbel {
 public:
  explicit variable(text name = text(), uint32_t flags = k_flag_default,
                    int level = k_level_plain)
      : pcbel(std::move(name)), flags_(flags), level_(level) {}

  variable* as_variable() override { return this; }
  virtual object* as_object() { return nullptr; }
  // A copy of the value; holders with getters compute it.
  virtual void get_value(variant& out) { out = value_; }
  virtual void set_value(const variant& v);

  // The stored value, as dereferencing sees it.
  const variant& value() const { return value_; }
  // The entity this variable refers to, or null.
  variable* target() const { return target_; }
  void set_target(variable* t) { target_ = t; }
  // The last entity along the target links: this one when it has no target. A chain that
  // loops is cut after a bounded number of links.
  variable* last_target();

  uint32_t flags() const { return flags_; }
  void set_flags(uint32_t f) { flags_ = f; }
  int level() const { return level_; }
  bool is_array() const { return array_; }
  bool is_enum() const { return level_ == k_level_enum; }
  bool is_enum_element() const { return level_ == k_level_enum_element; }

 protected:
  variant value_;
  variable* target_ = nullptr;
  uint32_t flags_;
  int level_;
  bool array_ = false;  // set once by the Array constructor, read on every variant(entity)
};

class object : public variable {
 public:
  // `array` marks an Array: its own value is then tagged Array.
  object(text name, uint32_t kind, int level = k_level_object, bool array = false);

  object* as_object() override { return this; }

  uint32_t kind() const { return kind_; }
  void set_kind(uint32_t k) { kind_ = k; }
  object* owner() const { return owner_; }
  void set_owner(object* o) { owner_ = o; }
  object* super_instance() const { return super_; }
  object* derived_instance() const { return derived_; }
  // Makes `base` this object's super instance and this object its derived instance.
  void set_super_instance(object* base);
  uint32_t serial() const { return serial_; }

  // True for entities whose dump is their value (hash, Proxy, AgentMethod, RuntimeExpression).
  virtual bool trait_query_a() const { return false; }
  // The native record of a built-in instance (a `wrapper` for kind 0x20000), or null.
  virtual void* native_data() const { return nullptr; }
  // One past the highest index holding a defined value (0 for non-arrays).
  virtual int32_t length() { return 0; }
  // The element at `index`, or null for an absent slot.
  virtual variable* element_at(int32_t) { return nullptr; }
  // Writes `v` to the element at `index`, creating it; nothing for non-arrays.
  virtual void put_element(int32_t, const variant&) {}
  virtual text description_text() const { return text(); }

 private:
  uint32_t kind_;
  object* owner_ = nullptr;
  object* super_ = nullptr;
  object* derived_ = nullptr;
  uint32_t serial_;
};

}  // namespace orv

#endif
