// Variables: declared types, assignment operators, declarations, initialisers and the
// definition tests. Assignment itself (what set_value does) belongs to the entity tree; this
// module decides which value is assigned.
#include "scripter/var.h"

#include <cstring>
#include <string>
#include <vector>

#include "document.h"
#include "scripter/array.h"
#include "scripter/error.h"
#include "scripter/exec.h"
#include "scripter/function.h"
#include "scripter/hooks.h"
#include "scripter/scan.h"
#include "scripter/term.h"

namespace orv {

namespace {

// ---- messages ----
constexpr std::string_view k_msg_syntax = "Syntax Error";
// Each message below is passed to ORV_ERROR or report_warning by exactly one part of this module.
// This one is a warning from declare_one, given only when the warning level is nonzero and the
// name is in k_reserved_words.
constexpr std::string_view k_msg_reserved = "Reserved name";
constexpr std::string_view k_msg_already_defined = "Already defined";
constexpr std::string_view k_msg_alias_replaced = "Alias replaced";
// The leading blank is needed because read_initialiser passes the field name first and this tail
// second, as two arguments to report_warning.
constexpr std::string_view k_msg_is_already_defined = " is Already defined";
// check_declared_type places this between declared_type_text and the value's type description, for
// example "int or real or number required. type is " followed by that description.
constexpr std::string_view k_msg_required = " required. type is ";
// For typed arrays, the failing element's index goes between this text and k_msg_array_type_is,
// giving "int[] required. Array[1] type is " followed by the element's description.
constexpr std::string_view k_msg_required_array = " required. Array[";
constexpr std::string_view k_msg_array_type_is = "] type is ";
// apply_assignment gives this as a warning only; the assignment to the const variable still goes
// ahead.
constexpr std::string_view k_msg_assign_const =
    "Runtime Error: \x92\xE8\x90\x94\x82\xC9\x91\xE3\x93\xFC\x82\xB5\x82\xE6\x82\xA4\x82\xC6\x82\xB5\x82\xC4\x82\xA2\x82\xDC\x82\xB7";  // "Runtime Error: 定数に代入しようとしています"
// apply_assignment writes the value's lower-case type name first and this tail after it, when ++
// meets something that is neither integer nor real.
constexpr std::string_view k_msg_inc_tail =
    "\x82\xC9++\x89\x89\x8E\x5A\x8E\x71\x82\xCD\x93\x4B\x97\x70\x82\xC5\x82\xAB\x82\xDC\x82\xB9\x82\xF1";  // "に++演算子は適用できません"
constexpr std::string_view k_msg_dec_tail =
    "\x82\xC9--\x89\x89\x8E\x5A\x8E\x71\x82\xCD\x93\x4B\x97\x70\x82\xC5\x82\xAB\x82\xDC\x82\xB9\x82\xF1";  // "に--演算子は適用できません"
// swap_with reports this when the name after "swap" resolves to nothing in the scope.
constexpr std::string_view k_msg_swap_primitive =
    "Runtime Error: \x83\x76\x83\x8A\x83\x7E\x83\x65\x83\x42\x83\x75\x92\x6C\x82\xE0\x82\xB5\x82\xAD\x82\xCDnull\x82\xC6\x82\xCCswap\x82\xCD\x82\xC5\x82\xAB\x82\xDC\x82\xB9\x82\xF1";  // "Runtime Error: プリミティブ値もしくはnullとのswapはできません"
constexpr std::string_view k_msg_swap_object =
    "Runtime Error: \x83\x49\x83\x75\x83\x57\x83\x46\x83\x4E\x83\x67\x82\xC9\x91\xCE\x82\xB7\x82\xE9swap\x82\xCD\x82\xC5\x82\xAB\x82\xDC\x82\xB9\x82\xF1";  // "Runtime Error: オブジェクトに対するswapはできません"
constexpr std::string_view k_msg_swap_const =
    "\x92\xE8\x90\x94\x82\xC6\x82\xCCswap\x82\xCD\x82\xC5\x82\xAB\x82\xDC\x82\xB9\x82\xF1";  // "定数とのswapはできません"
constexpr std::string_view k_msg_abstract_virtual =
    "Syntax Error: abstract \x82\xC6 virtual \x82\xCD\x93\xAF\x8E\x9E\x82\xC9\x82\xCD\x8E\x77\x92\xE8\x82\xC5\x82\xAB\x82\xDC\x82\xB9\x82\xF1";  // "Syntax Error: abstract と virtual は同時には指定できません"
constexpr std::string_view k_msg_defined_above =
    "\x8F\xE3\x88\xCA\x82\xA0\x82\xE9\x82\xA2\x82\xCDroot\x82\xC5\x90\xE9\x8C\xBE\x82\xB3\x82\xEA\x82\xC4\x82\xA2\x82\xDC\x82\xB7";  // "上位あるいはrootで宣言されています"
constexpr std::string_view k_msg_override_final =
    "final member\x82\xF0override\x82\xB5\x82\xC4\x82\xA2\x82\xDC\x82\xB7";  // "final memberをoverrideしています"
constexpr std::string_view k_msg_override_prefix =
    "public\x82\xDC\x82\xBD\x82\xCDprotected member\x82\xC9\x91\xCE\x82\xB5\x82\xC5'override' prefix\x82\xF0\x82\xC2\x82\xAF\x82\xC8\x82\xA2\x82\xC5override\x82\xB5\x82\xC4\x82\xA2\x82\xDC\x82\xB7";  // "publicまたはprotected memberに対しで'override' prefixをつけないでoverrideしています"
constexpr std::string_view k_msg_bad_field_name =
    "Syntax Error :\x95\x73\x90\xB3\x82\xC8\x83\x6E\x83\x62\x83\x56\x83\x85\x83\x74\x83\x42\x81\x5B\x83\x8B\x83\x68\x96\xBC\x82\xC5\x82\xB7";  // "Syntax Error :不正なハッシュフィールド名です"
constexpr std::string_view k_msg_not_string =
    "Runtime Error: \x95\xB6\x8E\x9A\x97\xF1\x82\xC5\x82\xCD\x82\xA0\x82\xE8\x82\xDC\x82\xB9\x82\xF1";  // "Runtime Error: 文字列ではありません"
constexpr std::string_view k_msg_not_array =
    "Runtime Error: \x94\x7A\x97\xF1\x82\xC5\x82\xCD\x82\xA0\x82\xE8\x82\xDC\x82\xB9\x82\xF1";  // "Runtime Error: 配列ではありません"
constexpr std::string_view k_msg_not_int_or_string =
    "Runtime Error: \x90\xAE\x90\x94\x82\xC5\x82\xE0\x95\xB6\x8E\x9A\x97\xF1\x82\xC5\x82\xE0\x82\xA0\x82\xE8\x82\xDC\x82\xB9\x82\xF1";  // "Runtime Error: 整数でも文字列でもありません"
constexpr std::string_view k_msg_out_of_range =
    "Runtime Error: \x94\x7A\x97\xF1\x82\xCC\x97\x76\x91\x66\x94\xCD\x88\xCD\x82\xF0\x92\xB4\x82\xA6\x82\xC4\x82\xA2\x82\xDC\x82\xB7";  // "Runtime Error: 配列の要素範囲を超えています"
constexpr std::string_view k_msg_cannot_delete =
    "\x8D\xED\x8F\x9C\x82\xC5\x82\xAB\x82\xDC\x82\xB9\x82\xF1";  // "削除できません"

// The words a declaration may not take as its name: the statement keywords of the dispatcher,
// the expression keywords (primaries and postfix operators) and the declared-type names.
constexpr std::string_view k_reserved_words[] = {
    // statements
    "if", "while", "do", "foreach", "forindex", "for", "switch", "select", "break", "continue",
    "repeat", "return", "try", "throw", "with", "eachof", "var", "const", "field", "class",
    "record", "struct", "function", "method", "object", "module", "define", "intercept",
    "static", "public", "private", "virtual", "abstract", "protected", "override",
    "composition", "final", "create", "delete", "super", "ondelete", "include", "import",
    "extern", "enum", "exit", "lock", "unlock", "else",
    // expressions
    "true", "false", "null", "new", "typeof", "defined", "thishere", "thisblock", "thispart",
    "entity", "this", "root", "eval", "proxy", "isnull", "isntnull", "isblank", "isntblank",
    "isvalue", "instanceof", "isinstance", "isextend", "inrange", "in", "as",
    // declared types
    "int", "real", "number", "bool", "string", "Array", "array", "variant", "integer",
    "double", "boolean", "void",
};

// One entry pairs a declared-type word with its bit mask. value_passes tests that mask against the
// bits of the value's type.
struct type_row {
  std::string_view name;
  uint32_t code;
};
// The codes are masks. 0x3 (number) is the int bit and the real bit together, and 0x30 (object) is
// the class bit 0x10 with the Array bit 0x20. A code of 0 (variant, void) makes
// check_declared_type accept any value that is not an array declaration.
constexpr type_row k_type_names[] = {
    {"int", 0x1},     {"real", 0x2},     {"number", 0x3},   {"bool", 0x4},    {"string", 0x8},
    {"object", 0x30}, {"record", 0x10},  {"struct", 0x10},  {"class", 0x10},  {"method", 0x10},
    {"function", 0x10}, {"module", 0x10}, {"Array", 0x20},  {"array", 0x20},  {"variant", 0x0},
    {"integer", 0x1}, {"double", 0x2},   {"boolean", 0x4},  {"void", 0x0},
};
// declared_type_text lists every row whose whole mask lies inside a code. Code 0x3 gives "int or
// real or number", and code 0x30 gives "Array or object".
constexpr type_row k_type_text_parts[] = {
    {"int", 0x1}, {"real", 0x2}, {"number", 0x3}, {"bool", 0x4}, {"string", 0x8},
    {"Array", 0x20}, {"object", 0x10},
};





// Whether the instance `o` belongs to the class named `name` or one of its bases.
bool instance_of_name(object* o, std::string_view name) {
  // An exception object matches its own name, and "Exception" matches any object of the exception
  // kind. Other objects are matched only through the owner chain below.
  if ((o->kind() & k_kind_exception) && o->name() == text(name)) return true;
  if (name == "Exception" && (o->kind() & k_kind_exception)) return true;
  int hops = 0;
  // The walk goes from the owner through each super instance. It stops after 1000 hops, so a chain
  // that loops back on itself still ends.
  for (object* k = o->owner(); k && hops < 1000; k = k->super_instance(), ++hops)
    if (k->name() == text(name)) return true;
  return false;
}

// Null passes every declared type. An Array value passes only when the Array bit is set. Any other
// value must share a bit with the code, or else be an entity that the class bit can admit. An
// entity value is then also checked against the declared class name, unless that name is empty,
// "object" or "Array".
bool value_passes(const declared_type& t, const variant& value) {
  if (value.is_null()) return true;
  if (value.is(vtype::array)) return (t.code & 0x20) != 0;
  if (!(uint32_t(value.type()) & t.code)) {
    variable* e = value.entity();
    // An enum element passes when the value of any element along its target chain has a matching
    // type. The chain is capped at 1000 steps.
    for (int hops = 0; e && e->is_enum_element() && hops < 1000; ++hops) {
      if (uint32_t(e->value().type()) & t.code) return true;
      e = e->target();
    }
    // No type bit matched. The value can still pass only as an entity under a code that has the
    // class bit; such values go on to the class-name test.
    if (!value.entity() || !(t.code & 0x10)) return false;
  }
  if (value.entity() && !t.class_name.empty() && t.class_name != text("object") &&
      t.class_name != text("Array")) {
    // The object behind the reference is preferred. The entity itself is used when the value
    // refers to no object.
    variable* e = value.referenced().entity();
    object* o = e ? e->as_object() : nullptr;
    if (!o) o = value.entity()->as_object();
    return o && instance_of_name(o, t.class_name.view());
  }
  return true;
}

// declare_one installs this into g_check_declared_type on its first call. From then on, set_value
// reports refusals, since silent is false here.
bool declared_type_hook(variable& v, const variant& value) { return check_declared_type(v, value, false); }

}  // namespace

// A reference whose last target is an enum element keeps pointing at that element, so its enum
// identity survives storage. Every other value is replaced by the plain value it refers to.
void settle_value(variant& v) {
  variable* e = v.entity() ? v.entity()->last_target() : nullptr;
  if (e && e->is_enum_element())
    v = variant(e);
  else
    v.dereference();
}

namespace {

enum class op { assign, add, sub, inc, dec, mul, div, rem, band, bor, bxor, shl, ushr, shr, swap, colon_assign, as };

// The assignment operator at the cursor, consumed. Decided by its first byte: this runs after
// every name in every expression, so it must be cheap when nothing follows.
bool match_operator(op& kind) {
  // The cursor is left untouched when nothing matches, so the caller can read the name as a plain
  // operand.
  const char* p = cur();
  size_t length = 0;
  auto pick = [&](op k, size_t n) {
    kind = k;
    length = n;
  };
  switch (p[0]) {
    case '=': if (p[1] != '=') pick(op::assign, 1); break;  // "==" compares
    case '+': if (p[1] == '=') pick(op::add, 2); else if (p[1] == '+') pick(op::inc, 2); break;
    case '-': if (p[1] == '=') pick(op::sub, 2); else if (p[1] == '-') pick(op::dec, 2); break;
    case '*': if (p[1] == '=') pick(op::mul, 2); break;
    case '/': if (p[1] == '=') pick(op::div, 2); break;
    case '%': if (p[1] == '=') pick(op::rem, 2); break;
    case '&': if (p[1] == '=') pick(op::band, 2); break;
    case '|': if (p[1] == '=') pick(op::bor, 2); break;
    case '^': if (p[1] == '=') pick(op::bxor, 2); break;
    // A lone "<<" or "<=" is not an assignment and is left for the expression parser.
    case '<': if (starts_with(p, "<<=")) pick(op::shl, 3); break;
    case '>':
      // The longer ">>>=" is tried first; otherwise its prefix ">>=" would be taken, leaving a
      // stray "=".
      if (starts_with(p, ">>>=")) pick(op::ushr, 4);
      else if (starts_with(p, ">>=")) pick(op::shr, 3);
      break;
    case ':': if (p[1] == '=') pick(op::colon_assign, 2); break;
    // The word test keeps names such as "swapped" from being read as the swap operator. The test
    // after "as" does the same for names such as "ask".
    case 's': if (starts_with(p, "swap") && !is_word_byte(p[4])) pick(op::swap, 4); break;
    case 'a': if (p[1] == 's' && !is_word_byte(p[2])) pick(op::as, 2); break;
    default: break;
  }
  if (!length) return false;
  cur() += length;
  return true;
}

// Swaps the values of v and the variable named next in the source. Both must be variables below
// the object level, and neither may be const; each refusal is only a warning, and nothing is
// swapped.
void swap_with(variable* v, object* scope) {
  std::string_view name = read_name();
  if (name.empty()) return (void)ORV_ERROR(k_msg_syntax);
  variable* other = scope ? follow_aliases(scope->resolve(name, true, false)) : nullptr;
  if (!other) return report_warning(k_msg_swap_primitive);
  if (other->level() >= k_level_object || v->level() >= k_level_object) return report_warning(k_msg_swap_object);
  if ((other->flags() | v->flags()) & k_flag_const) return report_warning(k_msg_swap_const);
  // Both values are read before either is written, so the second read cannot see the first write.
  variant a, b;
  v->get_value(a);
  other->get_value(b);
  v->set_value(b);
  other->set_value(a);
}

// The rest of an assignment once its right side is evaluated and settled.
void finish(variable* v, op kind, variant& right, variant& value);

// `v += right` on a string that v stores plainly: the string is extended where it lies, so a
// run of appends costs time linear in the final length. `value`, the caller's earlier read of
// v, lets go of the string first so that v holds it alone. False when v computes or forwards
// its value, or its declared type would refuse the string; the general path handles those.
bool append_in_place(variable* v, const variant& right, variant& value) {
  // Only a plain variable qualifies: not an object, not computing its value, not forwarding to a
  // target. Its stored value must also be a string that is not a reference.
  if (v->as_object() || v->computes_value() || v->target()) return false;
  const variant& stored = v->value();
  if (!stored.is(vtype::string) || stored.entity()) return false;
  // The type check runs only at a nonzero warning level, and silently. A refusal here sends the
  // append down the general path, which reports it.
  if (g_warning_level && !check_declared_type(*v, stored, true)) return false;
  value = variant();
  v->add_in_place(right);
  return true;
}

}  // namespace

// ---- assignment ----

bool apply_assignment(variable* v, object* scope, variant& value) {
  // False means no assignment operator followed v. While an exception unwinds, nothing is parsed
  // at all.
  if (g_unwinding || !v) return false;
  skip_blanks();
  if (at_end()) return false;
  op kind;
  if (!match_operator(kind)) return false;
  // "as" is exempt, since it makes an alias and does not write to v.
  if ((v->flags() & k_flag_const) && kind != op::as) ORV_WARNING(k_msg_assign_const);
  switch (kind) {
    case op::inc:
    case op::dec: {
      variant old;
      v->get_value(old);
      variant now = old;
      // Integers wrap through unsigned arithmetic, so 2147483647++ stores -2147483648.
      if (now.is(vtype::integer))
        now = variant(int32_t(uint32_t(now.as_int()) + (kind == op::inc ? 1u : uint32_t(-1))));
      else if (now.is(vtype::real))
        now = variant(now.as_real() + (kind == op::inc ? 1.0 : -1.0));
      else
        report_warning(now.lower_type_name().view(), kind == op::inc ? k_msg_inc_tail : k_msg_dec_tail);
      v->set_value(now);
      // The expression sees the value from before the step, as a postfix operator would.
      value = old;
      return true;
    }
    case op::swap:
      swap_with(v, scope);
      // After the swap, the expression's result is a reference to v.
      read_reference(v, value);
      return true;
    case op::as: {
      variant x;
      // "x as y" adds the alias y for x in the scope. The recursive call then applies whatever
      // operator follows to x itself, and fills value only if one is found.
      read_reference(v, x);
      make_alias(scope, x);
      apply_assignment(v, scope, value);
      return true;
    }
    default:
      break;
  }
  keep hold_target(v);  // the right side may drop it: a[1] = (a.length = 0)
  // While the right side is evaluated, g_assign_parent names v's parent. The previous value is
  // restored afterwards, so nested assignments each see their own parent.
  variable* saved_parent = g_assign_parent;
  pcbel* parent = v->parent();
  g_assign_parent = parent ? parent->as_variable() : nullptr;
  variant right;
  evaluate(scope, right);
  g_assign_parent = saved_parent;
  settle_value(right);
  // The operator has been consumed, so the result is still true even when an exception stopped the
  // right side and nothing was stored.
  if (g_unwinding) return true;
  finish(v, kind, right, value);
  return true;
}

// For callers that evaluated the right side themselves: the operator is matched again at op_at,
// and the cursor goes back to where it was. If no operator is found there, nothing is assigned.
void finish_assignment(variable* v, const char* op_at, variant& right, variant& value) {
  const char* save = cur();
  cur() = op_at;
  op kind;
  bool matched = match_operator(kind);
  cur() = save;
  if (matched) finish(v, kind, right, value);
}

namespace {

// Plain "=" and ":=" store the right side directly. "+=" tries the in-place append first. Every
// other operator reads v's current plain value, combines it with the right side, and stores the
// result. In each case value ends up as a reference to v.
void finish(variable* v, op kind, variant& right, variant& value) {
  if (kind == op::assign || kind == op::colon_assign) {
    v->set_value(right);
    read_reference(v, value);
    return;
  }
  if (kind == op::add && append_in_place(v, right, value)) {
    read_reference(v, value);
    return;
  }
  variant now;
  v->get_value(now);
  now.dereference();
  // The shift count keeps only its low five bits, so a shift by 33 shifts by 1.
  unsigned n = unsigned(right.int_field()) & 31;
  switch (kind) {
    case op::add: now.add(right); break;
    case op::sub: now.subtract(right); break;
    case op::mul: now.multiply(right); break;
    case op::div: now.divide(right); break;
    case op::rem: now.remainder(right); break;
    case op::band: now.and_with(right); break;
    case op::bor: now.or_with(right); break;
    case op::bxor: now.xor_with(right); break;
    // The shifts work on the integer field alone; a real keeps its value.
    case op::shl: now.set_int_field(int32_t(uint32_t(now.int_field()) << n)); break;
    // An arithmetic shift keeps the sign: -8 >> 1 gives -4.
    case op::shr: now.set_int_field(now.int_field() >> n); break;
    // The unsigned shift always yields a new integer: -8 >>> 1 is 0xFFFFFFF8 >> 1, which is
    // 2147483644.
    case op::ushr: now = variant(int32_t(uint32_t(now.int_field()) >> n)); break;
    default: break;
  }
  v->set_value(now);
  read_reference(v, value);
}

}  // namespace

// Binds the name read next in the source to the entity that x refers to. An existing child of that
// name that is not an alias is left alone, with a warning. An existing alias is relinked, with a
// warning at a nonzero level when it already pointed somewhere.
void make_alias(object* scope, variant& x) {
  std::string_view name = read_name();
  if (name.empty() || !scope) return (void)ORV_ERROR(k_msg_syntax);
  variable* target = x.entity();
  pcbel* existing = scope->find_child(name);
  variable* alias = existing ? existing->as_variable() : nullptr;
  if (alias && alias->level() != k_level_alias) {
    report_warning(k_msg_already_defined);
    return;
  }
  if (alias && g_warning_level && (alias->target() || !alias->value().is_null())) report_warning(k_msg_alias_replaced);
  if (!alias) {
    alias = new Alias(text(name));
    scope->append_child(alias);
  }
  // When x holds no entity, the alias is created or kept but left unlinked. Linking an alias to
  // itself is skipped.
  if (target && target != alias) alias->link(target);
}

// ---- initialisers ----

namespace {

// The field `name` of `target` holds an Array (created when missing) or an object; the value
// goes to its element or keyed member `index`.
void store_indexed_field(object* target, std::string_view name, uint32_t flags,
                         const variant& index, const variant& v) {
  pcbel* existing = target->find_child(name);
  variable* field = existing ? existing->as_variable() : nullptr;
  if (!field) {
    field = new variable(text(name), flags);
    target->append_child(field);
  }
  // The holder is found at the end of the field's forwarding chain. A holder without an object
  // value has that value replaced by a new, empty Array.
  variable* holder = field->last_target();
  object* container = holder->value().entity() ? holder->value().entity()->as_object() : nullptr;
  if (!container) {
    field->set_value(variant(static_cast<variable*>(new Array())));
    container = field->target() ? field->target()->as_object() : nullptr;
    if (!container) return;
  }
  if (index.is(vtype::integer)) {
    // An integer index writes an array element. A string index writes a keyed member, created with
    // the declaration's flags when missing.
    container->put_element(index.as_int(), v);
  } else if (index.is(vtype::string)) {
    pcbel* child = container->find_child(index.as_string().view());
    variable* member = child ? child->as_variable() : nullptr;
    if (!member) {
      member = new variable(index.as_string(), flags);
      container->append_child(member);
    }
    member->set_value(v);
  } else {
    ORV_ERROR(k_msg_not_int_or_string);
  }
}

}  // namespace


// Precondition: the cursor is at "[" or "{". "[...]" stores its values as elements 0, 1, 2 and so
// on. "{...}" reads "name: value", "name = value" or "name := value" fields, each with optional
// prefixes. Repeated commas are skipped, so [1,,2] gives two elements.
void read_initialiser(object* scope, object* target) {
  char open = *cur();
  char close = open == '[' ? ']' : '}';
  ++cur();
  int32_t index = 0;
  for (;;) {
    if (g_unwinding) return;
    char c = peek();
    // Reaching the end of the text before the closing bracket is a syntax error.
    if (c == '\0') return (void)ORV_ERROR(k_msg_syntax);
    if (c == close) {
      ++cur();
      return;
    }
    if (c == ',') {
      ++cur();
      continue;
    }
    const char* before = cur();
    if (open == '[') {
      variant v;
      evaluate(scope, v);
      settle_value(v);
      // An element whose evaluation raised an exception is not stored, and its index is not used.
      if (!g_unwinding) target->put_element(index++, v);
    } else {
      uint32_t flags = k_flag_default;
      for (;;) {
        // Prefixes may come in any order. "super" and "field" are accepted but add no flag.
        if (match_keyword("const")) flags |= k_flag_const;
        else if (match_keyword("public")) flags |= k_flag_public;
        else if (match_keyword("private")) flags |= k_flag_private;
        else if (match_keyword("super") || match_keyword("field")) {}
        else break;
        skip_blanks();
      }
      std::string_view name = read_name();
      if (name.empty()) {
        ORV_ERROR(k_msg_bad_field_name);
        return;
      }
      // "name[index]: value" writes one element (or keyed member) of the field.
      bool indexed = false;
      variant key;
      if (peek() == '[') {
        ++cur();
        evaluate(scope, key);
        key.dereference();
        if (peek() != ']') return (void)ORV_ERROR(k_msg_syntax);
        ++cur();
        indexed = true;
      }
      char sep = peek();
      if (sep == ':' && cur()[1] == '=') cur() += 2;
      else if (sep == ':' || sep == '=') ++cur();
      else return (void)ORV_ERROR(k_msg_syntax);
      variant v;
      evaluate(scope, v);
      settle_value(v);
      if (g_unwinding) return;
      pcbel* existing = target->find_child(name);
      if (indexed) {
        store_indexed_field(target, name, flags, key, v);
      } else if (existing) {
        report_warning(name, k_msg_is_already_defined);
      } else {
        auto* field = new variable(text(name), flags);
        target->append_child(field);
        field->set_value(v);
      }
    }
    // If the loop consumed nothing, the byte is skipped and a syntax error is raised; otherwise an
    // unreadable entry would loop forever.
    if (cur() == before) {
      ++cur();
      return (void)ORV_ERROR(k_msg_syntax);
    }
  }
}

// ---- typeof, defined ----

void eval_typeof(object* scope, variant& out) {
  variant v;
  // With parentheses, a whole expression is typed. Without them, only one operand is read, and the
  // rest is left to the surrounding expression.
  if (peek() == '(') {
    ++cur();
    evaluate(scope, v);
    if (peek() != ')') return (void)ORV_ERROR(k_msg_syntax);
    ++cur();
  } else {
    evaluate_operand(scope, v);
  }
  v.dereference();
  out = variant(v.upper_type_name());
}

namespace {

// Where a name path ends: the entity, and for a path ending in an int index the array and
// the index of that element.
struct path_end {
  // The entity is null when the path leads nowhere. The array is set only when the last step was
  // an integer index.
  variable* entity = nullptr;
  object* array = nullptr;
  int32_t index = 0;
};

// The object a holder stands for, or null.
object* object_of(variable* holder) {
  // The holder's forwarding chain is followed first. The result is either the last target itself,
  // when it is an object, or the object its value refers to.
  variable* e = holder->last_target();
  if (e->as_object()) return e->as_object();
  return e->value().entity() ? e->value().entity()->as_object() : nullptr;
}

// Reports a path error unless `quiet`; the path then leads nowhere.
void path_error(std::string_view message, bool quiet) {
  if (!quiet) ORV_ERROR(message);
}

// Follows the name path that starts with `first` (already read) from the scope, creating
// nothing; every "." member and indexed element must exist. `quiet` keeps the index errors
// silent (create looks a path up only to learn whether it exists).
path_end find_path(object* scope, std::string_view first, bool quiet) {
  // The first name is resolved from the scope, except "this" (the scope's home) and "root". Each
  // later "." or "[...]" step must find an existing member or element.
  path_end end;
  variable* v = nullptr;
  if (first == "this") v = home_of(scope);
  else if (first == "root") v = g_root_object;
  else v = scope ? follow_aliases(scope->resolve(first, true, false)) : nullptr;
  for (;;) {
    if (g_unwinding) return {};
    char c = peek();
    // A "." followed by a digit is not a member step, so the path ends before it.
    if (c == '.' && !(cur()[1] >= '0' && cur()[1] <= '9')) {
      ++cur();
      std::string_view name = read_name();
      if (name.empty()) return path_error(k_msg_syntax, false), path_end{};
      end.array = nullptr;
      // Once the path has failed, the remaining steps are still read, so the cursor ends after the
      // whole path and the result is null.
      if (!v) continue;
      object* o = object_of(v);
      v = o ? follow_aliases(o->resolve(name, false, true)) : nullptr;
    } else if (c == '[') {
      ++cur();
      variant index;
      evaluate(scope, index);
      index.dereference();
      if (peek() != ']') return path_error(k_msg_syntax, false), path_end{};
      ++cur();
      end.array = nullptr;
      if (!v) continue;
      object* o = object_of(v);
      if (index.entity() && index.entity()->is_enum_element()) index = index.entity()->value();
      if (index.is(vtype::integer)) {
        if (!o || !o->is_array()) {
          path_error(k_msg_not_array, quiet);
          v = nullptr;
          continue;
        }
        int32_t i = index.as_int();
        int32_t n = o->length();
        // A negative index counts from the end: in an array of length 3, -1 reaches element 2,
        // while -4 becomes -1 and is out of range.
        if (i < 0) i += n;
        if (i < 0 || i >= n) {
          path_error(k_msg_out_of_range, quiet);
          v = nullptr;
          continue;
        }
        v = o->element_at(i);
        end.array = o;
        end.index = i;
      } else if (index.is(vtype::string)) {
        if (!o) {
          path_error(k_msg_not_array, quiet);
          v = nullptr;
          continue;
        }
        pcbel* child = o->find_child(index.as_string().view());
        v = child ? follow_aliases(child->as_variable()) : nullptr;
      } else {
        path_error(k_msg_not_int_or_string, quiet);
        v = nullptr;
      }
    } else {
      end.entity = v;
      if (!v) end.array = nullptr;
      return end;
    }
  }
}

}  // namespace

// g_probe is set while the name is looked up and restored on every way out. "defined #expr"
// evaluates a primary to a string and resolves that name in the scope only. Any other form follows
// a full name path. The result is true when an entity was found.
void eval_defined(object* scope, variant& out) {
  bool saved_probe = g_probe;
  g_probe = true;
  out = variant(false);
  bool parens = peek() == '(';
  if (parens) ++cur();
  variable* found = nullptr;
  if (peek() == '#') {
    ++cur();
    variant v;
    evaluate_primary(scope, v);
    v.dereference();
    if (!v.is(vtype::string)) {
      ORV_ERROR(k_msg_not_string);
    } else if (scope) {
      std::string name(v.as_string().view());
      found = scope->resolve(name, true, false);
    }
  } else {
    std::string_view name = read_name();
    if (name.empty()) {
      g_probe = saved_probe;
      return (void)ORV_ERROR(k_msg_syntax);
    }
    found = find_path(scope, name, false).entity;
  }
  if (parens && !g_unwinding) {
    if (peek() == ')') ++cur();
    else ORV_ERROR(k_msg_syntax);
  }
  g_probe = saved_probe;
  out = variant(found != nullptr);
}

// ---- declarations ----

bool is_reserved_word(std::string_view word) {
  for (auto w : k_reserved_words)
    if (w == word) return true;
  return false;
}

// An unknown word is taken to be a class name, with the class code 0x10 and a false result.
bool type_code_of(std::string_view name, uint32_t& code) {
  for (const auto& row : k_type_names)
    if (row.name == name) {
      code = row.code;
      return true;
    }
  code = 0x10;
  return false;
}

// "Object" is stored as the class "_Object", and "array" as "Array". Every other known word,
// "Array" included, leaves the class name empty, so "class" or "record" admits any object.
void set_declared_type(variable& v, std::string_view name, bool array_of) {
  if (!g_warning_level) return;  // declarations carry no type at level 0
  declared_type& t = v.type();
  if (!type_code_of(name, t.code)) t.class_name = text(name == "Object" ? "_Object" : name);
  else if (name == "array") t.class_name = text("Array");
  else t.class_name = text();
  t.array_of = array_of ? 1 : 0;
}

// Code 0 reads "variant", and the class code reads as the class name or "object". Other codes join
// their parts with " or ". An array declaration adds "[]", as in "int[]".
text declared_type_text(const variable& v) {
  const declared_type& t = v.type();
  text out;
  if (t.code == 0) {
    out = text("variant");
  } else if (t.code == 0x10) {
    out = t.class_name.empty() ? text("object") : t.class_name;
  } else {
    for (const auto& row : k_type_text_parts) {
      if ((row.code & t.code) != row.code) continue;
      if (!out.empty()) out.append(" or ");
      out.append(row.name);
    }
  }
  if (t.array_of) out.append("[]");
  return out;
}

// Returns whether v may take the value; silent suppresses the error message. Null always passes,
// as does any value for an untyped variable that is not an array declaration.
bool check_declared_type(variable& v, const variant& value, bool silent) {
  const declared_type& t = v.type();
  if (value.is_null() || (t.code == 0 && !t.array_of)) return true;
  if (!t.array_of) {
    if (value_passes(t, value)) return true;
    if (!silent) {
      text m = declared_type_text(v);
      m.append(k_msg_required).append(value.type_description());
      ORV_ERROR(m.view());
    }
    return false;
  }
  // An array declaration needs a value that is an Array. Each element is then checked against the
  // same code and class, without the array flag.
  object* a = value.is(vtype::array) && value.entity() ? value.referenced().entity()->as_object() : nullptr;
  if (!a) {
    if (!silent) {
      text m = declared_type_text(v);
      m.append(k_msg_required).append(value.type_description());
      ORV_ERROR(m.view());
    }
    return false;
  }
  declared_type element{t.code, 0, t.class_name};
  int32_t n = a->length();
  for (int32_t i = 0; i < n; ++i) {
    variable* e = a->element_at(i);
    // Element slots without an entity are skipped. Only the first failing element is reported, by
    // its index.
    if (!e || value_passes(element, e->value())) continue;
    if (!silent) {
      text m = declared_type_text(v);
      m.append(k_msg_required_array).append(int_to_text(i)).append(k_msg_array_type_is);
      m.append(e->value().type_description());
      ORV_ERROR(m.view());
    }
    return false;
  }
  return true;
}

namespace {

// Whether `name` is declared in a scope enclosing `scope`, or in the root.
bool declared_above(object* scope, std::string_view name) {
  // Every enclosing scope is searched, and then the root unless the scope is the root itself.
  for (pcbel* p = scope->parent(); p; p = p->parent())
    if (p->find_child(name)) return true;
  return g_root_object && g_root_object != scope && g_root_object->find_child(name);
}

// The member a declaration in `scope` overrides: the first of that name along the base
// instances (a class's base classes, an instance's base parts).
variable* overridden_member(object* scope, std::string_view name) {
  // The search starts at the base of the scope's home, not at the home, so only inherited members
  // count as overridden. The chain is capped at 1000 steps.
  object* home = home_of(scope);
  int hops = 0;
  for (object* base = home ? home->super_instance() : nullptr; base && hops < 1000;
       base = base->super_instance(), ++hops)
    if (pcbel* m = base->find_child(name)) return m->as_variable();
  return nullptr;
}

void check_override(object* scope, std::string_view name, uint32_t flags) {
  variable* m = overridden_member(scope, name);
  // Private, protected and abstract members may be declared again without any report.
  if (!m || (m->flags() & (k_flag_private | k_flag_protected | k_flag_abstract))) return;
  // Overriding a final member is always reported. A missing "override" prefix is reported only
  // above warning level 1.
  if (m->flags() & k_flag_final) report_warning(k_msg_override_final);
  else if (g_warning_level > 1 && !(flags & k_flag_override)) report_warning(k_msg_override_prefix);
}

// "name : expat{ expression }" and "name = expat{ expression }": the name becomes a runtime
// expression whose text is copied and evaluated on every read.
bool runtime_expression_at_cursor(object* scope, std::string_view name) {
  // The ":" or "=" must not be followed by "=", which also rules out ":=". When "expat" and "{" do
  // not follow, the cursor goes back and the declaration proceeds normally.
  const char* save = cur();
  char c = peek();
  if ((c != ':' && c != '=') || cur()[1] == '=') return false;
  ++cur();
  skip_blanks();
  if (!match_keyword("expat") || (skip_blanks(), at_end() || *cur() != '{')) {
    cur() = save;
    return false;
  }
  ++cur();
  skip_blanks();
  const char* start = cur();
  skip_expression();
  const char* stop = cur();
  // A missing "}" still returns true, because the text up to that point has been consumed.
  if (peek() != '}') return ORV_ERROR(k_msg_syntax), true;
  ++cur();
  auto* e = new RuntimeExpression(text(name));
  e->keep_copy(start, stop);
  scope->append_child(e);
  return true;
}

// The element type of an Array a typed variable holds, so elements check what they receive.
void pass_type_to_array(variable* v) {
  // Only a typed variable that targets an Array passes its type on. The Array receives the code
  // and class without the array flag, so each element is checked on its own.
  const declared_type& t = v->type();
  variable* a = v->target();
  if (!a || !a->is_array() || (t.code == 0 && !t.array_of)) return;
  a->type() = declared_type{t.code, 0, t.class_name};
}

// Reads one declaration. It returns the declared variable, or null for a method definition, a
// runtime expression, a syntax error, or a name that is taken by a node without a value.
variable* declare_one(object* scope, uint32_t flags) {
  const char* name_start = (skip_blanks(), cur());
  std::string_view name = read_name();
  if (name.empty()) return ORV_ERROR(k_msg_syntax), nullptr;
  if (g_warning_level && is_reserved_word(name)) report_warning(k_msg_reserved);
  if (peek() == '(') {  // "var name(...) { ... }" defines a method
    // The cursor goes back to the name, so the method parser reads the whole "name(...)" itself.
    cur() = name_start;
    if (!g_statements.method_definition) return ORV_ERROR(k_msg_syntax), nullptr;
    (void)g_statements.method_definition(scope, flags);
    return nullptr;
  }
  pcbel* existing = scope->find_child(name);
  variable* v = existing ? existing->as_variable() : nullptr;
  if (existing && !v) {  // a node that holds no value cannot take one
    report_warning(k_msg_already_defined);
    skip_expression();
    return nullptr;
  }
  // A variable declared again is reused after the warning, and the initialiser below still assigns
  // to it.
  if (v) {
    report_warning(k_msg_already_defined);
  } else {
    if (g_warning_level > 2 && declared_above(scope, name)) report_warning(k_msg_defined_above);
    check_override(scope, name, flags);
    if (runtime_expression_at_cursor(scope, name)) return nullptr;
    v = new variable(text(name), flags);
    scope->append_child(v);
  }
  // The hook is installed lazily, on the first declaration the program makes.
  if (!g_check_declared_type) g_check_declared_type = declared_type_hook;
  if (peek() == '[') {  // name[] or name[n]: an Array
    ++cur();
    while (!at_end() && *cur() != ']') ++cur();
    if (!at_end()) ++cur();
    v->set_value(variant(static_cast<variable*>(new Array())));
  }
  // ":" followed by a name gives the declared type. ":=" is left alone, because it starts an
  // initialiser.
  if (peek() == ':' && cur()[1] != '=') {
    ++cur();
    std::string_view type = read_name();
    if (type.empty()) return ORV_ERROR(k_msg_syntax), v;
    bool array_of = false;
    if (peek() == '[' && cur()[1] == ']') {
      cur() += 2;
      array_of = true;
    }
    set_declared_type(*v, type, array_of);
  }
  char c = peek();
  if ((c == '=' && cur()[1] != '=') || (c == ':' && cur()[1] == '=')) {
    cur() += c == ':' ? 2 : 1;
    variant value;
    evaluate(scope, value);
    settle_value(value);
    if (!g_unwinding) v->set_value(value);
  } else if (c == '{') {
    Array* a = new Array();
    read_initialiser(scope, a);
    v->set_value(variant(static_cast<variable*>(a)));
  }
  pass_type_to_array(v);
  return v;
}

// Prefixes may repeat and come in any order. Abstract together with virtual is an error, but the
// flags are still returned and used.
uint32_t read_prefixes(uint32_t flags) {
  for (;;) {
    skip_blanks();
    if (match_keyword("const")) flags |= k_flag_const;
    else if (match_keyword("static")) flags |= k_flag_static;
    else if (match_keyword("composition")) flags |= k_flag_composition;
    else if (match_keyword("override")) flags |= k_flag_override;
    else if (match_keyword("abstract")) flags |= k_flag_abstract;
    else if (match_keyword("virtual")) flags |= k_flag_virtual;
    else if (match_keyword("final")) flags |= k_flag_final;
    else break;
  }
  if ((flags & k_flag_abstract) && (flags & k_flag_virtual)) ORV_ERROR(k_msg_abstract_virtual);
  return flags;
}

}  // namespace

// The variables in a comma-separated list all share the prefixes read once at the start. An
// exception ends the list.
result declare_statement(object* scope, uint32_t flags) {
  flags = read_prefixes(flags);
  for (;;) {
    declare_one(scope, flags);
    if (g_unwinding) return k_exception;
    if (peek() != ',') break;
    ++cur();
  }
  return k_normal;
}

// The out value receives a reference only when a variable was actually declared. A method
// definition or runtime expression leaves out unchanged.
void declare_in_expression(object* scope, variant& out) {
  uint32_t flags = read_prefixes(k_flag_default);
  variable* v = declare_one(scope, flags);
  if (v) read_reference(v, out);
}

// Warnings are switched off and probing is cleared for the whole statement, then both are
// restored. If the name path exists, only an assignment operator may follow the name; a bare name
// ends the statement without doing anything.
result create_statement(object* scope) {
  int level = g_warning_level;
  bool probe = g_probe;
  g_warning_level = 0;
  g_probe = false;
  const char* start = (skip_blanks(), cur());
  std::string_view name = read_name();
  result r = k_normal;
  if (name.empty()) {
    ORV_ERROR(k_msg_syntax);
  } else if (variable* found = find_path(scope, name, true).entity; !found) {
    cur() = start;  // the statement itself creates the missing name, silently at level 0
    r = g_hooks.execute_statement();
  } else {
    variant value;
    char c = peek();
    bool ends = c == '\0' || c == ';' || c == '}';
    // Text that follows the name but is not an assignment operator is a syntax error.
    if (!ends && !g_unwinding && !apply_assignment(found, scope, value)) ORV_ERROR(k_msg_syntax);
  }
  g_warning_level = level;
  g_probe = probe;
  return g_unwinding ? k_exception : r;
}

namespace {

// The entities `delete` never destroys: the scope itself, its home and self value, the root.
bool protected_from_delete(object* scope, variable* e) {
  if (!e) return false;
  if (e == g_root_object || e == scope) return true;
  if (g_is_registered_builtin && g_is_registered_builtin(e)) return true;  // shared by the whole run
  object* home = home_of(scope);
  if (e == home) return true;
  variant self;
  if (home) home->self_value(self);
  return self.entity() && e == self.entity();
}

// The object `e` refers to when that is another entity, else null.
variable* referred_entity(variable* e) {
  // An entity whose target is itself counts as referring to nothing.
  variable* t = e->target();
  return t && t != e ? t : nullptr;
}

}  // namespace

// Without a prefix an operand destroys the entity and the object it refers to; "&" destroys
// the entity alone (the object lives on while something else refers to it) and "@" the
// object alone (the entity stays, holding null). An element reached by index leaves its
// array, and later elements move down.
result delete_statement(object* scope) {
  // Reads a comma-separated list of operands. A protected entity or object is only warned about
  // and kept. An exception ends the list, and g_probe is restored on every return.
  bool probe = g_probe;
  g_probe = true;
  for (;;) {
    skip_blanks();
    char prefix = at_end() ? '\0' : *cur();
    if (prefix == '&' || prefix == '@') ++cur();
    else prefix = '\0';
    std::string_view name = read_name();
    if (name.empty()) {
      g_probe = probe;
      ORV_ERROR(k_msg_syntax);
      return g_unwinding ? k_exception : k_normal;
    }
    path_end end;
    // "this" alone means the home's self value. "this." and "this[" follow a path from the home
    // instead.
    if (name == "this") {
      variant self;
      if (object* home = home_of(scope)) home->self_value(self);
      end.entity = self.entity();
      if (peek() == '.' || peek() == '[') end = find_path(scope, name, false);
    } else {
      end = find_path(scope, name, false);
    }
    if (g_unwinding) break;
    variable* v = end.entity;
    variable* referred = v ? referred_entity(v) : nullptr;
    // With a referred object, no prefix removes both, "&" removes the entity and "@" removes the
    // object. Without one, "@" still removes the entity.
    bool entity_goes = prefix != '@' || !referred;
    bool referred_goes = prefix != '&' && referred;
    if ((entity_goes && protected_from_delete(scope, v)) ||
        (referred_goes && protected_from_delete(scope, referred))) {
      report_warning(k_msg_cannot_delete);
    } else if (v) {
      // The referred object is destroyed before the entity that refers to it.
      if (referred_goes) destroy(referred);
      if (entity_goes) {
        // An element reached by index is removed from its array, so deleting a[1] from [x, y, z]
        // leaves [x, z].
        if (end.array && end.array->is_array()) static_cast<Array*>(end.array)->remove_range(end.index, 1);
        else destroy(v);
      }
    }
    if (peek() != ',') break;
    ++cur();
  }
  g_probe = probe;
  return g_unwinding ? k_exception : k_normal;
}

// Runs only above warning level 1. Every live object that is not a registered built-in is written
// into one HTML comment, as name, type and the name of its root, and is then destroyed.
void end_of_run_report() {
  if (g_warning_level <= 1) return;
  bool any = false;
  for (;;) {
    // The walk restarts from the head of the live list after each destroy. It therefore never
    // follows a link taken from an object that has since been destroyed.
    object* o = live_objects();
    while (o && g_is_registered_builtin && g_is_registered_builtin(o)) o = o->next_live();
    if (!o) break;
    text line(any ? " | " : "<!--[ ");
    any = true;
    line.append(o->name()).append(":").append(variant(static_cast<variable*>(o)).type_description());
    if (pcbel* p = o->parent()) {
      while (p->parent()) p = p->parent();
      line.append("@").append(p->name());
    }
    document::write(line);
    destroy(o);
  }
  if (any) document::write(" ]-->\n");
}

}  // namespace orv
