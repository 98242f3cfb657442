// Expression evaluation straight from the source text.
//
// There is no parse tree: every evaluation reads the text at the cursor, computes values while
// it reads and leaves the cursor after the expression. A value read from a name, a member or
// an element keeps that entity as its reference, so an assignment that follows writes through
// it. Parts that must not run (a decided "&&" or "||", the other branch of "?:") are skipped
// without evaluating anything.
#ifndef ORV_SCRIPTER_TERM_H
#define ORV_SCRIPTER_TERM_H

#include <string_view>

#include "scripter/rootobj.h"

namespace orv {

// The last member name read after a "." (value methods and object methods read it).
inline text g_member_name;
// Set while `defined` reads its operand: names are looked up without creating anything.
inline bool g_probe = false;
// The parent of the variable an assignment's right side is being evaluated for.
inline variable* g_assign_parent = nullptr;

// The full expression at the cursor, evaluated in `scope`. Null at the end of the text.
void evaluate(object* scope, variant& out);
// The same, with a slot that remembers the expression's compiled form (loop conditions).
struct fast_slot;
void evaluate_at(object* scope, variant& out, fast_slot* slot);
// One operand with its postfix keyword operators (isnull, in, as ...).
void evaluate_operand(object* scope, variant& out);
// A primary with its member, call and index loop (no postfix keywords).
void evaluate_primary(object* scope, variant& out);
// For a compiled form that ran part of an expression (a call) and leaves the rest to the text:
// the right operand of a two-operand operator of `level` (11 for * / %) at the cursor, the
// operator `op` of `length` bytes applied as the text applies it, and a name's value after
// its access loop when no assignment follows.
void evaluate_right_operand(object* scope, variant& out, int level);
void combine_operands(const char* op, int length, variant& left, variant& right);
void settle_name_value(object* scope, variant& out);
// The value an expression stands for: evaluated and dereferenced.
variant evaluate_value(object* scope);

// Moves the cursor over one expression without evaluating it; stops before ",", ";", ":",
// ")", "}", "]" or a character of `stop`.
void skip_expression(std::string_view stop = {});

// The arguments of a call; the cursor is just after "(" and ends after ")". The caller owns
// the list.
argument* read_arguments(object* scope, variable* context);

// True when an assignment ("=" but not "==", or ":=") starts at the cursor (blanks skipped).
bool assignment_at_cursor();

// What follows the name just read, for the object model's fields created on assignment.
token_probe probe_after_name();

// A value read from `v` with `v` as its reference (computed values are remembered so that
// reading through the reference sees them).
void read_reference(variable* v, variant& out);
// Follows alias links to the entity an alias names.
variable* follow_aliases(variable* v);

// The current scope's home object and self value, as `this` and `.x` see them.
inline object* home_of(object* scope) {
  if (!scope) return nullptr;
  object* h = scope->home();
  return h ? h : scope;
}

// Keywords whose definitions belong to later layers. Each reads its form at the cursor (just
// after the keyword) and leaves the value in `out`; unset ones report a syntax error.
struct definition_hooks {
  void (*object_literal)(object* scope, variant& out) = nullptr;    // object { ... }
  void (*method_literal)(object* scope, variant& out, bool is_function) = nullptr;
  void (*enum_literal)(object* scope, variant& out) = nullptr;
  void (*eval_keyword)(object* scope, variant& out) = nullptr;
  void (*proxy_literal)(object* scope, variant& out) = nullptr;
  void (*packed_literal)(variant& out) = nullptr;  // "%T", "%I…" (serialised values)
  // Calls `callee` with `args` on behalf of `self`; the default is callee->call.
  void (*call)(object* callee, variant& out, argument* args, object* self) = nullptr;
  // Constructs an instance of a class or record (new); the default is new_instance.
  object* (*construct)(object* klass, argument* args) = nullptr;
};
inline definition_hooks g_definitions;

}  // namespace orv

#endif
