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

// One statement of an integer body. A loop's condition is `expression` (null: always true),
// its body `then_part` and its step `else_part`.
struct int_statement {
  // unknown: a part the text path has not confirmed; foreign: one that computes something else.
  enum class kind : uint8_t { give, branch, store, loop, leave, next, unknown, foreign } k = kind::give;
  enum class store_op : uint8_t { assign, add, sub, mul, div, rem, step_up, step_down } op = store_op::assign;
  int32_t slot = 0;  // a store's parameter or local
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
// Bodies read again once a part read before the text path confirmed it was reached.
constexpr uint16_t k_reread_limit = 16;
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

// The most parameters and locals a body may have.
constexpr size_t k_max_slots = 16;

struct body_reader {
  int_function& f;
  const call_signature& sig;
  // The frame's own names so far: the parameters, then each local once its top-level "var"
  // (or a top-level for's) is read, as the frame holds them when the statements after it run.
  std::vector<std::string_view> own;
  int depth = 0;
  int loops = 0;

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
  static const char* spaces(const char* p) {
    while (*p == ' ' || *p == '\t') ++p;
    return p;
  }

  static bool word(const char* p, std::string_view w) {
    return std::strncmp(p, w.data(), w.size()) == 0 && !is_word_byte(p[w.size()]);
  }

