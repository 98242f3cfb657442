// Executable entities: functions, methods, bodies, preset methods, live expressions, and the
// intercepters attached to functions and methods.
//
// An executable records where its parameter list and body lie in the source text. The first
// call reads them and keeps what it read with the entity, keyed by the source position, so
// later calls bind parameters and enter the body without reading the list again. Definitions, calls, frames and interception belong to the function layer;
// this file holds the entities with their kinds and the value-holder behaviour the object
// model gives them.
#ifndef ORV_SCRIPTER_FUNCTION_H
#define ORV_SCRIPTER_FUNCTION_H

#include <vector>

#include "scripter/rootobj.h"

namespace orv {

class Intercepter;
struct call_signature;

class exectable : public object {
 public:
  ~exectable() override;
  // Calls run through the function layer; until it is installed a call yields undefined.
  void call(variant& out, argument* args, object* self) override;
  const char* source_end() const { return source_end_; }
  void set_source_end(const char* at) { source_end_ = at; }
  Intercepter* intercepter() const;
  void set_intercepter(Intercepter* i);
  // A function or method that runs the same text with the same home (a method merged into
  // another object); other executables copy as plain objects.
  object* clone_object() override;
  // Loops and switches running in this scope (a body or a call frame); break and continue
  // check it.
  int32_t loop_depth = 0;
  // Copies [source, source end) into storage of its own and runs from there, for a definition
  // made in a text that dies before it does.
  void own_source();
  // What the first call read from the parameter list and body (function.cpp), or null.
  call_signature* signature = nullptr;

 protected:
  exectable(text name, uint32_t kind) : object(std::move(name), kind) {}

 private:
  text own_source_;  // empty unless the definition's text has died or will
  const char* source_end_ = nullptr;
  watch<object> intercepter_;
};

class Func : public exectable {
 public:
  explicit Func(text name) : exectable(std::move(name), k_kind_function) {}
};

class Method : public exectable {
 public:
  explicit Method(text name) : exectable(std::move(name), k_kind_method) {}
};

class VirtualMethod : public Method {
 public:
  using Method::Method;
  // Dispatches to the most derived instance's member of the same name when called through an
  // object.
  void call(variant& out, argument* args, object* self) override;
};

// A method used as a property: reading it calls it, assigning calls it with a "setValue"
// child holding the value.
class AgentMethod : public Method {
 public:
  using Method::Method;
  void get_value(variant& out) override;
  void set_value(const variant& v) override;
  bool trait_query_a() const override { return true; }
  bool trait_query_c() const override { return true; }
};

// A method implemented natively: the handler gets the bound context value and the arguments.
class PresetMethod : public exectable {
 public:
  using handler_fn = void (*)(variant& out, const variant& context, argument* args);
  PresetMethod(text name, handler_fn handler, const variant& context)
      : exectable(std::move(name), k_kind_preset_method), handler_(handler), context_(context) {}
  void call(variant& out, argument* args, object* self) override;
  bool trait_query_b() const override { return reusable_; }
  text description_text() const override { return text(); }

 private:
  handler_fn handler_;
  variant context_;
  bool reusable_ = true;
};

class Body : public exectable {
 public:
  explicit Body(text name = text()) : exectable(std::move(name), k_kind_body) {}
};

class Imports : public Body {
 public:
  Imports() : Body(text("import")) {}
};

class Includes : public Body {
 public:
  Includes() : Body(text("include")) {}
};

// A live expression: its value is the expression evaluated anew on every read.
class RuntimeExpression : public exectable {
 public:
  explicit RuntimeExpression(text name) : exectable(std::move(name), k_kind_expression) {}
  bool trait_query_a() const override { return true; }
  // Evaluates the recorded text at this moment, the cursor moved there and back.
  void get_value(variant& out) override;
  void call(variant& out, argument* args, object* self) override;
  // Keeps its own copy of the expression text (the expat{…} form).
  void keep_copy(const char* start, const char* end);

 private:
  text copy_;
};

// Runs in place of the functions and methods it is attached to.
class Intercepter : public object {
 public:
  explicit Intercepter(text name) : object(std::move(name), k_kind_intercepter) {}
  // "execute" and "deintercept" are its own two methods; other names resolve as for any object.
  variable* resolve(std::string_view name, bool climb, bool own_only) override;
};

// One loaded source text, kept under the body that executes it.
class code_pack : public pcbel {
 public:
  // While the pack lives its text counts as transient: a function or method defined from it
  // later (an instance method of a class read back) copies its source, so it cannot run on in
  // the text after the pack dies with its owner.
  explicit code_pack(text code);
  ~code_pack() override;
  const text& code() const { return code_; }

 private:
  text code_;
};

}  // namespace orv

namespace orv {

// Runs a script-defined function or method: binds the arguments in a fresh frame, executes the
// body from its text and disposes of the frame. `mode` is k_kind_function or k_kind_method.
// With `through_intercepter` false the callee runs itself even when intercepted (execute).
void run_callable(exectable* callee, variant& out, argument* args, object* context, uint32_t mode,
                  bool through_intercepter = true);

// A call of a plain script function with plain argument values, made as the text path makes
// it for `name(values)` with the cursor after its ")". Allowed unless the callee or its
// parameters need the text path: a method, an interception, typed or default parameters, a
// list not read yet, or the depth bound or the stack's end, which the text path reports.
bool can_call_with_values(exectable* callee);
void call_with_values(exectable* callee, const variant* values, int32_t count, variant& out);
// Destroys the frames kept for calls from values (at the end of a run).
void clear_frame_pool();

// Reads the parameter list at the cursor and creates the parameters in `frame`, bound to
// `args`. In member mode (class headers) "public", "private", "protected" and "const" may
// precede a name and give the parameter its flags.
void bind_parameters(object* frame, argument* args, bool member_mode);

// Installs definitions (function, method, operator, intercept, literals) into the statement
// and expression layers.
void install_functions();

// Set by the evaluator for a member call through an object: virtual methods dispatch then.
inline bool g_virtual_dispatch = false;

// Results of calls that refer to entities, kept alive until the statement that made the call
// ends (a return statement hands them on to its caller's statement).
inline std::vector<variable*> g_call_results;
inline size_t call_results_mark() { return g_call_results.size(); }
void hold_call_result(variable* e);
void release_call_results_after(size_t mark);
inline void release_call_results(size_t mark) {
  if (g_call_results.size() > mark) release_call_results_after(mark);
}

// The call results and the call depth are a script thread's own: the scheduler swaps them
// with the saved ones of the thread it switches to.
struct call_state {
  std::vector<variable*> results;
  int depth = 0;
};
void swap_call_state(call_state& other);

}  // namespace orv

#endif
