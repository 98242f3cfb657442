// Classes, modules and their instances: definitions, mixing in, construction, destructors and
// the deep copy of an instance.
//
// A class records where its header and body lie; `new` re-runs the body into a fresh instance.
// While it is being built the instance is an unnamed child of its class, so nothing the body
// does to references can free it; it becomes parentless (living by its referrers) only once
// construction succeeded, and is destroyed when construction unwinds. Data children whose
// flags are exactly the interpreter default (a plain `var`, an unprefixed header parameter,
// a field created by assignment) are temporaries of the run and do not survive it.
#include "scripter/class.h"

#include <algorithm>
#include <utility>

#include "scripter/array.h"
#include "scripter/enum.h"
#include "scripter/exec.h"
#include "scripter/function.h"
#include "scripter/record.h"
#include "scripter/report.h"
#include "scripter/scan.h"
#include "scripter/term.h"

namespace orv {

namespace {

// ---- messages ----
constexpr std::string_view k_msg_not_proxy =
    "Runtime Error: Object\x82\xcdProxy\x82\xc5\x82\xcd\x82\xa0\x82\xe8\x82\xdc\x82\xb9\x82\xf1";
// "Runtime Error: ObjectはProxyではありません"
constexpr std::string_view k_msg_syntax = "Syntax Error";
constexpr std::string_view k_msg_no_name =
    "Syntax Error: \x96\xbc\x91\x4f\x82\xaa\x82\xa0\x82\xe8\x82\xdc\x82\xb9\x82\xf1";
// "Syntax Error: 名前がありません"
constexpr std::string_view k_msg_already_defined = "Already defined";
constexpr std::string_view k_msg_undefined = "Undefined";
constexpr std::string_view k_msg_base_not_found =
    "\x8e\x77\x92\xe8\x82\xb5\x82\xbd\x8a\xee\x96\x7b\x83\x4e\x83\x89\x83\x58\x82\xaa\x8c\xa9"
    "\x82\xc2\x82\xa9\x82\xe8\x82\xdc\x82\xb9\x82\xf1";
// "指定した基本クラスが見つかりません"
constexpr std::string_view k_msg_extends_final =
    "final class \x82\xf0\x8a\x67\x92\xa3\x82\xb7\x82\xe9\x82\xb1\x82\xc6\x82\xcd\x82\xc5\x82"
    "\xab\x82\xdc\x82\xb9\x82\xf1";
// "final class を拡張することはできません"
constexpr std::string_view k_msg_extends_self = "Extends self";
constexpr std::string_view k_msg_bad_include = "Undefined right module or class";
constexpr std::string_view k_msg_abstract_call =
    "abstract class \x82\xcc" "instance \x82\xcd\x90\xb6\x90\xac\x82\xc5\x82\xab\x82\xdc\x82\xb9"
    "\x82\xf1";
// "abstract class のinstance は生成できません"
constexpr std::string_view k_msg_abstract_new_head = "abstract class ";
constexpr std::string_view k_msg_abstract_new_tail =
    " \x82\xcc" "instance \x82\xcd\x90\xb6\x90\xac\x82\xc5\x82\xab\x82\xdc\x82\xb9\x82\xf1";
// " のinstance は生成できません"
constexpr std::string_view k_msg_bad_return =
    "Runtime Error: return a another class instance or primitive.";
constexpr std::string_view k_msg_must_be_method = "Runtime Error: Must be a Method";
constexpr std::string_view k_msg_module_not_abstract = "Module must be abstract class";
constexpr std::string_view k_msg_abstract_header =
    "abstract class \x82\xc9\x83\x52\x83\x93\x83\x58\x83\x67\x83\x89\x83\x4e\x83\x5e\x88\xf8"
    "\x90\x94\x82\xcd\x8e\x77\x92\xe8\x82\xc5\x82\xab\x82\xdc\x82\xb9\x82\xf1";
// "abstract class にコンストラクタ引数は指定できません"

constexpr std::string_view k_constructor = "$CONSTRUCTOR";




// Converts the pending-exception flag into a statement result: k_exception while unwinding,
// k_normal otherwise. Handlers that only report through ORV_ERROR return this, so the statement
// layer still sees the unwind.
result status() { return g_unwinding ? k_exception : k_normal; }

// Null when the node is null, is not a variable, or holds no object. Used to fetch the constructor
// child recorded on a class.
object* as_obj(pcbel* node) {
  variable* v = node ? node->as_variable() : nullptr;
  return v ? v->as_object() : nullptr;
}

// The object a value refers to, through references; null for a plain value.
object* object_of(const variant& v) {
  return v.entity() ? v.entity()->last_target()->as_object() : nullptr;
}

// Saves the scan state around work that reads another part of the text.
class cursor_guard {
 public:
  // The whole scan state is copied here and written back on destruction, so every return path of
  // mix_in and construct_instance puts the caller's cursor back, even after an error.
  cursor_guard() : saved_(g_scan) {}
  ~cursor_guard() { g_scan = saved_; }
  cursor_guard(const cursor_guard&) = delete;
  cursor_guard& operator=(const cursor_guard&) = delete;
  // The cursor where the caller stood when the guard was made; construct_instance records it as
  // the instance's call site.
  const char* position() const { return saved_.cursor; }

