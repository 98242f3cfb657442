// Expression evaluation. Levels from lowest to highest: ?:, ||, &&, |, ^, &, == !=,
// relations, shifts, + -, * / %, prefix operators, postfix keywords, primaries with their
// member, call and index loop. Every two-operand level is left-associative.
//
// The evaluator allocates nothing on the path of an integer expression: names are looked up
// as views into the source, number literals are read digit by digit, and values stay inline.
// Nesting is bounded, so no input can exhaust the machine stack.
#include "scripter/term.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/system.h"
#include "scripter/array.h"
#include "scripter/error.h"
#include "scripter/exec.h"
#include "scripter/fastpath.h"
#include "scripter/function.h"
#include "scripter/hooks.h"
#include "scripter/objmethods.h"
#include "scripter/scan.h"
#include "scripter/var.h"

namespace orv {

namespace {

// ---- messages ----
constexpr std::string_view k_msg_syntax = "Syntax Error";
constexpr std::string_view k_msg_too_deep = "Syntax Error: expression nesting too deep";
constexpr std::string_view k_msg_unbalanced_index = "Syntax Error:unbalanced []";
constexpr std::string_view k_msg_text_term = "Undefined text term in line.";
constexpr std::string_view k_msg_illegal_object_op = "Illegal operation to object";
constexpr std::string_view k_msg_illegal_null_op = "Runtime Error: Illegal operation to NULL";
constexpr std::string_view k_msg_illegal_op = "Illegal operation";
constexpr std::string_view k_msg_undefined = "Undefined";
constexpr std::string_view k_msg_undefined_head = "Undefined ";
constexpr std::string_view k_msg_in_object = " in object ";
constexpr std::string_view k_msg_runtime_head = "Runtime Error: ";
constexpr std::string_view k_msg_cant_execute = " can't execute. value is ";
constexpr std::string_view k_msg_not_element = "Runtime Error: not a element. value is ";
constexpr std::string_view k_msg_out_of_bounds = "Runtime Error: Array index out of bounds";
constexpr std::string_view k_msg_not_callable = " is not a function or method.";
constexpr std::string_view k_msg_unconstructable_object = "Runtime Error: Unconstructable Object";
constexpr std::string_view k_msg_unconstructable_value = "Runtime Error: Unconstructable value";
constexpr std::string_view k_msg_runtime_undefined = "Runtime Error: Undefined";
constexpr std::string_view k_msg_illegal_spec = "Syntax Error:Illegal specification";
constexpr std::string_view k_msg_access_head = "Access violation: ";
constexpr std::string_view k_msg_no_reference =
    "Runtime Error: &\x89\x89\x8E\x5A\x8E\x71\x82\xF0\x93\x4B\x97\x70\x82\xC5\x82\xAB\x82\xDC"
    "\x82\xB9\x82\xF1";  // "Runtime Error: &演算子を適用できません"
constexpr std::string_view k_msg_access_private = " is private member.";
constexpr std::string_view k_msg_access_protected = " is protected member.";
constexpr std::string_view k_msg_global_created_head =
    "\x96\xA2\x92\xE8\x8B\x60\x82\xCC\x81\x67";  // "未定義の“"
constexpr std::string_view k_msg_global_created_tail =
    "\x81\x68\x82\xF0global\x95\xCF\x90\x94\x82\xC6\x82\xB5\x82\xC4\x90\xB6\x90\xAC\x82\xB5"
    "\x82\xDC\x82\xB5\x82\xBD";  // "”をglobal変数として生成しました"
// The assignment-to-value warning in evaluate_text is built from the runtime head, the value's
// description, this middle piece, the source from the operand's end through the "=", and the tail
// below.
constexpr std::string_view k_msg_assign_to_value_mid = " \x82\xC9 ";  // " に "
constexpr std::string_view k_msg_assign_to_value_tail =
    " \x91\x80\x8D\xEC\x82\xCD\x82\xC5\x82\xAB\x82\xDC\x82\xB9\x82\xF1";  // " 操作はできません"
constexpr std::string_view k_msg_comma_or_paren =
    "Syntax Error: , \x82\xA9 ) \x82\xAA\x95\x4B\x97\x76\x82\xC5\x82\xB7";  // "Syntax Error: , か ) が必要です"
constexpr std::string_view k_msg_spread_not_object = "Syntax Error: must be a object. this is ";
constexpr std::string_view k_msg_no_close_paren =
    "Syntax Error:\x91\xCE\x89\x9E\x82\xB7\x82\xE9 ) \x82\xAA\x82\xA0\x82\xE8\x82\xDC\x82\xB9"
    "\x82\xF1";  // "Syntax Error:対応する ) がありません"
constexpr std::string_view k_msg_bad_range =
    "Runtime Error: \x94\xCD\x88\xCD\x82\xAA\x90\xB3\x82\xB5\x82\xAD\x82\xA0\x82\xE8\x82\xDC"
    "\x82\xB9\x82\xF1";  // "Runtime Error: 範囲が正しくありません"
constexpr std::string_view k_msg_not_array =
    "Runtime Error: \x94\x7A\x97\xF1\x82\xC5\x82\xC8\x82\xAF\x82\xEA\x82\xCE\x82\xA2\x82\xAF"
    "\x82\xDC\x82\xB9\x82\xF1";  // "Runtime Error: 配列でなければいけません"
constexpr std::string_view k_msg_not_class =
    "Runtime Error: class \x82\xC5\x82\xC8\x82\xAF\x82\xEA\x82\xCE\x82\xA2\x82\xAF\x82\xDC"
    "\x82\xB9\x82\xF1";  // "Runtime Error: class でなければいけません"
constexpr std::string_view k_msg_with_not_object =
    "Runtime Error: \x83\x49\x83\x75\x83\x57\x83\x46\x83\x4E\x83\x67\x82\xC5\x82\xCD\x82\xA0"
    "\x82\xE8\x82\xDC\x82\xB9\x82\xF1 \x81\xCB ";  // "Runtime Error: オブジェクトではありません ⇒ "
constexpr std::string_view k_msg_class_not_found =
    "Runtime Error: class \x82\xDC\x82\xBD\x82\xCD record \x82\xAA\x82\xDD\x82\xC2\x82\xA9"
    "\x82\xE8\x82\xDC\x82\xB9\x82\xF1";  // "Runtime Error: class または record がみつかりません"
constexpr std::string_view k_msg_bad_index =
    "Runtime Error: \x90\xAE\x90\x94\x82\xA9\x95\xB6\x8E\x9A\x97\xF1\x82\xC5\x82\xC8\x82\xAF"
    "\x82\xEA\x82\xCE\x82\xA2\x82\xAF\x82\xDC\x82\xB9\x82\xF1";  // "Runtime Error: 整数か文字列でなければいけません"
constexpr std::string_view k_msg_no_index_tail =
    " \x82\xC9[] \x82\xCD\x93\x4B\x97\x70\x82\xC5\x82\xAB\x82\xDC\x82\xB9\x82\xF1";  // " に[] は適用できません"
constexpr std::string_view k_msg_obsolete_form =
    "Syntax Error :\x82\xB1\x82\xCC\x8F\x91\x8E\xAE\x82\xCD\x94\x70\x8E\x7E\x82\xB3\x82\xEA"
    "\x82\xDC\x82\xB5\x82\xBD";  // "Syntax Error :この書式は廃止されました"
constexpr std::string_view k_msg_must_be_tail =
    " \x82\xC5\x82\xC8\x82\xAF\x82\xEA\x82\xCE\x82\xA2\x82\xAF\x82\xDC\x82\xB9\x82\xF1";  // " でなければいけません"

// Nesting is bounded by the stack that remains, so no input can overflow it.
struct nesting_guard {
  // False when the platform reports the stack as low; every guarded function checks it first and
  // returns without evaluating, so nesting stops at that depth.
  bool ok;
  nesting_guard() : ok(!platform::stack_low()) {
    // Once an error is unwinding the guard raises nothing more, so the levels between the failure
    // and the top add no messages of their own.
    if (!ok && !g_unwinding) ORV_ERROR(k_msg_too_deep);
  }
};



// Only ASCII 0-9 count, whatever the locale.
bool is_digit(char c) { return c >= '0' && c <= '9'; }



// The object a value refers to, or null.
object* referred_object(const variant& v) {
  // A plain value such as a number or a string has no entity and so refers to no object.
  if (!v.entity()) return nullptr;
  // An enum element's value is its constant, yet members reach the element's pseudo-members.
  if (variable* t = v.entity()->last_target(); t->is_enum_element()) return t->as_object();
  // Otherwise the object comes from the entity of the value the reference leads to; when that
  // value holds no entity the result is null.
  variable* e = v.referenced().entity();
  return e ? e->as_object() : nullptr;
}

// Walks outward from `scope` and returns the first non-empty name, so an anonymous block reports
// its nearest named enclosing part; empty when nothing is named or `scope` is null.
text scope_name(pcbel* scope) {
  for (pcbel* p = scope; p; p = p->parent())
    if (!p->name().empty()) return p->name();
  return text();
}

void warn_undefined(std::string_view name, pcbel* in) {
  // Nothing is reported when warnings are off or an error is already unwinding.
  if (!g_warning_level || g_unwinding) return;
  // Peeks past blanks for the isnull keyword and puts the cursor back, so an undefined name that
  // is followed by isnull raises no warning.
  const char* save = cur();
  bool isnull_follows = (skip_blanks(), match_keyword("isnull"));
  cur() = save;
  if (isnull_follows) return;
  report_warning(k_msg_undefined_head, name, k_msg_in_object, scope_name(in).view());
}

// ---- literals ----

void number_literal(variant& out) {
  // Integers are read without allocating: prefixed 0x, 0b and 0o literals and decimal integers up
  // to 2147483647 become 32-bit integers. A point, an exponent or a larger integer makes the
  // literal real, read by strtod.
  const char* p = cur();
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X' || p[1] == 'b' || p[1] == 'B' || p[1] == 'o' ||
                      p[1] == 'O')) {
    // OR-ing with 0x20 lowercases an ASCII letter, so X, B and O fold into x, b and o before the
    // base is chosen.
    char r = char(p[1] | 0x20);
    unsigned base = r == 'x' ? 16 : r == 'b' ? 2 : 8;
    // Accumulates in 32 unsigned bits and is cast to int32_t at the end, so 0xFFFFFFFF reads as -1
    // and digits beyond 32 bits wrap modulo 2^32.
    uint32_t v = 0;
    p += 2;
    for (;; ++p) {
      // A digit is 0-9, or a-f in either case in base 16 only; any other byte gives -1 and ends
      // the literal.
      int d = is_digit(*p) ? *p - '0'
              : (base == 16 && (*p | 0x20) >= 'a' && (*p | 0x20) <= 'f') ? (*p | 0x20) - 'a' + 10
                                                                          : -1;
      // A digit that is too large for the base also ends the literal: in 0b102 the scan stops at
      // the 2, so the value is 2 and the cursor is left on the "2".
      if (d < 0 || unsigned(d) >= base) break;
      v = v * base + unsigned(d);
    }
    cur() = p;
    out = variant(int32_t(v));
    return;
  }
  // Kept so that strtod can re-read the whole literal when it turns out to be real.
  const char* start = p;
  uint64_t v = 0;
  bool big = false;
  while (is_digit(*p)) {
    v = v * 10 + uint64_t(*p - '0');
    // Passing INT32_MAX makes the literal real, so 3000000000 becomes a double instead of
    // wrapping.
    if (v > 2147483647u) big = true;
    // The clamp at about 1.1e12 keeps v*10+9 far below 2^64; past the clamp v only serves to set
    // `big`, because strtod reads the actual digits.
    if (v > 0xFFFFFFFFFFull) v = 0xFFFFFFFFFFull;  // keeps the product from wrapping
    ++p;
  }
  bool real = big;
  // A "." makes the literal real and is consumed even when no digit follows it.
  if (*p == '.') {
    real = true;
    ++p;
    while (is_digit(*p)) ++p;
  }
  // An exponent counts only when a digit or a sign follows the e, so in "2em" the e is left for
  // the next token and 2 stays an integer.
  if ((*p == 'e' || *p == 'E') && (is_digit(p[1]) || p[1] == '-' || p[1] == '+')) {
    real = true;
    ++p;
    if (*p == '-') ++p;
    if (*p == '+') ++p;
    while (is_digit(*p)) ++p;
  }
  cur() = p;
  // Here v is at most 2147483647, so the cast to int32_t keeps the value.
  if (!real) {
    out = variant(int32_t(v));
    return;
  }
  // The source continues past p, so the scanned characters are copied first; that way strtod sees
  // exactly the literal recognised above.
  std::string literal(start, p);
  out = variant(std::strtod(literal.c_str(), nullptr));
}

