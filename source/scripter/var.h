// Variables: declared types and their check, the assignment operators that follow a
// reference, declarations, literal initialisers, and the typeof / defined / create / delete
// forms.
#ifndef ORV_SCRIPTER_VAR_H
#define ORV_SCRIPTER_VAR_H

#include <string_view>

#include "scripter/report.h"
#include "scripter/rootobj.h"

namespace orv {

// Applies the assignment operator at the cursor to `target` (already followed through its
// aliases); `value` receives the expression's result. False when no operator follows.
bool apply_assignment(variable* target, object* scope, variant& value);
// The end of an assignment to `target` whose operator is at `op_at` and whose right side a
// compiled form evaluated (`right`, settled), as apply_assignment ends it.
void finish_assignment(variable* target, const char* op_at, variant& right, variant& value);

// Dereferences a value about to be stored, except that a reference to an enum element stays
// one: the holder then still knows which element it holds (its pseudo-members, its dump).
void settle_value(variant& v);

// Reads "[ ... ]" or "{ ... }" at the cursor into `target` (elements, or named fields).
void read_initialiser(object* scope, object* target);

// `typeof` and `defined`, the cursor just after the keyword.
void eval_typeof(object* scope, variant& out);
void eval_defined(object* scope, variant& out);

// `x as name`: makes name an alias of x in the scope.
void make_alias(object* scope, variant& x);

// The `var` / `const` / `field` statement (cursor after the keyword) and `var` inside an
// expression (the value refers to the last declared variable).
[[nodiscard]] result declare_statement(object* scope, uint32_t flags);
void declare_in_expression(object* scope, variant& out);
[[nodiscard]] result create_statement(object* scope);
[[nodiscard]] result delete_statement(object* scope);

// Declared types: the code of a type name (a class name gives 0x10 and sets class_name).
bool type_code_of(std::string_view name, uint32_t& code);
void set_declared_type(variable& v, std::string_view name, bool array_of);
text declared_type_text(const variable& v);
// The check run by assignment at a non-zero warning level; false refuses (it has reported).
bool check_declared_type(variable& v, const variant& value, bool silent);

// The reserved words a declaration may not use.
bool is_reserved_word(std::string_view word);

// Lists the objects still alive at the end of a run (warning level above 1) and destroys them.
void end_of_run_report();

}  // namespace orv

#endif