  int slot_of(std::string_view name) const {
    for (size_t i = 0; i < own.size(); ++i)
      if (own[i] == name) return int(i);  // the first of a repeated parameter name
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
        int p = slot_of(n->name);
        n->k = p >= 0 ? k::parameter : k::global;
        n->value = p >= 0 ? p : name_slot(n->name);
        return true;
      }
      case k::plus:
      case k::negate:
      case k::bitwise_not: return !truth && sub(n->a, false);
      case k::logical_not: return truth && truth_operand(n->a);
      case k::arith: return !truth && sub(n->a, false) && sub(n->b, false);
      case k::compare: return truth && sub(n->a, false) && sub(n->b, false);
      case k::logical_and:
      case k::logical_or: return truth && truth_operand(n->a) && truth_operand(n->b);
      case k::call:
        if (truth || slot_of(n->name) >= 0 || n->name == "arguments") return false;
        for (const int_node* a : n->args)
          if (!sub(a, false)) return false;
        n->value = name_slot(n->name);
        return true;
      default: return false;
    }
  }

  // Expressions read so far that the text path has not confirmed yet, and those that do not
  // compute what their place needs: their statements give the call back when they are reached.
  int unknowns = 0;
  int foreigns = 0;

  // A truth where `x` stands: an integer there is tested for zero (truth_of_int).
  bool truth_operand(const int_node*& x) {
    auto* n = const_cast<int_node*>(x);
    if (typed(n, true)) return true;
    if (!typed(n, false)) return false;
    f.nodes.push_back(std::make_unique<int_node>());
    int_node* w = f.nodes.back().get();
    w->k = int_node::kind::truth_of_int;
    w->a = n;
    x = w;
    return true;
  }

  // The expression at `p`, ending at `terminator`; `p` then follows the terminator.
  const int_node* expression(const char*& p, char terminator, bool truth) {
    const char* end = nullptr;
    bool confirmed = false;
    if (!(p = skip(p))) return nullptr;  // where the text path's evaluation starts
    int_node* n = read_int_expression(p, f.nodes, end, confirmed);
    if (!n || *end != terminator) return nullptr;
    const int_node* root = n;
    if (!confirmed)
      ++unknowns;
    else if (truth ? !truth_operand(root) : !typed(n, false))
      ++foreigns;
    p = end + 1;
    return root;
  }

  // A store to a parameter or local ("x = e", "x += e", "x++", "--x") ending at `terminator`.
  bool store(const char*& p, char terminator, int_statement& s) {
    using op = int_statement::store_op;
    s.k = int_statement::kind::store;
    bool pre = (p[0] == '+' || p[0] == '-') && p[1] == p[0];
    if (pre) {  // steps as written everywhere ("++i", "i++"): nothing confirms other spellings
      s.op = p[0] == '+' ? op::step_up : op::step_down;
      p += 2;
    }
    int n = identifier_length(p);
    if (n == 0 || is_form_keyword(std::string_view(p, size_t(n)))) return false;
    s.slot = slot_of(std::string_view(p, size_t(n)));
    if (s.slot < 0) ++foreigns;  // a global: storing it is an effect
    p += n;
    if (!pre && (p[0] == '+' || p[0] == '-') && p[1] == p[0]) {
      s.op = p[0] == '+' ? op::step_up : op::step_down;
      p = spaces(p + 2);
    } else if (!pre) {
      p = spaces(p);
      static constexpr struct {
        char c;
        op o;
      } ops[] = {{'+', op::add}, {'-', op::sub}, {'*', op::mul}, {'/', op::div}, {'%', op::rem}};
      if (p[0] == '=' && p[1] != '=') {
        s.op = op::assign;
        ++p;
      } else {
        bool found = false;
        for (const auto& o : ops)
          if (p[0] == o.c && p[1] == '=') {
            s.op = o.o;
            found = true;
          }
        if (!found) return false;
        p += 2;
      }
      return (s.expression = expression(p, terminator, false)) != nullptr;
    }
    if (*p != terminator) return false;
    ++p;
    return true;
  }

  // "var name = e" at the top level: a new local, unless the frame has the name already.
  bool declare(const char*& p, int_statement& s) {
    p = spaces(p + 3);
    int n = identifier_length(p);
    if (n == 0 || own.size() >= k_max_slots) return false;
    std::string_view name(p, size_t(n));
    if (is_form_keyword(name) || name == "arguments" || slot_of(name) >= 0) return false;
    p = spaces(p + n);
    if (p[0] != '=' || p[1] == '=') return false;
    ++p;
    s.k = int_statement::kind::store;
    s.op = int_statement::store_op::assign;
    if (!(s.expression = expression(p, ';', false))) return false;
    // Its initialiser read the name before it was the frame's: as a global, like the text path.
    s.slot = int32_t(own.size());
    own.push_back(name);
    return true;
  }

  // One statement at `p` (blanks skipped) into `out`; `p` then follows it.
  bool statement(const char*& p, std::vector<int_statement>& out, bool top = false) {
    if (++depth > k_max_statement_depth) return false;
    bool ok = statement_in(p, out, top);
    --depth;
    return ok;
  }

  bool statements(const char*& p, std::vector<int_statement>& out, bool top) {
    p = skip(p + 1);
    while (p && *p != '}') {
      if (!statement(p, out, top)) return false;
      p = skip(p);
    }
    if (!p) return false;
    ++p;
    return true;
  }

  // A loop's body: its statements run in a block of their own.
  bool loop_body(const char*& p, int_statement& s) {
    ++loops;
    bool ok = (p = skip(p)) && statement(p, s.then_part);
    --loops;
    return ok;
  }

  bool statement_in(const char*& p, std::vector<int_statement>& out, bool top) {
    if (*p == '{') return statements(p, out, false);
    int_statement s;
    const int unknowns_before = unknowns;
    const int foreigns_before = foreigns;
    const size_t out_before = out.size();
    // Whether its own parts (not the statements inside it) hold such expressions.
    bool own_unknown = false;
    bool own_foreign = false;
    if (word(p, "return")) {
      p += 6;
      if (!(s.expression = expression(p, ';', false))) return false;
    } else if (word(p, "if")) {
      p = skip(p + 2);
      if (!p || *p != '(') return false;
      ++p;
      if (!(s.expression = expression(p, ')', true))) return false;
      s.k = int_statement::kind::branch;
      own_unknown = unknowns > unknowns_before;
      own_foreign = foreigns > foreigns_before;
      if (!(p = skip(p)) || !statement(p, s.then_part)) return false;
      const char* after = skip(p);
      if (after && word(after, "else")) {
        p = skip(after + 4);
        if (!p || !statement(p, s.else_part)) return false;
      }
    } else if (word(p, "var")) {
      if (!top || !declare(p, s)) return false;
    } else if (word(p, "while")) {
      p = skip(p + 5);
      if (!p || *p != '(') return false;
      ++p;
      s.k = int_statement::kind::loop;
      if (!(s.expression = expression(p, ')', true))) return false;
      own_unknown = unknowns > unknowns_before;
      own_foreign = foreigns > foreigns_before;
      if (!loop_body(p, s)) return false;
    } else if (word(p, "for")) {
      p = skip(p + 3);
      if (!p || *p != '(' || !(p = skip(p + 1))) return false;
      if (*p != ';') {  // the first part runs once, before the loop
        int_statement first;
        if (word(p, "var") ? !top || !declare(p, first) : !store(p, ';', first)) return false;
        out.push_back(std::move(first));
      } else {
        ++p;
      }
      s.k = int_statement::kind::loop;
      if (!(p = skip(p))) return false;
      if (*p == ';') {
        ++p;
      } else if (!(s.expression = expression(p, ';', true))) {
        return false;
      }
      if (!(p = skip(p))) return false;
      if (*p == ')') {
        ++p;
      } else {
        s.else_part.emplace_back();
        if (!store(p, ')', s.else_part.back())) return false;
      }
      own_unknown = unknowns > unknowns_before;
      own_foreign = foreigns > foreigns_before;
      if (!loop_body(p, s)) return false;
    } else if ((word(p, "break") || word(p, "continue")) && loops > 0) {
      s.k = *p == 'b' ? int_statement::kind::leave : int_statement::kind::next;
      p = spaces(p + (*p == 'b' ? 5 : 8));
      if (*p != ';') return false;
      ++p;
    } else if (const char* at = p; !store(p, ';', s)) {
      // Any other expression statement (a call for its effect): its extent alone.
      p = at;
      if (!expression(p, ';', false)) return false;
      ++foreigns;
    }
    if (s.k != int_statement::kind::branch && s.k != int_statement::kind::loop) {
      own_unknown = unknowns > unknowns_before;
      own_foreign = foreigns > foreigns_before;
    }
    if (own_unknown || own_foreign) {
      // Only its extent is known: reaching it hands the call back (a for's first part too).
      out.resize(out_before);
      s = int_statement();
      s.k = own_unknown ? int_statement::kind::unknown : int_statement::kind::foreign;
    }
    out.push_back(std::move(s));
    return true;
  }
};