// The buffer has the raw length, so decode_escapes must write no more bytes than it reads; only
// the n bytes it reports are appended.
void append_decoded(text& out, const char* from, const char* to, char quote) {
  if (to <= from) return;
  std::string buf(size_t(to - from), '\0');
  uint32_t n = decode_escapes(from, uint32_t(to - from), quote, buf.data());
  out.append(buf.data(), n);
}

void string_literal(object* scope, variant& out) {
  text result;
  // Adjacent literals join into one result: after each closing quote blanks are skipped and
  // another quote continues, so "ab" 'cd' yields abcd.
  while (!at_end() && (*cur() == '"' || *cur() == '\'')) {
    char quote = *cur()++;
    const char* stretch = cur();
    const char* p = cur();
    while (*p && *p != quote) {
      // A two-byte character is stepped over whole, so its second byte is never taken for a quote,
      // a backslash or a percent sign.
      if (char_len(p) == 2) {
        p += 2;
      } else if (*p == '\\') {
        // A backslash also skips the byte after it, so an escaped quote does not end the literal;
        // before the terminator it steps only one byte, so the scan stays inside the text.
        p += p[1] ? 2 : 1;
      } else if (p[0] == '%' && p[1] == '{') {
        append_decoded(result, stretch, p, quote);
        cur() = p + 2;
        variant v;
        evaluate(scope, v);
        v.dereference();
        if (!v.is_null()) v.append_text(result);
        // The embedded expression must be closed by "}%"; otherwise a syntax error is raised.
        if (peek() == '}' && cur()[1] == '%') {
          cur() += 2;
        } else {
          ORV_ERROR(k_msg_syntax);
          if (g_unwinding) return;
        }
        // Both the scan and the next stretch to decode restart just after the closing "}%".
        p = stretch = cur();
      } else {
        // A raw newline inside a literal warns. The cursor is moved to the newline while the
        // warning is raised so that the report points there, and is then restored.
        if (*p == '\n') {
          const char* save = cur();
          cur() = p;
          ORV_WARNING(k_msg_text_term);
          cur() = save;
        }
        ++p;
      }
    }
    append_decoded(result, stretch, p, quote);
    // A literal with no closing quote stops at the terminator and does not step past it.
    cur() = *p ? p + 1 : p;
    skip_blanks();
  }
  out = variant(std::move(result));
}

// ---- operators ----

void shift(variant& left, const variant& right, int kind) {
  // Only integers and booleans are shifted; any other left operand is left unchanged.
  if (!left.is(vtype::integer) && !left.is(vtype::boolean)) return;
  // The count is masked to 0-31, so x << 33 gives the same as x << 1.
  unsigned n = unsigned(right.int_field()) & 31;
  uint32_t v = uint32_t(left.int_field());
  // Kind 0 is <<, kind 1 is >> on the signed value (-8 >> 1 is -4), and kind 2 is >>> on the
  // unsigned bits (-8 >>> 28 is 15).
  left.set_int_field(kind == 0 ? int32_t(v << n) : kind == 1 ? int32_t(v) >> n : int32_t(v >> n));
}

// The level of the binary operator at the cursor (10 + -, 9 shifts, 8 relations, 7 equality,
// 6 &, 5 ^, 4 |, 3 &&, 2 ||, 1 ?:) and its length; 0 when none.
int binary_level(int& length) {
  const char* p = cur();
  length = 1;
  switch (p[0]) {
    case '+':
      // "++" and "+=" are not the binary plus. Returning 0 ends the operator chain and leaves them
      // at the cursor for increment or assignment handling.
      if (p[1] == '+' || p[1] == '=') return 0;
      return 10;
    case '-':
      if (p[1] == '-' || p[1] == '=') return 0;
      return 10;
    case '<':
      if (p[1] == '<') {
        // "<<=" is an assignment, not a shift, so it also ends the chain.
        if (p[2] == '=') return 0;
        length = 2;
        return 9;
      }
      // Length 2 is what later tells apply_binary "<=" from "<".
      if (p[1] == '=') length = 2;
      return 8;
    case '>':
      if (p[1] == '>') {
        // ">>>" is the shift on unsigned bits and has length 3; ">>>=" is an assignment.
        if (p[2] == '>') {
          if (p[3] == '=') return 0;
          length = 3;
          return 9;
        }
        if (p[2] == '=') return 0;
        length = 2;
        return 9;
      }
      if (p[1] == '=') length = 2;
      return 8;
    case '=':
      if (p[1] == '=') {
        length = 2;
        return 7;
      }
      // A single "=" is an assignment and ends the chain; evaluate_text then examines it.
      return 0;
    case '!':
      if (p[1] == '=') {
        length = 2;
        return 7;
      }
      return 0;
    case '&':
      if (p[1] == '&') {
        length = 2;
        return 3;
      }
      // "&=" is an assignment, while a lone "&" is bitwise and.
      if (p[1] == '=') return 0;
      return 6;
    case '^':
      if (p[1] == '=') return 0;
      return 5;
    case '|':
      if (p[1] == '|') {
        length = 2;
        return 2;
      }
      if (p[1] == '=') return 0;
      return 4;
    case '?':
      // The conditional has the lowest level, so everything before the "?" at this nesting depth
      // is its condition.
      return 1;
    default:
      return 0;
  }
}

