// Integer functions run natively: reading a body once into statements and integer nodes, and
// running calls of it over native integers (see intcall.h for when and why this is exact).
#include "scripter/intcall.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <typeinfo>

#include "platform/system.h"
#include "scripter/error.h"
#include "scripter/exec.h"
#include "scripter/fastpath.h"
#include "scripter/function.h"
#include "scripter/rootobj.h"
#include "scripter/scan.h"
#include "scripter/signature.h"

namespace orv {

// One statement of an integer body: a return of an integer, or an if over a truth.
struct int_statement {
  enum class kind : uint8_t { give, branch } k = kind::give;
  const int_node* expression = nullptr;
  std::vector<int_statement> then_part;
  std::vector<int_statement> else_part;
};

// A name a body reads or calls that is not a parameter: resolved as a frame of the function
// resolves it past its own names, and again once a definition, the scope or the level changed.
struct int_name {
  std::string name;
  const object* scope = nullptr;
  uint64_t generation = 0;
  int level = -1;
  variable* found = nullptr;
};

struct int_function {
  std::vector<std::unique_ptr<int_node>> nodes;
  std::vector<int_statement> body;
  std::vector<int_name> names;
  uint16_t give_backs = 0;  // outermost calls handed back to the text path
};

void release_int_function(int_function* f) { delete f; }

namespace {

// Runs handed back after which a function is left to the text path for good.
constexpr uint16_t k_give_back_limit = 8;
// Nesting of ifs and blocks a body may have.
constexpr int k_max_statement_depth = 32;
// The most stack a level of the text path's recursion may take: a native run stays within the
// depth the text path could reach on the stack left, so a short stack reports as it did.
#ifdef ORV_SANITIZED
constexpr size_t k_text_level_bytes = size_t(32) << 10;
#else
constexpr size_t k_text_level_bytes = size_t(5) << 10;
#endif

// ---- reading a body ----

struct body_reader {
  int_function& f;
  const call_signature& sig;
  int depth = 0;

  // White space and comments; null at a directive or an unterminated comment.
  static const char* skip(const char* p) {
    for (;;) {
      while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
      if (p[0] == '/' && p[1] == '/') {
        while (*p && *p != '\n') ++p;
      } else if (p[0] == '/' && p[1] == '*') {
        const char* close = std::strstr(p + 2, "*/");
        if (!close) return nullptr;
        p = close + 2;
      } else {
        return *p == '#' ? nullptr : p;
      }
    }
  }

  static bool word(const char* p, std::string_view w) {
    return std::strncmp(p, w.data(), w.size()) == 0 && !is_word_byte(p[w.size()]);
  }

  int parameter(std::string_view name) const {
    for (size_t i = 0; i < sig.params.size(); ++i)
      if (sig.params[i].name.view() == name) return int(i);  // the first of a repeated name
    return -1;
  }

  int32_t name_slot(std::string_view name) {
    for (size_t i = 0; i < f.names.size(); ++i)
      if (f.names[i].name == name) return int32_t(i);
    f.names.push_back(int_name{std::string(name)});
    return int32_t(f.names.size() - 1);
  }

  // Whether `n` gives a truth (else an integer) as `truth` asks; names become slots.
  bool typed(int_node* n, bool truth) {
    using k = int_node::kind;
    auto sub = [&](const int_node* s, bool t) { return typed(const_cast<int_node*>(s), t); };
    switch (n->k) {
      case k::integer: return !truth;
      case k::truth: return truth;
      case k::name: {
        if (truth || n->name == "arguments") return false;
        int p = parameter(n->name);
        n->k = p >= 0 ? k::parameter : k::global;
        n->value = p >= 0 ? p : name_slot(n->name);
        return true;
      }
      case k::plus:
      case k::negate:
      case k::bitwise_not: return !truth && sub(n->a, false);
      case k::logical_not: return truth && sub(n->a, true);
      case k::arith: return !truth && sub(n->a, false) && sub(n->b, false);
      case k::compare: return truth && sub(n->a, false) && sub(n->b, false);
      case k::logical_and:
      case k::logical_or: return truth && sub(n->a, true) && sub(n->b, true);
      case k::call:
        if (truth || parameter(n->name) >= 0 || n->name == "arguments") return false;
        for (const int_node* a : n->args)
          if (!sub(a, false)) return false;
        n->value = name_slot(n->name);
        return true;
      default: return false;
    }
  }

  // The expression at `p`, ending at `terminator`; `p` then follows the terminator.
  const int_node* expression(const char*& p, char terminator, bool truth) {
    const char* end = nullptr;
    if (!(p = skip(p))) return nullptr;  // where the text path's evaluation starts
    int_node* n = read_int_expression(p, f.nodes, end);
  if (!n || *end != terminator || !typed(n, truth)) return nullptr;
    p = end + 1;
    return n;
  }

