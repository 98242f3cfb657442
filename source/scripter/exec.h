// Statement execution and the run of a script.
//
// Statements run one at a time straight from the text at the cursor, in a body (the entity
// that holds the local names). Each returns a result code; loops re-read their text on every
// iteration, with block extents and skipped statements cached by position.
#ifndef ORV_SCRIPTER_EXEC_H
#define ORV_SCRIPTER_EXEC_H

#include <string_view>

#include "scripter/report.h"
#include "scripter/rootobj.h"

namespace orv {

// The value of the last return or throw, and the level count or label of the last break or
// continue with the position of that statement.
struct jump_record {
  variant value;
  int32_t count = 0;
  text label;  // empty when the jump carries a count
  const char* position = nullptr;
};
inline jump_record g_jump;
// The label a label statement gave the loop statement that follows it.
inline text g_pending_label;

// The script-thread scheduler, installed by the thread module with the built-ins. Without it
// there is one thread: statements have nothing to yield to and locks never wait.
// Which script thread runs: 0 the main program, else a number its thread keeps for life.
inline uint32_t g_context_id = 0;
inline bool g_threads_ready = false;  // another thread is ready: each statement start yields
struct thread_hooks {
  void (*yield)() = nullptr;
  // Takes the lock of `e`, waiting while another thread holds it; false when the wait was cut
  // short (the thread is being aborted, or an exception is pending), the lock not taken.
  bool (*lock)(variable* e) = nullptr;
  void (*unlock)(variable* e) = nullptr;
  // True while the running thread is being aborted: no catch stops that unwinding.
  bool (*aborting)() = nullptr;
  // Ends every thread at the end of the run.
  void (*release)() = nullptr;
};
inline thread_hooks g_threads;

// Pragma flags ("!").
struct pragma_flags {
  bool trace = false;
  bool debug = false;
  bool print = false;
};
inline pragma_flags g_pragma;

// Executes exactly one statement at the cursor (a whole block when it is one) in `body`.
[[nodiscard]] result execute_statement(object* body);
// The same, with a slot that remembers the statement's compiled form (a loop's body).
struct fast_slot;
[[nodiscard]] result execute_statement_at(object* body, fast_slot* slot);
// Executes one statement as an anonymous method of `target` (with, eachof): the target's
// members resolve first, the enclosing body's names after them.
[[nodiscard]] result execute_on_behalf_of(object* target, object* body);
// Runs statements of the text at the cursor until it is exhausted or a result is not normal.
[[nodiscard]] result execute_text(object* body);

// Runs one script: the prelude, then the script text, then the closing output and teardown.
// True when an uncaught exception (not an exit) ended it without a report (warning level 0).
[[nodiscard]] bool run(const char* prelude, const char* script);

// Statements whose definitions belong to later layers. Each is called with the cursor after
// its keyword and the definition flags read so far; unset ones report a syntax error.
using statement_fn = result (*)(object* body, uint32_t flags);
struct statement_hooks {
  statement_fn class_definition = nullptr;   // class
  statement_fn record_definition = nullptr;  // record, struct
  statement_fn function_definition = nullptr;  // function
  statement_fn method_definition = nullptr;    // method
  statement_fn object_definition = nullptr;    // object
  statement_fn module_definition = nullptr;    // module
  statement_fn operator_definition = nullptr;  // define operator
  statement_fn intercept = nullptr;
  statement_fn super_call = nullptr;  // super(...)
  statement_fn ondelete = nullptr;
  statement_fn include = nullptr;
  statement_fn import = nullptr;
  statement_fn extern_declaration = nullptr;
  statement_fn enum_definition = nullptr;
  statement_fn directive = nullptr;  // #include, #import, #archive, #library, #get, #set
  // Called once the root body exists (built-ins install themselves here).
  void (*start)() = nullptr;
  // The agent reply for a top-level return (serialised value).
  void (*agent_reply)(const variant& value) = nullptr;
  // The call an agent request names, made in `root` once the script has run to its end; true
  // when the call ran (its result is the reply).
  bool (*agent_call)(object* root, variant& out) = nullptr;
};
inline statement_hooks g_statements;

// Set by the entry when a request parameter used ":": the script ends with the requested call.
inline bool g_agent_mode = false;

}  // namespace orv

#endif