// Skips the rest of a decided "&&" or "||": up to ")", ";", "?", ":" (or ",", "}", "]") that
// is not inside a group, passing string literals whole.
void skip_decided() {
  // Brackets are counted so that a separator inside a group, such as the comma in f(a, b), does
  // not end the skip.
  int depth = 0;
  while (!at_end()) {
    char c = *cur();
    if (c == '"' || c == '\'') {
      skip_token(true);
      continue;
    }
    if (c == '(' || c == '{' || c == '[') {
      ++depth;
    } else if (c == ')' || c == '}' || c == ']') {
      // A closing bracket at depth 0 belongs to an enclosing group and is left for the caller.
      if (depth == 0) return;
      --depth;
    } else if (depth == 0 && (c == ';' || c == '?' || c == ':' || c == ',')) {
      return;
    }
    // A two-byte character is stepped over whole, so its second byte is never read as a bracket or
    // a separator.
    cur() += char_len(cur()) == 2 ? 2 : 1;
  }
}

void level11(object* scope, variant& out);
void binary_tail(object* scope, variant& left, int min_level);
void evaluate_text(object* scope, variant& out);

// `right` is always reduced to its value. `left` is dereferenced only for the arithmetic and
// bitwise operators, which change it in place; each comparison replaces it with a new boolean.
void apply_binary(const char* op, int length, variant& left, variant& right) {
  right.dereference();
  switch (op[0]) {
    case '+':
    case '-':
      left.dereference();
      // Adding to or subtracting from an object warns when warnings are on, and the operation
      // still runs.
      if (left.entity() && g_warning_level && !g_unwinding) ORV_WARNING(k_msg_illegal_object_op);
      if (op[0] == '+')
        left.add(right);
      else
        left.subtract(right);
      return;
    case '<':
      // For "<", length 2 together with a second "<" means the shift; length 2 alone means "<=".
      if (length == 2 && op[1] == '<') return shift(left, right, 0);
      left = variant(length == 2 ? left.less_equal(right) : left.less(right));
      return;
    case '>':
      // A second ">" means a shift: length 3 is ">>>" (kind 2) and length 2 is ">>" (kind 1).
      if (op[1] == '>') return shift(left, right, length == 3 ? 2 : 1);
      left = variant(length == 2 ? left.greater_equal(right) : left.greater(right));
      return;
    case '=':
      left = variant(left.equals(right));
      return;
    case '!':
      left = variant(left.not_equals(right));
      return;
    case '&':
      left.dereference();
      left.and_with(right);
      return;
    case '^':
      left.dereference();
      left.xor_with(right);
      return;
    case '|':
      left.dereference();
      left.or_with(right);
      return;
  }
}

// Precedence climbing: applies operators of at least `min_level` to an operand that has already
// been read. Each right operand is read by level11 and then takes only tighter operators (level +
// 1), so equal levels group to the left: 1 - 2 - 3 is (1 - 2) - 3 = -4.
void binary_tail(object* scope, variant& left, int min_level) {
  nesting_guard guard;
  if (!guard.ok) return;
  for (;;) {
    if (g_unwinding) return;
    skip_blanks();
    if (at_end()) return;
    int length;
    int level = binary_level(length);
    // An operator weaker than `min_level` belongs to an outer call, which will apply it.
    if (level == 0 || level < min_level) return;
    if (level == 1) {  // c ? a : b
      ++cur();
      left.dereference();
      // Only the chosen branch is evaluated; the other is skipped unread, so its calls and
      // assignments have no effect.
      bool yes = left.truth();
      if (yes) {
        // evaluate reads the whole branch with its own operators, so a ? b : c ? d : e groups to
        // the right.
        evaluate(scope, left);
        if (peek() != ':') return (void)ORV_ERROR(k_msg_syntax);
        ++cur();
        skip_expression();
      } else {
        skip_expression(":");
        if (peek() != ':') return (void)ORV_ERROR(k_msg_syntax);
        ++cur();
        evaluate(scope, left);
      }
      // The conditional ends the chain, so no operator after the chosen branch is applied to its
      // result at this level.
      return;
    }
    const char* op = cur();
    cur() += length;
    // The condition of && and || is reduced to its truth. When that already decides the result,
    // `left` becomes that boolean and skip_decided passes the source up to the next separator
    // outside groups without evaluating it.
    if (level == 3 || level == 2) {
      left.dereference();
      bool t = left.truth();
      if ((level == 3 && !t) || (level == 2 && t)) {
        left = variant(t);
        skip_decided();
        continue;
      }
      variant right;
      level11(scope, right);
      binary_tail(scope, right, level + 1);
      right.dereference();
      // The result is always a boolean: 1 && 5 gives true, not 5.
      left = variant(right.truth());
      continue;
    }
    // Any other operator reads its right operand with the tighter levels already applied, then
    // combines the two.
    variant right;
    level11(scope, right);
    binary_tail(scope, right, level + 1);
    apply_binary(op, length, left, right);
  }
}

// ---- prefix and postfix ----

void access_loop(object* scope, variant& out, std::string_view last_name = {});

// "++" or "--" on a name, a member or an element: the new value is written back and is `out`.
void increment_name(object* scope, bool up, variant& out) {
  // `out` is null from the start, so every early return yields null.
  out = variant();
  skip_blanks();
  int n = at_end() ? 0 : identifier_length(cur());
  if (n == 0) return (void)ORV_ERROR(k_msg_syntax);
  std::string_view name(cur(), size_t(n));
  cur() += n;
  // A name that does not resolve is not created here: it warns and the result is null.
  variable* v = scope ? scope->resolve(name, true, false) : nullptr;
  if (!v) {
    ORV_WARNING(k_msg_undefined);
    return;
  }
  v = follow_aliases(v);
  // A following "." or "[" moves the target to the end of that path, so ++a.b[2] changes the
  // element itself.
  if (char c = peek(); c == '.' || c == '[') {
    variant path;
    read_reference(v, path);
    access_loop(scope, path, name);
    // Stops when the path ends without an entity, for example after an undefined member.
    if (g_unwinding || !(v = path.entity())) return;
  }
  variant value;
  v->get_value(value);
  // Integers step through unsigned arithmetic, so ++ on 2147483647 gives -2147483648 without
  // signed overflow.
  if (value.is(vtype::integer))
    value = variant(int32_t(uint32_t(value.as_int()) + (up ? 1u : uint32_t(-1))));
  else if (value.is(vtype::real))
    value = variant(value.as_real() + (up ? 1.0 : -1.0));
  else
    ORV_WARNING(k_msg_illegal_op);
  v->set_value(value);
  out = value;
}

void prefix(object* scope, variant& out);

// Which class a `instanceof` operand stands for.
object* class_operand(const variant& c) {
  object* o = referred_object(c);
  if (!o) return nullptr;
  // An object of the data kind stands for the class that owns it.
  if (o->kind() & k_kind_data) o = o->owner();
  // The built-in class named Object maps to _Object, as it does in new_keyword.
  if (o && (o->kind() & k_kind_builtin_class) && o->name() == "Object") o = o->find_class("_Object");
  return o;
}

bool instance_test(const variant& x, const variant& c, int mode) {
  object* klass = class_operand(c);
  // An operand whose kind has none of these bits is not a class: the result is false, with a
  // warning when warnings are on.
  if (!klass || !(klass->kind() & 0x22300)) {
    if (g_warning_level) ORV_WARNING(k_msg_not_class);
    return false;
  }
  object* o = referred_object(x);
  // Arrays are never instances of anything.
  if (!o || x.referenced().is(vtype::array)) return false;
  object* own = o->owner();
  // Mode 1 (isinstance) matches only the exact class.
  if (mode == 1) return own == klass;  // isinstance
  int hops = 0;
  // Walks up the super chain, stopping after 1000 links so that a cyclic chain still ends. Mode 0
  // accepts the class at any hop; mode 2 needs at least one hop, so a class is not its own
  // extension.
  for (object* k = own; k && hops < 1000; k = k->super_instance(), ++hops)
    if (k == klass) return mode == 0 || hops > 0;  // instanceof / isextend
  return false;
}