 private:
  scan_state saved_;
};

// Definitions survive a run; data children with the bare default flags do not.
bool is_temporary(object* scope, pcbel* node) {
  // Only variables at object level or shallower whose flags equal k_flag_default qualify. Any
  // prefix word changes the flags, so the child is kept.
  variable* v = node->as_variable();
  if (!v || v->flags() != k_flag_default || v->level() > k_level_object) return false;
  object* o = v->as_object();
  // A default-flag child holding no object, such as a number or string, is always temporary.
  if (!o) return true;
  // An object child is kept when it is any callable, intercepter, class, record, module or body,
  // or when it is the scope's base part, which the cleanup would otherwise free.
  constexpr uint32_t k_definitions = uint32_t(k_mask_callable) | k_kind_intercepter | k_kind_class |
                                     k_kind_record | k_kind_module | k_kind_body;
  return !(o->kind() & k_definitions) && o != scope->super_instance();
}

// Children listed in `spared` are left alone.
void destroy_temporaries(object* scope, const std::vector<pcbel*>& spared = {}) {
  // Collected first and destroyed afterwards, so the sibling chain being walked is not cut partway
  // through.
  std::vector<pcbel*> doomed;
  for (pcbel* c = scope->first_child(); c; c = c->next_sibling())
    if (is_temporary(scope, c) && std::find(spared.begin(), spared.end(), c) == spared.end())
      doomed.push_back(c);
  // Destroying one may run a destructor that destroys another: re-check the parent each time.
  std::vector<watch<variable>> watched(doomed.size());
  // A handle reads null once its variable has been destroyed elsewhere; a child that a destructor
  // moved under another parent is skipped by the parent test.
  for (size_t i = 0; i < doomed.size(); ++i) watched[i] = doomed[i]->as_variable();
  for (auto& w : watched)
    if (variable* v = w.get(); v && v->parent() == scope) destroy(v);
}

// ---- header clauses ----

void pass_over_base_clause() {
  // A single ':' starts the base clause, while '::' is left alone. Example: ': A.B.C' reads A,
  // then B and C after each dot.
  if (peek() == ':' && cur()[1] != ':')
    ++cur();
  else if (!match_keyword("extends"))
    return;
  read_name();
  while (peek() == '.') {
    ++cur();
    read_name();
  }
}

// The names of an includes clause ("[" or "includes"), or none. Empty names are dropped.
std::vector<std::string_view> read_include_names() {
  // The closing ']' is optional and consumed only if present. The list ends at the first name not
  // followed by a comma.
  std::vector<std::string_view> names;
  if (peek() == '[')
    ++cur();
  else if (!match_keyword("includes"))
    return names;
  for (;;) {
    std::string_view n = read_name();
    if (!n.empty()) names.push_back(n);
    if (peek() != ',') break;
    ++cur();
  }
  if (peek() == ']') ++cur();
  return names;
}

// An includes entry: a class, record or module of the script ("Undefined right module or
// class" and null otherwise).
object* resolve_include(object* scope, std::string_view name) {
  // The name is resolved through references to its final target. Only a self-owned object (a
  // constructable) passes, so instances and plain values are rejected; built-in classes are
  // excluded explicitly.
  variable* v = scope->resolve(name, true, false);
  object* m = v ? v->last_target()->as_object() : nullptr;
  if (!m || m->owner() != m || m->kind() == k_kind_builtin_class) {
    ORV_ERROR(k_msg_bad_include);
    return nullptr;
  }
  return m;
}

// Only a warning, and only with warnings on: a class mixed in like a module should be abstract.
// Modules get k_flag_abstract in their own constructor.
void check_module_abstract(object* m) {
  if (g_warning_level && (m->kind() & k_kind_class) && !(m->flags() & k_flag_abstract))
    ORV_WARNING(k_msg_module_not_abstract);
}

// ---- passing over statements ----

constexpr std::string_view k_prefix_words[] = {"public", "private", "protected", "static", "const",
                                               "final", "abstract", "virtual", "override",
                                               "define", "composition"};
// A statement starting with one of these words, after any prefix words, carries its own block;
// 'oncreate' is listed so constructors are skipped as definitions.
constexpr std::string_view k_definition_words[] = {"function", "method", "class", "module",
                                                   "operator", "intercept", "oncreate", "record",
                                                   "struct", "enum"};

// Stops at the first word that match_keyword accepts.
template <size_t N>
bool match_any(const std::string_view (&words)[N]) {
  for (std::string_view w : words)
    if (match_keyword(w)) return true;
  return false;
}

// A definition ends with its block and needs no ";", which the plain statement skip expects.
bool at_definition(std::string_view class_name) {
  // Looks ahead without consuming anything: it skips any run of prefix words, then checks for a
  // definition word or for the class name followed by '(' (a constructor). Example: 'public static
  // function f()' is a definition; 'x = 1;' is not.
  const char* p = cur();
  do skip_blanks();
  while (match_any(k_prefix_words));
  bool definition = match_any(k_definition_words) ||
                    (!class_name.empty() && match_keyword(class_name) && peek() == '(');
  // Restored so the caller's skip starts at the statement's first word.
  cur() = p;
  return definition;
}

// Parenthesised groups are jumped whole, so a '{' or ';' inside them does not end the definition.
// A '{' jumps past its matching '}' and an optional ';'. A bare '}' stops without being consumed,
// because it closes the enclosing body.
void skip_definition() {
  while (!at_end()) {
    switch (peek()) {
      case '(':
        skip_group();
        break;
      case '{': {
        ++cur();
        // Called just after the '{'; `after` lies just past the matching '}'.
        cur() = find_block_extent().after;
        if (peek() == ';') ++cur();
        return;
      }
      case ';':
        ++cur();
        return;
      case '}':
        return;
      default:
        skip_token();
    }
  }
}

}  // namespace

void pass_over_statement(std::string_view class_name) {
  const char* before = cur();
  if (at_definition(class_name))
    skip_definition();
  else
    skip_statement_cached();
  // If neither skip moved the cursor, one byte is forced, so the body loops that call this always
  // make progress.
  if (cur() == before) ++cur();
}

// ---- mixing in ----

bool starts_static() {
  // Only peeks: the cursor is restored whether or not 'static' matched, so the caller can still
  // run or skip the statement from its start.
  const char* p = cur();
  bool is_static = match_keyword("static");
  cur() = p;
  return is_static;
}

namespace {

// Modules being mixed in right now: a module that includes itself, directly or not, is not
// entered again.
std::vector<object*> g_mixing;

}  // namespace

void mix_in(object* target, object* module, mix_mode mode) {
  if (std::find(g_mixing.begin(), g_mixing.end(), module) != g_mixing.end()) return;
  g_mixing.push_back(module);
  // The module's text is read from its own source; the guard gives the caller its cursor back on
  // every return.
  cursor_guard guard;
  cur() = module->source();
  // Watched because running module statements may destroy the owner; the kind is restored only if
  // it still exists.
  watch<object> owner;
  // For an instance the owner is its class; a target without an owner is used itself.
  owner = target->owner() ? target->owner() : target;
  // A record instance's plain fields are real fields: those its base records made survive.
  std::vector<pcbel*> existing;
  if (owner->kind() & k_kind_record)
    for (pcbel* c = target->first_child(); c; c = c->next_sibling()) existing.push_back(c);
  uint32_t saved_kind = owner->kind();
  owner->set_kind(saved_kind | k_kind_mixing);  // definitions that exist already are skipped
  // Nested includes are mixed first, depth-first in the order named. The first name that cannot be
  // resolved stops the list with a report.
  for (std::string_view name : read_include_names()) {
    object* inner = resolve_include(module, name);
    if (!inner) break;
    check_module_abstract(inner);
    mix_in(target, inner, mode);
    if (g_unwinding) break;
  }
  if (!g_unwinding && peek() == '{') {
    ++cur();
    block_extent extent = find_block_extent();
    result r = k_normal;
    // Stops at the block's end or at the first statement with any result other than normal, such
    // as a return or an exception.
    while (r == k_normal && !at_end()) {
      skip_blanks();
      if (cur() >= extent.end) break;
      // Example: with statics, only statements starting with 'static' run; with instance, only the
      // others; with all, every statement runs. Statements that are not run are passed over.
      bool run = mode == mix_mode::all || (mode == mix_mode::statics) == starts_static();
      if (run)
        r = execute_statement(target);
      else
        pass_over_statement();
    }
  }
  if (object* o = owner.get()) o->set_kind(saved_kind);
  // Default-flag children made by the run are dropped; on a record, the children it had before are
  // spared.
  destroy_temporaries(target, existing);
  g_mixing.pop_back();
}

namespace {

// ---- construction ----

Class* as_class(object* o) { return o && o->kind() == k_kind_class ? static_cast<Class*>(o) : nullptr; }

// The base part for `derived` made from class `base` (a script class or a built-in one).
object* make_base_part(object* base, argument* args, object* derived) {
  // A script class gets a full body run with `derived` set. A built-in class uses new_instance,
  // which may return null, and the link back to the derived instance is set afterwards.
  if (Class* c = as_class(base)) return construct_instance(c, args, derived);
  object* part = base->new_instance(args);
  if (part) part->set_derived_instance(derived);
  return part;
}

// The part is adopted as a child only when it has no parent; a part already placed elsewhere stays
// there.
void attach_base_part(object* inst, object* part) {
  inst->set_super_instance(part);
  if (!part->parent()) inst->append_child(part);
}

// At a statement of a class body: when it declares the constructor (`oncreate` or the class
// name before the constructor's "("), moves past the name and returns the constructor.
exectable* constructor_at(Class* klass) {
  // The constructor's source() was recorded at its '('. A match counts only if, after the keyword
  // and blanks, the cursor lands exactly there, so other uses of the class name are not taken for
  // it.
  object* ctor = as_obj(klass->find_child(k_constructor));
  if (!ctor) return nullptr;
  const char* p = cur();
  if ((match_keyword("oncreate") || match_keyword(klass->name().view())) &&
      (skip_blanks(), cur() == ctor->source()))
    return static_cast<exectable*>(ctor);
  // No match: the cursor is restored so the statement runs normally.
  cur() = p;
  return nullptr;
}

// Keeps a fresh parentless instance alive until the statement that made it ends.
void hold_new(object* inst) {
  // Only an instance with no parent and no referrer is handed to hold_call_result.
  if (inst && !inst->parent() && !inst->first_referrer()) hold_call_result(inst);
}

// The `new` hook: script classes run their body, other constructables use new_instance. A record
// instance must then read its initializer; if that fails the result becomes null and nothing is
// held.
object* construct(object* klass, argument* args) {
  object* inst = nullptr;
  if (Class* c = as_class(klass))
    inst = construct_instance(c, args, nullptr);
  else
    inst = klass->new_instance(args);
  if (inst && klass->kind() == k_kind_record && !read_record_initializer(inst)) inst = nullptr;
  hold_new(inst);
  return inst;
}

}  // namespace

object* construct_instance(Class* klass, argument* args, object* derived) {
  // Checked only for a direct `new` (derived is null) and only with warnings on, so an abstract
  // class can still serve as a base part. Construction goes on after the report unless it started
  // an unwind.
  if (g_warning_level && !derived && (klass->flags() & k_flag_abstract)) {
    text m(k_msg_abstract_new_head);
    m.append(klass->name()).append(k_msg_abstract_new_tail);
    ORV_ERROR(m.view());
    if (g_unwinding) return nullptr;
  }
  // With no recorded source there is no body to run, so a named instance is returned at once.
  if (!klass->source()) return new Object(klass->name(), klass);
  // The body runs from the class's text: a statement in it may drop the class.
  keep hold_class(klass);
  cursor_guard guard;
  cur() = klass->source();
  auto* inst = new Object(text(), klass);
  // Null once a body statement destroys the instance; each later step checks it and returns null
  // without touching inst.
  watch<object> alive;
  alive = inst;
  if (derived) inst->set_derived_instance(derived);
  // Kept while the body runs and cleared when construction completes.
  inst->set_call_site(guard.position());
  klass->append_child(inst);  // owned by its class until it is complete
  // Header parameters are bound first so the body can see them. The base and include clauses are
  // only passed over, since the class resolved them when it was defined.
  if (peek() == '(') bind_parameters(inst, args, true);
  pass_over_base_clause();
  read_include_names();
  // The non-static statements of each included module run in definition order, before the body.
  for (object* m : klass->includes_in_order()) {
    if (g_unwinding || !alive) break;
    check_module_abstract(m);
    mix_in(inst, m, mix_mode::instance);
  }

