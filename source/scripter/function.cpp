// Executable entities: the parts the object model gives them before calls exist.
#include "scripter/function.h"

#include "scripter/error.h"
#include "scripter/scan.h"
#include "scripter/srcmgr.h"
#include "scripter/term.h"

namespace orv {

void release_signature(call_signature* s);

exectable::~exectable() {
  release_signature(signature);
  if (own_source_.empty()) return;
  release_transient_text(own_source_.c_str());
  clear_scan_caches();  // calls cached positions inside the copy
}

code_pack::code_pack(text code) : code_(std::move(code)) { note_loose_text(code_.c_str(), true); }

code_pack::~code_pack() {
  release_transient_text(code_.c_str());
  clear_scan_caches();  // positions learnt inside the code
}

void exectable::own_source() {
  const char* start = source();
  const char* end = source_end_;
  if (!start || !end || end < start || !own_source_.empty()) return;
  own_source_ = text(start, end);
  set_source(own_source_.c_str());
  source_end_ = own_source_.c_str() + own_source_.length();
  note_loose_text(own_source_.c_str(), true);
}

void exectable::call(variant& out, argument* args, object* self) {
  uint32_t k = kind();
  if (!source() || !(k & k_mask_callable)) {
    out = variant();
    return;
  }
  run_callable(this, out, args, self, (k & k_kind_method) ? k_kind_method : k_kind_function);
}

Intercepter* exectable::intercepter() const {
  return static_cast<Intercepter*>(intercepter_.get());
}

void exectable::set_intercepter(Intercepter* i) { intercepter_ = i; }

object* exectable::clone_object() {
  exectable* c;
  if (dynamic_cast<AgentMethod*>(this))
    c = new AgentMethod(name());
  else if (dynamic_cast<VirtualMethod*>(this))
    c = new VirtualMethod(name());
  else if (kind() == k_kind_method)
    c = new Method(name());
  else if (kind() == k_kind_function)
    c = new Func(name());
  else
    return object::clone_object();
  c->set_flags(flags());
  c->set_home(home());
  c->set_source(source());
  c->set_source_end(source_end());
  if (!own_source_.empty()) c->own_source();  // the clone may outlive this copy
  return c;
}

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
  // A handler that runs script (a comparator, an element's toString) may drop the array it
  // works on or this bound method.
  keep hold_self(this);
  keep hold_context(context_.entity());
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

// ---- definitions, calls and frames ----

#include <cstring>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "platform/system.h"
#include "scripter/array.h"
#include "scripter/error.h"
#include "scripter/exec.h"
#include "scripter/fastpath.h"
#include "scripter/incfunc.h"
#include "scripter/intcall.h"
#include "scripter/signature.h"
#include "scripter/var.h"

namespace orv {

namespace {

// ---- messages ----
constexpr std::string_view k_msg_syntax = "Syntax Error";
constexpr std::string_view k_msg_abstract = "Syntax Error: abstract";
constexpr std::string_view k_msg_already_defined = "Already defined";
constexpr std::string_view k_msg_override_final = "Override a final member";
constexpr std::string_view k_msg_override_prefix =
    "Override a public or protected member without 'override' prefix";
constexpr std::string_view k_msg_no_override = "No override prefix";
constexpr std::string_view k_msg_reserved = "Reserved name";
constexpr std::string_view k_msg_static_operator = "Syntax Error :Illegal prefix 'static'";
constexpr std::string_view k_msg_no_operator = "Syntax Error :No operator define";
constexpr std::string_view k_msg_illegal_operator = "Illegal operator define";
constexpr std::string_view k_msg_already_intercepted = "Already intercepted.";
constexpr std::string_view k_msg_undefined_tail = ": Undefined";
constexpr std::string_view k_msg_too_deep = "Runtime Error: call nesting too deep";

// Recursion is bounded by the remaining stack; this caps runaway recursion well before that.
constexpr int k_max_call_depth = 100000;
int g_call_depth = 0;




// Passes over "( … )", an optional return type ": type [[…]]", and the body (a block or one
// statement).
void skip_signature_and_body() {
  if (peek() == '(') skip_group();
  if (peek() == ':' && cur()[1] != ':') {
    ++cur();
    read_name();
    if (peek() == '[') {
      while (!at_end() && *cur() != ']') ++cur();
      if (!at_end()) ++cur();
    }
  }
  skip_statement_cached();
}

// Statements of a function body that begin with "static" run at definition time.
void run_static_statements(object* scope) {
  if (peek() != '{') return skip_statement_cached();
  ++cur();
  block_extent extent = find_block_extent();
  while (cur() < extent.end && !at_end()) {
    skip_blanks();
    if (cur() >= extent.end) break;
    if (match_keyword("static")) {
      (void)execute_statement(scope);
      if (g_unwinding) break;
    } else {
      const char* before = cur();
      skip_statement_cached();
      if (cur() == before) ++cur();
    }
  }
  cur() = extent.after;
}

uint32_t read_definition_prefixes(uint32_t flags) {
  for (;;) {
    skip_blanks();
    if (match_keyword("override")) flags |= k_flag_override;
    else if (match_keyword("static")) flags |= k_flag_static;
    else if (match_keyword("final")) flags |= k_flag_final;
    else if (match_keyword("abstract")) flags |= k_flag_abstract;
    else if (match_keyword("virtual")) flags |= k_flag_virtual;
    else break;
  }
  if ((flags & k_flag_abstract) && (flags & k_flag_virtual)) ORV_ERROR(k_msg_abstract);
  return flags;
}

object* owner_of(object* scope) {
  object* h = scope->home() ? scope->home() : scope;
  return h->owner() ? h->owner() : h;
}

// Checks an inherited member the new definition would override.
void check_override(object* scope, std::string_view name, uint32_t flags) {
  if (!g_warning_level) return;
  variable* inherited = scope->resolve(name, false, false);
  if (!inherited || (inherited->flags() & k_flag_private)) return;
  if (inherited->flags() & k_flag_final)
    ORV_ERROR(k_msg_override_final);
  else if (g_warning_level > 1 && !(flags & k_flag_override))
    report_warning(k_msg_override_prefix);
}

// Reads a function or method definition after its keyword. Returns the entity (null when it
// was skipped or is an anonymous literal's failure).
exectable* define(object* scope, uint32_t mode, uint32_t flags, bool anonymous) {
  flags = read_definition_prefixes(flags);
  skip_blanks();
  bool tolerant = false;
  if (!anonymous && *cur() == '?') {
    tolerant = true;
    ++cur();
  }
  // A literal may carry a name (serialised methods do): it names the entity, defines nothing.
  std::string_view name = read_name();
  if (!anonymous && name.empty()) {
    ORV_ERROR(k_msg_syntax);
    return nullptr;
  }
  if (!anonymous) {
    pcbel* found = scope->find_child(name);
    variable* existing = found ? found->as_variable() : nullptr;
    if (!existing && mode == k_kind_method) {
      check_override(scope, name, flags);
    } else if (existing && !(existing->flags() & (k_flag_abstract | k_flag_virtual))) {
      bool skip = false;
      if (flags & (k_flag_abstract | k_flag_virtual)) {
        skip = true;
      } else if (owner_of(scope)->kind() != k_kind_record && !(flags & k_flag_override)) {
        // A module mixed into itself at definition is its own owner, whatever its home.
        object* own = scope->owner() ? scope->owner() : scope;
        if (((owner_of(scope)->kind() | own->kind()) & k_kind_mixing) || tolerant) {
          skip = true;
        } else {
          ORV_ERROR(k_msg_already_defined);
          skip = true;
        }
      } else if (owner_of(scope)->kind() == k_kind_record && !tolerant && !(flags & k_flag_override) &&
                 g_warning_level > 1) {
        report_warning(k_msg_no_override);
      }
      if (skip) {
        skip_signature_and_body();
        return nullptr;
      }
      destroy(existing);
    } else if (existing) {
      destroy(existing);
    }
  }
  exectable* e;
  if (mode == k_kind_function) {
    e = new Func(text(name));
  } else {
    e = (flags & k_flag_virtual) ? static_cast<exectable*>(new VirtualMethod(text(name))) : new Method(text(name));
    e->set_home(home_of(scope));
  }
  e->set_flags(flags | k_flag_default);
  skip_blanks();
  e->set_source(cur());
  if (peek() == '(') skip_group();
  if (peek() == ':' && cur()[1] != ':') {
    ++cur();
    read_name();
    if (peek() == '[') {
      while (!at_end() && *cur() != ']') ++cur();
      if (!at_end()) ++cur();
    }
  }
  if (!anonymous) scope->append_child(e);
  if (mode == k_kind_function)
    run_static_statements(anonymous ? static_cast<object*>(e) : scope);
  else
    skip_statement_cached();
  e->set_source_end(cur());
  if (in_transient_text(e->source())) e->own_source();
  return e;
}

result define_function(object* body, uint32_t flags) {
  define(body, k_kind_function, flags, false);
  return g_unwinding ? k_exception : k_normal;
}

result define_method(object* body, uint32_t flags) {
  define(body, k_kind_method, flags, false);
  return g_unwinding ? k_exception : k_normal;
}

void method_literal(object* scope, variant& out, bool is_function) {
  exectable* e = define(scope, is_function ? k_kind_function : k_kind_method, 0, true);
  if (!e) {
    out = variant();
    return;
  }
  // A literal belongs to no scope; it lives as long as something refers to it, and resolves
  // names through the scope it was written in.
  e->set_home(home_of(scope));
  out = variant(static_cast<variable*>(e));
  hold_call_result(e);
}

result define_operator(object* body, uint32_t flags) {
  skip_blanks();
  const char* start = cur();
  while (!at_end() && *cur() != '(' && *cur() != ' ' && *cur() != '\t') ++cur();
  std::string_view op(start, size_t(cur() - start));
  if (flags & k_flag_static) return ORV_ERROR(k_msg_static_operator), g_unwinding ? k_exception : k_normal;
  if (op.empty()) return ORV_ERROR(k_msg_no_operator), g_unwinding ? k_exception : k_normal;
  if (!std::strchr("!#%&=~^|+-*/<>", op[0])) return ORV_ERROR(k_msg_illegal_operator), g_unwinding ? k_exception : k_normal;
  text name("%operator");
  name.append(op);
  if (pcbel* existing = body->find_child(name.view())) {
    if (flags & k_flag_override) {
      destroy(existing);
    } else {
      ORV_ERROR(k_msg_already_defined);
      skip_signature_and_body();
      return g_unwinding ? k_exception : k_normal;
    }
  } else {
    check_override(body, name.view(), flags);
  }
  auto* m = new Method(name);
  m->set_home(home_of(body));
  m->set_flags(flags | k_flag_default);
  skip_blanks();
  m->set_source(cur());
  skip_signature_and_body();
  m->set_source_end(cur());
  body->append_child(m);
  return g_unwinding ? k_exception : k_normal;
}

result define_intercept(object* body, uint32_t flags) {
  std::string_view name = read_name();
  if (name.empty()) return ORV_ERROR(k_msg_syntax), k_exception;
  if (pcbel* existing = body->find_child(name)) {
    if (flags & k_flag_override) destroy(existing);
    else ORV_ERROR(k_msg_already_defined);
  }
  auto* icp = new Intercepter(text(name));
  icp->set_flags(flags | k_flag_default);
  icp->set_home(home_of(body));
  if (peek() != '(') {
    delete icp;
    return ORV_ERROR(k_msg_syntax), k_exception;
  }
  ++cur();
  for (;;) {
    std::string_view target = read_name();
    if (!target.empty()) {
      pcbel* found = body->find_child(target);
      variable* v = found ? found->as_variable() : nullptr;
      object* o = v ? v->as_object() : nullptr;
      if (!found) {
        if (g_warning_level) report_error(name, k_msg_undefined_tail);  // named for the intercepter
      } else if (o && (o->kind() & k_mask_callable)) {
        auto* e = static_cast<exectable*>(o);
        if (e->intercepter()) ORV_ERROR(k_msg_already_intercepted);
        else e->set_intercepter(icp);
      }
    }
    if (peek() == ',') {
      ++cur();
      continue;
    }
    break;
  }
  if (peek() != ')') {
    delete icp;
    return ORV_ERROR(k_msg_syntax), k_exception;
  }
  ++cur();
  if (peek() != '{') {
    delete icp;
    return ORV_ERROR(k_msg_syntax), k_exception;
  }
  ++cur();
  icp->set_source(cur());
  block_extent extent = find_block_extent();
  cur() = extent.after;
  body->append_child(icp);
  return g_unwinding ? k_exception : k_normal;
}

}  // namespace

// ---- the parameter list read once ----

namespace {

// Signatures by source position (process-wide, like the scan caches). Never destroyed:
// entities that outlive the run may still let go of theirs during exit.
std::unordered_map<const char*, call_signature*>& g_signatures =
    *new std::unordered_map<const char*, call_signature*>;

}  // namespace

void release_signature(call_signature* s) {
  if (!s || --s->refs > 0) return;
  if (s->shared) g_signatures.erase(s->source);
  release_int_function(s->native);
  delete s;
}

namespace {

// Gives the frame its "arguments" array: the list's own array when it owns it, else a copy.
void attach_arguments(object* frame, argument* args) {
  Array* values = args ? args->values() : nullptr;
  if (values && args->owns_values()) {
    args->release_values();
    frame->append_child(values);
  } else {
    auto* copy = new Array(text("arguments"));
    if (values)
      for (int32_t i = 0; i < args->count(); ++i)
        if (variable* e = args->at(i)) copy->write(i, e->value());
    frame->append_child(copy);
  }
}

// Binds parameter `p` to the argument at `position`; false when there is none.
bool bind_argument(variable* p, argument* args, int32_t position) {
  if (!args || position >= args->count()) return false;
  variable* a = args->at(position);
  if (!a) return false;
  variable* by_reference = a->value().entity();
  if (a->target() && by_reference && by_reference->level() < k_level_object) {
    p->link(by_reference);
    p->set_level(k_level_alias);  // reading and assigning go to the caller's variable
  } else {
    variant v = a->value();
    v.dereference();
    p->set_value(v);
  }
  return true;
}

// Reads parameters from the cursor, `position` of them bound already. With `between` the
// cursor is just after a parameter, where "," or ")" follows. `record` collects what is read.
void bind_from_text(object* frame, argument* args, bool member_mode, int32_t position, bool between,
                    call_signature* record) {
  for (;;) {
    if (!between) {
      if (peek() == ')') {
        ++cur();
        return;
      }
      uint32_t flags = k_flag_default;
      while (member_mode) {
        if (match_keyword("const")) flags |= k_flag_const;
        else if (match_keyword("private")) flags |= k_flag_private;
        else if (match_keyword("public")) flags |= k_flag_public;
        else if (match_keyword("protected")) flags |= k_flag_protected;
        else break;
        skip_blanks();
      }
      std::string_view name = read_name();
      if (name.empty()) {
        if (record) record->clean = false;
        return (void)ORV_ERROR(k_msg_syntax);
      }
      bool duplicate = frame->find_child(name) != nullptr;
      if (duplicate) ORV_ERROR(k_msg_already_defined);
      bool reserved = (record || g_warning_level) && is_reserved_word(name);
      if (g_warning_level && reserved) report_warning(k_msg_reserved);
      auto* p = new variable(text(name), flags);
      if (peek() == '[') {
        while (!at_end() && *cur() != ']') ++cur();
        if (at_end()) {
          delete p;
          if (record) record->clean = false;
          return (void)ORV_ERROR(k_msg_syntax);
        }
        ++cur();
      }
      parameter_form form;
      if (peek() == ':' && cur()[1] != '=') {
        ++cur();
        std::string_view type = read_name();
        bool array_of = false;
        if (peek() == '[') {
          while (!at_end() && *cur() != ']') ++cur();
          if (!at_end()) ++cur();
          array_of = true;
        }
        set_declared_type(*p, type, array_of);
        form.typed = true;
        form.type = type;
        form.array_of = array_of;
      }
      form.bind_at = cur();
      bool bound = bind_argument(p, args, position);
      frame->append_child(p);
      if (peek() == '=') {
        ++cur();
        form.default_at = cur();
        if (!bound) {
          variant v;
          evaluate(frame, v);
          v.dereference();
          if (!g_unwinding) p->set_value(v);
        } else {
          skip_expression(")");
        }
        form.default_end = cur();
      }
      ++position;
      if (record) {
        if (duplicate || reserved || g_unwinding) record->clean = false;
        form.name = p->name();
        record->params.push_back(std::move(form));
      }
    }
    between = false;
    if (peek() == ',') {
      ++cur();
      continue;
    }
    if (peek() == ')') {
      ++cur();
      return;
    }
    if (record) record->clean = false;
    return (void)ORV_ERROR(k_msg_syntax);
  }
}

void bind_recording(object* frame, argument* args, bool member_mode, call_signature* record) {
  attach_arguments(frame, args);
  if (peek() != '(') return;
  ++cur();
  bind_from_text(frame, args, member_mode, 0, false, record);
}

// Binds as the text path would, from what the first call read. A default that ends elsewhere
// than it did then, or raises, hands the rest of the list back to the text path.
void bind_from_signature(object* frame, argument* args, const call_signature& sig) {
  attach_arguments(frame, args);
  int32_t position = 0;
  for (const parameter_form& form : sig.params) {
    auto* p = new variable(form.name, k_flag_default);
    if (form.typed) set_declared_type(*p, form.type, form.array_of);
    cur() = form.bind_at;
    bool bound = bind_argument(p, args, position);
    frame->append_child(p);
    ++position;
    if (form.default_at && !bound) {
      cur() = form.default_at;
      variant v;
      evaluate(frame, v);
      v.dereference();
      if (!g_unwinding) p->set_value(v);
      if (g_unwinding || cur() != form.default_end) return bind_from_text(frame, args, false, position, true, nullptr);
    }
  }
  cur() = sig.body_at;
}

}  // namespace

void bind_parameters(object* frame, argument* args, bool member_mode) {
  bind_recording(frame, args, member_mode, nullptr);
}

namespace {

// Call results that refer to entities live until the statement that made the call ends.

void run_statements(exectable* frame, result& r, block_extent extent, call_signature* sig = nullptr) {
  r = k_normal;
  for (size_t i = 0; r == k_normal && cur() < extent.end && !at_end(); ++i) {
    skip_blanks();
    if (cur() >= extent.end) break;
    fast_slot* slot = nullptr;
    if (sig && i < call_signature::k_body_slots) {
      if (sig->slots_epoch != g_forms_epoch) {
        for (fast_slot& s : sig->body_slots) s = fast_slot();
        sig->slots_epoch = g_forms_epoch;
      }
      slot = &sig->body_slots[i];
    }
    r = execute_statement_at(frame, slot);
  }
}

void settle_record(call_signature* record);

// Runs the body at the cursor. `record`, when given, learns where the body lies and is settled
// before the body runs, so calls the body makes already use it.
void run_body(exectable* frame, result& r, call_signature* record) {
  if (peek() == '{') {
    if (record) record->body_at = cur();
    ++cur();
    block_extent extent = find_block_extent();
    if (record) {
      record->extent = extent;
      settle_record(record);
    }
    run_statements(frame, r, extent);
  } else {
    if (record) {
      record->body_at = cur();
      settle_record(record);
    }
    r = execute_statement(frame);
  }
}

// Runs the body from what the first call read.
void run_body_from_signature(exectable* frame, result& r, call_signature& sig) {
  if (*sig.body_at == '{') {
    cur() = sig.body_at + 1;
    run_statements(frame, r, sig.extent, &sig);
  } else {
    cur() = sig.body_at;
    r = execute_statement(frame);
  }
}

// The text a ready signature was read from, still in place at its source.
bool same_text(const call_signature* sig) {
  if (sig->now != call_signature::state::ready) return true;
  // Stops at the end of a shorter text now in that place.
  return std::strncmp(sig->source, sig->copy.c_str(), sig->copy.length()) == 0;
}

// The signature for `callee`'s source: shared with the executables defined from the same text.
call_signature* attach_signature(exectable* callee) {
  const char* source = callee->source();
  call_signature* sig = nullptr;
  auto [it, inserted] = g_signatures.try_emplace(source, nullptr);
  if (!inserted && same_text(it->second)) {
    sig = it->second;
  } else {
    sig = new call_signature;
    sig->source = source;
    if (inserted) {
      sig->shared = true;
      it->second = sig;
    }
  }
  ++sig->refs;
  callee->signature = sig;
  return sig;
}

// The signature a call of `callee` runs from, or null when the call reads the text. Sets
// `record` when this call is to read the text and keep what it read.
call_signature* signature_of(exectable* callee, call_signature*& record) {
  record = nullptr;
  if (!g_fast || !callee->source()) return nullptr;
  call_signature* sig = callee->signature;
  if (!sig || sig->source != callee->source()) {
    if (sig && sig->busy) return nullptr;
    release_signature(sig);
    callee->signature = nullptr;
    sig = attach_signature(callee);
  }
  switch (sig->now) {
    case call_signature::state::ready: return sig;
    case call_signature::state::fresh:
      sig->now = call_signature::state::reading;
      sig->clean = true;
      sig->params.clear();
      sig->body_at = nullptr;
      ++sig->busy;
      record = sig;
      return nullptr;
    default: return nullptr;
  }
}

// Once the first call reached its body: the record is kept when reading the list had no effect
// a later call would miss. An exception before the body leaves it to be read again next time.
void settle_record(call_signature* record) {
  --record->busy;
  if (!record->body_at) {
    record->now = call_signature::state::fresh;
    return;
  }
  size_t span = size_t(record->body_at - record->source);
  bool quiet = record->clean && !std::memchr(record->source, '\n', span) && !std::memchr(record->source, '#', span);
  if (!quiet) {
    record->now = call_signature::state::text_only;
    return;
  }
  const char* end = *record->body_at == '{' ? record->extent.after : record->body_at;
  record->copy = text(record->source, size_t(end - record->source));
  record->now = call_signature::state::ready;
}

void intercepted_call(exectable* target, Intercepter* icp, variant& out, argument* args, object* context);

}  // namespace

void hold_call_result(variable* e) {
  auto* holder = new variable(text("$result"));
  holder->link(e);
  g_call_results.push_back(holder);
}

namespace {

// An entity dropped while a keep held it dies at the statement's end, whoever else refers to
// it then: the holder owns it.
void hold_dropped(variable* e) {
  auto* holder = new variable(text("$dropped"));
  holder->link(e);
  holder->own_target();
  g_call_results.push_back(holder);
}

}  // namespace

void swap_call_state(call_state& other) {
  g_call_results.swap(other.results);
  std::swap(g_call_depth, other.depth);
}

void release_call_results_after(size_t mark) {
  while (g_call_results.size() > mark) {
    variable* holder = g_call_results.back();
    g_call_results.pop_back();
    destroy(holder);
  }
}

namespace {

// Where a call was made from: the scanner's place and the current object, put back when the
// call returns.
struct call_site {
  const char* cursor;
  const char* statement_start;
  const char* line_start;
  pcbel* body;
  object* current;