void postfix(object* scope, variant& out) {
  evaluate_primary(scope, out);
  if (g_unwinding) return;
  char next = peek();
  if (next != 'i' && next != 'a') return;  // every postfix keyword starts with one of these
  auto choose = [&](bool take) {  // y when `take`, otherwise x and y skipped
    if (take)
      evaluate(scope, out);
    else
      skip_expression();
  };
  // In "x isnull y" a null x makes y the result; otherwise x stays the result and y is skipped
  // unread. The other tests follow the same pattern.
  if (match_keyword("isnull")) {
    choose(out.referenced().is_null());
  } else if (match_keyword("isntnull")) {
    choose(!out.referenced().is_null());
  } else if (match_keyword("isblank")) {
    const variant& v = out.referenced();
    // isblank accepts null and the empty string, while isntblank accepts only a non-empty string;
    // so for the number 0 both tests are false.
    choose(v.is_null() || (v.is(vtype::string) && v.as_string().empty()));
  } else if (match_keyword("isntblank")) {
    const variant& v = out.referenced();
    choose(v.is(vtype::string) && !v.as_string().empty());
  } else if (match_keyword("isvalue")) {
    // isvalue(op operand) applies the operators inside the parentheses to a copy of the value,
    // e.g. x isvalue(> 3) y. binary_tail starts at level 7, so only equality and tighter operators
    // are taken; &&, || or ?: leaves the ")" unmatched and raises a syntax error.
    if (peek() != '(') return (void)ORV_ERROR(k_msg_syntax);
    ++cur();
    variant test = out.referenced();
    binary_tail(scope, test, 7);
    if (peek() != ')') return (void)ORV_ERROR(k_msg_syntax);
    ++cur();
    test.dereference();
    choose(test.truth());
  } else if (match_keyword("instanceof") || match_keyword("isinstance") ||
             match_keyword("isextend")) {
    const char* word = cur();
    // The cursor is just past the keyword: a final "f" means instanceof, a "c" second to last
    // means isinstance, and anything else isextend.
    int mode = word[-1] == 'f' ? 0 : word[-2] == 'c' ? 1 : 2;  // instanceof / isinstance / isextend
    variant c;
    evaluate_operand(scope, c);
    out = variant(instance_test(out, c, mode));
  } else if (match_keyword("inrange")) {
    variant r;
    evaluate_operand(scope, r);
    object* a = referred_object(r);
    // The range must be an array with elements 0 and 1, and both ends are inclusive: 5 inrange [1,
    // 5] is true.
    if (!a || !r.referenced().is(vtype::array)) {
      // With warnings on a bad range is an error; with warnings off the result is simply false.
      if (g_warning_level) ORV_ERROR(k_msg_not_array);
      else out = variant(false);
      return;
    }
    variable* lo = a->element_at(0);
    variable* hi = a->element_at(1);
    if (!lo || !hi) {
      if (g_warning_level) ORV_ERROR(k_msg_bad_range);
      else out = variant(false);
      return;
    }
    variant x = out.referenced();
    out = variant(x.greater_equal(lo->value()) && x.less_equal(hi->value()));
  } else if (match_keyword("in")) {
    variant a;
    evaluate_operand(scope, a);
    const variant& av = a.referenced();
    // Objects are searched by element position just as arrays are.
    if (!av.is(vtype::array) && !av.is(vtype::object)) {
      if (g_warning_level) ORV_ERROR(k_msg_not_array);
      else out = variant(int32_t(0));
      return;
    }
    object* arr = referred_object(a);
    variant x = out.referenced();
    int32_t found = 0;
    if (arr) {
      int32_t n = arr->length();
      for (int32_t i = 0; i < n && !found; ++i)
        if (variant e; arr->element_value(i, e) && x.equals(e)) found = i + 1;
    }
    out = variant(found);
  } else if (match_keyword("as")) {
    make_alias(scope, out);
  }
}

// ---- names and access ----

object* class_of_parent(variable* m) {
  // The class of the object that holds member `m`: the parent taken as an object, through its home
  // when it has one, then that object's owner; null when the parent is not an object.
  pcbel* p = m->parent();
  variable* pv = p ? p->as_variable() : nullptr;
  object* po = pv ? pv->as_object() : nullptr;
  if (!po) return nullptr;
  object* h = po->home() ? po->home() : po;
  return h->owner();
}

// Walks up from `of` and stops after 1000 links, so a cyclic chain still ends.
bool in_super_chain(object* klass, object* of) {
  int hops = 0;
  for (object* k = of; k && hops < 1000; k = k->super_instance(), ++hops)
    if (k == klass) return true;
  return false;
}

// Whether member `m` may be reached from `scope`; refusals report unless `silent`.
bool access_allowed(variable* m, object* scope, bool silent) {
  uint32_t f = m->flags();
  // Members marked neither private nor protected always pass.
  if (!(f & (k_flag_private | k_flag_protected))) return true;
  // Code whose scope chain passes through the member's own parent, at any depth, may reach it.
  for (pcbel* a = scope; a; a = a->parent())
    if (a == m->parent()) return true;
  object* klass = class_of_parent(m);
  // Code running inside any object whose owner, or whose home's owner, is the member's class may
  // reach it.
  for (pcbel* a = scope; a; a = a->parent()) {
    variable* av = a->as_variable();
    object* ao = av ? av->as_object() : nullptr;
    if (!ao) continue;
    object* h = ao->home() ? ao->home() : ao;
    if (klass && (h->owner() == klass || ao->owner() == klass)) return true;
  }
  // When the parent has no class, the flags are enforced only if some ancestor of the member is a
  // proxy or has an owner; among plain nested objects they have no effect.
  if (!klass) {
    bool plain = true;
    for (pcbel* a = m->parent(); a && plain; a = a->parent()) {
      variable* av = a->as_variable();
      object* ao = av ? av->as_object() : nullptr;
      if (ao && ((ao->kind() & k_kind_proxy) || ao->owner())) plain = false;
    }
    if (plain) return true;
  }
  // Every remaining case of a private member is refused.
  if (f & k_flag_private) {
    if (!silent) report_warning(k_msg_access_head, m->name().view(), k_msg_access_private);
    return false;
  }
  // A protected member passes when its class lies on the super chain of the calling code's class
  // or of the member's parent object.
  object* home = home_of(scope);
  object* scope_class = home ? home->owner() : nullptr;
  pcbel* p = m->parent();
  variable* pv = p ? p->as_variable() : nullptr;
  if (klass && (in_super_chain(klass, scope_class) || in_super_chain(klass, pv ? pv->as_object() : nullptr)))
    return true;
  if (!silent) report_warning(k_msg_access_head, m->name().view(), k_msg_access_protected);
  return false;
}

void object_method(object* scope, object* self, std::string_view name, variant& out);

// Calls `callee` with the arguments at the cursor ("(" not yet consumed).
void call_entity(object* scope, object* callee, object* self, variant& out) {
  ++cur();  // "("
  keep hold_callee(callee);  // the arguments may drop either: o.m(o = null)
  keep hold_self(self);
  // The arguments are read with `self` as their context, before the call runs.
  argument* args = read_arguments(scope, self);
  variant result;
  if (!g_unwinding) {
    // The previous dispatch flag is restored after the call, so a call made inside the callee does
    // not change the caller's setting.
    bool dispatch = g_virtual_dispatch;
    g_virtual_dispatch = self != nullptr;  // a member call through an object
    // A registered call hook, when present, replaces the callee's own call.
    if (g_definitions.call)
      g_definitions.call(callee, result, args, self);
    else
      callee->call(result, args, self);
    g_virtual_dispatch = dispatch;
  }
  // A result that only the arguments refer to (a built-in handing back an argument's entity)
  // lives on with the statement, as any call's result does, not with the arguments.
  if (variable* e = result.entity();
      e && !e->parent() && !e->held_by_container() && !e->in_destruction() && e != g_root_object)
    hold_call_result(e);
  // The argument list is owned here and deleted once the call has returned.
  delete args;
  out = result;
}

// Value methods on a value that is not an object: "." name and optional arguments.
void value_method(object* scope, variant& out, std::string_view name) {
  // Arguments are copied into a vector as values; a slot with no entity is left out.
  std::vector<variant> args;
  bool parens = peek() == '(';
  if (parens) {
    ++cur();
    argument* list = read_arguments(scope, nullptr);
    for (int32_t i = 0; i < list->count(); ++i)
      if (variable* e = list->at(i)) args.push_back(e->value());
    delete list;
  }
  if (g_unwinding) return;
  variant self = out.referenced();
  // call_method is told whether parentheses followed the name.
  out = self.call_method(name, args, parens);
}

void index_step(object* scope, variant& out);

