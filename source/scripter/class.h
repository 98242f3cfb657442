// Classes, modules, records and their instances.
//
// A constructable (Class, Module, Record) owns itself and keeps the list of modules mixed into
// it; an `Object` is an instance owned by its class and chained into the class's instance
// list. Definitions, mixing in and the body run of `new` belong to the class layer; this file
// holds the entities and the lifetime rules they add to the object model.
#ifndef ORV_SCRIPTER_CLASS_H
#define ORV_SCRIPTER_CLASS_H

#include <string_view>
#include <vector>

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
  // The included modules, oldest first (the order the definition named them).
  std::vector<object*> includes_in_order() const;
  // Just after the body's "}"; the body itself starts at the first "{" after source().
  const char* source_end() const { return source_end_; }
  void set_source_end(const char* at) { source_end_ = at; }

 private:
  struct include_node {
    watch<object> module;
    include_node* next = nullptr;
  };
  include_node* includes_ = nullptr;
  const char* source_end_ = nullptr;
};

class Class : public constructable {
 public:
  explicit Class(text name, uint32_t flags = k_flag_default);
  // A new instance built by running the class body (see construct_instance).
  object* new_instance(argument* args) override;
  // Calling a class like a function creates an instance; an abstract class reports instead.
  void call(variant& out, argument* args, object* self) override;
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
  // A deep copy: member objects are copied once each, so shared parts and cycles keep their
  // shape; methods are left out and the built-in base part is made afresh.
  object* clone_object() override;
};

// Builds an instance of `klass` with `args`; `derived` is the instance it becomes the base
// part of, or null. Null when construction failed or an exception is pending (the half-built
// instance is destroyed). The result is parentless and nothing refers to it yet.
object* construct_instance(Class* klass, argument* args, object* derived);

// How much of a module's body mixing in runs: all of it, its static statements, or the rest.
enum class mix_mode { all, statics, instance };
// Executes the module's includes and body into `target`; afterwards children the run created
// with the bare default flags are destroyed (on a record instance, only those it created).
void mix_in(object* target, object* module, mix_mode mode);
// True when the statement at the cursor starts with "static".
bool starts_static();
// Reads the "?name" head of a class or record definition. Empty when nothing is to be defined:
// no name (reported), or a name the scope already has (reported unless "?" made the definition
// tolerant; `taken` is set and the caller passes over the rest).
std::string_view read_definition_head(object* scope, bool& taken);
// Moves the cursor past one statement of a class or record body without running it.
void pass_over_statement(std::string_view class_name = {});

// Installs class, module, super and ondelete statements, `new`, and the object operations.
void install_classes();

}  // namespace orv

#endif