  // One statement at `p` (blanks skipped) into `out`; `p` then follows it.
  bool statement(const char*& p, std::vector<int_statement>& out) {
    if (++depth > k_max_statement_depth) return false;
    bool ok = statement_in(p, out);
    --depth;
    return ok;
  }

  bool statement_in(const char*& p, std::vector<int_statement>& out) {
    if (*p == '{') {
      p = skip(p + 1);
      while (p && *p != '}') {
        if (!statement(p, out)) return false;
        p = skip(p);
      }
      if (!p) return false;
      ++p;
      return true;
    }
    int_statement s;
    if (word(p, "return")) {
      p += 6;
      if (!(s.expression = expression(p, ';', false))) return false;
      out.push_back(std::move(s));
      return true;
    }
    if (!word(p, "if")) return false;
    p = skip(p + 2);
    if (!p || *p != '(') return false;
    ++p;
    if (!(s.expression = expression(p, ')', true))) return false;
    s.k = int_statement::kind::branch;
    if (!(p = skip(p)) || !statement(p, s.then_part)) return false;
    const char* after = skip(p);
    if (after && word(after, "else")) {
      p = skip(after + 4);
      if (!p || !statement(p, s.else_part)) return false;
    }
    out.push_back(std::move(s));
    return true;
  }
};

// The body of `sig` read into a function, or null when it is not an integer body (yet: a
// part the text path has not run is not confirmed).
int_function* read_body(const call_signature& sig) {
  for (const parameter_form& p : sig.params)
    if (p.typed || p.default_at) return nullptr;
  auto f = std::make_unique<int_function>();
  body_reader r{*f, sig};
  const char* p = sig.body_at;
  if (!p || !r.statement(p, f->body)) return nullptr;
  if (*sig.body_at == '{' && p != sig.extent.after && p - 1 != sig.extent.end) return nullptr;
  return f.release();
}

// ---- running ----

struct native_run {
  int32_t room;  // nested calls left before the depth bound
  uint64_t calls = 0;
};

struct int_frame {
  int_function* f;
  object* scope;  // the function: names past the parameters resolve through it
  const int32_t* params;
  native_run* run;
};

variable* resolve(const int_frame& fr, int32_t slot) {
  int_name& n = fr.f->names[size_t(slot)];
  if (n.scope == fr.scope && n.generation == g_name_generation && n.level == g_warning_level) return n.found;
  note_resolved_name(n.name);
  variable* v = resolve_past_frame(fr.scope, n.name);
  n.scope = fr.scope;
  n.generation = g_name_generation;
  n.level = g_warning_level;
  n.found = v && v->parent() ? v : nullptr;  // an entity made anew by each lookup is not kept
  return n.found;
}

// The function a call of `callee` with `count` values would run natively, or null.
int_function* native_target(variable* v, size_t count) {
  if (!v || v->level() == k_level_alias || v->target()) return nullptr;
  object* o = v->as_object();
  if (!o || o->kind() != k_kind_function || typeid(*o) != typeid(Func)) return nullptr;
  auto* callee = static_cast<exectable*>(o);
  const call_signature* sig = callee->signature;
  if (!sig || !callee->source() || callee->intercepter() || sig->source != callee->source() ||
      sig->now != call_signature::state::ready || sig->native_now != call_signature::native_state::ready ||
      sig->params.size() != count)
    return nullptr;
  return sig->native;
}

bool int_value(const int_node* n, const int_frame& fr, int32_t& out);
bool truth_value(const int_node* n, const int_frame& fr, bool& out);
// 1 when a return ran (`out` its value), 0 when the statements ended, -1 to give back.
int run_statements(const std::vector<int_statement>& body, const int_frame& fr, int32_t& out);

// The text path's integer rules: wrapping, a zero divisor counting as 1, INT_MIN / -1 wrapping.
bool arith(int_node::op o, int32_t a, int32_t b, int32_t& out) {
  uint32_t x = uint32_t(a), y = uint32_t(b);
  switch (o) {
    case int_node::op::add: out = int32_t(x + y); return true;
    case int_node::op::sub: out = int32_t(x - y); return true;
    case int_node::op::mul: out = int32_t(x * y); return true;
    case int_node::op::div: out = b == 0 ? a : b == -1 ? int32_t(0u - x) : a / b; return true;
    case int_node::op::rem: out = b == 0 || b == -1 ? 0 : a % b; return true;
    case int_node::op::band: out = int32_t(x & y); return true;
    case int_node::op::bor: out = int32_t(x | y); return true;
    case int_node::op::bxor: out = int32_t(x ^ y); return true;
    default: return false;
  }
}

bool call(const int_node* n, const int_frame& fr, int32_t& out) {
  variable* v = resolve(fr, n->value);
  int_function* target = native_target(v, n->args.size());
  if (!target) return false;
  int32_t values[8];
  size_t count = 0;
  for (const int_node* a : n->args)
    if (count >= 8 || !int_value(a, fr, values[count++])) return false;
  native_run& run = *fr.run;
  if (run.room <= 0 || platform::stack_low()) return false;
  --run.room;
  ++run.calls;
  int_frame inner{target, v->as_object(), values, &run};
  int done = run_statements(target->body, inner, out);
  ++run.room;
  return done == 1;
}

bool int_value(const int_node* n, const int_frame& fr, int32_t& out) {
  using k = int_node::kind;
  switch (n->k) {
    case k::integer: out = n->value; return true;
    case k::parameter: out = fr.params[n->value]; return true;
    case k::global: {
      variable* v = resolve(fr, n->value);
      if (!v || v->level() != k_level_plain || v->target() || v->computes_value() || v->as_object() ||
          !v->value().is(vtype::integer))
        return false;
      out = v->value().as_int();
      return true;
    }
    case k::plus: return int_value(n->a, fr, out);
    case k::negate:
      if (!int_value(n->a, fr, out)) return false;
      out = int32_t(0u - uint32_t(out));
      return true;
    case k::bitwise_not:
      if (!int_value(n->a, fr, out)) return false;
      out = ~out;
      return true;
    case k::arith: {
      int32_t b;
      return int_value(n->a, fr, out) && int_value(n->b, fr, b) && arith(n->o, out, b, out);
    }
    case k::call: return call(n, fr, out);
    default: return false;
  }
}

bool truth_value(const int_node* n, const int_frame& fr, bool& out) {
  using k = int_node::kind;
  switch (n->k) {
    case k::truth: out = n->value != 0; return true;
    case k::logical_not:
      if (!truth_value(n->a, fr, out)) return false;
      out = !out;
      return true;
    case k::compare: {
      int32_t a, b;
      if (!int_value(n->a, fr, a) || !int_value(n->b, fr, b)) return false;
      switch (n->o) {
        case int_node::op::lt: out = a < b; return true;
        case int_node::op::le: out = a <= b; return true;
        case int_node::op::gt: out = a > b; return true;
        case int_node::op::ge: out = a >= b; return true;
        case int_node::op::eq: out = a == b; return true;
        case int_node::op::ne: out = a != b; return true;
        default: return false;
      }
    }
    case k::logical_and:
    case k::logical_or:
      if (!truth_value(n->a, fr, out)) return false;
      if ((n->k == k::logical_and) != out) return true;  // decided
      return truth_value(n->b, fr, out);
    default: return false;
  }
}

int run_statements(const std::vector<int_statement>& body, const int_frame& fr, int32_t& out) {
  for (const int_statement& s : body) {
    if (s.k == int_statement::kind::give) return int_value(s.expression, fr, out) ? 1 : -1;
    bool t;
    if (!truth_value(s.expression, fr, t)) return -1;
    int done = run_statements(t ? s.then_part : s.else_part, fr, out);
    if (done != 0) return done;
  }
  return 0;
}

}  // namespace

bool call_natively(exectable* callee, call_signature& sig, const variant* values, int32_t count, int32_t room,
                   variant& out) {
  using state = call_signature::native_state;
  if (sig.native_now == state::none || g_pragma.trace || g_unwinding || g_threads_ready ||
      g_watchdog.limit_seconds != 0 || size_t(count) != sig.params.size() || count > 8)
    return false;
  if (sig.native_now == state::unread) {
    // A part the text path has not run yet is not confirmed: read again after some calls.
    uint16_t reads = ++sig.native_reads;
    if (reads & (reads - 1)) return false;
    sig.native = read_body(sig);
    if (!sig.native) {
      if (sig.native_reads >= 1024) sig.native_now = state::none;
      return false;
    }
    sig.native_now = state::ready;
  }
  int_function& f = *sig.native;
  int32_t params[8];
  for (int32_t i = 0; i < count; ++i) {
    if (!values[i].is(vtype::integer)) return false;
    params[i] = values[i].as_int();
  }
  char here;
  size_t stack = platform::stack_low() ? 0 : size_t(&here - platform::g_stack_floor);
  native_run run{std::min(room, int32_t(std::min<size_t>(stack / k_text_level_bytes, INT32_MAX)))};
  int_frame fr{&f, callee, params, &run};
  int32_t result;
  if (run_statements(f.body, fr, result) != 1) {
    if (++f.give_backs >= k_give_back_limit) sig.native_now = state::none;
    return false;
  }
  // Each call the text path runs makes a frame and an arguments array.
  skip_serials(2 * (run.calls + 1));
  out = variant(result);
  g_jump.value = out;
  return true;
}

}  // namespace orv