// The member, call and index loop.
void access_loop(object* scope, variant& out, std::string_view last_name) {
  // `self` is the object the last "." member was read from. A call right after it gets that
  // object, so o.m() runs with o as self; a call or an index resets it, so a[0]() runs without
  // one.
  object* self = nullptr;
  for (;;) {
    if (g_unwinding) return;
    char c = peek();
    if (c != '.' && c != '(' && c != '[') break;
    // A "." followed by a digit is not member access; it ends the loop and is left for the caller.
    if (c == '.' && is_digit(cur()[1])) break;
    object* obj = referred_object(out);
    // The value refers to no object.
    if (!obj) {
      variable* holder = out.entity();
      bool null_value = out.referenced().is_null();
      if (c == '(') {
        // Calling a non-null plain value warns and skips its argument group. A null value followed
        // by "(" is sent to value_method under the last member name that was read.
        if (!null_value) {
          if (!g_unwinding) report_warning(k_msg_runtime_head, out.value_description().view(), k_msg_cant_execute);
          skip_group();
          return;
        }
        g_member_name = text(last_name);
        value_method(scope, out, last_name);
        continue;
      }
      // A null held by a variable that the following path assigns to becomes a new hash (for ".")
      // or Array (for "["), so a.b.c = 1 builds the containers as it goes.
      if (null_value && holder) {
        token_probe probe = probe_after_name();
        if (probe.path_assigned) {
          object* container = c == '.' ? static_cast<object*>(new hash()) : new Array();
          holder->set_value(variant(container));
          read_reference(holder, out);
          continue;
        }
        if (g_warning_level > 1) ORV_WARNING(k_msg_illegal_null_op);
      }
      if (c == '[') {
        index_step(scope, out);
        continue;
      }
      // "." on a plain value: value methods.
      ++cur();
      skip_blanks();
      int n = at_end() ? 0 : identifier_length(cur());
      if (n == 0) return (void)ORV_ERROR(k_msg_syntax);
      last_name = std::string_view(cur(), size_t(n));
      cur() += n;
      g_member_name = text(last_name);
      value_method(scope, out, last_name);
      continue;
    }
    if (c == '(') {
      call_entity(scope, obj, self, out);
      self = nullptr;
      continue;
    }
    if (c == '[') {
      index_step(scope, out);
      self = nullptr;
      continue;
    }
    ++cur();  // "."
    skip_blanks();
    int n = at_end() ? 0 : identifier_length(cur());
    if (n == 0) return (void)ORV_ERROR(k_msg_syntax);
    std::string_view name(cur(), size_t(n));
    cur() += n;
    last_name = name;
    variable* m = obj->resolve(name, false, false);
    if (m && (m->flags() & k_flag_abstract)) {
      // The most derived instance's member of that name wins over an abstract one.
      for (object* d = obj->derived_instance(); d; d = d->derived_instance())
        if (variable* dm = d->resolve(name, false, true); dm && !(dm->flags() & k_flag_abstract)) m = dm;
      // When only abstract versions exist, the member counts as missing.
      if (m->flags() & k_flag_abstract) m = nullptr;
    }
    // Access is checked only when warnings are on. A refused member yields null, and the rest of
    // the path runs on null.
    if (m && g_warning_level && !access_allowed(m, scope, false)) {
      out = variant();
      self = nullptr;
      continue;
    }
    if (m) {
      // The member is read as a reference so that a following "=" can assign through it, and obj
      // becomes self for a following call.
      read_reference(follow_aliases(m), out);
      self = obj;
      continue;
    }
    // The this and class pseudo-members are used only when no real member has that name.
    if (name == "this") {
      obj->self_value(out);
      continue;
    }
    if (name == "class") {
      out = variant(obj->owner());
      continue;
    }
    variant pv;
    // member_value covers members that the object supplies itself. When the result's entity is a
    // direct child of obj, it is read again as a reference so that it can be assigned.
    if (obj->member_value(name, pv)) {
      out = pv;
      if (pv.entity() && pv.entity()->parent() == obj) read_reference(pv.entity(), out);
      self = obj;
      continue;
    }
    // An unknown name followed by "(" tries the object methods that every object answers.
    if (peek() == '(') {
      g_member_name = text(name);
      object_method(scope, obj, name, out);
      self = nullptr;
      continue;
    }
    // Anything else warns (unless isnull follows) and the path continues from null.
    warn_undefined(name, obj);
    out = variant();
  }
}

// A reference to an entity that stands for a computed value (proxy, live expression, built-in
// with a getter) becomes that value once nothing can assign through it any more.
void read_computed(variant& out) {
  if (object* o = referred_object(out); o && o->reads_as_value()) o->get_value(out);
}

void index_step(object* scope, variant& out) {
  ++cur();  // "["
  // The container is kept alive while the index expression runs.
  keep hold_container(out.entity());  // the index may drop it: a[0][(a.length = 0)]
  variant index;
  evaluate(scope, index);
  index.dereference();
  if (peek() != ']') return (void)ORV_ERROR(k_msg_unbalanced_index);
  ++cur();
  if (g_unwinding) return;
  variable* holder = out.entity();
  // Indexing a value with no entity warns (a null only when warnings are on) and yields null.
  if (!holder) {
    if (!out.is_null() || g_warning_level)
      report_warning(k_msg_runtime_head, out.value_description().view(), k_msg_no_index_tail);
    out = variant();
    return;
  }
  variable* container = holder->last_target();
  // Indexing a null variable turns it into an empty Array, on a read as well as on a write.
  if (container->value().is_null()) {
    container->set_value(variant(static_cast<variable*>(new Array())));
    container = container->last_target();
  }
  object* a = referred_object(variant(container->value()));
  if (!a) {
    report_warning(k_msg_not_element, container->value().value_description().view());
    out = variant();
    return;
  }
  if (index.is(vtype::integer)) {
    int32_t i = index.as_int();
    // A negative index counts from the end: with length 3, -1 is element 2, while -4 stays
    // negative and warns out of bounds.
    if (i < 0) i += a->length();
    if (i < 0) {
      ORV_WARNING(k_msg_out_of_bounds);
      out = variant();
      return;
    }
    variable* e = a->element_at(i);
    // `assigning` is true when an assignment follows directly or after the rest of the path.
    bool assigning = assignment_at_cursor() || probe_after_name().path_assigned;
    // A missing element is created as null only when it is about to be assigned; a plain read of
    // it yields null.
    if (!e && assigning) {
      a->put_element(i, variant());
      e = a->element_at(i);
    }
    if (!e) {
      out = variant();
      return;
    }
    char c = peek();
    // A null element that an assigned path goes through becomes a hash or Array first, as in
    // a[1].x = 2.
    if (e->value().is_null() && (c == '.' || c == '[') && assigning)
      e->set_value(variant(static_cast<variable*>(c == '.' ? static_cast<object*>(new hash()) : new Array())));
    read_reference(e, out);
    return;
  }
  if (index.is(vtype::string)) {
    std::string_view key = index.as_string().view();
    variable* m = a->as_variable() ? static_cast<variable*>(nullptr) : nullptr;
    if (pcbel* child = a->find_child(key)) m = child->as_variable();
    // A missing string key is created only on assignment, shaped by the next character: a hash
    // before ".", an Array before "[", and a plain variable otherwise.
    if (!m && (assignment_at_cursor() || probe_after_name().path_assigned)) {
      char c = peek();
      if (c == '.')
        m = new hash(text(key));
      else if (c == '[')
        m = new Array(text(key));
      else
        m = new variable(text(key));
      a->append_child(m);
    }
    if (!m) {
      if (g_warning_level) report_warning(k_msg_undefined_head, key);
      out = variant();
      return;
    }
    read_reference(follow_aliases(m), out);
    return;
  }
  // Only integer and string indices are accepted; any other type warns and yields null.
  ORV_WARNING(k_msg_bad_index);
  out = variant();
}

void name_primary(object* scope, variant& out) {
  int n = identifier_length(cur());
  // On a failed name the cursor still moves past the byte.
  if (n == 0) {
    ++cur();
    return (void)ORV_ERROR(k_msg_syntax);
  }
  std::string_view name(cur(), size_t(n));
  cur() += n;
  // The form "name {" is refused as obsolete.
  if (peek() == '{') {
    ORV_ERROR(k_msg_obsolete_form);
    return;
  }
  variable* v = scope ? scope->resolve(name, true, false) : nullptr;
  if (v) {
    v = follow_aliases(v);
    read_reference(v, out);
    access_loop(scope, out, name);
    // After the path, apply_assignment handles a following assignment; when there is none, an
    // entity that computes its value is read as that value.
    if (!g_unwinding && out.entity() && !apply_assignment(out.entity(), scope, out)) read_computed(out);
    return;
  }
  if (g_unwinding) return;
  // An unknown name followed by "(" is looked up as an object method of the home object.
  if (peek() == '(') {
    object* self = home_of(scope);
    object_method(scope, self, name, out);
    access_loop(scope, out);
    return;
  }
  token_probe probe = probe_after_name();
  // An unknown name that is assigned, directly or through a path, is created with a warning at the
  // root (or in `scope` when there is no root), as a hash, an Array or a plain variable depending
  // on what follows; g_probe prevents this.
  if (!g_probe && (probe.next == next_token::assign || probe.path_assigned)) {
    if (g_warning_level) {
      text m(k_msg_global_created_head);
      m.append(name).append(k_msg_global_created_tail);
      ORV_WARNING(m.view());
    }
    object* root = g_root_object ? g_root_object : scope;
    variable* created = probe.next == next_token::dot       ? new hash(text(name))
                        : probe.next == next_token::bracket ? static_cast<variable*>(new Array(text(name)))
                                                            : new variable(text(name));
    root->append_child(created);
    read_reference(created, out);
    access_loop(scope, out, name);
    if (!g_unwinding && out.entity()) apply_assignment(out.entity(), scope, out);
    return;
  }
  // Every other unknown name warns and reads as null.
  warn_undefined(name, scope);
  out = variant();
}