// The body of `sig` read into a function, or null when it is not an integer body (yet: a
// part the text path has not run is not confirmed).
int_function* read_body(const call_signature& sig) {
  if (sig.params.size() > 8) return nullptr;
  auto f = std::make_unique<int_function>();
  body_reader r{*f, sig, {}};
  for (const parameter_form& p : sig.params) {
    if (p.typed || p.default_at) return nullptr;
    r.own.push_back(p.name.view());
  }
  const char* p = sig.body_at;
  if (!p) return nullptr;
  if (*p == '{') {
    if (!r.statements(p, f->body, true) || (p != sig.extent.after && p - 1 != sig.extent.end)) return nullptr;
  } else if (!r.statement(p, f->body)) {
    return nullptr;
  }
  return f.release();
}

// ---- running ----

// How a run of statements ended.
enum : int { k_give_back = -1, k_went_on = 0, k_returned = 1, k_left = 2, k_next = 3 };

struct native_run {
  int32_t room;  // nested calls left before the depth bound
  uint64_t calls = 0;
  bool unread_part = false;  // it reached a part read before the text path confirmed it
};

struct int_frame {
  int_function* f;
  object* scope;  // the function: names past its own resolve through it
  int32_t* slots;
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
  int32_t slots[k_max_slots];
  size_t count = 0;
  for (const int_node* a : n->args)
    if (!int_value(a, fr, slots[count++])) return false;
  native_run& run = *fr.run;
  if (run.room <= 0 || platform::stack_low()) return false;
  --run.room;
  ++run.calls;
  int_frame inner{target, v->as_object(), slots, &run};
  int done = run_statements(target->body, inner, out);
  ++run.room;
  return done == k_returned;
}

