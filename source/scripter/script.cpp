// Statement execution and the run of a script: the dispatcher, blocks, the control statements,
// the pragma statement and the interpreter run.
//
// Loops hold no state between iterations but positions: every iteration re-reads its
// condition and body from the text. A block's local names live in a block body that dies when
// the block ends; loop variables die with their loop.
#include "scripter/exec.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "document.h"
#include "platform/system.h"
#include "scripter/array.h"
#include "scripter/array_methods.h"
#include "scripter/class.h"
#include "scripter/error.h"
#include "scripter/extern.h"
#include "scripter/fastpath.h"
#include "scripter/function.h"
#include "scripter/hooks.h"
#include "scripter/includes.h"
#include "scripter/incfunc.h"
#include "scripter/scan.h"
#include "scripter/serial.h"
#include "scripter/srcmgr.h"
#include "scripter/term.h"
#include "scripter/text_methods.h"
#include "scripter/var.h"

namespace orv {

namespace {

// ---- messages ----
constexpr std::string_view k_msg_syntax = "Syntax Error";
constexpr std::string_view k_msg_syntax_stall = "Syntax Error(REM:120409)";
constexpr std::string_view k_msg_already_defined = "Already defined";
constexpr std::string_view k_msg_array_changed = "Array length changed";
constexpr std::string_view k_msg_limit = "Runtime Error: Limit value required (0..)";
constexpr std::string_view k_msg_undefined = "Undefined";
constexpr std::string_view k_msg_too_deep = "Runtime Error: statement nesting too deep";
constexpr std::string_view k_msg_no_close_brace =
    "Syntax Error:\x91\xCE\x89\x9E\x82\xB7\x82\xE9 } \x82\xAA\x82\xA0\x82\xE8\x82\xDC\x82\xB9\x82\xF1(1204-09)";  // "Syntax Error:対応する } がありません(1204-09)"
constexpr std::string_view k_msg_undefined_label =
    " \x82\xCD\x96\xA2\x92\xE8\x8B\x60\x83\x89\x83\x78\x83\x8B\x82\xC5\x82\xB7";  // " は未定義ラベルです"
constexpr std::string_view k_msg_loop_type =
    "Syntax Error : \x8C\x5E\x82\xCD 'int' \x82\xB5\x82\xA9\x8E\x77\x92\xE8\x82\xC5\x82\xAB\x82\xDC\x82\xB9\x82\xF1";  // "Syntax Error : 型は 'int' しか指定できません"
constexpr std::string_view k_msg_null_intended =
    "Runtime Error: null \x82\xC5\x82\xB7\x82\xAA\x88\xD3\x90\x7D\x82\xB5\x82\xBD\x82\xE0\x82\xCC\x82\xC5\x82\xB7\x82\xA9\x81\x48";  // "Runtime Error: null ですが意図したものですか？"
constexpr std::string_view k_msg_not_array_head =
    "Runtime Error: \x94\x7A\x97\xF1\x82\xC5\x82\xCD\x82\xA0\x82\xE8\x82\xDC\x82\xB9\x82\xF1 \x81\xCB ";  // "Runtime Error: 配列ではありません ⇒ "
constexpr std::string_view k_msg_start_not_int =
    "Runtime Error: \x8F\x89\x8A\xFA\x92\x6C\x82\xCD\x90\xAE\x90\x94\x82\xC5\x82\xC8\x82\xAF\x82\xEA\x82\xCE\x82\xA2\x82\xAF\x82\xDC\x82\xB9\x82\xF1";  // "Runtime Error: 初期値は整数でなければいけません"
constexpr std::string_view k_msg_repeat_count_head =
    "Runtime Error: \x8C\x4A\x95\xD4\x82\xB5\x90\x94\x82\xCD\x90\xB3\x90\xAE\x90\x94\x82\xC5\x82\xC8\x82\xAF\x82\xEA\x82\xCE\x82\xA2\x82\xAF\x82\xDC\x82\xB9\x82\xF1\x81\x42\x8E\x77\x92\xE8\x82\xB5\x82\xBD\x92\x6C\x82\xCD ";  // "Runtime Error: 繰返し数は正整数でなければいけません。指定した値は "
constexpr std::string_view k_msg_repeat_count_tail =
    " \x82\xC5\x82\xB7\x81\x42";  // " です。"
constexpr std::string_view k_msg_not_integer =
    "Runtime Error: \x90\xAE\x90\x94\x82\xC5\x82\xC8\x82\xAF\x82\xEA\x82\xCE\x82\xA2\x82\xAF\x82\xDC\x82\xB9\x82\xF1";  // "Runtime Error: 整数でなければいけません"
constexpr std::string_view k_msg_not_object_head =
    "Runtime Error: [";  // "Runtime Error: ["
constexpr std::string_view k_msg_not_object_mid =
    "]:(";  // "]:("
constexpr std::string_view k_msg_not_object_tail =
    ") \x82\xCDobject\x82\xC5\x82\xCD\x82\xA0\x82\xE8\x82\xDC\x82\xB9\x82\xF1\x81\x42";  // ") はobjectではありません。"
constexpr std::string_view k_msg_default_twice =
    "Syntax Error: default\x95\xB6\x82\xAA\x8A\xF9\x82\xC9\x82\xA0\x82\xE8\x82\xDC\x82\xB7";  // "Syntax Error: default文が既にあります"
constexpr std::string_view k_msg_bad_continue =
    "Syntax Error: \x96\xB3\x8C\xF8\x82\xC8" "continue\x82\xC5\x82\xB7";  // "Syntax Error: 無効なcontinueです"
constexpr std::string_view k_msg_break_too_many =
    "break\x83\x8C\x83\x78\x83\x8B\x90\x94\x82\xAA\x91\xE5\x82\xAB\x82\xB7\x82\xAC\x82\xDC\x82\xB7";  // "breakレベル数が大きすぎます"
constexpr std::string_view k_msg_continue_too_many =
    "continue\x83\x8C\x83\x78\x83\x8B\x90\x94\x82\xAA\x91\xE5\x82\xAB\x82\xB7\x82\xAC\x82\xDC\x82\xB7";  // "continueレベル数が大きすぎます"
constexpr std::string_view k_msg_break_outside =
    "switch \x82\xDC\x82\xBD\x82\xCD\x8C\x4A\x95\xD4\x82\xB5\x95\xB6\x88\xC8\x8A\x4F\x82\xC5 break \x82\xF0\x8C\x9F\x8F\x6F\x82\xB5\x82\xDC\x82\xB5\x82\xBD";  // "switch または繰返し文以外で break を検出しました"
constexpr std::string_view k_msg_continue_outside =
    "\x8C\x4A\x95\xD4\x82\xB5\x95\xB6\x88\xC8\x8A\x4F\x82\xC5 continue \x82\xF0\x8C\x9F\x8F\x6F\x82\xB5\x82\xDC\x82\xB5\x82\xBD";  // "繰返し文以外で continue を検出しました"
constexpr std::string_view k_msg_no_catch =
    "Syntax Error: catch \x90\xDF\x82\xAA\x82\xA0\x82\xE8\x82\xDC\x82\xB9\x82\xF1";  // "Syntax Error: catch 節がありません"
constexpr std::string_view k_msg_with_not_object =
    "Runtime Error: \x83\x49\x83\x75\x83\x57\x83\x46\x83\x4E\x83\x67\x82\xC5\x82\xCD\x82\xA0\x82\xE8\x82\xDC\x82\xB9\x82\xF1 \x81\xCB ";  // "Runtime Error: オブジェクトではありません ⇒ "
constexpr std::string_view k_msg_static_forbidden =
    "Syntax Error :static \x82\xCD\x8B\x4C\x8F\x71\x82\xC5\x82\xAB\x82\xDC\x82\xB9\x82\xF1";  // "Syntax Error :static は記述できません"
constexpr std::string_view k_msg_stray_else =
    "Syntax Error: \x91\xCE\x89\x9E\x82\xB7\x82\xE9 if \x82\xAA\x82\xA0\x82\xE8\x82\xDC\x82\xB9\x82\xF1";  // "Syntax Error: 対応する if がありません"
constexpr std::string_view k_msg_unhandled =
    "\x83\x6E\x83\x93\x83\x68\x83\x8B\x82\xB3\x82\xEA\x82\xC4\x82\xA2\x82\xC8\x82\xA2 ";  // "ハンドルされていない "
constexpr std::string_view k_msg_unhandled_value =
    "\x83\x6E\x83\x93\x83\x68\x83\x8B\x82\xB3\x82\xEA\x82\xC4\x82\xA2\x82\xC8\x82\xA2 Exception: ";  // "ハンドルされていない Exception: "

exectable* as_scope(object* o) {
  return o && (o->kind() & k_mask_executable_scope) ? static_cast<exectable*>(o) : nullptr;
}

int32_t& loop_depth(object* body) {
  static int32_t none = 0;
  exectable* b = as_scope(body);
  if (b) return b->loop_depth;
  none = 0;
  return none;
}


// Evaluates "( expression )" and gives its truth; false with a report when "(" is missing.
// `slot` remembers the expression's compiled form.
bool condition(object* body, fast_slot* slot = nullptr) {
  if (peek() != '(') {
    report_error(k_msg_syntax);
    return false;
  }
  ++cur();
  skip_blanks();
  if (bool t; loop_condition_compiled(body, slot, t)) {
    if (peek() == ')') {
      ++cur();
      return t;
    }
    report_error(k_msg_syntax);
    return t;
  }
  variant v;
  evaluate_at(body, v, slot);
  if (peek() == ')')
    ++cur();
  else
    report_error(k_msg_syntax);
  v.dereference();
  return v.truth();
}

// ---- loops ----

enum class loop_step { next, end };

// Reports the label of a break or continue that no enclosing loop carries, at that statement.
void undefined_label() {
  const char* save = cur();
  cur() = g_jump.position;
  text name = std::move(g_jump.label);
  g_jump.label = text();
  report_error(name.view(), k_msg_undefined_label);
  cur() = save;
}

// What a loop does with its body's result. `outer_depth` is the loop depth outside the loop.
loop_step loop_result(result& r, const text& label, int32_t outer_depth) {
  if (r == k_normal) return loop_step::next;
  if (r == k_return || r == k_exception) return loop_step::end;
  if (!g_jump.label.empty()) {
    if (!label.empty() && g_jump.label == label) {
      g_jump.label = text();
      if (r == k_break) {
        r = k_normal;
        return loop_step::end;
      }
      r = k_normal;
      return loop_step::next;
    }
    if (outer_depth != 0) return loop_step::end;
    undefined_label();
    r = g_unwinding ? k_exception : k_normal;
    return loop_step::end;
  }
  if (g_jump.count > 1) {
    --g_jump.count;
    return loop_step::end;
  }
  if (r == k_break) {
    r = k_normal;
    return loop_step::end;
  }
  r = k_normal;
  return loop_step::next;
}


// The loop's label: ":" name after the keyword, else the pending label.
text loop_label() {
  text label = std::move(g_pending_label);
  g_pending_label = text();
  if (peek() == ':' && cur()[1] != ':') {
    ++cur();
    label = text(read_name());
  }
  return label;
}

// Runs the loop body once with the loop depth raised. A loop head at the end of the text has
// no body: it would loop on nothing.
result quick_statement(object* body, statement_form* form);

result run_body(object* body, fast_slot* slot = nullptr) {
  skip_blanks();
  if (at_end()) return report_error(k_msg_syntax), k_exception;
  int32_t& depth = loop_depth(body);
  ++depth;
  statement_form* quick = expression_statement_in(slot, cur());
  result r = quick ? quick_statement(body, quick) : execute_statement_at(body, slot);
  --loop_depth(body);
  return r;
}

result quick_pass(object* body, statement_form* bf);
bool forms_in_body_of(object* body);

// The form of a loop body at the cursor (blanks skipped) when quick_pass may run it: a block
// of quick statements, where its statements may run in the enclosing body and the stack has
// room for run_body's statement (else run_body reports).
statement_form* quick_body(object* body, fast_slot* slot) {
  if (!slot || !slot->form) return nullptr;
  auto* bf = static_cast<statement_form*>(const_cast<void*>(slot->form));
  skip_blanks();
  if (bf->start != cur() || !quick_block(bf) || !forms_in_body_of(body) || platform::stack_low()) return nullptr;
  return bf;
}

bool one_line_head(const char* from, const fast_slot* slot, char close);

// A loop's later passes through run_fused_loop, the cursor at `from` before the body's blanks,
// when those blanks hold no comment or directive.
bool fused_passes(object* body, statement_form* loop, statement_form* quick, const char* from, fast_slot* step,
                  fast_slot* condition) {
  const char* line = nullptr;  // what quick_body's skip before the body sets
  for (const char* p = from; p < quick->start; ++p) {
    if (*p == '\n') line = p + 1;
    else if (*p != ' ' && *p != '\t' && *p != '\r') return false;
  }
  return run_fused_loop(body, loop, quick, step, condition, line);
}

// A loop's parts keep their compiled forms in the slots of its own form (null without one).
result while_statement(object* body, statement_form* form) {
  text label = loop_label();
  if (peek() != '(') return report_error(k_msg_syntax), k_exception;
  const char* cond = cur();
  int32_t outer = loop_depth(body);
  fast_slot* cond_slot = form_slot(form, 0);
  fast_slot* body_slot = form_slot(form, 1);
  int fuse_tries = 3;  // as in for_statement
  for (;;) {
    cur() = cond;
    if (!condition(body, cond_slot)) break;
    if (g_unwinding) return k_exception;
    const char* after = cur();
    statement_form* quick = quick_body(body, body_slot);
    // A condition on one line, whose form ran: the passes may run fused.
    if (quick && fuse_tries > 0 && one_line_head(cond + 1, cond_slot, ')')) {
      if (fused_passes(body, form, quick, after, nullptr, cond_slot)) break;
      --fuse_tries;
    }
    result r = quick ? quick_pass(body, quick) : run_body(body, body_slot);
    if (loop_result(r, label, outer) == loop_step::end) return r;
  }
  if (g_unwinding) return k_exception;
  skip_statement_cached();
  return k_normal;
}

result do_statement(object* body, statement_form* form) {
  text label = loop_label();
  const char* start = cur();
  int32_t outer = loop_depth(body);
  fast_slot* body_slot = form_slot(form, 0);
  fast_slot* cond_slot = form_slot(form, 1);
  for (;;) {
    cur() = start;
    result r = run_body(body, body_slot);
    if (r != k_normal && r != k_continue) {
      if (loop_result(r, label, outer) == loop_step::end) {
        if (r == k_normal) {  // a break: move past "while (…)"
          cur() = start;
          skip_statement_cached();
          if (match_keyword("while") || (skip_blanks(), match_keyword("while"))) {
            skip_blanks();
            skip_group();
          }
          if (peek() == ';') ++cur();
        }
        return r;
      }
    } else if (r == k_continue && loop_result(r, label, outer) == loop_step::end) {
      return r;
    }
    // The cursor is after the body, or somewhere inside it after a continue.
    cur() = start;
    skip_statement_cached();
    skip_blanks();
    if (!match_keyword("while")) return report_error(k_msg_syntax), k_exception;
    bool again = condition(body, cond_slot);
    if (g_unwinding) return k_exception;
    if (!again) break;
  }
  if (peek() == ';') ++cur();
  return k_normal;
}

// Whether the part of a for head from `from` is the expression `slot` remembers, after blanks
// and followed by `close`, with no line end or comment in it.
bool one_line_head(const char* from, const fast_slot* slot, char close) {
  const char* start = compiled_start(slot);
  const char* end = compiled_end(slot);
  if (!start || !end || start < from || *end != close) return false;
  for (const char* p = from; p < start; ++p)
    if (*p != ' ' && *p != '\t') return false;
  for (const char* p = start; p < end; ++p)
    if (*p == '\n' || *p == '/' || *p == '#') return false;
  return true;
}

result for_statement(object* body, statement_form* form) {
  text label = loop_label();
  if (peek() != '(') return report_error(k_msg_syntax), k_exception;
  ++cur();
  if (peek() != ';') {
    result r = execute_statement_at(body, form_slot(form, 0));
    if (r != k_normal) return r;
  } else {
    ++cur();
  }
  const char* cond = cur();
  fast_slot* cond_slot = form_slot(form, 1);
  fast_slot* body_slot = form_slot(form, 2);
  auto test = [&]() -> bool {
    cur() = cond;
    if (peek() == ';') {
      ++cur();
      return true;
    }
    if (bool t; loop_condition_compiled(body, cond_slot, t)) {
      if (peek() == ';') ++cur();
      return t;
    }
    variant v;
    evaluate_at(body, v, cond_slot);
    if (peek() == ';') ++cur();
    v.dereference();
    return v.truth();
  };
  bool go = test();
  const char* steps = cur();
  // The steps run up to ")"; the body follows.
  skip_expression(")");
  while (peek() == ',') {
    ++cur();
    skip_expression(")");
  }
  if (peek() != ')') return report_error(k_msg_syntax), k_exception;
  ++cur();
  const char* body_start = cur();
  int32_t outer = loop_depth(body);
  // A head of one step whose parts lie on one line: once their forms are known, the step and
  // the condition run from where skipping the blanks before them leads, without reading the
  // blanks again (on one line they set no line start).
  fast_slot* step_slot = form_slot(form, 3);
  const char* step_at = nullptr;
  bool head_checked = false;
  // Such a loop over plain int variables may run its later passes fused: a few tries while
  // its parts' forms become ready.
  int fuse_tries = 3;
  while (go && !g_unwinding) {
    cur() = body_start;
    statement_form* quick = quick_body(body, body_slot);
    if (quick && step_at && fuse_tries > 0) {
      if (fused_passes(body, form, quick, body_start, step_slot, cond_slot)) {
        go = false;
        break;
      }
      --fuse_tries;
    }
    result r = quick ? quick_pass(body, quick) : run_body(body, body_slot);
    if (loop_result(r, label, outer) == loop_step::end) {
      if (r == k_normal) {
        cur() = body_start;
        skip_statement_cached();
      }
      return r;
    }
    if (!head_checked && step_slot && step_slot->form) {
      head_checked = true;
      step_at = one_line_head(steps, step_slot, ')') && one_line_head(cond, cond_slot, ';')
                    ? compiled_start(step_slot) : nullptr;
    }
    if (step_at && !g_unwinding) {
      cur() = step_at;
      int next = loop_head_fused(body, form, step_slot, cond_slot);
      if (next < 0) next = loop_head_compiled(body, step_slot, cond_slot);
      if (next >= 0) {
        go = next == 2 ? test() : next == 1;
        continue;
      }
    }
    cur() = steps;
    for (size_t step = 0; !g_unwinding; ++step) {
      if (peek() == ')') break;
      fast_slot* step_slot = form_slot(form, 3 + step);
      if (!loop_step_compiled(body, step_slot)) {
        variant v;
        evaluate_at(body, v, step_slot);
      }
      if (peek() == ',') ++cur();
      else break;
    }
    go = test();
  }
  if (g_unwinding) return k_exception;
  cur() = body_start;
  skip_statement_cached();
  return k_normal;
}

// Declares a loop variable in the head: [var] name [: int]. Returns it (owned by the loop).
variable* loop_variable(object* body, bool alias, uint32_t flags) {
  match_keyword("var");
  std::string_view name = read_name();
  if (name.empty()) return report_error(k_msg_syntax), nullptr;
  if (g_warning_level > 1 && body->find_child(name)) report_warning(k_msg_already_defined);
  // A foreach element takes "[…]" and any type after its name; the caller reads them.
  if (!alias && peek() == ':' && cur()[1] != ':') {
    ++cur();
    std::string_view type = read_name();
    if (type != "int") return report_error(k_msg_loop_type), nullptr;
  }
  variable* v = alias ? static_cast<variable*>(new Alias(text(name))) : new variable(text(name), flags);
  // Loop variables are found first: they go ahead of the body's other names.
  body->prepend_child(v);
  return v;
}

result foreach_statement(object* body) {
  text label = loop_label();
  if (peek() != '(') return report_error(k_msg_syntax), k_exception;
  ++cur();
  variable* element = loop_variable(body, true, k_flag_default);
  if (!element) return k_exception;
  if (peek() == '[') {
    ++cur();
    while (!at_end() && *cur() != ']') ++cur();
    if (!at_end()) ++cur();
  }
  if (peek() == ':' && cur()[1] != ':') {
    ++cur();
    read_name();
  }
  variable* index = nullptr;
  if (peek() == ',') {
    ++cur();
    index = loop_variable(body, false, k_flag_default | k_flag_const);
  }
  if (!match_keyword("in") && !(skip_blanks(), match_keyword("in"))) {
    destroy(element);
    destroy(index);
    return report_error(k_msg_syntax), k_exception;
  }
  variant collection;
  evaluate(body, collection);
  collection.dereference();
  if (peek() == ';') {
    ++cur();
    if (!index) index = loop_variable(body, false, k_flag_default | k_flag_const);
  }
  int32_t start = 0;
  if (peek() == '=') {
    ++cur();
    variant s = evaluate_value(body);
    if (!s.is(vtype::integer)) report_error(k_msg_start_not_int);
    else start = s.as_int();
  }
  if (peek() != ')') {
    destroy(element);
    destroy(index);
    return report_error(k_msg_syntax), k_exception;
  }
  ++cur();
  const char* body_start = cur();
  object* array = collection.entity() ? collection.entity()->as_object() : nullptr;
  keep hold_array(array);  // the body may drop it: a = 0
  // A temporary array made by the expression lives as long as the loop.
  variable* temporary = nullptr;
  if (array && !array->parent() && !array->first_referrer()) {
    temporary = new variable(text("$foreach"));
    body->append_child(temporary);
    temporary->set_value(collection);
  }
  result r = k_normal;
  if (collection.is_null()) {
    if (g_warning_level > 1) report_warning(k_msg_null_intended);
  } else if (!array || !collection.is(vtype::array)) {
    if (g_warning_level > 0) report_error(k_msg_not_array_head, collection.lower_type_name().view());
    array = nullptr;
  }
  int32_t outer = loop_depth(body);
  bool ran = false;
  if (array) {
    int32_t n = array->length();
    for (int32_t i = 0; i < n && !g_unwinding; ++i) {
      variable* e = array->element_at(i);
      if (!e) {
        array->put_element(i, variant());
        e = array->element_at(i);
      }
      element->link(e);
      if (index) index->store(variant(start + i));
      cur() = body_start;
      ran = true;
      r = run_body(body);
      if (loop_result(r, label, outer) == loop_step::end) break;
      int32_t now = array->length();
      if (g_warning_level > 0 && now != n && i + 1 < n) {
        if (g_warning_level == 1) report_warning(k_msg_array_changed);
        else report_error(k_msg_array_changed);
      }
      n = std::min(n, now);
      r = k_normal;
    }
  }
  if (r == k_normal && !g_unwinding) {
    cur() = body_start;
    skip_statement_cached();
  }
  (void)ran;
  destroy(element);
  destroy(index);
  destroy(temporary);
  return g_unwinding && r != k_return ? k_exception : r;
}

result counted_loop(object* body, variable* counter, int32_t start, int32_t limit, bool unbounded,
                    const text& label) {
  const char* body_start = cur();
  int32_t outer = loop_depth(body);
  result r = k_normal;
  for (int32_t i = start; (unbounded || i < limit) && !g_unwinding; ++i) {
    if (counter) counter->store(variant(i));
    cur() = body_start;
    r = run_body(body);
    if (loop_result(r, label, outer) == loop_step::end) break;
    if (counter) {
      variant v;
      counter->get_value(v);
      if (v.is(vtype::integer)) i = v.as_int();
    }
    r = k_normal;
  }
  if (r == k_normal && !g_unwinding) {
    cur() = body_start;
    skip_statement_cached();
  }
  destroy(counter);
  return g_unwinding && r != k_return ? k_exception : r;
}

result forindex_statement(object* body) {
  text label = loop_label();
  if (peek() != '(') return report_error(k_msg_syntax), k_exception;
  ++cur();
  variable* counter = loop_variable(body, false, k_flag_default);
  if (!counter) return k_exception;
  int32_t start = 0;
  if (peek() == '=') {
    ++cur();
    variant s = evaluate_value(body);
    if (s.is(vtype::integer)) start = s.as_int();
  }
  if (peek() == ';' || peek() == ',') {
    ++cur();
  } else if (!match_keyword("to")) {
    destroy(counter);
    return report_error(k_msg_syntax), k_exception;
  }
  variant limit = evaluate_value(body);
  if (peek() != ')') {
    destroy(counter);
    return report_error(k_msg_syntax), k_exception;
  }
  ++cur();
  if (!limit.is(vtype::integer) || (limit.as_int() < 0 && g_warning_level > 0)) {
    destroy(counter);
    report_error(k_msg_limit);
    skip_statement_cached();
    return g_unwinding ? k_exception : k_normal;
  }
  return counted_loop(body, counter, start, limit.as_int(), false, label);
}

result repeat_statement(object* body) {
  text label = loop_label();
  if (peek() != '(') return counted_loop(body, nullptr, 0, 0, true, label);
  ++cur();
  variant count = evaluate_value(body);
  variable* counter = nullptr;
  int32_t start = 0;
  if (peek() == ';') {
    ++cur();
    counter = loop_variable(body, false, k_flag_default);
    if (peek() == '=') {
      ++cur();
      variant s = evaluate_value(body);
      if (!s.is(vtype::integer)) report_error(k_msg_not_integer);
      else start = s.as_int();
    }
  }
  if (peek() != ')') {
    destroy(counter);
    return report_error(k_msg_syntax), k_exception;
  }
  ++cur();
  if (!count.is(vtype::integer) || count.as_int() < 0) {
    if (g_warning_level > 0) report_error(k_msg_repeat_count_head, count.to_text().view(), k_msg_repeat_count_tail);
    destroy(counter);
    skip_statement_cached();
    return g_unwinding ? k_exception : k_normal;
  }
  return counted_loop(body, counter, start, start + count.as_int(), false, label);
}

result eachof_statement(object* body) {
  text label = loop_label();
  variant collection;
  if (peek() == '(') {
    ++cur();
    evaluate(body, collection);
    if (peek() != ')') return report_error(k_msg_syntax), k_exception;
    ++cur();
  } else {
    evaluate_operand(body, collection);
  }
  collection.dereference();
  const char* body_start = cur();
  object* array = collection.entity() ? collection.entity()->as_object() : nullptr;
  keep hold_array(array);  // the body may drop it
  result r = k_normal;
  if (collection.is_null()) {
    if (g_warning_level > 1) report_warning(k_msg_null_intended);
  } else if (!array || !collection.is(vtype::array)) {
    report_error(k_msg_not_array_head, collection.lower_type_name().view());
    array = nullptr;
  }
  int32_t outer = loop_depth(body);
  if (array) {
    int32_t n = array->length();
    for (int32_t i = 0; i < n && !g_unwinding; ++i) {
      variable* e = array->element_at(i);
      object* target = e && e->value().entity() ? e->value().entity()->as_object() : nullptr;
      if (!target) {
        text m(k_msg_not_object_head);
        m.append(int_to_text(i)).append(k_msg_not_object_mid);
        m.append((e ? e->value() : variant()).to_text()).append(k_msg_not_object_tail);
        report_error(m.view());
        break;
      }
      cur() = body_start;
      ++loop_depth(body);
      r = execute_on_behalf_of(target, body);
      --loop_depth(body);
      if (loop_result(r, label, outer) == loop_step::end) break;
      r = k_normal;
    }
  }
  if (r == k_normal && !g_unwinding) {
    cur() = body_start;
    skip_statement_cached();
  }
  return g_unwinding && r != k_return ? k_exception : r;
}

// The ":" that ends a case list or follows default.
bool case_colon() {
  if (peek() == ':') {
    ++cur();
    return true;
  }
  report_error(k_msg_syntax);
  return false;
}

// switch and select: an optional selector and a braced list of case and default entries.
result switch_statement(object* body, bool fall_through) {
  variant selector;
  bool has_selector = false;
  if (peek() == '(') {
    ++cur();
    evaluate(body, selector);
    selector.dereference();
    if (peek() != ')') return report_error(k_msg_syntax), k_exception;
    ++cur();
    has_selector = true;
  }
  if (peek() != '{') return report_error(k_msg_syntax), k_exception;
  ++cur();
  block_extent extent = find_block_extent();
  const char* start = nullptr;
  const char* fallback = nullptr;
  // Find the first matching case (or the default).
  while (!g_unwinding && cur() < extent.end) {
    skip_blanks();
    if (cur() >= extent.end) break;
    if (match_keyword("case")) {
      bool matched = false;
      for (;;) {
        variant v;
        evaluate(body, v);
        v.dereference();
        if (!matched) matched = has_selector ? selector.equals(v) : v.truth();
        if (peek() != ',') break;
        ++cur();
      }
      if (!case_colon()) return k_exception;
      if (matched) {
        start = cur();
        break;
      }
    } else if (match_keyword("default")) {
      if (fallback) report_error(k_msg_default_twice);
      if (!case_colon()) return k_exception;
      fallback = cur();
    } else {
      const char* before = cur();
      skip_statement_cached();
      if (cur() == before) ++cur();
    }
  }
  if (g_unwinding) return k_exception;
  if (!start) start = fallback;
  result r = k_normal;
  if (start) {
    cur() = start;
    int32_t outer = loop_depth(body);
    ++loop_depth(body);
    while (cur() < extent.end) {
      skip_blanks();
      if (cur() >= extent.end) break;
      if (match_keyword("case")) {
        if (!fall_through) break;
        skip_expression();
        while (peek() == ',') {
          ++cur();
          skip_expression();
        }
        if (!case_colon()) break;
        continue;
      }
      if (match_keyword("default")) {
        if (!fall_through) break;
        if (!case_colon()) break;
        continue;
      }
      r = execute_statement(body);
      if (r != k_normal) break;
      if (!fall_through) break;
    }
    --loop_depth(body);
    if (r == k_break || r == k_continue) {
      if (r == k_continue && outer == 0) {
        report_error(k_msg_bad_continue);
      } else if (!g_jump.label.empty()) {
        // A labelled jump passes through a switch to the loop that carries the label.
        if (outer == 0) {
          undefined_label();
          r = g_unwinding ? k_exception : k_normal;
        }
      } else if (g_jump.count > 1) {
        --g_jump.count;
      } else if (r == k_break) {
        r = k_normal;
      }
    }
  }
  cur() = extent.after;
  return g_unwinding && r != k_return ? k_exception : r;
}

result jump_statement(object* body, bool is_break) {
  int32_t depth = loop_depth(body);
  text label;
  int32_t count = 1;
  const char* position = g_scan.statement_start;
  char c = peek();
  if (c == ':' && cur()[1] != ':') {
    ++cur();
    label = text(read_name());
  } else if (c != ';' && c != '}' && c != '\0') {
    variant v = evaluate_value(body);
    count = v.is(vtype::integer) ? v.as_int() : 1;
  }
  std::string_view outside = is_break ? k_msg_break_outside : k_msg_continue_outside;
  if (!label.empty()) {
    if (depth == 0) {
      if (g_warning_level > 0) report_error(outside);
      return g_unwinding ? k_exception : k_normal;
    }
    g_jump.label = label;
    g_jump.count = 1;
    g_jump.position = position;
    return is_break ? k_break : k_continue;
  }
  if (count < 1) return k_normal;
  if (count > depth) {
    if (g_warning_level > 0) report_error(depth == 0 ? outside : is_break ? k_msg_break_too_many : k_msg_continue_too_many);
    count = depth;
  }
  if (g_unwinding) return k_exception;
  if (depth == 0) return k_normal;
  g_jump.label = text();
  g_jump.count = count;
  g_jump.position = position;
  return is_break ? k_break : k_continue;
}

result return_statement(object* body) {
  variant v;
  char c = peek();
  if (c != ';' && c != '}' && c != '\0') {
    evaluate(body, v);
    v.dereference();
  }
  if (g_unwinding) return k_exception;
  g_jump.value = v;
  return k_return;
}

result throw_statement(object* body) {
  variant v;
  evaluate(body, v);
  v.dereference();
  if (!g_unwinding) {
    g_jump.value = v;
    raise_exception(v);
  }
  return k_exception;
}

// One catch clause head "( [name] [[…]] [: type [[…]]] )"; false on a syntax error.
struct catch_head {
  std::string_view name;
  std::string_view type;
  bool array_of = false;
};
bool read_catch_head(catch_head& h) {
  if (peek() != '(') return false;
  ++cur();
  h.name = read_name();
  if (peek() == '[') {
    while (!at_end() && *cur() != ']') ++cur();
    if (!at_end()) ++cur();
  }
  if (peek() == ':') {
    ++cur();
    h.type = read_name();
    if (peek() == '[') {
      h.array_of = true;
      while (!at_end() && *cur() != ']') ++cur();
      if (!at_end()) ++cur();
    }
  }
  if (peek() != ')') return false;
  ++cur();
  return true;
}

bool catch_matches(const catch_head& h, const variant& value) {
  if (h.type.empty()) return !pending_is_builtin();
  variable probe_var(text("$catch"));
  int level = g_warning_level;
  g_warning_level = 1;  // declared types are recorded only at a non-zero level
  set_declared_type(probe_var, h.type, h.array_of);
  g_warning_level = level;
  return check_declared_type(probe_var, value, true);
}

result try_statement(object* body) {
  ++g_try_nesting;
  result r = execute_statement(body);
  --g_try_nesting;
  skip_blanks();
  if (!starts_with(cur() ? cur() : "", "catch") || is_word_byte(cur()[5])) {
    bool unwinding = g_unwinding;
    g_unwinding = false;
    report_error(k_msg_no_catch);
    g_unwinding = unwinding;
    return k_exception;
  }
  bool caught = false;
  while (match_keyword("catch") || (skip_blanks(), match_keyword("catch"))) {
    bool aborting = g_threads.aborting && g_threads.aborting();  // an aborted thread unwinds
    if (r == k_exception && !caught && g_unwinding && !aborting) {
      catch_head h;
      bool unwinding = g_unwinding;
      g_unwinding = false;
      bool ok = read_catch_head(h);
      g_unwinding = unwinding;
      if (!ok) {
        g_unwinding = false;
        report_error(k_msg_syntax);
        return k_exception;
      }
      variant value = pending_value();
      if (catch_matches(h, value)) {
        std::string_view name = h.name.empty() ? std::string_view("__EXCEPT") : h.name;
        if (body->find_child(name)) {
          clear_exception();
          report_error(k_msg_already_defined);
          return k_exception;
        }
        auto* v = new variable(text(name));
        body->append_child(v);
        v->store(value);
        clear_exception();
        caught = true;
        r = execute_statement(body);
        destroy(v);
        continue;
      }
      skip_statement_cached();
    } else {
      bool unwinding = g_unwinding;
      g_unwinding = false;
      catch_head h;
      read_catch_head(h);
      skip_statement_cached();
      g_unwinding = unwinding;
    }
  }
  skip_blanks();
  if (match_keyword("finally")) {
    // A return, break or continue of the try or catch part survives a finally that
    // completes normally, with its value, count or label; only a finally that itself jumps
    // or throws replaces it.
    suspended_exception pending = suspend_exception();
    jump_record saved = g_jump;
    result f = execute_statement(body);
    resume_exception(pending);
    if (f != k_normal)
      r = f;
    else
      g_jump = std::move(saved);
  }
  if (r == k_return) return r;
  if (g_unwinding) return k_exception;
  return r == k_exception ? k_normal : r;
}

result with_statement(object* body) {
  if (peek() != '(') return report_error(k_msg_syntax), k_exception;
  ++cur();
  variant v;
  evaluate(body, v);
  if (peek() != ')') return report_error(k_msg_syntax), k_exception;
  ++cur();
  variable* e = v.entity() ? v.referenced().entity() : nullptr;
  object* target = e ? e->as_object() : nullptr;
  if (!target) {
    if (g_warning_level > 0 && !v.referenced().is_null())
      report_warning(k_msg_with_not_object, v.lower_type_name().view());
    skip_statement_cached();
    return k_normal;
  }
  return execute_on_behalf_of(target, body);
}

result lock_statement(object* body, bool lock) {
  std::string_view name = read_name();
  if (name.empty()) return report_error(k_msg_syntax), k_exception;
  variable* v = body->resolve(name, true, false);
  if (!v) return report_error(k_msg_undefined), g_unwinding ? k_exception : k_normal;
  if (variable* t = v->last_target()) v = t;  // a variable holding an object locks the object
  if (!lock) {
    if (g_threads.unlock) g_threads.unlock(v);
    return k_normal;
  }
  const char* after = cur();
  if (g_threads.lock && !g_threads.lock(v)) return k_exception;
  cur() = after;
  return k_normal;
}

// A value-dump block "{ item, item; … }", processed only at a warning level above 0. An
// expression item writes its value behind the current label; ";" ends a line; ":" or "="
// followed by an expression sets the label; "<" is a tag statement. The "!$" form may start
// with a label item and writes the whole dump, with a closing line end, through the
// diagnostic writer (the log after "!e+"); tags have no place there.
result value_dump(object* body, bool diagnostic) {
  if (g_warning_level == 0) {
    if (diagnostic && (peek() == ':' || peek() == '=')) {
      ++cur();
      skip_expression();
    }
    if (peek() != '{') return report_error(k_msg_syntax), k_exception;
    skip_statement_cached();
    return k_normal;
  }
  text out;
  text label;
  auto set_label = [&] {
    ++cur();
    label = evaluate_value(body).to_text();
  };
  if (diagnostic && (peek() == ':' || peek() == '=')) set_label();
  if (peek() != '{') return report_error(k_msg_syntax), k_exception;
  ++cur();
  for (;;) {
    char c = peek();
    if (g_unwinding) return k_exception;
    if (c == '\0') return report_error(k_msg_syntax), k_exception;
    if (c == '}') {
      ++cur();
      break;
    }
    if (c == ';') {
      ++cur();
      out.append("\n");
    } else if (c == ',') {
      ++cur();
    } else if (c == ':' || c == '=') {
      set_label();
    } else if (c == '<' && !diagnostic) {
      document::write(out);
      out = text();
      result r = tag_statement();
      if (r != k_normal) return r;
    } else {
      const char* before = cur();
      variant v = evaluate_value(body);
      if (cur() == before) {
        ++cur();
        return report_error(k_msg_syntax), k_exception;
      }
      out.append(label).append(v.to_text());
    }
  }
  if (g_unwinding) return k_exception;
  if (!diagnostic) {
    document::write(out);
  } else {
    if (!out.length() || out[out.length() - 1] != '\n') out.append("\n");
    document::diagnostic_write(out.view());
  }
  return k_normal;
}

// "!" statements: conditional print, value dump block, or flag characters.
result pragma_statement(object* body) {
  ++cur();  // "!"
  if (*cur() == '?') {
    ++cur();
    if (!g_pragma.print) {
      skip_statement_cached();
      return k_normal;
    }
    document::line_end_if_needed();
    document::write(describe_position(cur(), 0));
    document::write(": ");
    return execute_statement(body);
  }
  if (peek() == '{') return value_dump(body, false);
  if (*cur() == '$') {
    ++cur();
    return value_dump(body, true);
  }
  // Flag characters; "!" followed by none of them is not a statement.
  const char* flags_start = cur();
  for (;;) {
    char c = *cur();
    char next = c ? cur()[1] : '\0';
    if (c == '+' || c == '-') {
      g_pragma.print = c == '+';
      ++cur();
    } else if ((c == 'd' || c == 's') && (next == '+' || next == '-')) {
      (c == 'd' ? g_pragma.debug : g_pragma.trace) = next == '+';
      cur() += 2;
    } else if (c == 'e' && (next == '+' || next == '-')) {
      document::set_diagnostic_writer(next == '+' ? document::write_log_diagnostic : document::page_writer());
      cur() += 2;
      if (*cur() == '+' || *cur() == '-') {
        g_errors_as_exceptions = *cur() == '+';
        ++cur();
      }
    } else if (c == 'w' && (next == '+' || next == '-')) {
      g_warning_level = next == '+' ? std::min(3, g_warning_level + 1) : std::max(0, g_warning_level - 1);
      cur() += 2;
    } else if (c == 'w' && next >= '0' && next <= '3') {
      g_warning_level = next - '0';
      cur() += 2;
    } else {
      break;
    }
  }
  if (cur() == flags_start) return report_error(k_msg_syntax), k_exception;
  return k_normal;
}

// "name :: expression" and "name : expat{ expression }".
result runtime_expression(object* body, std::string_view name, bool copy) {
  auto* e = new RuntimeExpression(text(name));
  skip_blanks();
  const char* start = cur();
  skip_expression();
  const char* end = cur();
  if (copy) {
    if (peek() != '}') {
      delete e;
      return report_error(k_msg_syntax), k_exception;
    }
    ++cur();
  } else if (*cur() != ',' && *cur() != ';' && *cur() != '}') {
    delete e;
    return report_error(k_msg_syntax), k_exception;
  }
  if (copy) {
    e->keep_copy(start, end);
  } else {
    e->set_source(start);
    e->set_source_end(end);
  }
  body->append_child(e);
  return k_normal;
}

result definition(statement_fn fn, object* body, uint32_t flags) {
  if (!fn) return report_error(k_msg_syntax), k_exception;
  return fn(body, flags);
}

result simple_statement(object* body, uint32_t flags, statement_form* form = nullptr);

// A prefix keyword: adds its flag; with ":" "{" it applies to every statement up to "}".
result prefixed(object* body, uint32_t flags) {
  if (peek() == ':' && cur()[1] != ':') {
    const char* save = cur();
    ++cur();
    if (peek() == '{') {
      ++cur();
      block_extent extent = find_block_extent();
      while (cur() < extent.end) {
        skip_blanks();
        if (cur() >= extent.end) break;
        result r = simple_statement(body, flags);
        if (r != k_normal) {
          report_error(k_msg_syntax);
          return k_exception;
        }
      }
      cur() = extent.after;
      return k_normal;
    }
    cur() = save;
  }
  return simple_statement(body, flags);
}

result identifier_statement(object* body) {
  const char* start = cur();
  int n = identifier_length(start);
  if (n > 0) {
    std::string_view name(start, size_t(n));
    const char* after = start + n;
    cur() = after;
    skip_blanks();
    if (cur()[0] == ':' && cur()[1] == ':') {
      cur() += 2;
      return runtime_expression(body, name, false);
    }
    if (cur()[0] == ':' && cur()[1] != '=') {
      ++cur();
      skip_blanks();
      if (starts_with(cur(), "expat{")) {
        cur() += 6;
        return runtime_expression(body, name, true);
      }
      g_pending_label = text(name);
      return k_normal;
    }
    cur() = start;
  }
  variant v;
  evaluate(body, v);
  return g_unwinding ? k_exception : k_normal;
}

// `form` is the statement's compiled form (if, while, for, do keep their parts' forms in it).
result keyword_statement(object* body, uint32_t flags, bool& handled, statement_form* form) {
  handled = true;
  const char* p = cur();
  switch (*p) {
    case 'i':
      if (match_keyword("if")) {
        if (condition(body, form_slot(form, 0))) {
          if (g_unwinding) return k_exception;
          result r = execute_statement_at(body, form_slot(form, 1));
          const char* after = cur();
          if (peek() == ';') ++cur();
          if (match_keyword("else"))
            skip_statement_cached();  // an else-if chain is one statement
          else
            cur() = after;
          return r;
        }
        if (g_unwinding) return k_exception;
        skip_statement_cached();
        const char* after = cur();
        if (peek() == ';') ++cur();
        if (match_keyword("else")) return execute_statement_at(body, form_slot(form, 2));
        cur() = after;
        return k_normal;
      }
      if (match_keyword("intercept")) return definition(g_statements.intercept, body, flags);
      if (match_keyword("include")) return definition(g_statements.include, body, flags);
      if (match_keyword("import")) return definition(g_statements.import, body, flags);
      break;
    case 'w':
      if (match_keyword("while")) return while_statement(body, form);
      if (match_keyword("with")) return with_statement(body);
      break;
    case 'd':
      if (match_keyword("do")) return do_statement(body, form);
      if (match_keyword("define")) {
        for (;;) {
          skip_blanks();
          if (match_keyword("virtual")) flags |= k_flag_virtual;
          else if (match_keyword("abstract")) flags |= k_flag_abstract;
          else if (match_keyword("public")) flags |= k_flag_public;
          else if (match_keyword("private")) flags |= k_flag_private;
          else if (match_keyword("protected")) flags |= k_flag_protected;
          else if (match_keyword("override")) flags |= k_flag_override;
          else break;
        }
        if (match_keyword("operator")) return definition(g_statements.operator_definition, body, flags);
        return simple_statement(body, flags);
      }
      if (match_keyword("delete")) return delete_statement(body);
      break;
    case 'f':
      if (match_keyword("foreach")) return foreach_statement(body);
      if (match_keyword("forindex")) return forindex_statement(body);
      if (match_keyword("for")) return for_statement(body, form);
      if (match_keyword("field")) {  // a declared member: public unless it says otherwise
        uint32_t access = flags & (k_flag_public | k_flag_private | k_flag_protected);
        return declare_statement(body, flags | k_flag_default | (access ? 0u : uint32_t(k_flag_public)));
      }
      if (match_keyword("function")) return definition(g_statements.function_definition, body, flags);
      if (match_keyword("final")) return prefixed(body, flags | k_flag_final);
      break;
    case 's':
      if (match_keyword("switch")) return switch_statement(body, true);
      if (match_keyword("select")) return switch_statement(body, false);
      if (match_keyword("struct")) return definition(g_statements.record_definition, body, flags);
      if (match_keyword("static")) return prefixed(body, flags | k_flag_static);
      if (match_keyword("super")) return definition(g_statements.super_call, body, flags);
      break;
    case 'b':
      if (match_keyword("break")) return jump_statement(body, true);
      break;
    case 'c':
      if (match_keyword("continue")) return jump_statement(body, false);
      if (match_keyword("const")) return declare_statement(body, flags | k_flag_default | k_flag_const);
      if (match_keyword("class")) return definition(g_statements.class_definition, body, flags);
      if (match_keyword("create")) return create_statement(body);
      if (match_keyword("composition")) return prefixed(body, flags | k_flag_composition);
      break;
    case 'r':
      if (match_keyword("repeat")) return repeat_statement(body);
      if (match_keyword("return")) return return_statement(body);
      if (match_keyword("record")) return definition(g_statements.record_definition, body, flags);
      break;
    case 't':
      if (match_keyword("try")) return try_statement(body);
      if (match_keyword("throw")) return throw_statement(body);
      break;
    case 'e':
      if (match_keyword("eachof")) return eachof_statement(body);
      if (match_keyword("extern")) return definition(g_statements.extern_declaration, body, flags);
      if (match_keyword("enum")) return definition(g_statements.enum_definition, body, flags);
      if (match_keyword("exit")) {
        raise_exit_exception();
        return k_exception;
      }
      if (match_keyword("else")) return report_error(k_msg_stray_else), k_exception;
      break;
    case 'v':
      if (match_keyword("var")) return declare_statement(body, flags | k_flag_default);
      if (match_keyword("virtual")) return prefixed(body, flags | k_flag_virtual);
      break;
    case 'm':
      if (match_keyword("method")) return definition(g_statements.method_definition, body, flags);
      if (match_keyword("module")) return definition(g_statements.module_definition, body, flags);
      break;
    case 'o':
      if (match_keyword("object")) return definition(g_statements.object_definition, body, flags);
      if (match_keyword("override")) return prefixed(body, flags | k_flag_override);
      if (match_keyword("ondelete")) return definition(g_statements.ondelete, body, flags);
      break;
    case 'p':
      if (match_keyword("public")) return prefixed(body, flags | k_flag_public);
      if (match_keyword("private")) return prefixed(body, flags | k_flag_private);
      if (match_keyword("protected")) return prefixed(body, flags | k_flag_protected);
      break;
    case 'a':
      if (match_keyword("abstract")) return prefixed(body, flags | k_flag_abstract);
      break;
    case 'l':
      if (match_keyword("lock")) return lock_statement(body, true);
      break;
    case 'u':
      if (match_keyword("unlock")) return lock_statement(body, false);
      break;
    default:
      break;
  }
  handled = false;
  return k_normal;
}

result directive(object* body) {
  directive_match m = route_directive(cur());
  switch (m.kind) {
    case directive::scrambled:
    case directive::interpreter_line:
    case directive::eval:
    case directive::charset:
    case directive::using_list:
      return directive_statement(m.kind);
    case directive::none:
      ++cur();
      return report_error(k_msg_syntax), k_exception;
    default:
      return definition(g_statements.directive, body, 0);
  }
}

result simple_statement(object* body, uint32_t flags, statement_form* form) {
  // A statement with a compiled form has yielded already (execute_statement_at).
  if (g_threads_ready && !form) g_threads.yield();
  if (watchdog_check()) return k_exception;
  skip_blanks();
  if (at_end()) return k_normal;
  if (*cur() == ';') {
    ++cur();
    return g_unwinding ? k_exception : k_normal;
  }
  if (g_pragma.trace && g_scan.line_start) {
    const char* line = g_scan.line_start;
    const char* end = line;
    while (*end && *end != '\n') ++end;
    text t = describe_position(cur(), 0);
    t.append(": ").append(line, size_t(end - line)).append("\n");
    document::diagnostic_write(t.view());
    g_scan.line_start = nullptr;
  }
  const char* start = cur();
  g_scan.statement_start = start;
  g_scan.body = body;
  char c = *start;
  auto u = static_cast<unsigned char>(c);
  result r = k_normal;
  if (std::strchr("_$~+-'\"?(0123456789.[", c)) {
    variant v;
    evaluate(body, v);
    r = g_unwinding ? k_exception : k_normal;
  } else if ((c >= 'A' && c <= 'Z') || u >= 0x80) {
    r = identifier_statement(body);
  } else if (c == '{') {
    r = execute_statement_at(body, nullptr);
  } else if (c == '<') {
    r = tag_statement();
  } else if (c == '%' && (start[1] == '%' || (start[1] == '<' && start[2] == '<'))) {
    r = text_block();
  } else if (c == '%' && start[1] == '{') {
    r = interpolation();
  } else if (c == '#') {
    r = directive(body);
    if (r == k_normal && cur() == start) return k_normal;  // "#+" decoded the text in place
  } else if (c == '!') {
    r = pragma_statement(body);
  } else {
    bool handled = false;
    r = keyword_statement(body, flags, handled, form);
    if (!handled) r = identifier_statement(body);
  }
  if (peek() == ';') ++cur();
  if (r != k_return && g_unwinding) r = k_exception;
  if (cur() == start && r != k_exception && !at_end() && *cur() != '}') {
    ++cur();
    report_error(k_msg_syntax_stall);
    return g_unwinding ? k_exception : r;
  }
  return r;
}

// Block bodies are reused: a loop whose body is a block must not allocate per iteration. A
// body goes back to the pool only when nothing was declared in it and nothing refers to it.
// Taking a pooled body back into the place it last had, and returning it, change no name's
// resolution (it is empty and unnamed, and its enclosing scopes are the same), so the name
// generation stays as it was and a loop's names stay resolved.
struct pooled_body {
  Body* body;
  object* parent;  // where it was last taken into (compared, never followed)
  object* home;
};
std::vector<pooled_body> g_block_pool;
constexpr size_t k_block_pool_max = 64;

Body* take_block_body(object* body) {
  uint64_t generation = g_name_generation;
  Body* inner;
  bool same_place = false;
  object* home = home_of(body);
  if (g_block_pool.empty()) {
    inner = new Body();
    inner->set_kind(k_kind_body | k_kind_block);
    inner->set_flags(k_kind_block);
  } else {
    pooled_body& p = g_block_pool.back();
    inner = p.body;
    same_place = p.parent == body && p.home == home && inner->home() == home;
    g_block_pool.pop_back();
  }
  inner->set_home(home);
  inner->set_pending_includes(nullptr);
  inner->loop_depth = loop_depth(body);
  body->append_child(inner);
  if (same_place) g_name_generation = generation;
  return inner;
}

void release_block_body(Body* inner) {
  if (inner->first_child() || inner->first_referrer() || g_block_pool.size() >= k_block_pool_max) {
    destroy(inner);
    return;
  }
  uint64_t generation = g_name_generation;
  pcbel* parent = inner->parent();
  variable* pv = parent ? parent->as_variable() : nullptr;
  inner->unlink();
  g_name_generation = generation;
  g_block_pool.push_back({inner, pv ? pv->as_object() : nullptr, inner->home()});
}

void clear_block_pool() {
  for (pooled_body& b : g_block_pool) destroy(b.body);
  g_block_pool.clear();
}

// The body of a block whose statements may run from their forms, taken when a statement needs
// it. Until then those statements resolve their names from the enclosing body, as they would
// from the empty block (which looks there first, or in its home when that is the body itself)
// unless that body is the outermost instance of another home, which a block passes over; and
// they leave that body as the statement body, where the block's own would have been: taking it
// puts it there.
struct lazy_block {
  object* body;
  Body* inner = nullptr;
  bool stand_in = false;  // a statement left `body` where `inner` would have been