// The value a wrapper instance holds (the native data of the innermost part of its base
// chain), or null for anything else.
const variant* wrapped_by(object* o) {
  if (!(o->kind() & k_kind_wrapper)) return nullptr;
  // Descends to the innermost base, stopping after 1000 links.
  for (int links = 0; o->super_instance() && links < 1000; ++links) o = o->super_instance();
  return (o->kind() & k_kind_wrapper) ? static_cast<const wrapper*>(o->native_data()) : nullptr;
}

// The object methods every object answers when it has no member of that name.
void object_method(object* scope, object* self, std::string_view name, variant& out) {
  // The argument list is read for every method, so the cursor ends after ")".
  ++cur();
  keep hold_self(self);  // the arguments may drop it
  argument* args = read_arguments(scope, self);
  out = variant();
  // Without `self` the arguments are still consumed, and the result is null.
  if (!g_unwinding && self) {
    if (name == "toString") {
      out = variant(variant(static_cast<variable*>(self)).to_text());
    } else if (name == "getName" || name == "name") {
      out = variant(scope_name(self));
    } else if (name == "getMember" || name == "member" || name == "getPublicMember") {
      // A "|"-separated specification such as "public|private" builds a flag mask. An unknown word
      // raises an error and the scan goes on; no argument leaves the mask empty, which lists every
      // named child.
      uint32_t mask = 0;
      if (args->count() > 0 && args->at(0) && args->at(0)->value().is(vtype::string)) {
        std::string_view spec = args->at(0)->value().as_string().view();
        while (!spec.empty()) {
          size_t bar = spec.find('|');
          std::string_view word = spec.substr(0, bar);
          if (word == "public") mask |= k_flag_public;
          else if (word == "private") mask |= k_flag_private;
          else if (word == "protected") mask |= k_flag_protected;
          else if (word == "abstract") mask |= k_flag_abstract;
          else ORV_ERROR(k_msg_illegal_spec);
          spec = bar == std::string_view::npos ? std::string_view() : spec.substr(bar + 1);
        }
      }
      // getPublicMember ignores the mask and drops private and protected members instead.
      if (name == "getPublicMember") mask = 0;
      Array* names = new Array();
      // Held as the call's result, so a list that nobody stores is freed with the statement.
      hold_call_result(names);
      int32_t i = 0;
      for (pcbel* c = self->first_child(); c; c = c->next_sibling()) {
        variable* v = c->as_variable();
        if (!v || c->name().empty()) continue;
        if (mask && !(v->flags() & mask)) continue;
        if (name == "getPublicMember" && (v->flags() & (k_flag_private | k_flag_protected))) continue;
        // Names are written at consecutive positions from 0, in child order.
        names->write(i++, variant(c->name()));
      }
      out = variant(static_cast<variable*>(names));
    } else if (name == "duplicate" || name == "clone") {
      object* copy = self->clone_object();
      hold_call_result(copy);
      out = variant(static_cast<variable*>(copy));
    } else if (name == "object" || name == "getObject") {
      out = variant(static_cast<variable*>(self));
    } else if (name == "deleteObject") {
      // Not the object the running code belongs to, nor a run-long built-in.
      bool running = false;
      // deleteObject does nothing when `self` encloses the running scope or is a registered
      // built-in.
      for (pcbel* p = scope; p && !running; p = p->parent()) running = p == self;
      if (!running && !(g_is_registered_builtin && g_is_registered_builtin(self))) destroy(self);
    } else if ((name == "toInstance" || name == "assign") && !call_on_class(self, name, args, out)) {
      variable* a = args->at(0);
      object* cls = a ? referred_object(a->value()) : nullptr;
      bool is_class = cls && (cls->kind() & k_mask_class_or_record);
      if (name == "toInstance")
        reclass(self, is_class ? cls : nullptr);
      if (name == "toInstance" || (is_class && assign_class(self, cls))) out = variant(static_cast<variable*>(self));
    } else if (const variant* held = wrapped_by(self)) {
      // A wrapper answers its wrapped value's methods: a String the string methods.
      std::vector<variant> values;
      // A missing argument is passed as null, so the wrapped value's method still receives every
      // position.
      for (int32_t i = 0; i < args->count(); ++i)
        values.push_back(args->at(i) ? args->at(i)->value().referenced() : variant());
      out = variant(*held).call_method(name, values, true);
    } else if (!call_on_class(self, name, args, out)) {
      warn_undefined(name, self);
    }
  }
  delete args;
}

void with_keyword(object* scope, variant& out) {
  variant o;
  evaluate_operand(scope, o);
  object* target = referred_object(o);
  // A "{" block must follow the operand, whatever the operand is.
  if (peek() != '{') return (void)ORV_ERROR(k_msg_syntax);
  // When the target's kind has none of these bits the block is skipped, with a warning for a
  // non-null operand.
  if (!target || !(target->kind() & 0x21703)) {
    if (g_warning_level && !o.referenced().is_null())
      report_warning(k_msg_with_not_object, o.value_description().view());
    skip_statement_cached();
    // The result is the operand itself, whether or not the block ran.
    out = o;
    return;
  }
  (void)execute_on_behalf_of(target, scope);
  out = o;
}

void new_keyword(object* scope, variant& out) {
  skip_blanks();
  object* klass = nullptr;
  // "new (expr)" takes the class from a value. "new Name" tries a class, then a module or record,
  // then a variable holding a built-in class, and then follows ".Name" steps into nested members.
  if (peek() == '(') {
    ++cur();
    variant v;
    evaluate(scope, v);
    if (peek() != ')') return (void)ORV_ERROR(k_msg_no_close_paren);
    ++cur();
    klass = referred_object(v);
    if (!klass || !(klass->kind() & (k_kind_class | k_kind_record | k_kind_builtin_class))) {
      ORV_ERROR(klass ? k_msg_unconstructable_object : k_msg_unconstructable_value);
      return;
    }
  } else {
    int n = at_end() ? 0 : identifier_length(cur());
    if (n == 0) return (void)ORV_ERROR(k_msg_syntax);
    std::string_view name(cur(), size_t(n));
    cur() += n;
    if (name == "Object") name = "_Object";
    klass = scope ? scope->find_class(name) : nullptr;
    if (!klass && scope) klass = scope->find_module_or_record(name);
    if (!klass && scope) {  // a built-in class
      variable* v = scope->resolve(name, true, false);
      object* o = v ? v->as_object() : nullptr;
      if (o && (o->kind() & k_kind_builtin_class)) klass = o;
    }
    // A "." followed by a digit is not a path step.
    while (klass && peek() == '.' && !is_digit(cur()[1])) {
      ++cur();
      skip_blanks();
      int m = at_end() ? 0 : identifier_length(cur());
      if (m == 0) return (void)ORV_ERROR(k_msg_syntax);
      variable* member = klass->resolve(std::string_view(cur(), size_t(m)), false, true);
      cur() += m;
      klass = member ? member->as_object() : nullptr;
    }
    if (!klass) {
      ORV_WARNING(k_msg_class_not_found);
      // An unknown class warns, skips its argument list and yields null.
      if (peek() == '(') skip_group();
      out = variant();
      return;
    }
  }
  argument* args = nullptr;
  if (peek() == '(') {
    ++cur();
    // The arguments are read with the class as context. Without "(" args stays null and the
    // constructor receives none.
    args = read_arguments(scope, klass);
  }
  object* instance = nullptr;
  // A construct hook, when registered, replaces the class's own new_instance.
  if (!g_unwinding)
    instance = g_definitions.construct ? g_definitions.construct(klass, args) : klass->new_instance(args);
  delete args;
  out = instance ? variant(static_cast<variable*>(instance)) : variant();
}