bool int_value(const int_node* n, const int_frame& fr, int32_t& out) {
  using k = int_node::kind;
  switch (n->k) {
    case k::integer: out = n->value; return true;
    case k::parameter: out = fr.slots[n->value]; return true;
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
    case k::truth_of_int: {
      int32_t v;
      if (g_warning_level > 2 || !int_value(n->a, fr, v)) return false;  // that level warns of it
      out = v != 0;
      return true;
    }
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
  using k = int_statement::kind;
  for (const int_statement& s : body) {
    switch (s.k) {
      case k::give: return int_value(s.expression, fr, out) ? k_returned : k_give_back;
      case k::branch: {
        bool t;
        if (!truth_value(s.expression, fr, t)) return k_give_back;
        int done = run_statements(t ? s.then_part : s.else_part, fr, out);
        if (done != k_went_on) return done;
        break;
      }
      case k::store: {
        int32_t& x = fr.slots[s.slot];
        using op = int_statement::store_op;
        if (s.op == op::step_up || s.op == op::step_down) {
          x = int32_t(uint32_t(x) + (s.op == op::step_up ? 1u : uint32_t(-1)));
          break;
        }
        int32_t v;
        if (!int_value(s.expression, fr, v)) return k_give_back;
        constexpr int_node::op arith_of[] = {int_node::op::add, int_node::op::add, int_node::op::sub,
                                             int_node::op::mul, int_node::op::div, int_node::op::rem};
        if (s.op == op::assign)
          x = v;
        else
          arith(arith_of[size_t(s.op)], x, v, x);
        break;
      }
      case k::loop:
        for (;;) {
          bool t = true;
          if (s.expression && !truth_value(s.expression, fr, t)) return k_give_back;
          if (!t) break;
          int done = run_statements(s.then_part, fr, out);
          if (done == k_left) break;
          if (done == k_returned || done == k_give_back) return done;
          if (run_statements(s.else_part, fr, out) != k_went_on) return k_give_back;
        }
        break;
      case k::leave: return k_left;
      case k::next: return k_next;
      case k::unknown:
        fr.run->unread_part = true;
        return k_give_back;
      case k::foreign: return k_give_back;
    }
  }
  return k_went_on;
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
  int32_t slots[k_max_slots];
  for (int32_t i = 0; i < count; ++i) {
    if (!values[i].is(vtype::integer)) return false;
    slots[i] = values[i].as_int();
  }
  char here;
  size_t stack = platform::stack_low() ? 0 : size_t(&here - platform::g_stack_floor);
  native_run run{std::min(room, int32_t(std::min<size_t>(stack / k_text_level_bytes, INT32_MAX)))};
  int_frame fr{&f, callee, slots, &run};
  int32_t result;
  if (run_statements(f.body, fr, result) != k_returned) {
    if (run.unread_part && sig.native_rereads < k_reread_limit) {
      // The text path about to run the call confirms that part: read the body again then.
      ++sig.native_rereads;
      release_int_function(sig.native);
      sig.native = nullptr;
      sig.native_now = state::unread;
      sig.native_reads = 0;
    } else if (++f.give_backs >= k_give_back_limit) {
      sig.native_now = state::none;
    }
    return false;
  }
  // Each call the text path runs makes a frame and an arguments array.
  skip_serials(2 * (run.calls + 1));
  out = variant(result);
  g_jump.value = out;
  return true;
}

}  // namespace orv