  result r = k_normal;
  variant returned;
  if (!g_unwinding && alive && peek() == '{') {
    ++cur();
    block_extent extent = find_block_extent();
    while (r == k_normal && alive && !at_end()) {
      skip_blanks();
      if (cur() >= extent.end) break;
      // Static statements already ran on the class when it was defined.
      if (starts_static()) {
        pass_over_statement();
        continue;
      }
      // The constructor runs where it stands in the body, with the same args as the header.
      // Afterwards the cursor jumps to the recorded end of its definition.
      if (exectable* ctor = constructor_at(klass)) {
        ctor->set_home(inst);
        variant out;
        ctor->call(out, args, inst);
        cur() = ctor->source_end();
        if (g_unwinding) {
          r = k_exception;
        } else if (!out.referenced().is_null()) {  // the constructor returned something
          returned = out;
          r = k_return;
        }
        continue;
      }
      r = execute_statement(inst);
      // A plain 'return' in the body also ends the run; its value is taken from g_jump.
      if (r == k_return) returned = g_jump.value;
    }
  }
  // The body destroyed the instance, so nothing is left to clean up.
  if (!alive) return nullptr;
  if (g_unwinding) {
    destroy(inst);
    return nullptr;
  }

  // A returned value is accepted only if it is an instance of this class or of one derived from
  // it. This is found by walking super_instance until a part owned by klass turns up; a number or
  // another class's instance is reported.
  object* result_object = inst;
  if (r == k_return) {
    object* part = object_of(returned);
    while (part && part->owner() != klass) part = part->super_instance();
    if (!part) {
      ORV_ERROR(k_msg_bad_return);
      destroy(alive.get());
      return nullptr;
    }
    // Returning another object replaces this instance: inst is destroyed and the returned object
    // is the result, skipping the base-part and cleanup steps.
    if (part != inst) {
      result_object = object_of(returned);
      destroy(inst);
      return result_object;
    }
  }
  // When the body made no base part (no super call), one is made after the body with no arguments;
  // extern bases are skipped.
  if (!inst->super_instance()) {
    object* base = klass->super_instance();
    if (base && !(base->kind() & k_kind_extern)) {
      object* part = make_base_part(base, nullptr, inst);
      if (!alive) return nullptr;
      if (g_unwinding) {
        destroy(inst);
        return nullptr;
      }
      if (part) attach_base_part(inst, part);
    }
  }
  // Proxy and wrapper behaviour carries over from the base part.
  if (object* base = inst->super_instance())
    inst->set_kind(inst->kind() | (base->kind() & (k_kind_proxy | k_kind_wrapper)));
  // Temporaries are dropped while the instance is still a child of its class. Unlinking then
  // leaves it to its referrers, and it gets the class name last.
  destroy_temporaries(inst);
  inst->set_call_site(nullptr);
  inst->unlink();
  inst->set_name(klass->name());
  return inst;
}

namespace {

// ---- statements ----

void report_and_skip_class_rest() {
  // After a taken name, this passes over the header group, anything up to the body or ';', and
  // then the body, so the cursor ends after the definition.
  if (peek() == '(') skip_group();
  while (!at_end() && *cur() != '{' && *cur() != ';') ++cur();
  if (!at_end() && *cur() == '{') skip_statement_cached();
}

// Reads the base-class clause; null with a report when it names no usable class.
object* read_base_class(object* scope, Class* klass, bool& failed) {
  // Without a base clause the base is '_Object' as the scope finds it. A dotted name resolves each
  // leading part as a nested scope. Example: 'extends A.B' resolves A in scope, then finds class B
  // in A.
  failed = false;
  bool named = false;
  if (peek() == ':' && cur()[1] != ':') {
    ++cur();
    named = true;
  } else if (match_keyword("extends")) {
    named = true;
  }
  if (!named) return scope->find_class("_Object");
  object* where = scope;
  std::string_view name = read_name();
  while (peek() == '.') {
    variable* v = where->resolve(name, true, false);
    object* inner = v ? v->last_target()->as_object() : nullptr;
    if (!inner) return failed = true, ORV_ERROR(k_msg_undefined), nullptr;
    ++cur();
    name = read_name();
    if (name.empty()) return failed = true, ORV_ERROR(k_msg_syntax), nullptr;
    where = inner;
  }
  object* base = where->find_class(name);
  // One report covers a missing, self or final base. `failed` tells the caller a report was made;
  // a null base with failed false is accepted.
  std::string_view message;
  if (!base)
    message = k_msg_base_not_found;
  else if (base == klass)
    message = k_msg_extends_self;
  else if (base->flags() & k_flag_final)
    message = k_msg_extends_final;
  if (message.empty()) return base;
  failed = true;
  ORV_ERROR(message);
  return nullptr;
}

// Walks the class body at definition time: statics run now, the constructor is recorded.
void read_class_body(Class* klass) {
  // Entered with the cursor on '{'. source_end is recorded just past the matching '}', where
  // module bodies and constructors are found to end.
  ++cur();  // "{"
  block_extent extent = find_block_extent();
  klass->set_source_end(extent.after);
  while (!at_end()) {
    skip_blanks();
    if (cur() >= extent.end) break;
    const char* start = cur();
    if (starts_static()) {
      // A static statement runs with the class as scope; only an unwind stops the walk.
      if (execute_statement(klass) != k_normal && g_unwinding) break;
      continue;
    }
    if ((match_keyword("oncreate") || match_keyword(klass->name().view())) && peek() == '(') {
      const char* open = cur();
      skip_group();
      if (peek() != '(') {  // "name(…)(…)" is a call, not a constructor
        bool exists = klass->find_child(k_constructor) != nullptr;
        // A second constructor is reported; if the report does not unwind, the second is skipped
        // and the first is kept.
        if (exists) ORV_ERROR(k_msg_already_defined);
        if (g_unwinding) break;
        if (peek() == ':' && cur()[1] != ':') {  // return type
          ++cur();
          read_name();
        }
        skip_statement_cached();
        if (!exists) {
          // Stored as a method child named by k_constructor, spanning from its '(' to its end.
          // Each construct_instance finds it by that name and runs it.
          auto* ctor = new Method(text(k_constructor));
          ctor->set_home(home_of(klass));
          ctor->set_source(open);
          ctor->set_source_end(cur());
          klass->append_child(ctor);
        }
        continue;
      }
    }
    // Anything else, including a name followed by two groups, is rewound and passed over without
    // running.
    cur() = start;
    pass_over_statement(klass->name().view());
  }
  cur() = extent.after;
}

}  // namespace

// Example: '?Point' when Point exists returns empty with taken set and no report; 'Point' reports
// Already defined.
std::string_view read_definition_head(object* scope, bool& taken) {
  taken = false;
  skip_blanks();
  bool tolerant = false;
  if (!at_end() && *cur() == '?') {
    tolerant = true;
    ++cur();
  }
  std::string_view name = read_name();
  if (name.empty()) return ORV_ERROR(k_msg_syntax), std::string_view();
  if (scope->find_child(name)) {
    if (!tolerant) ORV_ERROR(k_msg_already_defined);
    taken = true;
    return {};
  }
  return name;
}

namespace {

// The class is appended to scope before its header is read, so naming itself as base is caught.
// Its source is set at the header, so each `new` re-reads the parameters, base and includes. Any
// failure destroys the class.
result define_class(object* scope, uint32_t flags) {
  bool taken;
  std::string_view name = read_definition_head(scope, taken);
  if (name.empty()) {
    if (taken && !g_unwinding) report_and_skip_class_rest();
    return status();
  }
  auto* klass = new Class(text(name), flags & ~k_flag_default);
  scope->append_child(klass);
  klass->set_source(cur());
  watch<object> alive;
  alive = klass;
  auto fail = [&]() {
    destroy(alive.get());
    return k_exception;
  };
  // Header parameters are only skipped here; they are bound per instance.
  if (peek() == '(') {
    if (g_warning_level && (flags & k_flag_abstract)) ORV_WARNING(k_msg_abstract_header);
    skip_group();
  }
  bool failed = false;
  object* base = read_base_class(scope, klass, failed);
  if (failed) return fail();
  klass->set_base(base);
  for (std::string_view n : read_include_names()) {
    object* m = resolve_include(scope, n);
    if (!m) return fail();
    // A module already included, directly or through another include, is skipped.
    if (klass->find_included(m->name().view())) continue;
    check_module_abstract(m);
    // Only the module's static statements run now, on the class; the others run for each instance.
    mix_in(klass, m, mix_mode::statics);
    if (g_unwinding || !alive) return fail();
    klass->add_include(m);
  }
  if (peek() != '{') return ORV_ERROR(k_msg_syntax), fail();
  read_class_body(klass);
  return status();
}

// Unlike a class, a module runs its whole body on itself at once, takes the scope's base part as
// its base, and has no '?' form.
result define_module(object* scope, uint32_t flags) {
  std::string_view name = read_name();
  if (name.empty()) return ORV_ERROR(k_msg_no_name), status();
  if (scope->find_child(name)) {
    ORV_ERROR(k_msg_already_defined);
    read_include_names();
    if (peek() == '{') skip_statement_cached();
    return status();
  }
  auto* module = new Module(text(name), flags & ~k_flag_default);
  module->set_base(scope->super_instance());
  module->set_home(home_of(scope));
  scope->append_child(module);
  module->set_source(cur());
  // mix_in reads from the source just set, that is, the include list and body after the name.
  mix_in(module, module, mix_mode::all);
  // mix_in restored the cursor, so the includes and body are passed over here to reach the end.
  read_include_names();
  if (peek() == '{') {
    skip_statement_cached();
    module->set_source_end(cur());
  }
  return status();
}

result super_call(object* body, uint32_t) {
  // Steps back over the five letters so the statement can be re-read as an expression.
  const char* keyword = cur() - 5;  // "super", just read by the statement layer
  object* home = home_of(body);
  object* klass = home ? home->owner() : nullptr;
  // `klass != home` leaves out a body running directly on a class, whose owner is itself.
  object* base = klass && klass != home ? klass->super_instance() : nullptr;
  // Outside a derived instance, or without '(', the whole statement is evaluated as an ordinary
  // expression from 'super'.
  if (!base || peek() != '(') {
    cur() = keyword;
    variant ignored;
    evaluate(body, ignored);
    return status();
  }
  ++cur();
  argument* args = read_arguments(body, home);
  if (!g_unwinding) {
    // A base part already adopted by this instance, whether made by an earlier super call or
    // otherwise, is destroyed before the new one replaces it.
    if (object* old = home->super_instance(); old && old->parent() == home) destroy(old);
    if (object* part = make_base_part(base, args, home); part && !g_unwinding)
      attach_base_part(home, part);
  }
  delete args;
  return status();
}

// The ondelete value decides: a method becomes the instance's destructor, null clears it, and
// anything else is reported.
result set_destructor(object* body, uint32_t) {
  variant v;
  evaluate(body, v);
  if (g_unwinding) return k_exception;
  object* home = home_of(body);
  object* m = object_of(v);
  if (m && m->kind() == k_kind_method) {
    if (!m->parent()) home->append_child(m);  // a method literal lives as long as the instance
    home->set_destructor_method(m);
  } else if (v.referenced().is_null()) {
    home->set_destructor_method(nullptr);
  } else {
    ORV_ERROR(k_msg_must_be_method);
  }
  return status();
}

// ---- the deep copy ----

bool copyable(object* o) {
  // Only data objects that are arrays, Objects or hashes are copied. Other values are shared as
  // they are, or left out when defined in place.
  return o && (o->kind() & k_kind_data) &&
         (o->is_array() || dynamic_cast<Object*>(o) || dynamic_cast<hash*>(o));
}

// Source-to-copy pairs, searched linearly. A copy is registered before its members are copied, so
// a cycle back to it reuses it. Example: a.self = a gives a copy c with c.self = c.
struct copy_map {
  std::vector<std::pair<object*, object*>> pairs;
  object* find(object* source) const {
    for (const auto& [s, c] : pairs)
      if (s == source) return c;
    return nullptr;
  }
};

object* deep_copy(object* source, copy_map& map);

// The value a copied variable or element holds: copied objects stand for their sources.
variant copied_value(const variant& v, copy_map& map) {
  object* o = object_of(v);
  if (!copyable(o)) return v;
  // The variable refers to the copy instead of the source.
  return variant(static_cast<variable*>(deep_copy(o, map)));
}

// The copy's owner is the source's class; a self-owned source gets none. Kind is copied, so proxy
// and wrapper bits follow.
object* new_like(object* source) {
  if (source->is_array()) return new Array(source->name());
  if (dynamic_cast<Object*>(source)) {
    object* owner = source->owner();
    auto* c = new Object(source->name(), owner != source ? owner : nullptr);
    c->set_kind(source->kind());
    return c;
  }
  return new hash(source->name());
}

object* deep_copy(object* source, copy_map& map) {
  if (object* done = map.find(source)) return done;
  object* copy = new_like(source);
  copy->set_flags(source->flags());
  copy->type() = source->type();
  copy->set_hash_flag(source->hash_flag());
  map.pairs.emplace_back(source, copy);
  std::vector<variable*> members;
  for (pcbel* c = source->first_child(); c; c = c->next_sibling())
    if (variable* v = c->as_variable()) members.push_back(v);
  object* base = source->super_instance();
  for (variable* m : members) {
    object* mo = m->as_object();
    // A child that is its own value is an object defined in place, not a variable referring to
    // something.
    if (mo && mo->value().entity() == mo) {  // an object defined in place
      if (!copyable(mo)) {
        // A built-in base part is not copied; a fresh one is made by its owner's new_instance with
        // no arguments.
        if (mo == base && mo->owner() && mo->owner() != mo) {  // a built-in base part: made anew
          if (object* part = mo->owner()->new_instance(nullptr)) attach_base_part(copy, part);
        }
        continue;  // methods and definitions are not copied
      }
      object* mc = deep_copy(mo, map);
      // A copy already placed under another parent is shared: a reference variable of the same
      // name links to it, and it is not moved.
      if (!mc->parent()) {
        copy->append_child(mc);
      } else {
        auto* ref = new variable(mo->name(), mo->flags());
        copy->append_child(ref);
        ref->store(variant(static_cast<variable*>(mc)));
      }
      if (mo == base) copy->set_super_instance(mc);
      continue;
    }
    // Plain variables keep their name, flags, level and type; their values go through
    // copied_value.
    auto* v = new variable(m->name(), m->flags(), m->level());
    v->type() = m->type();
    copy->append_child(v);
    v->store(copied_value(m->value(), map));
  }
  // Array elements are copied by index the same way.
  int32_t n = source->length();
  for (int32_t i = 0; i < n; ++i)
    if (variant e; source->element_value(i, e)) copy->put_element(i, copied_value(e, map));
  return copy;
}

}  // namespace

// ---- entities ----

constructable::constructable(text name, uint32_t kind) : object(std::move(name), kind) {
  // Every constructable owns itself; resolve_include and new_like tell definitions from instances
  // by owner() being the object itself.
  set_owner(this);
}

constructable::~constructable() {
  while (include_node* n = includes_) {
    includes_ = n->next;
    delete n;
  }
}

// The new module goes at the head, which is why includes_in_order reverses the list.
void constructable::add_include(object* module) {
  auto* n = new include_node;
  n->module = module;
  n->next = includes_;
  includes_ = n;
}

// Direct includes are searched first, then each included constructable in turn, skipping this one.
// Modules whose handle has gone null are ignored.
object* constructable::find_included(std::string_view name) {
  for (include_node* n = includes_; n; n = n->next)
    if (object* m = n->module.get(); m && m->name().view() == name) return m;
  for (include_node* n = includes_; n; n = n->next)
    if (constructable* c = n->module ? n->module->as_constructable() : nullptr; c && c != this)
      if (object* m = c->find_included(name)) return m;
  return nullptr;
}

std::vector<object*> constructable::includes_in_order() const {
  std::vector<object*> out;
  for (include_node* n = includes_; n; n = n->next)
    if (object* m = n->module.get()) out.push_back(m);
  std::reverse(out.begin(), out.end());
  return out;
}

Class::Class(text name, uint32_t flags) : constructable(std::move(name), k_kind_class) {
  set_flags(flags);
}

// Always a standalone instance, with no derived instance.
object* Class::new_instance(argument* args) { return construct_instance(this, args, nullptr); }

// Unlike new_instance, a call refuses an abstract class whatever the warning level, and holds the
// fresh instance for the statement.
void Class::call(variant& out, argument* args, object*) {
  out = variant();
  if (flags() & k_flag_abstract) {
    ORV_ERROR(k_msg_abstract_call);
    return;
  }
  object* inst = construct_instance(this, args, nullptr);
  hold_new(inst);
  if (inst) out = variant(static_cast<variable*>(inst));
}

Module::Module(text name, uint32_t flags) : constructable(std::move(name), k_kind_module) {
  // Modules are always abstract, whatever flags are passed.
  set_flags(flags | k_flag_abstract);
}

Record::Record(text name, uint32_t flags) : constructable(std::move(name), k_kind_record) {
  set_flags(flags);
}

Object::Object(text name, object* owner) : object(std::move(name), k_kind_data) {
  if (owner) set_owner(owner);
}

Object::~Object() {
  constexpr uint32_t k_has_destructor = k_kind_data | k_kind_record | k_kind_wrapper;
  // Runs only for data, record or wrapper kinds that have an owner.
  if ((kind() & k_has_destructor) && destructor_method() && owner()) {
    in_destruction_ = true;  // the destructor's script must not free this instance again
    object* method = destructor_method();
    // Cleared before the call so the destructor cannot start a second time.
    set_destructor_method(nullptr);
    variant ignored;
    method->call(ignored, nullptr, this);
  }
  set_destructor_method(nullptr);
}

void Object::get_value(variant& out) {
  // A proxy instance may only be used with a following '.'; reading it otherwise reports and
  // yields an empty value.
  if ((kind() & k_kind_proxy) && !(g_next_token && g_next_token().next == next_token::dot)) {
    ORV_ERROR(k_msg_not_proxy);
    out = variant();
    return;
  }
  out = value_;
}

void Object::set_value(const variant& v) {
  // A proxy instance cannot be assigned to.
  if (kind() & k_kind_proxy) {
    ORV_ERROR(k_msg_not_proxy);
    return;
  }
  object::set_value(v);
}

// Each clone gets a fresh map, so two clones share no copies.
object* Object::clone_object() {
  copy_map map;
  return deep_copy(this, map);
}

// Puts the class, module, super and ondelete handlers and the `new` hook in place, then installs
// records and enums.
void install_classes() {
  g_statements.class_definition = define_class;
  g_statements.module_definition = define_module;
  g_statements.super_call = super_call;
  g_statements.ondelete = set_destructor;
  g_definitions.construct = construct;
  install_records();
  install_enums();
}

}  // namespace orv