// Keywords, matched as whole words. True when one was handled.
bool keyword_primary(object* scope, variant& out) {
  // Dispatches on the first letter, so each name is tested against only a few keywords.
  switch (*cur()) {
    case 't':
      if (match_keyword("true")) return out = variant(true), true;
      if (match_keyword("typeof")) return eval_typeof(scope, out), true;
      if (match_keyword("thishere") || match_keyword("thisblock")) return out = variant(static_cast<variable*>(scope)), true;
      if (match_keyword("thispart")) return out = variant(static_cast<variable*>(home_of(scope))), true;
      if (match_keyword("this")) {
        // With no home object `out` is left as it was.
        if (object* h = home_of(scope)) h->self_value(out);
        return true;
      }
      if (match_keyword("throw")) {
        variant v;
        evaluate(scope, v);
        v.dereference();
        // throw raises the dereferenced value, and the expression itself yields null.
        raise_exception(v);
        out = variant();
        return true;
      }
      return false;
    case 'f':
      if (match_keyword("false")) return out = variant(false), true;
      if (match_keyword("function")) {
        // Literal keywords rely on hooks in g_definitions; without the hook the keyword is a
        // syntax error.
        if (!g_definitions.method_literal) return ORV_ERROR(k_msg_syntax), true;
        return g_definitions.method_literal(scope, out, true), true;
      }
      return false;
    case 'n':
      if (match_keyword("null")) return out = variant(), true;
      if (match_keyword("new")) return new_keyword(scope, out), true;
      return false;
    case 'd':
      if (match_keyword("defined")) return eval_defined(scope, out), true;
      return false;
    case 'o':
      if (match_keyword("object")) {
        if (!g_definitions.object_literal) return ORV_ERROR(k_msg_syntax), true;
        return g_definitions.object_literal(scope, out), true;
      }
      return false;
    case 'm':
      // "method0x…" is a serialised method term: the serial is glued to the keyword.
      if (match_keyword("method") || (starts_with(cur(), "method0x") && (cur() += 6))) {
        if (!g_definitions.method_literal) return ORV_ERROR(k_msg_syntax), true;
        return g_definitions.method_literal(scope, out, false), true;
      }
      return false;
    case 'w':
      if (match_keyword("with")) return with_keyword(scope, out), true;
      return false;
    case 'e':
      if (match_keyword("entity")) {
        if (object* h = home_of(scope)) h->self_value(out);
        return true;
      }
      if (match_keyword("enum")) {
        if (!g_definitions.enum_literal) return ORV_ERROR(k_msg_syntax), true;
        return g_definitions.enum_literal(scope, out), true;
      }
      if (match_keyword("eval")) {
        if (!g_definitions.eval_keyword) return ORV_ERROR(k_msg_syntax), true;
        return g_definitions.eval_keyword(scope, out), true;
      }
      return false;
    case 'r':
      if (match_keyword("root")) {
        // root with no root object leaves `out` unchanged.
        if (g_root_object) g_root_object->root_value(out);
        return true;
      }
      return false;
    case 'v':
      if (match_keyword("var")) return declare_in_expression(scope, out), true;
      return false;
    case 'p':
      if (match_keyword("proxy")) {
        if (!g_definitions.proxy_literal) return ORV_ERROR(k_msg_syntax), true;
        return g_definitions.proxy_literal(scope, out), true;
      }
      return false;
    case 's':
      if (match_keyword("super")) {
        object* h = home_of(scope);
        out = variant(static_cast<variable*>(h ? h->super_instance() : nullptr));
        return true;
      }
      return false;
    default:
      return false;
  }
}

void primary(object* scope, variant& out) {
  char c = peek();
  auto u = static_cast<unsigned char>(c);
  // At the terminator the value is null.
  if (c == '\0') {
    out = variant();
    return;
  }
  // A name may begin with "_" or any byte from 0x80 up, so multi-byte names go straight to name
  // lookup without any keyword check.
  if (c == '_' || u >= 0x80) return name_primary(scope, out);
  // A leading "." not followed by a digit is a member of the home object, so ".x" reads x of the
  // object the code belongs to.
  if (c == '.' && !is_digit(cur()[1])) {
    out = variant(static_cast<variable*>(home_of(scope)));
    return access_loop(scope, out);
  }
  // ".5" and other numbers starting with a digit or a point go to number_literal.
  if (is_digit(c) || c == '.') {
    number_literal(out);
    if (peek() == '.' && !is_digit(cur()[1])) access_loop(scope, out);
    return;
  }
  if (c == '"' || c == '\'') {
    string_literal(scope, out);
    return access_loop(scope, out);
  }
  if (c == '(') {
    ++cur();
    evaluate(scope, out);
    if (peek() != ')') return (void)ORV_ERROR(k_msg_no_close_paren);
    ++cur();
    return access_loop(scope, out);
  }
  // Both "{" and "[" start an Array literal, filled by read_initialiser.
  if (c == '{' || c == '[') {
    Array* a = new Array();
    hold_call_result(a);  // a literal nobody stores dies with its statement
    read_initialiser(scope, a);
    out = variant(static_cast<variable*>(a));
    return access_loop(scope, out);
  }
  if (c == '%') {
    ++cur();
    if (!g_definitions.packed_literal) return (void)ORV_ERROR(k_msg_syntax);
    return g_definitions.packed_literal(out);
  }
  if (c == '!') {
    ++cur();
    evaluate_operand(scope, out);
    out.dereference();
    out.logical_not();
    return;
  }
  // "#expr" evaluates a string value as expression source. A non-string value is the result as it
  // is, and an empty string yields null.
  if (c == '#') {
    ++cur();
    variant v;
    evaluate_primary(scope, v);
    v.dereference();
    if (!v.is(vtype::string)) {
      out = v;
      return;
    }
    text source = v.as_string();
    if (source.empty()) {
      out = variant();
      return;
    }
    // The cursor and the line start are saved, moved into the string for the evaluation, and
    // restored afterwards, so the caller resumes right after "#expr".
    const char* save = cur();
    const char* save_line = g_scan.line_start;
    {
      transient_text running(source.c_str());
      cur() = source.c_str();
      evaluate(scope, out);
    }
    cur() = save;
    g_scan.line_start = save_line;
    return;
  }
  if ((c >= 'a' && c <= 'z') && keyword_primary(scope, out)) {
    const char* after_keyword = cur();
    if (!g_unwinding) access_loop(scope, out);
    // A member path from this, super or entity may be assigned; the keyword alone may not.
    if (!g_unwinding && cur() != after_keyword && out.entity()) apply_assignment(out.entity(), scope, out);
    return;
  }
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return name_primary(scope, out);
  ++cur();  // a byte no expression starts with
  ORV_ERROR(k_msg_syntax);
  out = variant();
}

void prefix(object* scope, variant& out) {
  nesting_guard guard;
  if (!guard.ok) return;
  char c = peek();
  switch (c) {
    case '$':
      // "$x" yields the text form of x's value.
      ++cur();
      evaluate_operand(scope, out);
      out.dereference();
      out = variant(out.to_text());
      return;
    case '?': {
      ++cur();
      // "?x" evaluates with warnings and probing off, both restored afterwards, so an undefined
      // name reads as null with no warning and is not created.
      int level = g_warning_level;
      bool probe = g_probe;
      g_warning_level = 0;
      g_probe = false;
      evaluate_operand(scope, out);
      g_warning_level = level;
      g_probe = probe;
      return;
    }
    case '+':
      if (cur()[1] == '+') {
        cur() += 2;
        return increment_name(scope, true, out);
      }
      // Unary plus only reduces the operand to its value.
      ++cur();
      evaluate_operand(scope, out);
      out.dereference();
      return;
    case '-':
      if (cur()[1] == '-') {
        cur() += 2;
        return increment_name(scope, false, out);
      }
      ++cur();
      evaluate_operand(scope, out);
      out.dereference();
      out.negate();
      return;
    case '!':
      ++cur();
      evaluate_operand(scope, out);
      out.dereference();
      out.logical_not();
      return;
    case '~':
      ++cur();
      evaluate_operand(scope, out);
      out.dereference();
      out.bitwise_not();
      return;
    default:
      evaluate_operand(scope, out);
  }
}

// The * / % level loops so that equal operators group to the left: 8 / 4 / 2 is (8 / 4) / 2 = 1.
void level11(object* scope, variant& out) {
  prefix(scope, out);
  for (;;) {
    if (g_unwinding) return;
    char c = peek();
    if (c != '*' && c != '/' && c != '%') return;
    char next = cur()[1];
    // "*=", "/=" and "%=" are assignments, and "%%" and "%{" are not the remainder operator, so
    // each of them ends this level.
    if (next == '=' || (c == '%' && (next == '%' || next == '{'))) return;
    ++cur();
    variant right;
    prefix(scope, right);
    right.dereference();
    out.dereference();
    if (c == '*')
      out.multiply(right);
    else if (c == '/')
      out.divide(right);
    else
      out.remainder(right);
  }
}

