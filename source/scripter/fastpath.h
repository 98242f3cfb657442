// The compiled forms and caches that run behind the text interpreter.
//
// The first time a statement or an expression at a source position runs, its form is read
// once and kept under that position: expressions over plain values as a small tree with their
// names' resolutions cached, assignments and steps of plain variables, and for control
// statements the slots in which their parts' forms are remembered. Whatever a form does not
// cover, and anything unusual met at run time (a value that is not plain, an operation that
// would report, a name that does not resolve), is left to the text path before anything has
// happened, so reports, positions and output stay exactly those of the text path.
//
// They must never change an output byte, a report or a position: ORV_FAST=0 in the environment
// turns them all off, and the tests run every golden script both ways to prove it.
#ifndef ORV_SCRIPTER_FASTPATH_H
#define ORV_SCRIPTER_FASTPATH_H

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "scripter/exec.h"
#include "scripter/report.h"

namespace orv {

class object;
class variant;

inline bool g_fast = true;
// Counts the times every form was forgotten (clear_compiled_forms): a slot kept outside the
// forms is good only while this is what it was when the slot was filled.
inline uint64_t g_forms_epoch = 1;

// A place in a form that remembers the form of the part it runs next (a loop's condition, a
// block's n-th statement); checked against the cursor on every use, so a loop finds its parts
// without a table lookup and a stale slot only costs one.
struct fast_slot {
  const void* form = nullptr;
};

struct expression_form;
struct fused_loop;

// The compiled form of one statement: an expression statement runs from its expression's
// form; a block or control statement runs through the text path with its parts' slots.
struct statement_form {
  const char* start = nullptr;
  std::string head;  // the first bytes as read
  enum : uint8_t { text_only, expression, control, return_value, conditional } kind = text_only;
  // An expression statement known to be one expression_statement_in gives (it stays one).
  bool quick = false;
  bool never_quick = false;  // known never to be one
  expression_form* expression_part = nullptr;
  // A block's extent, remembered at its first run: the text under a form does not change.
  const char* block_end = nullptr;
  const char* block_after = nullptr;
  // A block of quick statements, each starting where skipping the blanks after the one
  // before leads once that one's form ran: a loop runs it without looking them up. `end` is
  // where its form leaves the cursor, `line` the line start the skip before it passes (null
  // where it passes no line end), `quick_last_line` that of the blanks before "}".
  struct quick_statement {
    statement_form* form;
    const char* end;
    const char* line;
  };
  std::vector<quick_statement> quick_forms;
  const char* quick_last_line = nullptr;
  uint8_t quick_tries = 0;  // reads of quick_forms so far: a block that stays otherwise is left
  static constexpr uint8_t k_quick_tries = 4;
  // A for loop's passes over plain int variables, read once its parts are ready (see
  // run_fused_for).
  std::shared_ptr<fused_loop> fused;
  std::shared_ptr<fused_loop> fused_head;  // its step and condition alone (loop_head_fused)
  // Slots are handed out by address: the first few lie in the form, the rest in a deque
  // that grows at the end without moving them.
  static constexpr size_t k_inline_slots = 8;
  fast_slot inline_slots[k_inline_slots];
  std::deque<fast_slot> more_slots;
};

// The form of the statement at `start` (read and kept on first use); `slot` may remember it.
// Null when the fast path is off.
statement_form* statement_form_at(const char* start, fast_slot* slot);
// Runs an expression statement from its form (the cursor at its start). False when the form
// does not cover it or gave up before anything happened: the caller runs the text.
[[nodiscard]] bool run_statement_form(statement_form* form, object* body, result& r);
// run_statement_form for a conditional form whose branches `branch` runs where the text path
// runs execute_statement_at(body, slot): an if of a block whose own body is not taken yet.
[[nodiscard]] bool run_conditional_form(statement_form* form, object* body, result& r,
                                        result (*branch)(void* context, object* body, fast_slot* slot),
                                        void* context);
// A conditional form at `start` in `slot`, ready to run (see run_conditional_form); else null.
inline statement_form* conditional_in(fast_slot* slot, const char* start) {
  if (!slot || !slot->form || !g_fast || g_pragma.trace || g_unwinding) return nullptr;
  auto* f = static_cast<statement_form*>(const_cast<void*>(slot->form));
  return f->start == start && f->kind == statement_form::conditional ? f : nullptr;
}
// run_statement_form for a quick statement (see expression_statement_in).
[[nodiscard]] bool run_quick_statement(statement_form* form, object* body, result& r);
// The form `slot` remembers when it is that of an expression statement at `start` ready to run
// (see run_statement_form) that reports nothing when it runs: either it finishes or it gives up
// before anything happened. Else null.
statement_form* expression_statement_check(statement_form* f);
inline statement_form* expression_statement_in(fast_slot* slot, const char* start) {
  if (!slot || !slot->form || !g_fast || g_pragma.trace || g_unwinding) return nullptr;
  auto* f = static_cast<statement_form*>(const_cast<void*>(slot->form));
  if (f->start != start) return nullptr;
  return f->quick ? f : f->never_quick ? nullptr : expression_statement_check(f);
}
// Whether a block's form has its quick_forms: decided once its statements' forms are ready.
bool read_quick_block(statement_form* bf);
inline bool quick_block(statement_form* bf) {
  return !bf->quick_forms.empty() || (bf->quick_tries < statement_form::k_quick_tries && read_quick_block(bf));
}
// Where a quick statement's form leaves the cursor when it ran.
const char* statement_form_end(const statement_form* f);

// The i-th slot of a form's parts (null for a null form).
fast_slot* more_form_slot(statement_form* form, size_t i);
inline fast_slot* form_slot(statement_form* form, size_t i) {
  if (!form) return nullptr;
  if (i < statement_form::k_inline_slots) return &form->inline_slots[i];
  return more_form_slot(form, i);
}

// The expression at the cursor (blanks skipped) from its form: 1 when `out` holds its value
// and the cursor is after it; 0 when the text must evaluate it; 2 when the text must evaluate
// it and then confirm_expression the end it reached (a form is trusted once the text agrees).
int evaluate_compiled(object* scope, variant& out, fast_slot* slot);
void confirm_expression(const char* start, const char* end);

// A loop's condition at the cursor when its form compares two integers: true with `truth` set
// and the cursor after it; false when the text must evaluate it.
bool loop_condition_compiled(object* scope, fast_slot* slot, bool& truth);
// A loop's step at the cursor (its value unused): true when its form ran.
bool loop_step_compiled(object* scope, fast_slot* slot);
// A for head's step at the cursor, then its condition, both of one line (their forms ran
// before): 1 or 0, the condition's truth, with the cursor after its ";"; -1 when the step did
// not run (nothing happened); 2 when it ran and the text must evaluate the condition, the
// cursor at its start.
int loop_head_compiled(object* scope, fast_slot* step, fast_slot* condition);
// The later passes of a for or while loop, the cursor after its condition with the condition
// true: `loop` is the loop's form, `bf` its body's quick block (quick_body), `body_line` the
// line start skipping the blanks before the body passes (null for none); a for head of one
// line with `step` and `condition` that ran from their forms (loop_head_compiled), or a while
// condition (no step) whose form ran and sets no line start. When the body's statements, the
// step and the condition are integer stores and a comparison over plain int variables and
// nothing can watch the passes (no trace, thread, time limit or unwinding), it runs them until
// the condition is false and leaves what they would have: true, the cursor after the
// condition's ";" or ")". Else false, with nothing done.
bool run_fused_loop(object* body, statement_form* loop, statement_form* bf, fast_slot* step,
                    fast_slot* condition, const char* body_line);
// loop_head_compiled for a step and a condition over plain int variables, from their
// variables as last resolved while no name, warning level or variable's kind has changed:
// 1 or 0, the condition's truth, with the cursor after its ";"; -1 when it did not run
// (nothing happened).
int loop_head_fused(object* scope, statement_form* loop, fast_slot* step, fast_slot* condition);
// The start and the end (after its trailing blanks) of the expression form a slot remembers;
// null when it remembers none.
const char* compiled_start(const fast_slot* slot);
const char* compiled_end(const fast_slot* slot);

// Notes that a cache outside the forms holds a resolution of `name`: adding a member of that
// name must then change the name generation.
void note_resolved_name(std::string_view name);

// Forgets every form: their positions may lie in a text about to be released. Forms that are
// running stay alive until the outermost one returns.
void clear_compiled_forms();

// Process-wide bookkeeping of the forms. Not per script thread: a suspended thread's running
// forms must keep the tables from being freed under it.
struct fast_tables_state {
  int running = 0;  // statement forms on the machine stacks
};
inline fast_tables_state g_fast_tables;
// Around the run of a statement form: tables emptied meanwhile are freed once none runs.
inline void enter_compiled_form() { ++g_fast_tables.running; }
void leave_compiled_form();

}  // namespace orv

#endif