  Body* take() {
    if (!inner) {
      inner = take_block_body(body);
      if (stand_in && g_scan.body == body) g_scan.body = inner;
    }
    return inner;
  }
};

// What execute_statement_at does around a statement that runs from its form: the stack check
// (unless `check_stack` is false: a quick pass checked it), the marks of the call results and
// Elements the statement leaves, the hold on the forms and the switch to other script threads;
// `run` runs the statement.
template <class Run>
[[gnu::always_inline]] inline result around_form(bool check_stack, Run run) {
  if (check_stack && platform::stack_low()) {
    if (!g_unwinding) report_error(k_msg_too_deep);
    return k_exception;
  }
  size_t results = call_results_mark();
  size_t elements = elements_mark();
  enter_compiled_form();
  if (g_threads_ready) g_threads.yield();
  result r = run();
  leave_compiled_form();
  if (r != k_return) release_call_results(results);
  if (r != k_return && !g_unwinding) settle_elements(elements);
  if (r != k_return && g_unwinding) r = k_exception;
  return r;
}

// What execute_statement_at does for a block's statement that runs from its form, the cursor
// at its start. A quick pass has checked the stack for its statements.
result form_statement(lazy_block& block, statement_form* form, bool quick = false) {
  return around_form(!quick, [&] {
    result r;
    object* scope = block.inner ? static_cast<object*>(block.inner) : block.body;
    if (quick ? run_quick_statement(form, scope, r) : run_statement_form(form, scope, r)) {
      if (!block.inner) block.stand_in = true;
    } else {
      r = simple_statement(block.take(), 0, form);
    }
    return r;
  });
}

// What execute_statement_at does for a quick statement at the cursor (expression_statement_in)
// that is not a block's: it runs in `body` itself.
result quick_statement(object* body, statement_form* form) {
  return around_form(true, [&] {
    result r;
    if (!run_quick_statement(form, body, r)) r = simple_statement(body, 0, form);
    return r;
  });
}

// A branch of an if that form_conditional runs: what execute_statement_at does for it in the
// block's body, that body taken only when the branch is not a quick statement.
result lazy_branch(void* context, object*, fast_slot* slot) {
  auto& lazy = *static_cast<lazy_block*>(context);
  if (!lazy.inner) lazy.stand_in = true;  // the if left the enclosing body as the statement's
  if (platform::stack_low()) {
    if (!g_unwinding) report_error(k_msg_too_deep);
    return k_exception;
  }
  skip_blanks();
  if (statement_form* f = expression_statement_in(slot, cur())) return form_statement(lazy, f);
  return execute_statement_at(lazy.take(), slot);
}

// What execute_statement_at does for a block's if that runs from its form (conditional_in),
// the cursor at its start: its condition runs in the enclosing body like a quick statement,
// and so do its branches that are quick (see lazy_block).
result form_conditional(lazy_block& lazy, statement_form* form) {
  return around_form(true, [&] {
    result r;
    object* scope = lazy.inner ? static_cast<object*>(lazy.inner) : lazy.body;
    if (run_conditional_form(form, scope, r, lazy_branch, &lazy)) {
      if (!lazy.inner) lazy.stand_in = true;
    } else {
      r = simple_statement(lazy.take(), 0, form);
    }
    return r;
  });
}

// A block's statements from the i-th on, the cursor before the i-th.
result block_statements(lazy_block& lazy, statement_form* form, const block_extent& extent, size_t i,
                        bool forms_in_body) {
  result r = k_normal;
  for (; r == k_normal && cur() < extent.end && !at_end(); ++i) {
    skip_blanks();
    if (cur() >= extent.end) break;
    fast_slot* slot = form_slot(form, i);
    if (statement_form* f = forms_in_body ? expression_statement_in(slot, cur()) : nullptr)
      r = form_statement(lazy, f);
    else if (statement_form* c = forms_in_body ? conditional_in(slot, cur()) : nullptr)
      r = form_conditional(lazy, c);
    else
      r = execute_statement_at(lazy.take(), slot);
  }
  return r;
}

// A block's statements may run from their forms in the enclosing body (see lazy_block).
bool forms_in_body_of(object* body) {
  object* home = home_of(body);
  return g_fast && (home == body || home->outermost() != body);
}

// What a block does once its statements have given `r`.
inline result block_finish(lazy_block& lazy, object* body, const block_extent& extent, result r) {
  Body* inner = lazy.inner;
  // A returned value may live only by the block's names: it goes on with the statement.
  if (r == k_return)
    if (variable* e = g_jump.value.entity()) hold_call_result(e);
  if (!g_unwinding) (void)watchdog_check();
  cur() = extent.after;
  if (inner) release_block_body(inner);
  g_scan.body = body;
  return r;
}

result block(object* body, statement_form* form) {
  ++cur();  // "{"
  block_extent extent;
  if (form && form->block_end) {
    extent = {form->block_end, form->block_after};
  } else {
    extent = find_block_extent();
    if (!*extent.end) {
      report_error(k_msg_no_close_brace);
      return k_exception;
    }
    if (form) form->block_end = extent.end, form->block_after = extent.after;
  }
  lazy_block lazy{body};
  result r = block_statements(lazy, form, extent, 0, forms_in_body_of(body));
  return block_finish(lazy, body, extent, r);
}

// One pass of a loop body that is a block of quick statements (quick_block): what run_body
// does for it, without finding the block's extent and its statements' forms again. The
// statements run as the block would run them; after one that the text path ran, the block
// goes on as usual.
result quick_pass(object* body, statement_form* bf) {
  int32_t& depth = loop_depth(body);
  ++depth;
  size_t results = call_results_mark();
  size_t elements = elements_mark();
  enter_compiled_form();
  block_extent extent{bf->block_end, bf->block_after};
  lazy_block lazy{body};
  result r = k_normal;
  const statement_form::quick_statement* q = bf->quick_forms.data();
  const size_t n = bf->quick_forms.size();
  size_t i = 0;
  cur() = bf->start + 1;
  for (; i < n; ++i) {
    if (g_pragma.trace || g_unwinding) break;
    statement_form* f = q[i].form;
    cur() = f->start;  // where skipping the blanks before it leads
    if (q[i].line) g_scan.line_start = q[i].line;
    // form_statement for a quick statement, within the pass's hold on the forms: each
    // statement starts with the pass's marks, having let go of what the one before left.
    if (g_threads_ready) g_threads.yield();
    if (run_quick_statement(f, lazy.inner ? static_cast<object*>(lazy.inner) : body, r)) {
      if (!lazy.inner) lazy.stand_in = true;
    } else {
      r = simple_statement(lazy.take(), 0, f);
    }
    if (r != k_return) {
      release_call_results(results);
      if (!g_unwinding) settle_elements(elements);
      if (g_unwinding) r = k_exception;
    }
    if (r != k_normal || cur() != q[i].end) {  // it stopped, or the text path ran it
      ++i;
      break;
    }
  }
  if (r == k_normal) {
    if (i == n && cur() == q[n - 1].end) {
      if (bf->quick_last_line) g_scan.line_start = bf->quick_last_line;  // the blanks before "}"
    } else {
      r = block_statements(lazy, bf, extent, i, true);
    }
  }
  r = block_finish(lazy, body, extent, r);
  leave_compiled_form();
  if (r != k_return) release_call_results(results);
  if (r != k_return && !g_unwinding) settle_elements(elements);
  if (r != k_return && g_unwinding) r = k_exception;
  --loop_depth(body);
  return r;
}

// ---- hooks for the scanner and the reporter ----

bool hook_eval_truth() {
  object* body = g_scan.body ? static_cast<variable*>(g_scan.body->as_variable())->as_object() : g_root_object;
  return evaluate_value(body).truth();
}

bool hook_eval_text(text& out) {
  object* body = g_scan.body ? g_scan.body->as_variable()->as_object() : g_root_object;
  variant v = evaluate_value(body);
  if (!v.is_null()) v.append_text(out);
  return v.is(vtype::string);
}

result hook_execute_statement() {
  object* body = g_scan.body ? g_scan.body->as_variable()->as_object() : g_root_object;
  return execute_statement(body);
}

bool hook_body_defines(pcbel* body, std::string_view name) { return body && body->find_child(name); }

void hook_define_text(pcbel* body, std::string_view name, const text& value) {
  if (!body) return;
  auto* v = new variable(text(name));
  body->append_child(v);
  v->store(variant(value));
}

void hook_set_pending_includes(pcbel* body, const char* at) {
  if (body && body->as_variable() && body->as_variable()->as_object())
    body->as_variable()->as_object()->set_pending_includes(at);
}

const char* hook_entity_name(const pcbel* e) { return e ? e->name().c_str() : nullptr; }
pcbel* hook_entity_parent(const pcbel* e) { return e ? e->parent() : nullptr; }

pcbel* hook_calling_body(const pcbel* body) {
  auto* v = const_cast<pcbel*>(body)->as_variable();
  object* o = v ? v->as_object() : nullptr;
  return o ? o->caller() : nullptr;
}

const char* hook_calling_position(const pcbel* body) {
  auto* v = const_cast<pcbel*>(body)->as_variable();
  object* o = v ? v->as_object() : nullptr;
  return o ? o->call_site() : nullptr;
}

text hook_position_text(const char* at) { return describe_position(at ? at : g_scan.cursor, 0); }

void install_hooks() {
  g_hooks.eval_truth = hook_eval_truth;
  g_hooks.eval_text = hook_eval_text;
  g_hooks.execute_statement = hook_execute_statement;
  g_hooks.body_defines = hook_body_defines;
  g_hooks.define_text = hook_define_text;
  g_hooks.set_pending_includes = hook_set_pending_includes;
  g_hooks.entity_name = hook_entity_name;
  g_hooks.entity_parent = hook_entity_parent;
  g_hooks.calling_body = hook_calling_body;
  g_hooks.calling_position = hook_calling_position;
  g_next_token = probe_after_name;
  g_string_methods = call_string_method;
  if (!g_make_string_array)
    g_make_string_array = [](const std::vector<text>& items) {
      auto* a = new Array();
      for (size_t i = 0; i < items.size(); ++i) a->write(int32_t(i), variant(items[i]));
      return variant(static_cast<variable*>(a));
    };
  if (!g_string_parse)
    g_string_parse = [](const text& shared_source) {
      // The text runs as statements in a temporary body; a return gives the result. It runs
      // from a copy of its own: a scrambled part is decoded in place, and the statements may
      // change the string they came from.
      const text source(shared_source.view());
      const char* save = g_scan.cursor;
      const char* save_line = g_scan.line_start;
      pcbel* save_body = g_scan.body;
      object* outer = g_scan.body ? g_scan.body->as_variable()->as_object() : g_root_object;
      auto* body = new Body();
      body->set_home(home_of(outer));
      outer->append_child(body);
      variant v;
      {
        transient_text running(source.c_str());
        g_scan.cursor = source.c_str();
        result r = execute_text(body);
        if (r == k_return) v = g_jump.value;
        if (v.entity()) hold_call_result(v.entity());
        destroy(body);
      }
      g_scan.cursor = save;
      g_scan.line_start = save_line;
      g_scan.body = save_body;
      return v;
    };
  if (!g_string_eval)
    g_string_eval = [](const text& shared_source) {
      const text source = shared_source;  // keeps the bytes if the expression changes the string
      const char* save = g_scan.cursor;
      const char* save_line = g_scan.line_start;
      object* body = g_scan.body ? g_scan.body->as_variable()->as_object() : g_root_object;
      variant v;
      {
        transient_text running(source.c_str());
        g_scan.cursor = source.c_str();
        v = evaluate_value(body);
      }
      g_scan.cursor = save;
      g_scan.line_start = save_line;
      return v;
    };
  g_position_text = hook_position_text;
  if (!g_check_declared_type)
    g_check_declared_type = [](variable& v, const variant& value) { return check_declared_type(v, value, false); };
}

}  // namespace

result execute_statement(object* body) { return execute_statement_at(body, nullptr); }

result execute_statement_at(object* body, fast_slot* slot) {
  if (platform::stack_low()) {
    if (!g_unwinding) report_error(k_msg_too_deep);
    return k_exception;
  }
  skip_blanks();
  const char* start = cur();
  size_t results = call_results_mark();
  size_t elements = elements_mark();
  result r;
  statement_form* form = g_fast && !at_end() ? statement_form_at(start, slot) : nullptr;
  if (form) enter_compiled_form();
  // The dispatcher's switch to other script threads, made here for a statement that may run
  // from its form (a block's own statements yield for themselves).
  if (form && g_threads_ready && *start != '{') g_threads.yield();
  if (form && form->kind != statement_form::control && run_statement_form(form, body, r)) {
    // ran from its compiled form
  } else if (!at_end() && *start == '{') {
    r = block(body, form);
  } else {
    r = simple_statement(body, 0, form);
  }
  if (form) leave_compiled_form();
  // Call results die with the statement that used them; a return hands them to the caller.
  if (r != k_return) release_call_results(results);
  if (r != k_return && !g_unwinding) settle_elements(elements);
  if (r != k_return && g_unwinding) r = k_exception;
  return r;
}

result execute_on_behalf_of(object* target, object* body) {
  // The statement runs as an anonymous method of the target: its members are found first,
  // and the enclosing body's names stay reachable after them.
  keep hold_target(target);  // the statement may drop it; its frame is the target's child
  auto* frame = new Method(text());
  frame->set_home(target);
  frame->loop_depth = loop_depth(body);
  target->append_child(frame);
  g_scope_stack.push_back(body);
  result r = execute_statement(frame);
  g_scope_stack.pop_back();
  destroy(frame);
  g_scan.body = body;
  return r;
}

result execute_text(object* body) {
  result r = k_normal;
  while (r == k_normal && !at_end()) r = execute_statement(body);
  return r;
}

bool run(const char* prelude, const char* script) {
  std::srand(unsigned(std::time(nullptr)));
  (void)std::rand();
  install_hooks();
  auto* root = new Body(text("root"));
  g_root_object = root;
  g_scan.body = root;
  install_builtins();
  install_array_methods();
  install_functions();
  install_classes();
  install_includes();
  install_serial();
  install_externs();
  if (g_statements.start) g_statements.start();

  result r = k_normal;
  bool uncaught = false;
  if (prelude && *prelude) {
    note_loose_text(prelude);
    cur() = prelude;
    root->set_source(prelude);
    r = execute_text(root);
  }
  if (script && r == k_normal) {
    cur() = script;
    g_scan.line_start = script;  // the first line starts a line too (text-block indentation)
    root->set_source(script);
    r = execute_text(root);
    if (r == k_normal && g_agent_mode && g_statements.agent_call) {
      variant reply;
      if (g_statements.agent_call(root, reply)) {
        g_jump.value = reply;
        r = k_return;
      } else if (g_unwinding) {
        r = k_exception;
      }
    }
  }
  if (r == k_exception) {
    if (g_warning_level != 0) {
      cur() = g_pending.position ? g_pending.position : cur();
      if (!g_scan.body) g_scan.body = root;
      g_errors_as_exceptions = false;
      if (g_pending.class_name.view() == std::string_view("ExitException") && pending_is_builtin()) {
        clear_exception();
      } else {
        text m;
        if (pending_is_builtin()) {
          m = text(k_msg_unhandled);
          m.append(g_pending.class_name).append(": ").append(g_pending.message);
        } else {
          m = text(k_msg_unhandled_value);
          m.append(pending_value().to_text());
        }
        ORV_ERROR(m.view());
      }
    } else if (pending_is_builtin() && g_pending.class_name.view() == std::string_view("ExitException")) {
      clear_exception();
    } else {
      uncaught = true;  // silent at this level
    }
  }
  if (r == k_return && !g_jump.value.is_null() && g_statements.agent_reply)
    g_statements.agent_reply(g_jump.value);
  document::flush();
  if (g_threads.release) g_threads.release();
  g_jump.value = variant();
  g_scope_stack.clear();
  g_scan.body = nullptr;
  destroy(root);
  clear_block_pool();
  clear_frame_pool();
  g_root_object = nullptr;
  clear_scan_caches();
  end_of_run_report();
  document::flush();
  return uncaught;
}

}  // namespace orv
