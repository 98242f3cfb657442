// What the scanner and the error reporter need from the statement executor, the expression
// evaluator and the entity tree, which are built on top of them.
//
// The executor installs these once at start-up; until then the defaults keep every scanner
// primitive safe to call (no expression is read, no statement runs, bodies have no names).
// Bodies are opaque `pcbel` pointers here: nothing in this layer looks inside one.
#ifndef ORV_SCRIPTER_HOOKS_H
#define ORV_SCRIPTER_HOOKS_H

#include <string_view>

#include "scripter/report.h"

namespace orv {

struct exec_hooks {
  // Evaluates the expression at the cursor and gives its truth value (#if, #elif).
  bool (*eval_truth)() = [] { return false; };
  // Evaluates the expression at the cursor and appends its text to `out` (a null value adds
  // nothing). Returns true when the value is a string.
  bool (*eval_text)(text& out) = [](text&) { return false; };
  // Executes one statement at the cursor in the current body.
  result (*execute_statement)() = [] { return k_normal; };

  // True when `body` itself defines `name` (here-documents).
  bool (*body_defines)(pcbel* body, std::string_view name) =
      [](pcbel*, std::string_view) { return false; };
  // Creates the variable `name` in `body` holding the string `value` (here-documents).
  void (*define_text)(pcbel* body, std::string_view name, const text& value) =
      [](pcbel*, std::string_view, const text&) {};
  // Records `position` as the start of the pending-includes list of `body` (#using).
  void (*set_pending_includes)(pcbel* body, const char* position) = [](pcbel*, const char*) {};

  // The entity's name, null or empty for an unnamed one (reports).
  const char* (*entity_name)(const pcbel* e) = [](const pcbel*) -> const char* {
    return nullptr;
  };
  // The owning entity, or null (reports: module nest, nearest named ancestor).
  pcbel* (*entity_parent)(const pcbel* e) = [](const pcbel*) -> pcbel* { return nullptr; };
  // The body that called `body` and the text position of that call, or null when `body` was
  // not entered by a call (reports: "called at", stack trace).
  pcbel* (*calling_body)(const pcbel* body) = [](const pcbel*) -> pcbel* { return nullptr; };
  const char* (*calling_position)(const pcbel* body) = [](const pcbel*) -> const char* {
    return nullptr;
  };
};

inline exec_hooks g_hooks;

}  // namespace orv

#endif