// Finds the path after a name: ".name", "[...]" and "(...)" groups; returns the position after
// it without moving the cursor.
const char* end_of_access_path(const char* p) {
  const char* save = cur();
  cur() = p;
  for (;;) {
    skip_blanks();
    if (at_end()) break;
    char c = *cur();
    if (c == '.' && !is_digit(cur()[1])) {
      ++cur();
      skip_blanks();
      cur() += at_end() ? 0 : identifier_length(cur());
    } else if (c == '[') {
      // Brackets inside "[...]" are counted and quoted strings are passed whole, so a["]"] ends
      // after the real closing bracket.
      int depth = 0;
      while (!at_end()) {
        char d = *cur();
        if (d == '"' || d == '\'') {
          skip_token(true);
          continue;
        }
        if (d == '[') ++depth;
        if (d == ']' && --depth == 0) {
          ++cur();
          break;
        }
        cur() += char_len(cur()) == 2 ? 2 : 1;
      }
    } else if (c == '(') {
      skip_group();
    } else {
      break;
    }
  }
  const char* end = cur();
  // The cursor goes back to where it was; only the end position is returned.
  cur() = save;
  return end;
}

bool assignment_at(const char* p) {
  // "=" counts only when not followed by another "=", so "==" stays a comparison; ":=" also
  // counts.
  return (p[0] == '=' && p[1] != '=') || (p[0] == ':' && p[1] == '=');
}

}  // namespace

// ---- interface ----

void read_reference(variable* v, variant& out) {
  v->get_value(out);
  if (v->computes_value() && !v->target()) v->remember_value(out);  // read back through the reference
  // The value now carries v as its reference, and assignments and increments write through it.
  out.set_reference(v);
}

variable* follow_aliases(variable* v) {
  // Stops after 64 alias hops, so a cycle of aliases still ends.
  for (int hops = 0; v && v->level() == k_level_alias && v->target() && hops < 64; ++hops)
    v = v->target();
  return v;
}

bool assignment_at_cursor() {
  skip_blanks();
  return !at_end() && assignment_at(cur());
}

token_probe probe_after_name() {
  // Looks ahead and consumes only blanks. The result is assign when "=" or ":=" follows directly,
  // dot or bracket when a path follows, and path_assigned says whether an assignment follows the
  // whole path: a.b[1] = 2 gives dot and true.
  token_probe probe;
  skip_blanks();
  if (at_end()) return probe;
  const char* p = cur();
  if (assignment_at(p)) {
    probe.next = next_token::assign;
    probe.path_assigned = true;
    return probe;
  }
  if (*p == '.' && !is_digit(p[1])) probe.next = next_token::dot;
  else if (*p == '[') probe.next = next_token::bracket;
  else return probe;
  const char* end = end_of_access_path(p);
  const char* save = cur();
  cur() = end;
  probe.path_assigned = assignment_at_cursor();
  cur() = save;
  return probe;
}

void evaluate_primary(object* scope, variant& out) {
  nesting_guard guard;
  // A refused nesting level yields null.
  if (!guard.ok) {
    out = variant();
    return;
  }
  primary(scope, out);
}

void evaluate_operand(object* scope, variant& out) {
  nesting_guard guard;
  if (!guard.ok) {
    out = variant();
    return;
  }
  postfix(scope, out);
}

void evaluate(object* scope, variant& out) { evaluate_at(scope, out, nullptr); }

void evaluate_at(object* scope, variant& out, fast_slot* slot) {
  nesting_guard guard;
  // `out` is null from the start, so every early return yields null.
  out = variant();
  if (!guard.ok || at_end()) return;
  skip_blanks();
  if (at_end()) return;
  const char* start = cur();
  // The compiled path returns 1 when it produced the result. With 2 the text path runs and then
  // confirms the extent of the source it consumed; otherwise the text path runs alone.
  int fast = g_fast ? evaluate_compiled(scope, out, slot) : 0;
  if (fast == 1) return;
  evaluate_text(scope, out);
  if (fast == 2 && !g_unwinding) confirm_expression(start, cur());
}

namespace {

void evaluate_text(object* scope, variant& out) {
  level11(scope, out);
  const char* after_operand = cur();
  if (g_unwinding) return;
  char c = peek();
  if (c == ';') return;
  // A binary operator can start only with one of these bytes; anything else ends the expression
  // after the operand.
  if (c && std::strchr("+-<>=!&|^?", c)) binary_tail(scope, out, 1);
  if (g_unwinding) return;
  // A single "=" after a result with no entity, as in 1 = 2, is consumed and warned about (for
  // null only when warnings are on). The message quotes the source from the operand's end through
  // the "=".
  if (peek() == '=' && cur()[1] != '=' && !out.entity()) {
    const char* eq = cur();
    ++cur();
    if (!out.is_null() || g_warning_level) {
      text m(k_msg_runtime_head);
      m.append(out.value_description()).append(k_msg_assign_to_value_mid);
      m.append(after_operand, size_t(eq + 1 - after_operand)).append(k_msg_assign_to_value_tail);
      ORV_WARNING(m.view());
    }
  }
}

}  // namespace

// Reads a right operand for an operator of the given level: level 11 (* / %) takes just a prefix
// operand, and any lower level takes an operand with every tighter operator applied.
void evaluate_right_operand(object* scope, variant& out, int level) {
  if (level == 11) return prefix(scope, out);
  level11(scope, out);
  binary_tail(scope, out, level + 1);
}

void combine_operands(const char* op, int length, variant& left, variant& right) {
  // Only * / % are handled here; every other operator goes through apply_binary.
  if (*op != '*' && *op != '/' && *op != '%') return apply_binary(op, length, left, right);
  right.dereference();
  left.dereference();
  if (*op == '*')
    left.multiply(right);
  else if (*op == '/')
    left.divide(right);
  else
    left.remainder(right);
}

void settle_name_value(object* scope, variant& out) {
  // As at the end of name_primary: a following assignment is applied, otherwise an entity that
  // computes its value is read as that value.
  if (!g_unwinding && out.entity() && !apply_assignment(out.entity(), scope, out)) read_computed(out);
}

variant evaluate_value(object* scope) {
  variant v;
  evaluate(scope, v);
  v.dereference();
  return v;
}

void skip_expression(std::string_view stop) {
  nesting_guard guard;
  if (!guard.ok) return;
  // Skips expressions inside a group until its closing bracket. The group's own separators are
  // passed over, and any other byte is skipped as a token so the loop always advances.
  auto nested = [&](char close, const char* separators) {
    for (;;) {
      skip_expression();
      skip_blanks();
      if (at_end()) return;
      char c = *cur();
      if (c == close) {
        ++cur();
        return;
      }
      if (std::strchr(separators, c))
        ++cur();
      else
        skip_token(true);
    }
  };
  for (;;) {
    skip_blanks();
    if (at_end() || g_unwinding) return;
    char c = *cur();
    if (c == '(') {
      // Groups that follow one another, as in f(a)(b), are skipped together.
      do {
        ++cur();
        nested(')', ",;:}]");
      } while (!at_end() && *cur() == '(');
    } else if (c == '{') {
      ++cur();
      nested('}', ",;:)]");
    } else if (c == '[') {
      ++cur();
      nested(']', ",;:)}");
    } else if (c == '?') {
      ++cur();
      skip_expression(stop);
      if (peek() == ':') {
        ++cur();
        skip_expression(stop);
      }
    } else if (c == '$') {
      ++cur();
      return;
    } else if (std::strchr(",;:)}]", c) || stop.find(c) != std::string_view::npos) {
      return;
    } else {
      skip_token(true);
    }
  }
}

argument* read_arguments(object* scope, variable* context) {
  // Called with the cursor just past "("; the list is created here and the caller deletes it.
  auto* args = new argument(context);
  if (peek() == ')') {
    ++cur();
    return args;
  }
  for (;;) {
    if (g_unwinding) break;
    char c = peek();
    if (c == '@') {  // spread an Array's elements as arguments
      ++cur();
      variant v;
      evaluate(scope, v);
      // Each element's value is appended in order, so f(@[1, 2]) passes two arguments.
      if (object* a = referred_object(v)) {
        int32_t n = a->length();
        for (int32_t i = 0; i < n; ++i) {
          variant e;
          a->element_value(i, e);
          args->append(e);
        }
      } else if (!g_unwinding) {
        report_error(k_msg_spread_not_object, v.referenced().lower_type_name().view());
      }
    } else if (c == '&' && cur()[1] != '&') {  // by reference: the value keeps its entity
      ++cur();
      variant v;
      evaluate(scope, v);
      if (!v.entity() && !g_unwinding) ORV_ERROR(k_msg_no_reference);
      args->append(v);
    } else {
      variant v;
      evaluate(scope, v);
      // An ordinary argument is passed as its value.
      v.dereference();
      args->append(v);
    }
    c = peek();
    if (c == ',') {
      ++cur();
      continue;
    }
    if (c == ')') {
      ++cur();
      break;
    }
    // Any other byte is an error; the list ends there and that byte is not consumed.
    if (!g_unwinding) ORV_ERROR(k_msg_comma_or_paren);
    break;
  }
  return args;
}

}  // namespace orv
