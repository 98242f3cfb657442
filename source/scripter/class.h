// Classes, modules, records and their instances.
//
// A constructable (Class, Module, Record) owns itself and keeps the list of modules mixed into
// it; an `Object` is an instance owned by its class and chained into the class's instance
// list. Definitions, mixing in and the body run of `new` belong to the class layer; this file
// holds the entities and the lifetime rules they add to the object model.
#ifndef ORV_SCRIPTER_CLASS_H
#define ORV_SCRIPTER_CLASS_H

#include <string_view>

#include "scripter/rootobj.h"

namespace orv {

class constructable : public object {
 public:
  constructable(text name, uint32_t kind);
  ~constructable() override;
  constructable* as_constructable() override { return this; }

  // Pushes `module` at the head of the include list.
  void add_include(object* module);
  // The included module named `name` (exact bytes), searched in the include list and then
  // inside each included constructable; null when absent.
  object* find_included(std::string_view name);

 private:
  struct include_node {
    watch<object> module;
    include_node* next = nullptr;
  };
  include_node* includes_ = nullptr;
};

class Class : public constructable {
 public:
  explicit Class(text name, uint32_t flags = k_flag_default);
  // An instance owned by the class. The body run and constructors come with class definitions.
  object* new_instance(argument* args) override;
};

class Module : public constructable {
 public:
  explicit Module(text name, uint32_t flags = k_flag_default);
};

class Record : public constructable {
 public:
  explicit Record(text name, uint32_t flags = k_flag_default);
  object* new_instance(argument* args) override;
};

// A class or record instance, or a named object built from an initialiser.
class Object : public object {
 public:
  explicit Object(text name, object* owner = nullptr);
  // Runs the registered destructor method first, with the instance as self.
  ~Object() override;
  void get_value(variant& out) override;
  void set_value(const variant& v) override;
  object* clone_object() override;
};

}  // namespace orv

#endif