  static call_site here() {
    return {cur(), g_scan.statement_start, g_scan.line_start, g_scan.body, g_current_object};
  }
  void restore() const {
    cur() = cursor;
    g_scan.statement_start = statement_start;
    g_scan.line_start = line_start;
    g_scan.body = body;
    g_current_object = current;
  }
};

// The result of a call lives on with the caller's statement. True when that result is the frame
// itself, which then leaves the tree instead of dying; else the caller ends the frame.
bool frame_outlives_call(variable* frame, const variant& out) {
  variable* e = out.entity();
  if (e == frame) {
    frame->unlink();
    hold_call_result(frame);
    return true;
  }
  if (e) hold_call_result(e);
  return false;
}

}  // namespace

void run_callable(exectable* callee, variant& out, argument* args, object* context, uint32_t mode,
                  bool through_intercepter) {
  out = variant();
  // The body may drop the callee, `this` or the home it runs in (o.m = 1, o = null): they
  // live until the call ends.
  keep hold_callee(callee);
  keep hold_context(context);
  keep hold_home(mode == k_kind_method ? callee->home() : nullptr);
  if (Intercepter* icp = callee->intercepter(); icp && through_intercepter)
    return intercepted_call(callee, icp, out, args, context);
  if (g_call_depth >= k_max_call_depth || platform::stack_low()) {
    ORV_ERROR(k_msg_too_deep);
    return;
  }
  ++g_call_depth;
  const call_site site = call_site::here();
  const char* save = site.cursor;
  bool save_dispatch = g_virtual_dispatch;
  cur() = callee->source();
  exectable* frame = mode == k_kind_method ? static_cast<exectable*>(new Method(text()))
                                           : static_cast<exectable*>(new Func(text()));
  if (mode == k_kind_method) frame->set_home(callee->home());
  frame->set_caller(context);
  frame->set_call_site(save);
  frame->set_source(callee->source());
  callee->append_child(frame);
  result r = k_normal;
  call_signature* record;
  if (call_signature* sig = signature_of(callee, record)) {
    ++sig->busy;  // it must not be replaced while this call runs from it
    bind_from_signature(frame, args, *sig);
    if (!g_unwinding) run_body_from_signature(frame, r, *sig);
    --sig->busy;
  } else {
    bind_recording(frame, args, false, record);
    if (peek() == ':' && cur()[1] != ':') {  // return type
      ++cur();
      std::string_view type = read_name();
      (void)type;
      if (peek() == '[') {
        while (!at_end() && *cur() != ']') ++cur();
        if (!at_end()) ++cur();
      }
    }
    if (!g_unwinding)
      run_body(frame, r, record);
    else if (record)
      settle_record(record);
  }
  if (r == k_return) out = g_jump.value;
  if (!frame_outlives_call(frame, out)) destroy(frame);
  site.restore();
  g_virtual_dispatch = save_dispatch;
  --g_call_depth;
}

// ---- calls by name from compiled forms ----

namespace {

// Frames of calls from values that left nothing behind: the frame, its arguments array and its
// parameter variables are taken again by the next call of a function with the same parameter
// names, so names resolved in the frame stay resolved (the name generation stays as it was
// when the frame returns under the same callee, as block bodies do).
struct pooled_frame {
  Func* frame;
  Array* arguments;
  const object* callee;  // where it was last taken into (compared, never followed)
};
std::vector<pooled_frame> g_frame_pool;
constexpr size_t k_frame_pool_max = 64;
const text k_arguments_name("arguments");

// Nothing outside refers to, watches or keeps `v`, and it refers to nothing.
bool unreferred(const variable* v) {
  return !v->first_referrer() && !v->watched() && !v->kept() && !v->target() && !v->keeper() &&
         !v->weak_target() && !v->in_destruction();
}

// A part of a frame as the call made it: unreferred, without children, other flags or a
// declared type; a parameter holds no entity.
bool untouched(const variable* v, uint32_t flags, int level) {
  return unreferred(v) && !v->first_child() && v->flags() == flags && v->level() == level && v->type().code == 0 &&
         !v->type().array_of && v->type().class_name.empty() && (level != k_level_plain || !v->value().entity());
}

// The pooled frame for `sig`'s parameters, or null.
pooled_frame* pooled_for(const call_signature* sig) {
  if (g_frame_pool.empty()) return nullptr;
  pooled_frame& f = g_frame_pool.back();
  pcbel* c = f.arguments->next_sibling();
  for (const parameter_form& form : sig->params) {
    if (!c || c->name() != form.name) return nullptr;
    c = c->next_sibling();
  }
  return c ? nullptr : &f;
}

// Keeps `frame` for a later call when its call left it as it was made; false otherwise.
bool pool_frame(Func* frame, Array* arguments, size_t params) {
  if (g_frame_pool.size() >= k_frame_pool_max || !unreferred(frame) || frame->loop_depth || frame->intercepter() ||
      frame->signature || frame->home() || frame->child_count() != params + 1 || frame->first_child() != arguments ||
      !untouched(arguments, k_flag_default, k_level_object) || arguments->name() != k_arguments_name ||
      arguments->element_count() != 0)
    return false;
  for (pcbel* c = arguments->next_sibling(); c; c = c->next_sibling())
    if (!c->as_variable() || c->as_variable()->as_object() || !untouched(c->as_variable(), k_flag_default, k_level_plain))
      return false;
  uint64_t generation = g_name_generation;
  const object* callee = frame->parent() ? frame->parent()->as_variable()->as_object() : nullptr;
  frame->unlink();
  arguments->clear_keeping_storage();
  for (pcbel* c = arguments->next_sibling(); c; c = c->next_sibling()) c->as_variable()->store(variant());
  g_name_generation = generation;
  g_frame_pool.push_back({frame, arguments, callee});
  return true;
}

}  // namespace

void clear_frame_pool() {
  for (pooled_frame& f : g_frame_pool) destroy(f.frame);
  g_frame_pool.clear();
}

namespace {

// A signature a call can bind from values alone: every parameter takes its argument as it is.
bool binds_plainly(const call_signature* sig) {
  for (const parameter_form& form : sig->params)
    if (form.typed || form.default_at) return false;
  return true;
}

}  // namespace

bool can_call_with_values(exectable* callee) {
  if (!g_fast || typeid(*callee) != typeid(Func) || !callee->source() || callee->intercepter()) return false;
  call_signature* sig = callee->signature;
  if (!sig || sig->source != callee->source() || sig->now != call_signature::state::ready || !binds_plainly(sig))
    return false;
  // At the depth bound or near the stack's end the text path makes the report.
  return g_call_depth < k_max_call_depth && !platform::stack_low();
}

// As run_callable with a list of plain values.
void call_with_values(exectable* callee, const variant* values, int32_t count, variant& out) {
  call_signature* sig = callee->signature;
  if (sig->native_now != call_signature::native_state::none &&
      call_natively(callee, *sig, values, count, k_max_call_depth - g_call_depth - 1, out))
    return;
  out = variant();
  keep hold_callee(callee);
  bool save_dispatch = g_virtual_dispatch;
  g_virtual_dispatch = false;  // a call by name, not through an object
  ++g_call_depth;
  const call_site site = call_site::here();
  const char* save = site.cursor;
  Func* frame;
  Array* arguments;
  if (pooled_frame* pooled = pooled_for(sig)) {
    uint64_t generation = g_name_generation;
    bool same_place = pooled->callee == callee;
    frame = pooled->frame;
    arguments = pooled->arguments;
    g_frame_pool.pop_back();
    frame->renew_serial();  // the serials a new frame and arguments array would take
    arguments->renew_serial();
    frame->set_call_site(save);
    frame->set_source(callee->source());
    callee->append_child(frame);
    for (int32_t i = 0; i < count; ++i) arguments->write(i, values[i]);
    pcbel* p = arguments->next_sibling();
    for (int32_t i = 0; p && i < count; ++i, p = p->next_sibling()) p->as_variable()->store(values[i]);
    if (same_place) g_name_generation = generation;
  } else {
    frame = new Func(text());
    frame->set_caller(nullptr);
    frame->set_call_site(save);
    frame->set_source(callee->source());
    callee->append_child(frame);
    arguments = new Array(k_arguments_name);
    for (int32_t i = 0; i < count; ++i) arguments->write(i, values[i]);
    frame->append_child(arguments);
    int32_t position = 0;
    for (const parameter_form& form : sig->params) {
      auto* p = new variable(form.name, k_flag_default);
      if (position < count) p->store(values[position]);
      frame->append_child(p);
      ++position;
    }
  }
  result r = k_normal;
  ++sig->busy;
  run_body_from_signature(frame, r, *sig);
  --sig->busy;
  if (r == k_return) out = g_jump.value;
  if (!frame_outlives_call(frame, out) && !pool_frame(frame, arguments, sig->params.size())) destroy(frame);
  site.restore();
  --g_call_depth;
  g_virtual_dispatch = save_dispatch;
}

void VirtualMethod::call(variant& out, argument* args, object* self) {
  if (g_virtual_dispatch) {
    object* h = home();
    for (object* d = h ? h->derived_instance() : nullptr; d; d = d->derived_instance()) {
      pcbel* m = d->find_child(name().view());
      variable* v = m ? m->as_variable() : nullptr;
      object* o = v ? v->as_object() : nullptr;
      if (o && o != this && (o->kind() & k_mask_callable)) return o->call(out, args, self);
    }
  }
  run_callable(this, out, args, self, k_kind_method);
}

namespace {

// The intercepter running the current interception (execute and deintercept read it).
struct interception {
  exectable* target;
  argument* args;
  object* context;
  variant result;
};
std::vector<interception*> g_interceptions;

void intercepted_call(exectable* target, Intercepter* icp, variant& out, argument* args, object* context) {
  const char* save = cur();
  interception state{target, args, context, variant()};
  g_interceptions.push_back(&state);
  cur() = icp->source();
  auto* values = new Array(text("arguments"));
  if (args)
    for (int32_t i = 0; i < args->count(); ++i)
      if (variable* a = args->at(i)) values->write(i, a->value());
  icp->append_child(values);
  auto* t = new variable(text("target"), k_flag_default | k_flag_const);
  icp->append_child(t);
  t->store(variant(static_cast<variable*>(target)));
  auto* c = new variable(text("caller"), k_flag_default | k_flag_const);
  icp->append_child(c);
  c->store(variant(static_cast<variable*>(context)));
  block_extent extent = find_block_extent();  // the body starts just after its "{"
  result r = k_normal;
  while (r == k_normal && cur() < extent.end && !at_end()) {
    skip_blanks();
    if (cur() >= extent.end || *cur() == '}') break;
    r = execute_statement(icp);
  }
  out = r == k_return ? g_jump.value : state.result;
  destroy(values);
  destroy(t);
  destroy(c);
  g_interceptions.pop_back();
  cur() = save;
}

variant& intercepter_execute(variant& out) {
  out = variant();
  if (g_interceptions.empty()) return out;
  interception* s = g_interceptions.back();
  if (!s->target) return out;
  run_callable(s->target, out, s->args, s->context,
               (s->target->kind() & k_kind_method) ? k_kind_method : k_kind_function, false);
  s->result = out;
  return out;
}

variant& intercepter_deintercept(variant& out) {
  out = variant(false);
  if (g_interceptions.empty()) return out;
  interception* s = g_interceptions.back();
  if (s->target && s->target->intercepter()) {
    s->target->set_intercepter(nullptr);
    out = variant(true);
  }
  return out;
}

}  // namespace

variable* Intercepter::resolve(std::string_view name, bool climb, bool own_only) {
  if (name.empty()) {
    ORV_ERROR("Runtime Error: no name.");
    return nullptr;
  }
  if (name == "execute" || name == "deintercept") {
    if (pcbel* found = find_child(name)) return found->as_variable();
    auto* m = new PresetMethod(text(name),
                               name == "execute"
                                   ? [](variant& out, const variant&, argument*) { intercepter_execute(out); }
                                   : [](variant& out, const variant&, argument*) { intercepter_deintercept(out); },
                               variant());
    append_child(m);
    return m;
  }
  return object::resolve(name, climb, own_only);
}

void install_functions() {
  clear_frame_pool();
  g_hold_until_statement_end = hold_dropped;
  g_statements.function_definition = define_function;
  g_statements.method_definition = define_method;
  g_statements.operator_definition = define_operator;
  g_statements.intercept = define_intercept;
  g_definitions.method_literal = method_literal;
}

}  // namespace orv
