// Compiled forms: expressions over plain values read once into a tree, assignments and steps of
// plain variables, cached name resolutions, and the slots control statements remember their
// parts' forms in.
//
// A form covers only what it can finish without a report: its names must resolve to plain
// variables (a value of their own, no getter, no link), its operands must be null, integers,
// reals, booleans or strings, and its operations must be ones that cannot warn with those
// operands. Everything is checked before the one store an assignment makes, so a form that
// gives up has done nothing and the text path runs the whole expression or statement. An
// expression form is trusted only after the text path, run once, ended where the form does.
#include "scripter/fastpath.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "platform/system.h"
#include "scripter/array.h"
#include "scripter/bounds.h"
#include "scripter/error.h"
#include "scripter/exec.h"
#include "scripter/function.h"
#include "scripter/intcall.h"
#include "scripter/posmap.h"
#include "scripter/rootobj.h"
#include "scripter/scan.h"
#include "scripter/srcmgr.h"
#include "scripter/term.h"
#include "scripter/text_methods.h"
#include "scripter/var.h"

namespace orv {

namespace {

// Words the text path reads as keywords where a name could stand; a form leaves them to it.
constexpr std::string_view k_keywords[] = {
    "if", "while", "do", "foreach", "forindex", "for", "switch", "select", "break", "continue",
    "repeat", "return", "try", "throw", "with", "eachof", "var", "const", "field", "class",
    "record", "struct", "function", "method", "object", "module", "define", "intercept",
    "static", "public", "private", "virtual", "abstract", "protected", "override",
    "composition", "final", "create", "delete", "super", "ondelete", "include", "import",
    "extern", "enum", "exit", "lock", "unlock", "else", "true", "false", "null", "new",
    "typeof", "defined", "thishere", "thisblock", "thispart", "entity", "this", "root", "eval",
    "proxy", "isnull", "isntnull", "isblank", "isntblank", "isvalue", "instanceof",
    "isinstance", "isextend", "inrange", "in", "as", "swap", "catch", "finally", "case",
    "default", "to",
};

bool is_keyword(std::string_view w) {
  for (std::string_view k : k_keywords)
    if (k == w) return true;
  return w.substr(0, 8) == "method0x";
}

// ---- names ----

// One name's resolution from the scope it was last resolved in, valid while no definition,
// deletion, rename or scope link has changed anywhere and the warning level is the same.
struct name_ref {
  std::string_view name;
  object* scope = nullptr;
  uint64_t generation = 0;
  int level = -1;
  variable* found = nullptr;
  bool plain_kind = false;  // `found` is of a kind that can hold a plain value (never changes)
  // What the name is in the frames of one function when it is not their own: each depth of a
  // recursion is a new frame, but past its own names a frame resolves through its function.
  const pcbel* outer_parent = nullptr;
  uint64_t outer_generation = 0;
  int outer_level = -1;
  variable* outer_found = nullptr;
};

// A call's frame: a Func under its function, with no home; it resolves its own names, then as
// its function does (see object::resolve).
bool is_call_frame(object* scope) { return !scope->home() && typeid(*scope) == typeid(Func); }

[[gnu::noinline]] void note_cached_name(std::string_view name);

variable* find(name_ref& n, object* scope) {
  if (n.scope == scope && n.generation == g_name_generation && n.level == g_warning_level)
    return n.found;
  if (n.generation == 0) note_cached_name(n.name);  // its first resolution
  // In a frame of the function the name was last resolved for, past the frame's own names.
  bool frame = is_call_frame(scope);
  bool same_function = frame && n.outer_parent == scope->parent() && n.outer_generation == g_name_generation &&
                       n.outer_level == g_warning_level;
  variable* v = same_function ? own_name(scope, n.name) : nullptr;
  if (!v && same_function && n.outer_found) {
    v = n.outer_found;
  } else if (!v) {
    v = scope->resolve(n.name, true, false);
    if (frame && v && v->parent()) {
      n.outer_parent = scope->parent();
      n.outer_generation = g_name_generation;
      n.outer_level = g_warning_level;
      n.outer_found = own_name(scope, n.name) ? nullptr : v;
    }
  }
  // An entity outside the tree may be made anew by each lookup: only tree members are kept.
  bool keep_it = !v || v->parent();
  n.scope = keep_it ? scope : nullptr;
  n.generation = g_name_generation;
  n.level = g_warning_level;
  n.found = v;
  n.plain_kind = v && v->level() != k_level_alias && !v->computes_value() && !v->as_object();
  return v;
}

// The variable a name stands for when it stores a plain value of its own, else null.
variable* plain_variable(variable* v) {
  if (v && v->level() == k_level_alias) v = follow_aliases(v);
  if (!v || v->level() != k_level_plain || v->target() || v->computes_value() || v->as_object())
    return nullptr;
  return v->value().entity() ? nullptr : v;
}

// plain_variable(find(n, scope)), with the kind checks of a cached resolution remembered.
inline variable* find_plain(name_ref& n, object* scope) {
  if (n.scope == scope && n.generation == g_name_generation && n.level == g_warning_level && n.plain_kind) {
    variable* v = n.found;
    return v->level() == k_level_plain && !v->target() && !v->value().entity() ? v : nullptr;
  }
  return plain_variable(find(n, scope));
}

// ---- expression trees ----

enum class ek : uint8_t { constant, name, plus, negate, logical_not, bitwise_not, binary, logical_and, logical_or, string_method, call, index };
// The arithmetic operators come first: an operator assignment of integers handles add..rem.
enum class bop : uint8_t { add, sub, mul, div, rem, lt, le, gt, ge, eq, ne, band, bor, bxor, shl, sar, shr };

// An index node reads `name[left]`.
struct node {
  ek kind = ek::constant;
  bop op = bop::add;
  variant value;
  name_ref name;
  node* left = nullptr;
  node* right = nullptr;
  const string_method* method = nullptr;  // string_method: `name.method()`
  // A call: `name` is the callee, `after` follows its ")". A binary operator: where its text
  // lies, for the text path to finish it once a call has run.
  bool has_call = false;  // this node or one below it is a call
  uint8_t level = 0;
  uint8_t op_length = 0;
  const char* op_at = nullptr;
  const char* right_end = nullptr;  // after the right operand and its blanks
  const char* after = nullptr;
  std::vector<node*> args;
};

bool eval_string_method(const node* n, object* scope, variant& out);

// The most arguments a compiled call passes; longer lists are left to the text path.
constexpr size_t k_max_call_values = 8;

// What the whole expression does: yields a value, assigns to a name, or steps a name.
enum class root_kind : uint8_t { value, assign, post_step, pre_step };

}  // namespace

struct expression_form {
  const char* start = nullptr;
  const char* end = nullptr;  // after the expression and the blanks that follow it
  std::string source;         // [start, end) as read: a text reusing the address differs
  enum : uint8_t { fresh, ready, text_only } state = fresh;
  root_kind root = root_kind::value;
  bop op = bop::add;
  bool assign_plain = true;  // "=" or ":=" rather than an operator assignment
  bool up = true;            // a step's direction
  const char* assign_at = nullptr;  // an assignment's operator
  name_ref target;
  node* element = nullptr;  // an element store's target (an index node), else null
  node* tree = nullptr;
  // Where the text path's first evaluation of a text_only form ended: a body read by intcall
  // trusts its own reading of the expression only where the text path read as far.
  const char* seen_end = nullptr;
  uint16_t call_misses = 0;  // runs a call of the form gave back to the text path
  bool call_ran = false;
  std::vector<std::unique_ptr<node>> nodes;
};

namespace {

bool is_number(const variant& v) { return v.is(vtype::integer) || v.is(vtype::real); }

bool eval(node* n, object* scope, variant& out);
bool eval_int(const node* n, object* scope, int32_t& out);
bool element_value_of(node* n, object* scope, variant& out);
bool element_int(const node* n, object* scope, int32_t& out);

// The truth of a value when reading it cannot warn.
bool quiet_truth(const variant& v, bool& t) {
  if (!v.is(vtype::boolean) && (g_warning_level > 2 || (g_warning_level > 1 && !v.is(vtype::integer))))
    return false;
  t = v.truth();
  return true;
}

// The text that `+` or an append would make is far from the length limit.
bool small_join(const variant& a, const variant& b) {
  size_t n = (a.is(vtype::string) ? a.as_string().length() : 32) + (b.is(vtype::string) ? b.as_string().length() : 32);
  return n < (size_t(1) << 24);
}

void shift(variant& left, const variant& right, bop op) {
  if (!left.is(vtype::integer) && !left.is(vtype::boolean)) return;
  unsigned n = unsigned(right.int_field()) & 31;
  uint32_t v = uint32_t(left.int_field());
  left.set_int_field(op == bop::shl ? int32_t(v << n) : op == bop::sar ? int32_t(v) >> n : int32_t(v >> n));
}

// `l op r` as the text path computes it, when that cannot report; false leaves l undefined.
bool apply(bop op, variant& l, const variant& r) {
  if (l.is(vtype::integer) && r.is(vtype::integer)) {
    int32_t a = l.as_int(), b = r.as_int();
    switch (op) {
      case bop::add: l = variant(int32_t(uint32_t(a) + uint32_t(b))); return true;
      case bop::sub: l = variant(int32_t(uint32_t(a) - uint32_t(b))); return true;
      case bop::lt: l = variant(a < b); return true;
      case bop::le: l = variant(a <= b); return true;
      case bop::gt: l = variant(a > b); return true;
      case bop::ge: l = variant(a >= b); return true;
      case bop::eq: l = variant(a == b); return true;
      case bop::ne: l = variant(a != b); return true;
      default: break;
    }
  }
  switch (op) {
    case bop::add:
      if ((l.is(vtype::string) || r.is(vtype::string)) && !small_join(l, r)) return false;
      l.add(r);
      return true;
    case bop::sub: l.subtract(r); return true;
    case bop::mul:
      if (l.is(vtype::string) || r.is(vtype::string)) return false;  // a repeat may be too long
      l.multiply(r);
      return true;
    case bop::div: l.divide(r); return true;
    case bop::rem: l.remainder(r); return true;
    case bop::lt:
    case bop::le:
    case bop::gt:
    case bop::ge: {
      bool ordered = l.is_null() || r.is_null() || (is_number(l) && is_number(r)) ||
                     (l.is(vtype::string) && r.is(vtype::string));
      if (!ordered) return false;  // the comparison would warn
      bool v = op == bop::lt ? l.less(r) : op == bop::le ? l.less_equal(r) : op == bop::gt ? l.greater(r) : l.greater_equal(r);
      l = variant(v);
      return true;
    }
    case bop::eq: l = variant(l.equals(r)); return true;
    case bop::ne: l = variant(l.not_equals(r)); return true;
    case bop::band: l.and_with(r); return true;
    case bop::bor: l.or_with(r); return true;
    case bop::bxor: l.xor_with(r); return true;
    case bop::shl:
    case bop::sar:
    case bop::shr: shift(l, r, op); return true;
  }
  return false;
}

bool eval_int(const node* n, object* scope, int32_t& out);

// `a op b` for the arithmetic and bitwise operators by the text path's integer rules (wrapping,
// a zero divisor counting as 1, INT_MIN / -1 wrapping); false for the other operators.
inline bool int_arith(bop op, int32_t a, int32_t b, int32_t& out) {
  uint32_t x = uint32_t(a), y = uint32_t(b);
  switch (op) {
    case bop::add: out = int32_t(x + y); return true;
    case bop::sub: out = int32_t(x - y); return true;
    case bop::mul: out = int32_t(x * y); return true;
    case bop::div: out = b == 0 ? a : b == -1 ? int32_t(0u - x) : a / b; return true;
    case bop::rem: out = b == 0 || b == -1 ? 0 : a % b; return true;
    case bop::band: out = int32_t(x & y); return true;
    case bop::bor: out = int32_t(x | y); return true;
    case bop::bxor: out = int32_t(x ^ y); return true;
    default: return false;
  }
}

// eval_int with the leaves read in place: most operands are a name or a literal.
inline bool leaf_int(const node* n, object* scope, int32_t& out) {
  if (n->kind == ek::name) {
    variable* v = find_plain(const_cast<name_ref&>(n->name), scope);
    if (!v || !v->value().is(vtype::integer)) return false;
    out = v->value().as_int();
    return true;
  }
  if (n->kind == ek::constant) {
    if (!n->value.is(vtype::integer)) return false;
    out = n->value.as_int();
    return true;
  }
  return eval_int(n, scope, out);
}

// `n` over integers alone, with the text path's integer rules (wrapping, a zero divisor
// counting as 1, INT_MIN / -1 wrapping); false for anything else, which eval then computes.
bool eval_int(const node* n, object* scope, int32_t& out) {
  switch (n->kind) {
    case ek::constant:
      if (!n->value.is(vtype::integer)) return false;
      out = n->value.as_int();
      return true;
    case ek::name: {
      variable* v = find_plain(const_cast<name_ref&>(n->name), scope);
      if (!v || !v->value().is(vtype::integer)) return false;
      out = v->value().as_int();
      return true;
    }
    case ek::plus:
      return eval_int(n->left, scope, out);
    case ek::index:
      return element_int(n, scope, out);
    case ek::negate:
      if (!eval_int(n->left, scope, out)) return false;
      out = int32_t(0u - uint32_t(out));
      return true;
    case ek::bitwise_not:
      if (!eval_int(n->left, scope, out)) return false;
      out = ~out;
      return true;
    case ek::binary: {
      int32_t b;
      if (!leaf_int(n->left, scope, out) || !leaf_int(n->right, scope, b)) return false;
      // Comparisons give booleans; shifts may keep a name's value.
      return int_arith(n->op, out, b, out);
    }
    default:
      return false;
  }
}

// A comparison of two integer operands, computed without values; false when it is not one.
bool eval_int_compare(const node* n, object* scope, bool& out) {
  if (n->kind != ek::binary) return false;
  int32_t a, b;
  switch (n->op) {
    case bop::lt: case bop::le: case bop::gt: case bop::ge: case bop::eq: case bop::ne: break;
    default: return false;
  }
  if (!leaf_int(n->left, scope, a) || !leaf_int(n->right, scope, b)) return false;
  switch (n->op) {
    case bop::lt: out = a < b; break;
    case bop::le: out = a <= b; break;
    case bop::gt: out = a > b; break;
    case bop::ge: out = a >= b; break;
    case bop::eq: out = a == b; break;
    default: out = a != b; break;
  }
  return true;
}

// Whether the text path's value of `n` still refers to the variable it was read from.
bool yields_reference(const node* n) {
  for (;; n = n->left) {
    if (n->kind == ek::name || n->kind == ek::index) return true;
    if (n->kind != ek::binary || (n->op != bop::shl && n->op != bop::sar && n->op != bop::shr)) return false;
  }
}

bool eval(node* n, object* scope, variant& out) {
  switch (n->kind) {
    case ek::call:
      return false;  // subtrees with calls run through eval_calls
    case ek::constant:
      out = n->value;
      return true;
    case ek::name: {
      variable* v = find_plain(n->name, scope);
      if (!v) return false;
      out = v->value();
      return true;
    }
    case ek::plus:
      return eval(n->left, scope, out);
    case ek::index:
      return element_value_of(n, scope, out);
    case ek::negate:
      if (!eval(n->left, scope, out)) return false;
      out.negate();
      return true;
    case ek::bitwise_not:
      if (!eval(n->left, scope, out)) return false;
      out.bitwise_not();
      return true;
    case ek::logical_not: {
      bool t;
      if (!eval(n->left, scope, out) || !quiet_truth(out, t)) return false;
      out = variant(!t);
      return true;
    }
    case ek::binary: {
      variant right;
      if (!eval(n->left, scope, out) || !eval(n->right, scope, right)) return false;
      // A shift leaves a name's value as it is: the text path shifts a copy and reads the
      // name through its reference again.
      if ((n->op == bop::shl || n->op == bop::sar || n->op == bop::shr) && yields_reference(n->left)) return true;
      return apply(n->op, out, right);
    }
    case ek::string_method:
      return eval_string_method(n, scope, out);
    case ek::logical_and:
    case ek::logical_or: {
      bool t;
      if (!eval(n->left, scope, out) || !quiet_truth(out, t)) return false;
      if ((n->kind == ek::logical_and) != t) {  // decided: the rest is skipped
        out = variant(t);
        return true;
      }
      if (!eval(n->right, scope, out) || !quiet_truth(out, t)) return false;
      out = variant(t);
      return true;
    }
  }
  return false;
}

// ---- string methods ----

// String methods whose result depends on the string and the kanji code alone (not eval, parse
// or the ciphers, which run code or load libraries).
constexpr std::string_view k_plain_string_methods[] = {
    "length", "charCount", "chomp", "chop", "trim", "toUpperCase", "toLowerCase", "toEntity",
    "toHTML", "toHexPtn", "toHex", "toString", "byteLength", "parseInt", "parseReal", "reverse",
};

bool is_plain_string_method(std::string_view name) {
  for (std::string_view m : k_plain_string_methods)
    if (m == name) return true;
  return false;
}

// `name.method()` on a plain string variable, as the text path's member access runs it: the
// handlers never report, and the text path leaves the method's name as the member name.
bool eval_string_method(const node* n, object* scope, variant& out) {
  variable* v = plain_variable(find(const_cast<name_ref&>(n->name), scope));
  if (!v || !v->value().is(vtype::string) || g_string_methods != call_string_method) return false;
  g_member_name = text(n->method->name);
  out = n->method->call(v->value().as_string(), {});
  return true;
}

// ---- reading a form ----

// Only spaces and tabs pass between tokens: a line feed, a comment or a directive leaves the
// expression to the text path, which keeps the line start and runs directives.
const char* blanks(const char* p) {
  while (*p == ' ' || *p == '\t' || *p == '\r') ++p;
  return p;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_terminator(char c) { return c == ';' || c == ')' || c == ',' || c == ']' || c == '}' || c == ':' || c == '\0'; }

// The operator the text path's assignment reads after a name, or 0 (its length otherwise).
int assignment_length(const char* p) {
  switch (p[0]) {
    case '=': return p[1] != '=' ? 1 : 0;
    case '+': case '-': return p[1] == '=' || p[1] == p[0] ? 2 : 0;
    case '*': case '/': case '%': case '&': case '|': case '^': case ':': return p[1] == '=' ? 2 : 0;
    case '<': return starts_with(p, "<<=") ? 3 : 0;
    case '>': return starts_with(p, ">>>=") ? 4 : starts_with(p, ">>=") ? 3 : 0;
    default: return 0;
  }
}

struct reader;
node* read_index(reader& r, std::string_view container, const char* open);
int read_element_target(reader& r, const char* start);

struct reader {
  expression_form& form;
  const char* p;
  bool ok = true;
  int depth = 0;
  bool nested_calls = false;  // a call's arguments may hold calls (bodies read by intcall)

  node* make(ek kind, node* left = nullptr, node* right = nullptr) {
    form.nodes.push_back(std::make_unique<node>());
    node* n = form.nodes.back().get();
    n->kind = kind;
    n->left = left;
    n->right = right;
    n->has_call = (left && left->has_call) || (right && right->has_call);
    return n;
  }
  node* fail() {
    ok = false;
    return nullptr;
  }
  // The position after a primary may not start a member, call or index.
  bool no_access() {
    const char* q = blanks(p);
    return *q != '.' && *q != '(' && *q != '[';
  }

  node* number() {
    if (p[0] == '0' && std::strchr("xXbBoO", p[1]) && p[1]) return fail();
    const char* start = p;
    uint64_t v = 0;
    bool big = false;
    while (is_digit(*p)) {
      v = v * 10 + uint64_t(*p - '0');
      if (v > 2147483647u) big = true;
      if (v > 0xFFFFFFFFFFull) v = 0xFFFFFFFFFFull;
      ++p;
    }
    bool real = big;
    if (*p == '.') {
      real = true;
      ++p;
      while (is_digit(*p)) ++p;
    }
    if (*p == 'e' || *p == 'E' || is_word_byte(*p) || *blanks(p) == '.') return fail();
    node* n = make(ek::constant);
    n->value = real ? variant(std::strtod(std::string(start, p).c_str(), nullptr)) : variant(int32_t(v));
    return n;
  }

  node* string_literal() {
    char quote = *p;
    const char* q = p + 1;
    bool escapes = false;
    // Printable single bytes only, so the text path's reading cannot differ: no %{ }%, line
    // ends or double-byte characters; an escape's byte is held to the same rule.
    auto plain = [](char c) { return c >= 0x20 && c <= 0x7E && c != '%'; };
    for (; *q != quote; ++q) {
      if (!plain(*q)) return fail();
      if (*q == '\\') {
        escapes = true;
        if (!plain(*++q)) return fail();
      }
    }
    node* n = make(ek::constant);
    if (escapes) {
      std::string decoded(size_t(q - p - 1), '\0');
      decoded.resize(decode_escapes(p + 1, uint32_t(q - p - 1), quote, decoded.data()));
      n->value = variant(text(decoded.data(), decoded.size()));
    } else {
      n->value = variant(text(p + 1, size_t(q - p - 1)));
    }
    p = q + 1;
    const char* after = blanks(p);
    if (*after == '"' || *after == '\'' || !no_access()) return fail();  // joined literals, methods
    return n;
  }

  node* name() {
    int n = identifier_length(p);
    if (n == 0) return fail();
    std::string_view word(p, size_t(n));
    p += n;
    if (word == "true" || word == "false" || word == "null") {
      node* c = make(ek::constant);
      c->value = word == "null" ? variant() : variant(word == "true");
      return no_access() ? c : fail();
    }
    if (is_keyword(word)) return fail();
    const char* q = blanks(p);
    if (*q == '.' && q == p) return string_method_call(word);
    if (*q == '(') return call(word, q);
    if (*q == '[') return read_index(*this, word, q);
    if (*q == '{' || *q == '.' || assignment_length(q)) return fail();
    node* v = make(ek::name);
    v->name.name = word;
    return v;
  }

  // `name.method()` of a String method without arguments, written without blanks; p is at the
  // ".". Only as the whole expression (read_expression checks): its run writes the member name
  // the text path leaves behind, so nothing may give up after it.
  int methods = 0;
  node* string_method_call(std::string_view word) {
    int n = identifier_length(p + 1);
    if (n == 0 || p[1 + n] != '(' || p[2 + n] != ')') return fail();
    std::string_view method(p + 1, size_t(n));
    if (!is_plain_string_method(method)) return fail();
    const string_method* found = nullptr;
    for (const auto& m : string_methods())
      if (m.name == method) {
        found = &m;
        break;
      }
    if (!found) return fail();
    p += n + 3;
    if (!no_access()) return fail();
    node* v = make(ek::string_method);
    v->name.name = word;
    v->method = found;
    ++methods;
    return v;
  }

  // `name(arguments)`, a call by name; its arguments have no calls of their own.
  node* call(std::string_view word, const char* open) {
    node* c = make(ek::call);
    c->name.name = word;
    c->has_call = true;
    p = blanks(open + 1);
    while (*p != ')') {
      node* a = expression();
      if (!ok || (a->has_call && !nested_calls) || c->args.size() >= k_max_call_values) return fail();
      c->args.push_back(a);
      p = blanks(p);
      if (*p == ',' && *blanks(p + 1) != ')') p = blanks(p + 1);
      else if (*p != ')') return fail();
    }
    c->after = ++p;
    return no_access() && !assignment_length(blanks(p)) ? c : fail();
  }

  node* primary() {
    if (++depth > 64) return fail();
    p = blanks(p);
    char c = *p;
    auto u = static_cast<unsigned char>(c);
    node* n;
    if (c == '_' || u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      n = name();
    } else if (is_digit(c) || (c == '.' && is_digit(p[1]))) {
      n = number();
    } else if (c == '"' || c == '\'') {
      n = string_literal();
    } else if (c == '(') {
      ++p;
      n = expression();
      if (!ok) return nullptr;
      p = blanks(p);
      if (*p != ')') return fail();
      ++p;
      if (!no_access()) return fail();
    } else if (c == '!') {
      ++p;
      n = make(ek::logical_not, operand());
    } else {
      return fail();
    }
    --depth;
    return ok ? n : nullptr;
  }

  // A primary; a word after it would be a postfix keyword.
  node* operand() {
    node* n = primary();
    if (!ok) return nullptr;
    p = blanks(p);
    return is_word_byte(*p) ? fail() : n;
  }

  node* prefix() {
    p = blanks(p);
    char c = *p;
    if ((c == '+' || c == '-') && p[1] == c) return fail();  // a step inside an expression
    if (c == '+' || c == '-' || c == '~') {
      ++p;
      return make(c == '+' ? ek::plus : c == '-' ? ek::negate : ek::bitwise_not, operand());
    }
    if (c == '$' || c == '?') return fail();
    return operand();
  }

  node* level11() {
    node* left = prefix();
    for (;;) {
      if (!ok) return nullptr;
      p = blanks(p);
      char c = *p;
      if (c != '*' && c != '/' && c != '%') return left;
      char next = p[1];
      if (next == '=' || (c == '%' && (next == '%' || next == '{'))) return left;
      if (c == '/' && (next == '/' || next == '*')) return fail();  // a comment
      const char* op_at = p++;
      node* right = prefix();
      node* n = make(ek::binary, left, right);
      n->op = c == '*' ? bop::mul : c == '/' ? bop::div : bop::rem;
      note_operator(n, op_at, 1, 11);
      left = n;
    }
  }

  // The text path's operator levels (10 + -, 9 shifts, 8 relations, 7 equality, 6 &, 5 ^,
  // 4 |, 3 &&, 2 ||, 1 ?:), 0 for none.
  static int level_at(const char* p, int& length, bop& op) {
    length = 1;
    switch (p[0]) {
      case '+': if (p[1] == '+' || p[1] == '=') return 0; op = bop::add; return 10;
      case '-': if (p[1] == '-' || p[1] == '=') return 0; op = bop::sub; return 10;
      case '<':
        if (p[1] == '<') {
          if (p[2] == '=') return 0;
          length = 2, op = bop::shl;
          return 9;
        }
        if (p[1] == '=') length = 2;
        op = length == 2 ? bop::le : bop::lt;
        return 8;
      case '>':
        if (p[1] == '>') {
          if (p[2] == '>') {
            if (p[3] == '=') return 0;
            length = 3, op = bop::shr;
            return 9;
          }
          if (p[2] == '=') return 0;
          length = 2, op = bop::sar;
          return 9;
        }
        if (p[1] == '=') length = 2;
        op = length == 2 ? bop::ge : bop::gt;
        return 8;
      case '=': if (p[1] != '=') return 0; length = 2, op = bop::eq; return 7;
      case '!': if (p[1] != '=') return 0; length = 2, op = bop::ne; return 7;
      case '&':
        if (p[1] == '&') return length = 2, 3;
        if (p[1] == '=') return 0;
        op = bop::band;
        return 6;
      case '^': if (p[1] == '=') return 0; op = bop::bxor; return 5;
      case '|':
        if (p[1] == '|') return length = 2, 2;
        if (p[1] == '=') return 0;
        op = bop::bor;
        return 4;
      case '?': return 1;
      default: return 0;
    }
  }

  // A decided && or || skips the rest of its expression whatever its operators: an || after
  // an && would then be skipped with it, which a tree cannot say.
  node* binary(node* left, int min_level, bool& seen_and) {
    for (;;) {
      if (!ok) return nullptr;
      p = blanks(p);
      int length;
      bop op = bop::add;
      int level = level_at(p, length, op);
      if (level == 0 || level < min_level) return left;
      if (level == 1) return fail();
      if (level == 3) seen_and = true;
      if (level == 2 && seen_and) return fail();
      const char* op_at = p;
      p += length;
      node* right = level11();
      right = binary(right, level + 1, seen_and);
      if (!ok) return nullptr;
      node* n = make(level == 3 ? ek::logical_and : level == 2 ? ek::logical_or : ek::binary, left, right);
      n->op = op;
      note_operator(n, op_at, length, level);
      left = n;
    }
  }

  void note_operator(node* n, const char* op_at, int length, int level) {
    n->op_at = op_at;
    n->op_length = uint8_t(length);
    n->level = uint8_t(level);
    n->right_end = p;
  }

  node* expression() {
    bool seen_and = false;
    node* left = level11();
    return binary(left, 1, seen_and);
  }

  // The target name of an assignment or step; false when it is not a plain name.
  bool target_name(std::string_view& word) {
    p = blanks(p);
    int n = identifier_length(p);
    if (n == 0) return false;
    word = std::string_view(p, size_t(n));
    p += n;
    return !is_keyword(word);
  }
};

// ---- calls by name ----
//
// A call by name runs from a form when its callee is a plain script function and its arguments
// are plain values (call_with_values). Calls stand only on a path of two-operand operators
// from the root of a value or of a plain assignment's right side, so whatever follows a call
// that ran is either another call, a call-free operand or an operator. A call that ran cannot
// be taken back: from then on a part the form cannot finish is finished by the text path from
// its own position (the right operand, the operator), as the text path would have read it.

// Whether `n` reads a variable or element other than as a call's argument.
bool reads_outside_calls(const node* n) {
  if (!n || n->kind == ek::call || n->kind == ek::constant) return false;
  if (n->kind == ek::name || n->kind == ek::index || n->kind == ek::string_method) return true;
  return reads_outside_calls(n->left) || reads_outside_calls(n->right);
}

// Where calls may stand in a form's tree. The text path reads an operand left of a call after
// the call (it holds a reference), so such an operand must not read anything the call could
// change.
bool calls_placed(const node* n) {
  if (!n->has_call || n->kind == ek::call) return true;
  if (n->kind != ek::binary) return false;
  if (n->right->has_call && reads_outside_calls(n->left)) return false;
  return calls_placed(n->left) && calls_placed(n->right);
}

// An operator assignment reads its target after the right side, as the text path does.
bool calls_supported(const expression_form& form) {
  if (form.root == root_kind::assign && !form.assign_plain && form.element) return false;
  return calls_placed(form.tree);
}

// Runs after which a form whose calls never ran from it is left to the text path.
constexpr uint16_t k_call_miss_limit = 16;

// One run of a form with calls: a statement's start, once per statement, is announced just
// before its first call (the watchdog, the statement position), as the text path did before
// evaluating anything.
struct call_run {
  const char* start;  // null for an expression inside a statement
  bool committed = false;
  bool stopped = false;  // the watchdog stopped the statement before it began
};

bool eval_calls(node* n, object* scope, variant& out, call_run& run);

// A call's result may be an object or refer to one; the operators here take plain values.
bool plain_value(const variant& v) {
  return !v.entity() && !v.is(vtype::object) && !v.is(vtype::array);
}

// A call node; false when nothing happened (the callee or an argument needs the text path).
bool run_call(node* n, object* scope, variant& out, call_run& run) {
  variable* v = find(n->name, scope);
  if (v && v->level() == k_level_alias) v = follow_aliases(v);
  object* callee = v && !v->target() ? v->as_object() : nullptr;
  if (!callee || callee->kind() != k_kind_function) return false;
  variant values[k_max_call_values];
  int32_t count = 0;
  for (node* a : n->args)
    if (!eval(a, scope, values[count++])) return false;
  auto* e = static_cast<exectable*>(callee);
  if (!can_call_with_values(e)) return false;
  if (run.start && !run.committed) {
    if (watchdog_check()) {
      run.stopped = true;
      return true;
    }
    g_scan.statement_start = run.start;
    g_scan.body = scope;
  }
  run.committed = true;
  cur() = n->after;  // the call site
  call_with_values(e, values, count, out);
  if (!g_unwinding && out.entity()) settle_name_value(scope, out);
  return true;
}

// A subtree with calls; false only when nothing has happened.
bool eval_calls(node* n, object* scope, variant& out, call_run& run) {
  if (!n->has_call) return eval(n, scope, out);
  if (n->kind == ek::call) return run_call(n, scope, out, run);
  if (!eval_calls(n->left, scope, out, run)) return false;
  if (g_unwinding || run.stopped) return true;
  variant right;
  if (!eval_calls(n->right, scope, right, run)) {
    if (!n->left->has_call) return false;
    cur() = n->op_at + n->op_length;
    evaluate_right_operand(scope, right, n->level);
    if (g_unwinding) return true;
    combine_operands(n->op_at, n->op_length, out, right);
    return true;
  }
  if (g_unwinding || run.stopped) return true;
  if ((n->op == bop::shl || n->op == bop::sar || n->op == bop::shr) && yields_reference(n->left)) return true;
  variant left = out;
  if (plain_value(left) && plain_value(right) && apply(n->op, left, right)) {
    out = std::move(left);
  } else {
    cur() = n->right_end;
    combine_operands(n->op_at, n->op_length, out, right);
  }
  return true;
}

// Runs a form whose tree has calls; false when it gave up before anything happened. Kept out
// of run_expression, whose call-free runs would otherwise pay for its frame.
[[gnu::noinline]] bool run_call_expression(expression_form& f, object* scope, variant& out, const char* start, result* r) {
  variable* target = nullptr;
  if (f.root == root_kind::assign) {
    target = plain_variable(find(f.target, scope));
    if (!target || (target->flags() & k_flag_const)) return false;  // the text path warns
  }
  call_run run{start};
  variant value;
  enter_compiled_form();  // the call may clear the tables: this form stays alive meanwhile
  keep hold_target(target);
  variable* saved_parent = g_assign_parent;
  if (target) {
    pcbel* parent = target->parent();
    g_assign_parent = parent ? parent->as_variable() : nullptr;
  }
  bool done = eval_calls(f.tree, scope, value, run);
  g_assign_parent = saved_parent;
  if (done && !run.stopped && !g_unwinding && target) {
    settle_value(value);
    if (f.assign_plain)
      target->set_value(value);
    else
      finish_assignment(target, f.assign_at, value, out);
  }
  leave_compiled_form();
  if (!done) {
    // A callee that is not a plain function (a built-in, a method) stays one: stop trying.
    if (!f.call_ran && ++f.call_misses >= k_call_miss_limit) f.state = expression_form::text_only;
    return false;
  }
  f.call_ran = true;
  if (run.stopped) {
    cur() = start;
    *r = k_exception;
    return true;
  }
  if (g_unwinding) {
    if (start) {
      if (peek() == ';') ++cur();
      *r = k_exception;
    }
    return true;
  }
  if (target && f.assign_plain)
    read_reference(target, out);
  else if (!target)
    out = std::move(value);
  cur() = f.end;
  if (start) {
    if (*cur() == ';') ++cur();
    *r = k_normal;
  }
  return true;
}

// The assignment operator at `op` (its length `n`): a step, or an assignment and its operator.
void read_assignment_operator(expression_form& form, const char* op, int n) {
  if (n == 2 && op[1] == op[0]) {  // ++ or --
    form.root = root_kind::post_step;
    form.up = op[0] == '+';
    return;
  }
  form.root = root_kind::assign;
  form.assign_plain = op[0] == '=' || op[0] == ':';
  switch (op[0]) {
    case '+': form.op = bop::add; break;
    case '-': form.op = bop::sub; break;
    case '*': form.op = bop::mul; break;
    case '/': form.op = bop::div; break;
    case '%': form.op = bop::rem; break;
    case '&': form.op = bop::band; break;
    case '|': form.op = bop::bor; break;
    case '^': form.op = bop::bxor; break;
    case '<': form.op = bop::shl; break;
    case '>': form.op = n == 4 ? bop::shr : bop::sar; break;
    default: break;
  }
}

// Reads the expression at `start` into `form`; false when a form cannot cover it.
bool read_expression(expression_form& form, const char* start) {
  reader r{form, start};
  const char* p = start;
  if ((p[0] == '+' || p[0] == '-') && p[1] == p[0]) {
    r.p = p + 2;
    std::string_view word;
    if (!r.target_name(word) || !r.no_access()) return false;
    form.root = root_kind::pre_step;
    form.up = p[0] == '+';
    form.target.name = word;
  } else if (std::string_view word; identifier_length(p) > 0 && r.target_name(word) &&
                                    assignment_length(blanks(r.p))) {
    const char* op = blanks(r.p);
    int n = assignment_length(op);
    form.target.name = word;
    form.assign_at = op;
    r.p = op + n;
    read_assignment_operator(form, op, n);
    if (form.root == root_kind::assign) {
      const char* right = blanks(r.p);
      if (is_terminator(*right) && *right != '\0') return false;  // an empty right side
      form.tree = r.expression();
    }
  } else if (read_element_target(r, start)) {
  } else {
    r.p = start;
    r.ok = true;
    form.root = root_kind::value;
    form.tree = r.expression();
  }
  if (!r.ok || (form.tree && form.tree->has_call && !calls_supported(form))) return false;
  if (r.methods && (form.root != root_kind::value || form.tree->kind != ek::string_method)) return false;
  // The text path's value would still refer to the name; only a bare name's form gives that.
  if (form.root == root_kind::value && form.tree->kind != ek::name && yields_reference(form.tree)) return false;
  r.p = blanks(r.p);
  if (!is_terminator(*r.p)) return false;
  form.end = r.p;
  form.source.assign(start, size_t(form.end - start));
  return true;
}

// A step of a plain number: the new value, or false when the text path would warn.
[[gnu::always_inline]] inline bool step_value(const variant& old, bool up, variant& now) {
  if (old.is(vtype::integer))
    now = variant(int32_t(uint32_t(old.as_int()) + (up ? 1u : uint32_t(-1))));
  else if (old.is(vtype::real))
    now = variant(old.as_real() + (up ? 1.0 : -1.0));
  else
    return false;
  return true;
}

// Whether assigning `value` to `v` passes its declared type without a report.
bool type_allows(variable* v, const variant& value) {
  return !g_warning_level || g_unwinding || check_declared_type(*v, value, true);
}

// Assigns to a plain variable as its set_value does: without a declared type the check
// passes and there is no target to let go, so the value is stored directly.
void store_plain(variable* v, const variant& value) {
  if (v->type().code == 0 && !v->type().array_of) {
    if (!v->replace_int(value)) v->store(value);
  } else {
    v->set_value(value);
  }
}

// The statement's end as run_expression finishes it.
inline void finish_statement(expression_form& f, const char* start, result* r) {
  cur() = f.end;
  if (start) {
    if (*cur() == ';') ++cur();
    *r = g_unwinding ? k_exception : k_normal;
  }
}

// An assignment or step of an untyped variable holding an int, to an int, its value unused: the
// number is replaced where it lies. -1 when the form gives up, 0 when it is not such a one (the
// general path decides), 1 when it ran.
[[gnu::always_inline]] inline int int_store(expression_form& f, object* scope, const char* start, result* r,
                                            variable** found = nullptr) {
  variable* v = find_plain(f.target, scope);
  if (!v) return -1;
  if (found) *found = v;
  const variant& stored = v->value();
  if (!stored.is(vtype::integer) || (v->flags() & k_flag_const) || v->type().code || v->type().array_of)
    return 0;
  int32_t a = stored.as_int(), n;
  if (f.root == root_kind::assign) {
    if (!leaf_int(f.tree, scope, n)) return 0;
    if (!f.assign_plain && (f.op > bop::rem || !int_arith(f.op, a, n, n))) return 0;
  } else {
    n = int32_t(uint32_t(a) + (f.up ? 1u : uint32_t(-1)));
  }
  if (start) {
    if (watchdog_check()) {
      *r = k_exception;
      return 1;
    }
    g_scan.statement_start = start;
    g_scan.body = scope;
  }
  v->replace_int(n);
  finish_statement(f, start, r);
  return 1;
}

// int_store where the caller's frame should stay small.
[[gnu::noinline]] int run_int_store(expression_form& f, object* scope, const char* start, result* r) {
  return int_store(f, scope, start, r);
}

bool run_element_store(expression_form& f, object* scope, const char* start, result* r);

// Runs a ready form. For a statement (`start` set) the watchdog, the statement position and
// the ";" are the statement's. `out` is written only when `want` (a statement or a loop's step
// drops the value). False when it gave up before anything happened.
bool run_expression(expression_form& f, object* scope, variant& out, const char* start, result* r,
                    bool want = true, variable* target = nullptr) {
  if (!scope) return false;
  if (f.element) return run_element_store(f, scope, start, r);
  if (f.tree && f.tree->has_call) return run_call_expression(f, scope, out, start, r);
  if (!want && f.root != root_kind::value && !target)  // a given target failed run_int_store
    if (int done = run_int_store(f, scope, start, r)) return done > 0;
  variable* v = nullptr;
  variant value;  // the value to store, or the expression's value
  bool append = false;
  int32_t number;
  bool truth;
  if (f.root == root_kind::value) {
    if (f.tree->kind == ek::name) {
      v = find_plain(f.tree->name, scope);
      if (!v) return false;
    } else if (eval_int_compare(f.tree, scope, truth)) {
      value = variant(truth);
    } else if (eval_int(f.tree, scope, number)) {
      value = variant(number);
    } else if (!eval(f.tree, scope, value)) {
      return false;
    }
  } else {
    v = target ? target : find_plain(f.target, scope);
    if (!v) return false;
    if (f.root == root_kind::assign) {
      if (v->flags() & k_flag_const) return false;  // the text path warns
      bool done = false;  // the value to store is known
      if (leaf_int(f.tree, scope, number)) {
        const variant& stored = v->value();
        if (!f.assign_plain && stored.is(vtype::integer) && f.op <= bop::rem) {
          // An operator assignment of integers, by the text path's integer rules.
          done = int_arith(f.op, stored.as_int(), number, number);
        }
        value = variant(number);
      } else if (!eval(f.tree, scope, value)) {
        return false;
      }
      if (!f.assign_plain && !done) {
        const variant& stored = v->value();
        if (f.op == bop::add && stored.is(vtype::string)) {
          if (!small_join(stored, value) || !type_allows(v, stored)) return false;
          append = true;  // the string grows where it lies
        } else {
          variant now = stored;
          if (!apply(f.op, now, value)) return false;
          value = std::move(now);
        }
      }
    } else {
      if (f.root == root_kind::post_step && (v->flags() & k_flag_const)) return false;
      if (!step_value(v->value(), f.up, value)) return false;
    }
    if (!append && !type_allows(v, value)) return false;
  }
  if (start) {
    if (watchdog_check()) {
      *r = k_exception;
      return true;
    }
    g_scan.statement_start = start;
    g_scan.body = scope;
  }
  switch (f.root) {
    case root_kind::value:
      if (!want)
        break;
      else if (v)
        read_reference(v, out);
      else
        out = std::move(value);
      break;
    case root_kind::assign:
      if (append)
        v->add_in_place(value);
      else
        store_plain(v, value);
      if (want) read_reference(v, out);
      break;
    case root_kind::post_step:
      if (want) out = v->value();
      store_plain(v, value);
      break;
    case root_kind::pre_step:
      store_plain(v, value);
      if (want) out = std::move(value);
      break;
  }
  finish_statement(f, start, r);
  return true;
}

// ---- element access ----
//
// `name[key]` read, and `name[key] = value`, `name[key] op= value`, `name[key]++` as a
// statement, on an Array (integer keys, string keys naming its members) or a hash (string
// keys). Array slots are read and written in place, without the Element the text path makes
// and settles at the statement's end; a member is a plain variable like a name. Anything the
// text path would report, grow through a negative index, or treat as an entity is left to it.

// After a name: `[key]` read as an index node, which no member, call or assignment follows.
node* read_index(reader& r, std::string_view container, const char* open) {
  r.p = open + 1;
  node* key = r.expression();
  if (!r.ok) return nullptr;
  r.p = blanks(r.p);
  if (*r.p != ']') return r.fail();
  ++r.p;
  const char* q = blanks(r.p);
  if (*q == '{' || *q == '(' || *q == '.' || *q == '[' || assignment_length(q)) return r.fail();
  node* n = r.make(ek::index, key);
  n->name.name = container;
  return n;
}

// `name[key]` followed by an assignment operator at `start`: reads the store into the form and
// returns 1 (r.ok tells whether it is covered); 0 when the text there is something else.
int read_element_target(reader& r, const char* start) {
  expression_form& form = r.form;
  r.p = start;
  std::string_view word;
  if (!r.target_name(word)) return 0;
  const char* open = blanks(r.p);
  if (*open != '[') return 0;
  r.p = open + 1;
  node* key = r.expression();
  if (!r.ok) {
    r.ok = true;
    return 0;
  }
  r.p = blanks(r.p);
  if (*r.p != ']') return 0;
  const char* op = blanks(r.p + 1);
  int n = assignment_length(op);
  if (n == 0) return 0;
  form.element = r.make(ek::index, key);
  form.element->name.name = word;
  r.p = op + n;
  read_assignment_operator(form, op, n);
  if (form.root == root_kind::post_step) return 1;
  if (!form.assign_plain && form.op > bop::rem) {  // bitwise and shift assignments stay with the text path
    r.fail();
    return 1;
  }
  const char* right = blanks(r.p);
  if (is_terminator(*right)) {  // an empty right side
    r.fail();
    return 1;
  }
  form.tree = r.expression();
  return 1;
}

// The Array or hash `name` holds, as index_step finds it; null when the text path must index
// (nothing there yet, a getter, an enum element, any other kind of object).
object* indexed_object(name_ref& n, object* scope) {
  variable* v = find(n, scope);
  if (!v) return nullptr;
  v = follow_aliases(v);
  if (v->computes_value()) return nullptr;
  variable* c = v->last_target();
  object* o = c->as_object();
  if (!o || c->value().entity() != c || o->is_enum_element()) return nullptr;
  if (o->is_array() || typeid(*o) == typeid(hash)) return o;
  return nullptr;
}

bool eval_key(node* n, object* scope, variant& key) {
  int32_t i;
  if (!eval_int(n, scope, i)) return eval(n, scope, key);
  key = variant(i);
  return true;
}

// The value of `name[key]` when reading it is quiet and yields a plain value.
bool element_value_of(node* n, object* scope, variant& out) {
  object* o = indexed_object(n->name, scope);
  variant key;
  if (!o || !eval_key(n->left, scope, key)) return false;
  if (key.is(vtype::integer)) {
    // A negative index counts from the end, which the text path finds by trimming the array.
    if (!o->is_array() || key.as_int() < 0) return false;
    if (!o->element_value(key.as_int(), out)) out = variant();
    return !out.entity();
  }
  if (!key.is(vtype::string)) return false;
  pcbel* m = o->find_child(key.as_string().view());
  if (!m) {
    if (g_warning_level) return false;  // the text path warns about the missing member
    out = variant();
    return true;
  }
  variable* v = plain_variable(m->as_variable());
  if (!v) return false;
  out = v->value();
  return true;
}

// Out of line: its value would make every integer evaluation pay for a frame.
[[gnu::noinline]] bool element_int(const node* n, object* scope, int32_t& out) {
  variant v;
  if (!element_value_of(const_cast<node*>(n), scope, v) || !v.is(vtype::integer)) return false;
  out = v.as_int();
  return true;
}

// A member named `key` about to be created must not change what the form's own names resolve
// to, were the container one of their scopes.
bool member_creation_is_quiet(const expression_form& f, std::string_view key) {
  if (key == "enum") return false;  // a scope's enum holder is searched for every name
  for (const auto& n : f.nodes)
    if ((n->kind == ek::name || n->kind == ek::index) && n->name.name == key) return false;
  return true;
}

// The names forms have resolved and cached, as a filter of hashed bits: a member created under
// a name outside it cannot change any cached answer, since every step of a resolution looks
// names up by name (a new "enum" member aside: a scope's enum holder is searched for all).
uint64_t g_cached_names[64];

// From the length and the two bytes at each end: every resolution that misses its cache pays it.
size_t cached_name_bit(std::string_view name) {
  size_t n = name.size();
  uint32_t h = uint32_t(n) * 0x9E3779B1u;
  if (n) h ^= (uint32_t(uint8_t(name[0])) << 8 | uint8_t(name[n - 1])) * 0x85EBCA6Bu;
  if (n > 2) h ^= (uint32_t(uint8_t(name[1])) << 8 | uint8_t(name[n - 2])) * 0xC2B2AE35u;
  return (h >> 20) & 4095;
}

void note_cached_name(std::string_view name) {
  size_t bit = cached_name_bit(name);
  g_cached_names[bit / 64] |= uint64_t(1) << (bit % 64);
}

}  // namespace

void note_resolved_name(std::string_view name) { note_cached_name(name); }

namespace {

bool may_be_cached(std::string_view name) {
  size_t bit = cached_name_bit(name);
  return name == "enum" || (g_cached_names[bit / 64] >> (bit % 64) & 1);
}

// Adds a new member; the name generation stays when no cached resolution can see it, so a
// loop filling a dictionary keeps its names resolved.
void add_member(object* o, std::string_view key, const variant& value) {
  auto* created = new variable(text(key));
  uint64_t generation = g_name_generation;
  o->append_child(created);
  if (g_name_generation == generation + 1 && !may_be_cached(key)) g_name_generation = generation;
  store_plain(created, value);
}

bool run_element_store(expression_form& f, object* scope, const char* start, result* r) {
  if (!start) return false;  // as an expression its value would refer to the element
  object* o = indexed_object(f.element->name, scope);
  variant key;
  if (!o || !eval_key(f.element->left, scope, key)) return false;
  variant value;
  if (f.root == root_kind::assign) {
    int32_t number;
    if (eval_int(f.tree, scope, number))
      value = variant(number);
    else if (!eval(f.tree, scope, value))
      return false;
  }
  Array* array = nullptr;
  int32_t index = 0;
  variable* member = nullptr;
  variant slot_value;  // an Array slot's value
  const variant* old = &slot_value;
  bool present = true;
  if (key.is(vtype::integer)) {
    if (!o->is_array()) return false;
    array = static_cast<Array*>(o);
    index = key.as_int();
    if (index < 0 || !elements_fit(int64_t(index) + 1) || !array->plain_slot(index, slot_value, present))
      return false;
  } else if (key.is(vtype::string)) {
    if (pcbel* m = o->find_child(key.as_string().view())) {
      member = plain_variable(m->as_variable());
      if (!member || (member->flags() & k_flag_const)) return false;  // the text path warns
      old = &member->value();
    } else if (f.root != root_kind::assign || !f.assign_plain ||
               !member_creation_is_quiet(f, key.as_string().view())) {
      return false;
    } else {
      present = false;
    }
  } else {
    return false;
  }
  bool append = false;
  if (f.root == root_kind::post_step) {
    if (!present || !step_value(*old, f.up, value)) return false;
  } else if (!f.assign_plain) {
    if (!present) return false;  // the text path works on a new undefined element
    if (member && f.op == bop::add && old->is(vtype::string)) {
      if (!small_join(*old, value) || !type_allows(member, *old)) return false;
      append = true;  // the string grows where it lies
    } else {
      variant now = *old;
      if (!apply(f.op, now, value)) return false;
      value = std::move(now);
    }
  }
  if (member && !append && !type_allows(member, value)) return false;
  if (watchdog_check()) {
    *r = k_exception;
    return true;
  }
  g_scan.statement_start = start;
  g_scan.body = scope;
  if (array) {
    array->put_element(index, value);
  } else if (append) {
    member->add_in_place(value);
  } else if (member) {
    store_plain(member, value);
  } else {
    add_member(o, key.as_string().view(), value);
  }
  cur() = f.end;
  if (*cur() == ';') ++cur();
  *r = g_unwinding ? k_exception : k_normal;
  return true;
}

// ---- the tables ----

struct form_tables {
  position_map<expression_form*> expressions;
  position_map<statement_form*> statements;
  std::vector<std::unique_ptr<expression_form>> expression_store;
  std::vector<std::unique_ptr<statement_form>> statement_store;
};

form_tables* g_tables = nullptr;
std::vector<std::unique_ptr<form_tables>> g_retired;

form_tables& tables() {
  if (!g_tables) {
    g_tables = new form_tables();
    g_clear_position_tables = clear_compiled_forms;
  }
  return *g_tables;
}

// A text made at run time (#, eval, parse, packed code, a copied definition) is left to the
// text path: a form learnt there would empty every table when the text dies, each time.
expression_form g_transient_text_form = [] {
  expression_form f;
  f.state = expression_form::text_only;
  return f;
}();

expression_form* expression_at(const char* start) {
  form_tables& t = tables();
  if (expression_form* const* hit = t.expressions.find(start)) {
    expression_form* f = *hit;
    if (f->state == expression_form::text_only || std::strncmp(start, f->source.data(), f->source.size()) == 0)
      return f;
  }
  if (in_transient_text(start)) return &g_transient_text_form;
  auto f = std::make_unique<expression_form>();
  f->start = start;
  if (!read_expression(*f, start)) {
    f->state = expression_form::text_only;
    f->nodes.clear();
    f->tree = nullptr;
  }
  expression_form* raw = f.get();
  t.expression_store.push_back(std::move(f));
  t.expressions.insert(start, raw);
  return raw;
}

}  // namespace

namespace {

// ---- return and if statements ----
//
// `return expression;` runs from the expression's form; `if (condition) statement [else …]`
// decides from a call-free condition's form and runs its branches through the dispatcher,
// as the text path's if statement does. Both announce the statement (the watchdog, its
// position) only once nothing can give up any more.

void read_return(statement_form& f) {
  const char* e = blanks(f.start + 6);
  if (*e == ';' || *e == '}' || *e == '\0' || *e == '\n') return;
  expression_form* x = expression_at(e);
  if (x->state == expression_form::text_only || x->root != root_kind::value) return;
  f.kind = statement_form::return_value;
  f.expression_part = x;
}

void read_conditional(statement_form& f) {
  const char* open = blanks(f.start + 2);
  if (*open != '(') return;
  expression_form* x = expression_at(blanks(open + 1));
  if (x->state == expression_form::text_only || x->root != root_kind::value || x->tree->has_call ||
      *x->end != ')')
    return;
  f.kind = statement_form::conditional;
  f.expression_part = x;
}

bool run_return(statement_form& f, object* body, result& r) {
  variant out;
  if (!run_expression(*f.expression_part, body, out, f.start, &r)) return false;
  if (r == k_normal) {
    out.dereference();
    g_jump.value = out;
    r = k_return;
  }
  return true;
}

// How an if runs a branch at the cursor: execute_statement_at(body, slot), unless given.
using branch_runner = result (*)(void* context, object* body, fast_slot* slot);

result branch_in_body(void*, object* body, fast_slot* slot) { return execute_statement_at(body, slot); }

bool run_conditional(statement_form& f, object* body, result& r, branch_runner branch = branch_in_body,
                     void* context = nullptr) {
  variant v;
  bool yes;
  if (!run_expression(*f.expression_part, body, v, nullptr, nullptr)) return false;
  v.dereference();
  if (!quiet_truth(v, yes)) {
    cur() = f.start;  // the text path reads the whole statement and warns
    return false;
  }
  if (watchdog_check()) {
    cur() = f.start;
    r = k_exception;
    return true;
  }
  g_scan.statement_start = f.start;
  g_scan.body = body;
  ++cur();  // ")"
  if (yes) {
    r = branch(context, body, form_slot(&f, 1));
    const char* after = cur();
    if (peek() == ';') ++cur();
    if (match_keyword("else"))
      skip_statement_cached();
    else
      cur() = after;
  } else {
    skip_statement_cached();
    const char* after = cur();
    if (peek() == ';') ++cur();
    if (match_keyword("else")) {
      r = branch(context, body, form_slot(&f, 2));
    } else {
      cur() = after;
      r = k_normal;
    }
  }
  if (peek() == ';') ++cur();
  if (r != k_return && g_unwinding) r = k_exception;
  return true;
}

statement_form* read_statement(const char* start) {
  auto f = std::make_unique<statement_form>();
  f->start = start;
  f->head.assign(start, strnlen(start, 16));
  char c = *start;
  auto keyword = [&](std::string_view w) { return starts_with(start, w) && !is_word_byte(start[w.size()]); };
  if (keyword("if")) {
    f->kind = statement_form::control;
    read_conditional(*f);
  } else if (keyword("return")) {
    read_return(*f);
  } else if (c == '{' || keyword("while") || keyword("for") || keyword("do")) {
    f->kind = statement_form::control;
  } else if (c == '_' || c == '+' || c == '-' || static_cast<unsigned char>(c) >= 0x80 ||
             (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
    expression_form* e = expression_at(start);
    if (e->state != expression_form::text_only && e->root != root_kind::value) {
      f->kind = statement_form::expression;
      f->expression_part = e;
    }
  }
  form_tables& t = tables();
  statement_form* raw = f.get();
  t.statement_store.push_back(std::move(f));
  t.statements.insert(start, raw);
  return raw;
}

}  // namespace

statement_form* statement_form_at(const char* start, fast_slot* slot) {
  if (!g_fast || !start) return nullptr;
  if (slot && slot->form && static_cast<const statement_form*>(slot->form)->start == start)
    return static_cast<statement_form*>(const_cast<void*>(slot->form));
  statement_form* f = nullptr;
  if (statement_form* const* hit = tables().statements.find(start);
      hit && std::strncmp(start, (*hit)->head.data(), (*hit)->head.size()) == 0)
    f = *hit;
  else if (in_transient_text(start))
    return nullptr;
  else
    f = read_statement(start);
  if (slot) slot->form = f;
  return f;
}

bool run_statement_form(statement_form* form, object* body, result& r) {
  if (!form || form->kind == statement_form::text_only || form->kind == statement_form::control) return false;
  expression_form& e = *form->expression_part;
  if (e.state != expression_form::ready || g_pragma.trace || g_unwinding) return false;
  if (form->kind == statement_form::return_value) return run_return(*form, body, r);
  if (form->kind == statement_form::conditional) return run_conditional(*form, body, r);
  variant out;
  return run_expression(e, body, out, form->start, &r, false);
}

namespace {

[[gnu::noinline]] bool run_quick_expression(statement_form* form, object* body, result& r, variable* target) {
  variant out;
  return run_expression(*form->expression_part, body, out, form->start, &r, false, target);
}

}  // namespace

bool run_conditional_form(statement_form* form, object* body, result& r,
                          result (*branch)(void* context, object* body, fast_slot* slot), void* context) {
  if (form->kind != statement_form::conditional) return false;
  if (form->expression_part->state != expression_form::ready || g_pragma.trace || g_unwinding) return false;
  return run_conditional(*form, body, r, branch, context);
}

bool run_quick_statement(statement_form* form, object* body, result& r) {
  if (g_pragma.trace || g_unwinding || !body) return false;
  expression_form& f = *form->expression_part;
  // Most statements of a loop store an integer: that check first, without run_expression's frame.
  variable* target = nullptr;
  if (!f.element && f.root != root_kind::value)
    if (int done = int_store(f, body, form->start, &r, &target)) return done > 0;
  return run_quick_expression(form, body, r, target);
}

statement_form* expression_statement_check(statement_form* f) {
  if (f->kind != statement_form::expression) {
    f->never_quick = true;  // a form's kind is read once
    return nullptr;
  }
  const expression_form& e = *f->expression_part;
  // A form with calls may hand the rest of its expression to the text path after a call ran,
  // and that may report: it runs where the text path would, in the block's own body.
  if (e.state == expression_form::text_only || (e.state == expression_form::ready && e.tree && e.tree->has_call)) {
    f->never_quick = true;
    return nullptr;
  }
  if (e.state != expression_form::ready) return nullptr;
  f->quick = true;  // a ready form stays ready until the tables are cleared
  return f;
}

const char* statement_form_end(const statement_form* f) {
  const char* end = f->expression_part->end;
  return *end == ';' ? end + 1 : end;
}

bool read_quick_block(statement_form* bf) {
  // A block's statements become quick once they have run; a block that stays otherwise
  // stops being looked at after a few tries.
  constexpr uint8_t k_tries = statement_form::k_quick_tries;
  if (*bf->start != '{') bf->quick_tries = k_tries;  // not a block: never one
  if (!bf->block_end || bf->quick_tries >= k_tries) return false;
  ++bf->quick_tries;
  const char* saved = cur();
  const char* saved_line = g_scan.line_start;
  std::vector<statement_form::quick_statement> forms;
  const char* line = nullptr;
  cur() = bf->start + 1;
  bool ok = true;
  for (size_t i = 0;; ++i) {
    g_scan.line_start = nullptr;
    // A directive between the statements runs on every pass of the text path: such a block
    // is not quick (and reading it here must not run it).
    skip_blanks_quiet();
    line = g_scan.line_start;
    if (cur() && *cur() == '#') {
      ok = false;
      break;
    }
    if (cur() >= bf->block_end) break;
    statement_form* f = i < statement_form::k_inline_slots + 8 ? expression_statement_in(form_slot(bf, i), cur()) : nullptr;
    if (!f) {
      ok = false;
      break;
    }
    cur() = statement_form_end(f);
    forms.push_back({f, cur(), line});
  }
  cur() = saved;
  g_scan.line_start = saved_line;
  if (!ok || forms.empty() || cur() == nullptr) return false;
  bf->quick_forms = std::move(forms);
  bf->quick_last_line = line;
  bf->quick_tries = k_tries;
  return true;
}

fast_slot* more_form_slot(statement_form* form, size_t i) {
  i -= statement_form::k_inline_slots;
  if (form->more_slots.size() <= i) {
    if (i >= 256) return nullptr;  // a long block: its later statements are looked up
    form->more_slots.resize(i + 1);
  }
  return &form->more_slots[i];
}

int evaluate_compiled(object* scope, variant& out, fast_slot* slot) {
  const char* start = cur();
  expression_form* f;
  if (slot && slot->form && static_cast<const expression_form*>(slot->form)->start == start) {
    f = static_cast<expression_form*>(const_cast<void*>(slot->form));
  } else {
    f = expression_at(start);
    if (slot) slot->form = f;
  }
  if (g_unwinding) return 0;
  if (f->state == expression_form::text_only) return f->seen_end || f == &g_transient_text_form ? 0 : 2;
  if (f->state == expression_form::fresh) return 2;
  return run_expression(*f, scope, out, nullptr, nullptr) ? 1 : 0;  // `out` is written last
}

namespace {

// The ready form `slot` remembers for the expression at the cursor, or null. What evaluate_at
// checks first is checked here too: a form runs only where the text path would have started.
expression_form* ready_in(fast_slot* slot) {
  if (!g_fast || g_unwinding || !slot || !slot->form) return nullptr;
  auto* f = static_cast<expression_form*>(const_cast<void*>(slot->form));
  if (f->start != cur() || f->state != expression_form::ready || platform::stack_low()) return nullptr;
  return f;
}

}  // namespace

namespace {

[[gnu::always_inline]] inline bool condition_form(object* scope, fast_slot* slot, bool& truth) {
  expression_form* f = ready_in(slot);
  if (!f || f->root != root_kind::value || !scope || !eval_int_compare(f->tree, scope, truth)) return false;
  cur() = f->end;
  return true;
}

[[gnu::always_inline]] inline bool step_form(object* scope, fast_slot* slot) {
  expression_form* f = ready_in(slot);
  if (!f || !scope) return false;
  if (!f->element && !(f->tree && f->tree->has_call) && f->root != root_kind::value)
    if (int done = int_store(*f, scope, nullptr, nullptr)) return done > 0;
  variant unused;
  return run_expression(*f, scope, unused, nullptr, nullptr, false);
}

}  // namespace

bool loop_condition_compiled(object* scope, fast_slot* slot, bool& truth) { return condition_form(scope, slot, truth); }

bool loop_step_compiled(object* scope, fast_slot* slot) { return step_form(scope, slot); }

int loop_head_compiled(object* scope, fast_slot* step, fast_slot* condition) {
  if (!step_form(scope, step)) return -1;
  cur() = static_cast<const expression_form*>(condition->form)->start;
  bool t;
  if (!condition_form(scope, condition, t)) return 2;
  ++cur();  // ";"
  return t;
}

// ---- fused loops ----
//
// Passes whose statements only store integers into plain int variables cannot change a name's
// resolution, a variable's kind, or anything a report, a trace or another thread could see: the
// names are resolved once, checked once, and the passes run over the variables directly. Every
// pass leaves the same cursor, line and statement positions behind, so they are set once at
// the end.

namespace {

// A node of a fused expression: a constant, a variable (`value` is its slot), or an operator
// over nodes; integers only, by the text path's integer rules.
struct fused_node {
  ek kind = ek::constant;
  bop op = bop::add;
  bool leaf = false;  // a constant or a variable: its value is at `at`
  int32_t value = 0;
  int16_t left = -1, right = -1;
  const int32_t* at = nullptr;  // the constant, or the variable's integer in the current run
};

struct fused_store {
  int32_t target = 0;  // a slot
  root_kind root = root_kind::assign;
  bop op = bop::add;
  bool assign_plain = true;
  bool up = true;
  int16_t tree = -1;  // an assignment's value
};

}  // namespace

struct fused_loop {
  // The forms it was read from: others in their place mean it is read again.
  const void* body = nullptr;
  const void* step = nullptr;
  const void* condition = nullptr;
  bool ok = false;
  std::vector<name_ref*> names;  // a slot per name as written, each with its own cache
  std::vector<bool> stored;      // slots a store writes
  std::vector<variable*> vars;   // the slots' variables in the current run
  std::vector<fused_node> nodes;
  std::vector<int16_t> name_nodes;  // the variable nodes, whose `at` each run sets
  std::vector<fused_store> stores;  // the body's, then the step
  int16_t condition_node = -1;
  const char* last_start = nullptr;  // the body's last statement
  // A head's variables stay good while these are the same (see loop_head_fused).
  object* scope = nullptr;
  uint64_t generation = 0;
  int level = -1;
};

namespace {

[[gnu::noinline]] variable* fused_find(name_ref& n, object* scope) { return find_plain(n, scope); }

[[gnu::cold]] int32_t fused_slot(fused_loop& p, const name_ref& n, bool stored) {
  p.names.push_back(const_cast<name_ref*>(&n));
  p.stored.push_back(stored);
  return int32_t(p.names.size() - 1);
}

// What eval_int computes for `n` (an int or nothing), as fused nodes; -1 where it may not be one.
[[gnu::cold]] int16_t fused_tree(fused_loop& p, const node* n, int depth = 0) {
  if (!n || depth > 16 || p.nodes.size() >= 256) return -1;
  fused_node f;
  f.kind = n->kind;
  switch (n->kind) {
    case ek::constant:
      if (!n->value.is(vtype::integer)) return -1;
      f.value = n->value.as_int();
      f.leaf = true;
      break;
    case ek::name:
      f.value = fused_slot(p, n->name, false);
      f.leaf = true;
      p.name_nodes.push_back(int16_t(p.nodes.size()));
      break;
    case ek::plus:
    case ek::negate:
    case ek::bitwise_not:
      if ((f.left = fused_tree(p, n->left, depth + 1)) < 0) return -1;
      break;
    case ek::binary:
      if (n->op > bop::rem && n->op != bop::band && n->op != bop::bor && n->op != bop::bxor) return -1;
      f.op = n->op;
      if ((f.left = fused_tree(p, n->left, depth + 1)) < 0 || (f.right = fused_tree(p, n->right, depth + 1)) < 0)
        return -1;
      break;
    default:
      return -1;
  }
  p.nodes.push_back(f);
  return int16_t(p.nodes.size() - 1);
}

// A form int_store runs whenever its variables hold ints.
[[gnu::cold]] bool fused_store_of(fused_loop& p, const expression_form& f) {
  if (f.state != expression_form::ready || f.element || f.root == root_kind::value || (f.tree && f.tree->has_call))
    return false;
  fused_store s;
  s.root = f.root;
  s.op = f.op;
  s.assign_plain = f.assign_plain;
  s.up = f.up;
  if (f.root == root_kind::assign) {
    if (!f.assign_plain && f.op > bop::rem) return false;
    if ((s.tree = fused_tree(p, f.tree)) < 0) return false;
  }
  s.target = fused_slot(p, f.target, true);
  p.stores.push_back(s);
  return true;
}

[[gnu::cold]] void read_fused(fused_loop& p, statement_form* bf, const expression_form* step, const expression_form& cond) {
  p.ok = false;
  if (bf)
    for (const auto& q : bf->quick_forms)
      if (!fused_store_of(p, *q.form->expression_part)) return;
  if (step && !fused_store_of(p, *step)) return;
  const node* c = cond.tree;
  if (cond.state != expression_form::ready || cond.root != root_kind::value || !c || c->kind != ek::binary ||
      c->op < bop::lt || c->op > bop::ne)
    return;
  fused_node f;
  f.kind = ek::binary;
  f.op = c->op;
  if ((f.left = fused_tree(p, c->left)) < 0 || (f.right = fused_tree(p, c->right)) < 0) return;
  p.nodes.push_back(f);
  p.condition_node = int16_t(p.nodes.size() - 1);
  if (bf) p.last_start = bf->quick_forms.back().form->start;
  p.vars.resize(p.names.size());
  for (fused_node& n : p.nodes)
    if (n.kind == ek::constant) n.at = &n.value;  // the vector is complete: nodes stay put
  p.ok = true;
}

[[gnu::cold]] fused_loop* new_fused(std::shared_ptr<fused_loop>& in, statement_form* bf, const expression_form* step,
                                    const expression_form* cond) {
  auto made = std::make_shared<fused_loop>();
  made->body = bf;
  made->step = step;
  made->condition = cond;
  read_fused(*made, bf, step, *cond);
  in = made;
  return made.get();
}

[[gnu::always_inline]] inline int32_t fused_arith(bop op, int32_t a, int32_t b) {
  int32_t out = 0;
  (void)int_arith(op, a, b, out);
  return out;
}

int32_t fused_value(const fused_loop& p, const fused_node& n);

[[gnu::always_inline]] inline int32_t fused_operand(const fused_loop& p, int16_t i) {
  const fused_node& n = p.nodes[size_t(i)];
  return n.leaf ? *n.at : fused_value(p, n);
}

int32_t fused_value(const fused_loop& p, const fused_node& n) {
  switch (n.kind) {
    case ek::constant:
    case ek::name: return *n.at;
    case ek::plus: return fused_operand(p, n.left);
    case ek::negate: return int32_t(0u - uint32_t(fused_operand(p, n.left)));
    case ek::bitwise_not: return ~fused_operand(p, n.left);
    default: return fused_arith(n.op, fused_operand(p, n.left), fused_operand(p, n.right));
  }
}

// The loop's fused form (the head's alone without a body) when it has one that can run.
[[gnu::noinline]] fused_loop* fused_plan(statement_form* loop, statement_form* bf, const expression_form* step,
                                         const expression_form* cond) {
  std::shared_ptr<fused_loop>& in = bf ? loop->fused : loop->fused_head;
  fused_loop* p = in.get();
  if (!p || p->body != bf || p->step != step || p->condition != cond) {
    if ((step && step->state != expression_form::ready) || cond->state != expression_form::ready) return nullptr;
    p = new_fused(in, bf, step, cond);
  }
  return p->ok ? p : nullptr;
}

// A fused store of an int (see int_store).
[[gnu::always_inline]] inline void fused_run_store(const fused_loop& p, const fused_store& s) {
  variable* v = p.vars[size_t(s.target)];
  int32_t a = v->value().as_int(), n;
  if (s.root != root_kind::assign) {
    n = int32_t(uint32_t(a) + (s.up ? 1u : uint32_t(-1)));
  } else {
    n = fused_operand(p, s.tree);
    if (!s.assign_plain) n = fused_arith(s.op, a, n);
  }
  v->replace_int(n);
}

[[gnu::always_inline]] inline bool fused_condition(const fused_loop& p) {
  const fused_node& c = p.nodes[size_t(p.condition_node)];
  int32_t a = fused_operand(p, c.left), b = fused_operand(p, c.right);
  switch (c.op) {
    case bop::lt: return a < b;
    case bop::le: return a <= b;
    case bop::gt: return a > b;
    case bop::ge: return a >= b;
    case bop::eq: return a == b;
    default: return a != b;
  }
}

// The plan's variables as int_store and leaf_int would find them in `scope`, their integers'
// places in its nodes. False when one is not a plain int variable.
bool fused_resolve(fused_loop& p, object* scope) {
  for (size_t i = 0; i < p.names.size(); ++i) {
    variable* v = fused_find(*p.names[i], scope);
    if (!v || !v->value().is(vtype::integer)) return false;
    if (p.stored[i] && ((v->flags() & k_flag_const) || v->type().code || v->type().array_of)) return false;
    p.vars[i] = v;
  }
  for (int16_t i : p.name_nodes) {
    fused_node& n = p.nodes[size_t(i)];
    n.at = p.vars[size_t(n.value)]->value().int_field_address();
  }
  return true;
}

}  // namespace

bool run_fused_loop(object* body, statement_form* loop, statement_form* bf, fast_slot* step_slot,
                    fast_slot* condition_slot, const char* body_line) {
  if (!g_fast || !loop || !body || g_pragma.trace || g_unwinding || g_threads_ready || g_watchdog.limit_seconds != 0)
    return false;
  auto* step = step_slot ? static_cast<const expression_form*>(step_slot->form) : nullptr;
  auto* cond = static_cast<const expression_form*>(condition_slot->form);
  if (!cond) return false;
  fused_loop* p = fused_plan(loop, bf, step, cond);
  if (!p) return false;
  if (!fused_resolve(*p, body)) return false;
  do {
    for (const fused_store& s : p->stores) fused_run_store(*p, s);
  } while (fused_condition(*p));
  // What the last pass leaves: the line starts its skips set, the last statement's position,
  // the block's body, the cursor after the condition's ";" or ")".
  const char* line = body_line;
  for (const auto& q : bf->quick_forms)
    if (q.line) line = q.line;
  if (bf->quick_last_line) line = bf->quick_last_line;
  if (line) g_scan.line_start = line;
  g_scan.statement_start = p->last_start;
  g_scan.body = body;
  cur() = cond->end + 1;
  return true;
}

int loop_head_fused(object* scope, statement_form* loop, fast_slot* step_slot, fast_slot* condition_slot) {
  if (!g_fast || !loop || !scope || g_unwinding) return -1;
  auto* step = static_cast<const expression_form*>(step_slot->form);
  auto* cond = static_cast<const expression_form*>(condition_slot->form);
  if (!step || !cond || platform::stack_low()) return -1;
  fused_loop* p = loop->fused_head.get();
  if (!p || p->step != step || p->condition != cond) p = fused_plan(loop, nullptr, step, cond);
  if (!p || !p->ok) return -1;
  if (p->scope != scope || p->generation != g_name_generation || p->level != g_warning_level) {
    p->scope = nullptr;
    if (!fused_resolve(*p, scope)) return -1;
    // Only names that resolve to their variable directly: an alias is followed anew each time.
    for (size_t i = 0; i < p->names.size(); ++i)
      if (!p->names[i]->plain_kind || p->names[i]->found != p->vars[i]) return -1;
    p->scope = scope;
    p->generation = g_name_generation;
    p->level = g_warning_level;
  }
  // What find_plain checks of a cached name, the ints int_store and leaf_int need, and what
  // int_store asks of the variable it stores.
  for (variable* v : p->vars)
    if (v->level() != k_level_plain || v->target() || v->value().entity() || !v->value().is(vtype::integer))
      return -1;
  variable* v = p->vars[size_t(p->stores.back().target)];
  if ((v->flags() & k_flag_const) || v->type().code || v->type().array_of) return -1;
  fused_run_store(*p, p->stores.back());
  bool t = fused_condition(*p);
  cur() = cond->end + 1;
  return t;
}

const char* compiled_start(const fast_slot* slot) {
  return slot && slot->form ? static_cast<const expression_form*>(slot->form)->start : nullptr;
}

const char* compiled_end(const fast_slot* slot) {
  return slot && slot->form ? static_cast<const expression_form*>(slot->form)->end : nullptr;
}

void confirm_expression(const char* start, const char* end) {
  if (!g_tables) return;
  expression_form* const* hit = g_tables->expressions.find(start);
  if (!hit) return;
  expression_form* f = *hit;
  if (f->state == expression_form::text_only && !f->seen_end && end > start) {
    f->seen_end = end;
    f->source.assign(start, size_t(end - start));
    return;
  }
  if (f->state != expression_form::fresh) return;
  if (end == f->end) {
    f->state = expression_form::ready;
  } else {
    f->state = expression_form::text_only;
    f->nodes.clear();
    f->tree = nullptr;
  }
}

void clear_compiled_forms() {
  ++g_forms_epoch;
  if (!g_tables) return;
  g_retired.emplace_back(g_tables);
  g_tables = nullptr;
  if (g_fast_tables.running == 0) g_retired.clear();
}

// ---- expressions of integer bodies ----

namespace {

// Deeper trees (a long chain of operators) are left alone: the native run recurses on them.
constexpr int k_max_int_node_depth = 200;

[[gnu::cold]] int_node* to_int_node(const node* n, std::vector<std::unique_ptr<int_node>>& nodes, int depth = 0) {
  if (!n || depth > k_max_int_node_depth) return nullptr;
  nodes.push_back(std::make_unique<int_node>());
  int_node* x = nodes.back().get();
  using k = int_node::kind;
  switch (n->kind) {
    case ek::constant:
      if (n->value.is(vtype::integer)) {
        x->k = k::integer;
        x->value = n->value.as_int();
      } else if (n->value.is(vtype::boolean)) {
        x->k = k::truth;
        x->value = n->value.truth();
      } else {
        return nullptr;
      }
      return x;
    case ek::name:
      x->k = k::name;
      x->name = n->name.name;
      return x;
    case ek::plus: x->k = k::plus; break;
    case ek::negate: x->k = k::negate; break;
    case ek::bitwise_not: x->k = k::bitwise_not; break;
    case ek::logical_not: x->k = k::logical_not; break;
    case ek::logical_and: x->k = k::logical_and; break;
    case ek::logical_or: x->k = k::logical_or; break;
    case ek::binary: {
      constexpr int_node::op ops[] = {int_node::op::add, int_node::op::sub, int_node::op::mul, int_node::op::div,
                                      int_node::op::rem, int_node::op::lt,  int_node::op::le,  int_node::op::gt,
                                      int_node::op::ge,  int_node::op::eq,  int_node::op::ne,  int_node::op::band,
                                      int_node::op::bor, int_node::op::bxor};
      if (n->op > bop::bxor) return nullptr;  // shifts may leave a name's reference
      x->o = ops[size_t(n->op)];
      x->k = n->op >= bop::lt && n->op <= bop::ne ? k::compare : k::arith;
      break;
    }
    case ek::call:
      x->k = k::call;
      x->name = n->name.name;
      for (const node* a : n->args) {
        int_node* y = to_int_node(a, nodes, depth + 1);
        if (!y) return nullptr;
        x->args.push_back(y);
      }
      return x;
    default:
      return nullptr;
  }
  x->a = to_int_node(n->left, nodes, depth + 1);
  if (!x->a) return nullptr;
  if (n->right && !(x->b = to_int_node(n->right, nodes, depth + 1))) return nullptr;
  return x;
}

}  // namespace

bool is_form_keyword(std::string_view word) { return is_keyword(word); }

int_node* read_int_expression(const char* start, std::vector<std::unique_ptr<int_node>>& nodes, const char*& end,
                              bool& confirmed) {
  expression_form form;
  reader r{form, start};
  r.nested_calls = true;
  node* tree = r.expression();
  if (!r.ok || !tree || r.methods) return nullptr;
  end = blanks(r.p);
  // Only where the text path has read the same extent: its run confirmed the form.
  expression_form* const* hit = g_tables ? g_tables->expressions.find(start) : nullptr;
  confirmed = false;
  if (hit) {
    const expression_form& x = **hit;
    bool seen = x.state == expression_form::ready ? x.end == end
                                                  : x.state == expression_form::text_only && x.seen_end == end;
    confirmed = seen && x.source.compare(0, std::string::npos, start, size_t(end - start)) == 0;
  }
  if (int_node* n = to_int_node(tree, nodes)) return n;
  // Its extent is known but not what it computes: a node that no type fits stands for it.
  nodes.push_back(std::make_unique<int_node>());
  nodes.back()->k = int_node::kind::other;
  return nodes.back().get();
}

void leave_compiled_form() {
  if (--g_fast_tables.running == 0 && !g_retired.empty()) g_retired.clear();
}

}  // namespace orv
