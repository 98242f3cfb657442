// Script values: truth, comparison, arithmetic, conversion to text and the value methods.
//
// Every operation here yields a defined result for every pair of types: a combination without
// a meaning leaves the value unchanged, silently; only comparisons, truth and value methods
// report, always as warnings, and never while an exception is unwinding. Numbers are
// formatted into a fixed work area; a script's printf format is checked before use, so no
// format text can make the formatter read a missing argument or write outside the area.
//
// Entity-dependent branches (references, Array set operations, dumps) run against the object
// model in rootobj.h: references follow the target links, Array set operations use the
// element interface the Array storage implements, and dumps walk children and elements.
// Dereferencing reads the last entity's stored value; holders whose get-value computes a value
// (ActiveVariable, Proxy) are read through get_value only in dumps.
#include "scripter/variant.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <source_location>
#include <string>
#include <unordered_set>

#include "scripter/report.h"
#include "scripter/rootobj.h"

namespace orv {

namespace {

// ---- messages ----
constexpr std::string_view k_msg_illegal_type_operation = "Illegal type operation";
constexpr std::string_view k_msg_not_bool =
    "Runtime Error: \x98\x5f\x97\x9d\x92\x6c\x82\xc5\x82\xcd\x82\xa0\x82\xe8\x82\xdc\x82\xb9"
    "\x82\xf1";  // "論理値ではありません"
constexpr std::string_view k_msg_not_bool_or_number =
    "Runtime Error: \x98\x5f\x97\x9d\x92\x6c\x81\x45\x90\x94\x92\x6c\x82\xc5\x82\xcd\x82\xa0"
    "\x82\xe8\x82\xdc\x82\xb9\x82\xf1";  // "論理値・数値ではありません"
constexpr std::string_view k_msg_illegal_bool_op =
    "Runtime Error: Illegal operation to Boolean value";
constexpr std::string_view k_msg_illegal_number_op =
    "Runtime Error: Illegal operation to number value";
constexpr std::string_view k_msg_illegal_string_op =
    "Runtime Error: Illegal operation to string value";
constexpr std::string_view k_msg_illegal_null_op = "Runtime Error: Illegal operation to null";
constexpr std::string_view k_msg_illegal_op = "Runtime Error: Illegal operation";

// Fixed parts of dumps.
constexpr std::string_view k_dump_overflow = "!! Overflow";
constexpr std::string_view k_dump_cycle = " # }";

constexpr size_t k_work_area = 2048;
constexpr int k_max_dump_depth = 8;
constexpr int k_max_reference_hops = 8;
constexpr char k_digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// Serials of the entities being dumped; reset by every depth-0 conversion. A set, so that a
// dump of many objects stays linear.
std::unordered_set<uint32_t> g_dump_visited;

void warn(std::string_view message, std::source_location at = std::source_location::current()) {
  if (!g_unwinding) report(message, true, at.file_name(), int(at.line()));
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Wrapping 32-bit arithmetic.
int32_t wrap_add(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }
int32_t wrap_sub(int32_t a, int32_t b) { return int32_t(uint32_t(a) - uint32_t(b)); }
int32_t wrap_mul(int32_t a, int32_t b) { return int32_t(uint32_t(a) * uint32_t(b)); }

// A zero divisor counts as 1; INT_MIN / -1 wraps to INT_MIN and its remainder is 0.
int32_t int_div(int32_t a, int32_t b) {
  if (b == 0) return a;
  if (b == -1) return wrap_sub(0, a);
  return a / b;
}
int32_t int_rem(int32_t a, int32_t b) {
  if (b == 0 || b == -1) return 0;
  return a % b;
}

// A double to int32, saturating; NaN gives 0.
int32_t saturate(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (d <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return int32_t(d);
}
int32_t floor_to_int(double d) { return saturate(std::floor(d)); }
int32_t trunc_to_int(double d) { return saturate(std::trunc(d)); }

// ---- number formatting ----

void append_int(text& out, int32_t i) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, size_t(r.ptr - buf));
}

void append_real(text& out, double r) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%.10g", r);
  out.append(buf, n < 0 ? 0 : std::min(size_t(n), sizeof buf - 1));
}

void append_default_number(text& out, const variant& v) {
  if (v.is(vtype::integer))
    append_int(out, v.as_int());
  else
    append_real(out, v.as_real());
}

// One checked conversion of a script format: `spec` is a printf spec rebuilt from the parts
// that are defined for `conv`, so nothing but the value itself is ever passed.
struct conversion {
  char spec[40];
  char conv;
};

// Reads the conversion after a "%" at p (p points past the "%"). Returns the position after
// it, or null when the conversion cannot be used safely (%n, %p, "*", unknown or cut off).
const char* read_conversion(const char* p, conversion& c) {
  char flags[8];
  int nflags = 0;
  while (*p && std::strchr("-+ #0'", *p)) {
    if (nflags < 6 && !std::memchr(flags, *p, size_t(nflags))) flags[nflags++] = *p;
    ++p;
  }
  // Widths and precisions beyond the work area print the same cut-off text as this bound.
  auto read_number = [&p]() {
    long n = 0;
    while (*p >= '0' && *p <= '9') {
      n = std::min(n * 10 + (*p - '0'), long(k_work_area) + 1);
      ++p;
    }
    return n;
  };
  long width = read_number();
  long precision = -1;
  if (*p == '.') {
    ++p;
    precision = read_number();
  }
  while (*p && std::strchr("hlLqjzt", *p)) ++p;  // the value's own type decides the length
  c.conv = *p;
  if (!c.conv || !std::strchr("diouxXceEfFgGaAs", c.conv)) return nullptr;
  // Flags and precision that C leaves undefined for a conversion are dropped.
  const char* allowed;
  switch (c.conv) {
    case 'd': case 'i': allowed = "-+ 0'"; break;
    case 'u': allowed = "-0'"; break;
    case 'o': case 'x': case 'X': allowed = "-0#"; break;
    case 'c': case 's': allowed = "-"; break;
    case 'e': case 'E': case 'a': case 'A': allowed = "-+ #0"; break;
    default: allowed = "-+ #0'"; break;  // f F g G
  }
  if (c.conv == 'c') precision = -1;
  char* o = c.spec;
  *o++ = '%';
  for (int i = 0; i < nflags; ++i)
    if (std::strchr(allowed, flags[i])) *o++ = flags[i];
  if (width > 0) o += std::snprintf(o, 8, "%ld", width);
  if (precision >= 0) o += std::snprintf(o, 9, ".%ld", precision);
  *o++ = c.conv;
  *o = 0;
  return p + 1;
}

bool format_is_safe(const char* f) {
  conversion c;
  for (const char* p = f; *p;) {
    if (*p++ != '%') continue;
    if (*p == '%') {
      ++p;
      continue;
    }
    p = read_conversion(p, c);
    if (!p) return false;
  }
  return true;
}

// Formats a number with a script's printf format into the work area. Every conversion takes
// the same value, converted to what the conversion expects: an int for d i o u x X c, a double
// for the floating conversions, the value's default text for s. An unsafe format falls back to
// the default; text beyond the work area is cut off.
void append_formatted(text& out, const variant& v, const char* format) {
  if (!format_is_safe(format)) {
    append_default_number(out, v);
    return;
  }
  char area[k_work_area];
  size_t used = 0;
  auto room = [&]() { return k_work_area - used; };  // always at least 1 (the terminator)
  int32_t as_int = v.is(vtype::integer) ? v.as_int() : trunc_to_int(v.as_real());
  double as_double = v.is(vtype::integer) ? double(v.as_int()) : v.as_real();
  conversion c;
  for (const char* p = format; *p && room() > 1;) {
    if (*p != '%' || p[1] == '%') {
      area[used++] = *p;
      p += (*p == '%') ? 2 : 1;
      continue;
    }
    p = read_conversion(p + 1, c);
    int n;
    switch (c.conv) {
      case 'd': case 'i': case 'c':
        n = std::snprintf(area + used, room(), c.spec, int(as_int));
        break;
      case 'o': case 'u': case 'x': case 'X':
        n = std::snprintf(area + used, room(), c.spec, unsigned(uint32_t(as_int)));
        break;
      case 's': {
        text plain;
        append_default_number(plain, v);
        n = std::snprintf(area + used, room(), c.spec, plain.c_str());
        break;
      }
      default:
        n = std::snprintf(area + used, room(), c.spec, as_double);
        break;
    }
    if (n < 0) break;
    used += std::min(size_t(n), room() - 1);
  }
  out.append(area, used);
}

// ---- entities ----

// The object behind an entity, or null for plain variables.
object* as_object(variable* e) { return e ? e->as_object() : nullptr; }

// Whether e is an instance of its owner: owned by a class, record or built-in class other than
// itself. A base part is owned by its own (base) class, so this holds through derivation.
bool instance_of_owner(object* e) {
  object* owner = e->owner();
  return owner && owner != e &&
         (owner->kind() & (k_kind_class | k_kind_record | k_kind_builtin_class));
}

// "instance" or "object" for data objects, by whether the owner is another entity.
std::string_view data_object_name(object* e) {
  return e->owner() && e->owner() != e ? "instance" : "object";
}

struct kind_name {
  uint32_t kind;
  std::string_view upper;
  std::string_view lower;  // empty: "instance" or "object" as for a data object
};

constexpr kind_name k_kind_names[] = {
    {k_kind_data, "OBJECT", ""},
    {k_kind_body, "OBJECT", "space"},
    {0x8, "Unknown", "space"},
    {k_kind_function, "FUNCTION", "function"},
    {k_kind_method, "METHOD", "method"},
    {k_kind_expression, "Unknown", "expat"},
    {k_kind_intercepter, "METHOD", "intercept"},
    {k_kind_class, "CLASS", "class"},
    {k_kind_record, "RECORD", "record"},
    {k_kind_module, "MODULE", "module"},
    {k_kind_extern, "OBJECT", ""},
    {k_kind_builtin_class, "CLASS", "class"},
    {k_kind_preset_method, "Unknown", "preset method"},
    {k_kind_block, "OBJECT", "block:"},
    {k_kind_exception, "Unknown", ""},
    {k_kind_wrapper, "OBJECT", ""},
};

const kind_name* find_kind(uint32_t kind) {
  kind &= ~k_kind_proxy;
  for (const auto& row : k_kind_names)
    if (row.kind == kind) return &row;
  return nullptr;
}

// Type names of a value with an entity, into whichever of `upper` and `lower` is given;
// `upper` keeps what it holds when no rule names the entity.
void entity_type_names(const variant& v, text* upper, text* lower) {
  variable* e = v.entity();
  object* o = as_object(e);
  if (e->is_enum()) {
    if (upper) upper->assign("ENUM");
    if (lower) *lower = e->name();
    return;
  }
  if (e->is_enum_element() && lower) {
    pcbel* the_enum = e->parent();
    if (the_enum) *lower = the_enum->name();
    lower = nullptr;
  }
  if (!o || (e->target() && e->target() != e)) {  // a reference: names of what it stands for
    const variant& r = v.referenced();
    if (r.entity() == e) return;
    if (upper) *upper = r.upper_type_name();
    if (lower) *lower = r.lower_type_name();
    return;
  }
  if (v.is(vtype::array)) {
    if (upper) upper->assign("ARRAY");
    if (lower) lower->assign("Array");
    return;
  }
  const kind_name* row = find_kind(o->kind());
  if (upper) *upper = text(row ? row->upper : "Unknown");
  if (!lower) return;
  if (o->kind() & k_kind_proxy)
    lower->assign("proxy");
  else if (!row)
    lower->assign("object?");
  else if (row->lower.empty())
    *lower = text(data_object_name(o));
  else if (row->kind == k_kind_block)
    *lower = text(row->lower).append(o->description_text());
  else
    *lower = text(row->lower);
}

void dump(text& out, const variant& v, const char* format, int depth, bool omit_name);

// Step 5 of a dump: the named children. Returns whether anything was written.
bool dump_children(text& out, object* e, const char* format, int depth) {
  bool wrote = false;
  for (pcbel* node = e->first_child(); node; node = node->next_sibling()) {
    variable* child = node->as_variable();
    const text& name = node->name();
    if (!child || name.empty() || name == "arguments" || name == "_Object") continue;
    if (depth >= k_max_dump_depth) {
      out.append(k_dump_overflow);
      return true;
    }
    if (wrote) out.append(",", 1);
    wrote = true;
    out.append(name);
    object* child_object = child->as_object();
    if (child_object)
      out.append(":", 1);
    else if (child->flags() & k_flag_composition)
      out.append(":=", 2);
    else
      out.append(child->target() ? "=" : ":");
    if (child_object && child_object == e->super_instance()) out.append("super");
    variant value;
    child->get_value(value);
    value.append_text(out, format, true, depth + 1, child_object != nullptr);
  }
  return wrote;
}

// Step 6: the array slots, absent ones written as nothing.
void dump_elements(text& out, object* e, int depth, bool after_children) {
  int32_t length = e->length();
  if (length <= 0) return;
  if (depth >= k_max_dump_depth) {
    out.append(k_dump_overflow);
    return;
  }
  if (after_children) out.append(",", 1);
  for (int32_t i = 0; i < length; ++i) {
    if (i) out.append(",", 1);
    // A plain slot needs no Element; one that refers on is followed to its end.
    if (variant v; e->element_value(i, v)) {
      if (!v.entity())
        v.append_text(out, nullptr, true, depth + 1);
      else if (variable* element = e->element_at(i))
        element->last_target()->value().append_text(out, nullptr, true, depth + 1);
    }
  }
}

void dump_heading(text& out, object* e, bool omit_name) {
  if (e->flags() & k_flag_abstract) out.append("abstract");
  uint32_t kind = e->kind() & ~k_kind_proxy;
  if (kind == k_kind_extern) {
    out.append("extern");
  } else if (kind == k_kind_data || kind == k_kind_exception) {
    object* owner = e->owner();
    if (e->is_enum()) {
      out.append("enum");
    } else if (owner == e) {
      out.append("object");
    } else if (instance_of_owner(e)) {
      out.append("instance");
      if (e->name() != owner->name()) out.append(" of").append(owner->name());
    } else {
      out.append("object");
    }
  } else if (kind == k_kind_wrapper || kind == (k_kind_wrapper | k_kind_data)) {
    out.append("wrapper");
  } else {
    out.append(variant(e).lower_type_name());
  }
  if (!omit_name && !e->name().empty()) out.append(" ", 1).append(e->name());
}

// Writes "{" and the text of `inner` quoted one level deeper, then "}". The level bounds a
// chain of values that hold one another (an enum element whose value is an enum element).
void dump_braced(text& out, const variant* inner, int depth) {
  out.append("{", 1);
  if (inner && depth >= k_max_dump_depth)
    out.append(k_dump_overflow);
  else if (inner)
    inner->append_text(out, nullptr, true, depth + 1);
  out.append("}", 1);
}

void dump(text& out, const variant& v, const char* format, int depth, bool omit_name) {
  object* e = as_object(v.entity());
  if (e->is_enum_element()) {
    out.append("enum");
    if (pcbel* the_enum = e->parent(); the_enum && !the_enum->name().empty())
      out.append(the_enum->name()).append(".", 1);
    out.append(e->name());
    dump_braced(out, &e->value(), depth);
    return;
  }
  if (e->value().is(vtype::object)) {
    dump_heading(out, e, omit_name);
    if (e->name() == "Date" && e->native_data()) {
      out.append("{", 1);
      if (g_date_text) out.append(g_date_text(e->native_data()));
      out.append("}", 1);
      return;
    }
    if (e->kind() & k_kind_wrapper) {
      dump_braced(out, static_cast<const wrapper*>(e->native_data()), depth);
      return;
    }
    // A hash answers trait query A too, but dumps as the data object it is.
    if (e->trait_query_a() && !(e->kind() & k_kind_data)) {
      variant value;
      e->get_value(value);
      if (value.entity() != e) {  // an entity whose value is itself lists its members instead
        dump_braced(out, &value, depth);
        return;
      }
    }
  }
  out.append("{", 1);
  if (!g_dump_visited.insert(uint32_t(e->serial())).second) {
    out.append(k_dump_cycle);
    return;
  }
  bool wrote = dump_children(out, e, format, depth);
  dump_elements(out, e, depth, wrote);
  out.append("}", 1);
}

// ---- Array set operations ----

// The value of an array slot, following an element that forwards to further elements; null
// for an absent slot.
const variant* slot_value(object* a, int32_t i) {
  variable* element = a->element_at(i);
  return element ? &element->last_target()->value() : nullptr;
}

// Index of the first element of `a` equal to `v`, or -1.
int32_t find_equal(object* a, const variant& v) {
  int32_t length = a->length();
  for (int32_t i = 0; i < length; ++i) {
    const variant* slot = slot_value(a, i);
    if (slot && slot->equals(v)) return i;
  }
  return -1;
}

void clear_slot(object* a, int32_t i) {
  if (variable* element = a->element_at(i)) element->set_value(variant());
}

// Calls fn(value) for each present element of the argument: every slot of an array or object
// argument (`whole`), or the argument itself as a single element.
template <typename Fn>
void for_each_element(const variant& arg, bool whole, Fn fn) {
  if (!whole) {
    fn(arg);
    return;
  }
  object* a = as_object(arg.entity());
  if (!a) return;
  int32_t length = a->length();
  for (int32_t i = 0; i < length; ++i)
    if (const variant* slot = slot_value(a, i)) {
      variant copy = *slot;  // the slot may change under fn when both sides are one array
      fn(copy);
    }
}

}  // namespace

// ---- construction and references ----

variant::variant(variable* entity) noexcept : entity_(entity) {
  tag_ = !entity ? vtype::null : entity->is_array() ? vtype::array : vtype::object;
}

const variant& variant::referenced() const {
  if (!entity_) return *this;
  return entity_->last_target()->value();
}

void variant::dereference() {
  if (entity_) *this = variant(referenced());  // copy first: the source may be this value
}

// ---- truth and unary operations ----

bool variant::truth() const {
  const variant& v = entity_ && entity_->is_enum_element() ? entity_->value() : *this;
  if (!g_unwinding && !v.is(vtype::boolean)) {
    if (g_warning_level > 2)
      warn(k_msg_not_bool);
    else if (g_warning_level > 1 && !v.is(vtype::integer))
      warn(k_msg_not_bool_or_number);
  }
  if (v.int_ != 0 || v.entity_) return true;
  if (v.tag_ == vtype::real) return v.real_ != 0.0;
  if (v.tag_ == vtype::string) return !v.str_.empty();
  return false;
}

void variant::negate() {
  if (tag_ == vtype::integer)
    int_ = wrap_sub(0, int_);
  else if (tag_ == vtype::real)
    real_ = -real_;
}

void variant::logical_not() { *this = variant(!truth()); }

void variant::bitwise_not() {
  if (tag_ == vtype::integer || tag_ == vtype::boolean) int_ = ~int_;
}

// ---- comparison ----

bool variant::equals(const variant& other) const { return equals_at(other, 0); }

bool variant::equals_at(const variant& other, int hops) const {
  if (entity_) {
    const variant& r = referenced();
    if (r.entity_ == entity_ || hops >= k_max_reference_hops) return other.entity_ == entity_;
    return r.equals_at(other, hops + 1);
  }
  if (other.entity_) {
    const variant& r = other.referenced();
    if (r.entity_) return false;
    return equals_at(r, hops + 1);
  }
  switch (tag_) {
    case vtype::null: return other.tag_ == vtype::null;
    case vtype::integer:
      if (other.tag_ == vtype::integer) return int_ == other.int_;
      return other.tag_ == vtype::real && double(int_) == other.real_;
    case vtype::real:
      if (other.tag_ == vtype::real) return real_ == other.real_;
      return other.tag_ == vtype::integer && real_ == double(other.int_);
    case vtype::boolean: return other.tag_ == vtype::boolean && int_ == other.int_;
    case vtype::string: return other.tag_ == vtype::string && str_ == other.str_;
    case vtype::object:
    case vtype::array: return true;  // no entity to compare
  }
  return false;
}

bool variant::greater(const variant& other) const {
  if (tag_ == vtype::null || other.tag_ == vtype::null) return false;
  const variant& a = referenced();
  const variant& b = other.referenced();
  if ((entity_ && a.entity_) || (other.entity_ && b.entity_)) return false;
  if (a.tag_ == vtype::integer && b.tag_ == vtype::integer) return a.int_ > b.int_;
  if (a.is_number() && b.is_number()) {
    double x = a.tag_ == vtype::integer ? double(a.int_) : a.real_;
    double y = b.tag_ == vtype::integer ? double(b.int_) : b.real_;
    return x > y;
  }
  if (a.tag_ == vtype::string && b.tag_ == vtype::string) return a.str_.compare(b.str_) > 0;
  warn(k_msg_illegal_type_operation);
  return false;
}

// ---- arithmetic and set operations ----

void variant::add(const variant& o) {
  switch (tag_) {
    case vtype::null: *this = o; return;
    case vtype::integer:
    case vtype::real:
    case vtype::boolean:
      if (o.tag_ == vtype::string) {
        if (!text_fits(uint64_t(o.str_.length()) + 32)) return report_error(k_msg_text_too_long);
        text joined;
        append_text(joined);
        joined.append(o.str_);
        *this = variant(std::move(joined));
      } else if (tag_ == vtype::integer && o.tag_ == vtype::integer) {
        int_ = wrap_add(int_, o.int_);
      } else if (tag_ != vtype::boolean && o.is_number()) {
        double x = tag_ == vtype::integer ? double(int_) : real_;
        *this = variant(x + (o.tag_ == vtype::integer ? double(o.int_) : o.real_));
      }
      return;
    case vtype::string:
      if (!text_fits(uint64_t(str_.length()) + (o.tag_ == vtype::string ? o.str_.length() : 32)))
        return report_error(k_msg_text_too_long);
      if (o.tag_ == vtype::string)
        str_.append(o.str_);
      else if (o.tag_ != vtype::null)
        o.append_text(str_);
      return;
    case vtype::object:
    case vtype::array: {
      object* a = as_object(entity_);
      if (!a || o.tag_ == vtype::null) return;
      int32_t length = a->length();
      if (o.tag_ != vtype::array) {
        a->put_element(length, o);
        return;
      }
      object* b = as_object(o.entity_);
      int32_t count = b ? b->length() : 0;
      for (int32_t i = 0; i < count; ++i) {
        const variant* slot = slot_value(b, i);
        if (slot && !slot->is_null()) a->put_element(length + i, variant(*slot));
      }
      return;
    }
  }
}

void variant::subtract(const variant& o) {
  switch (tag_) {
    case vtype::integer:
      if (o.tag_ == vtype::integer)
        int_ = wrap_sub(int_, o.int_);
      else if (o.tag_ == vtype::real)
        *this = variant(double(int_) - o.real_);
      else if (o.tag_ == vtype::string)
        int_ = wrap_sub(int_, text_to_int(o.str_.view()));
      return;
    case vtype::real:
      if (o.tag_ == vtype::integer)
        real_ -= double(o.int_);
      else if (o.tag_ == vtype::real)
        real_ -= o.real_;
      else if (o.tag_ == vtype::string)
        real_ -= text_to_real(o.str_.view());
      return;
    case vtype::string:
      if (o.tag_ == vtype::string && !str_.empty() && !o.str_.empty()) {
        int at = str_.find(o.str_.data(), o.str_.length());
        if (at < 0) return;
        text rest(str_.data(), size_t(at));
        rest.append(str_.c_str() + at + o.str_.length());
        str_ = std::move(rest);
      }
      return;
    case vtype::object:
    case vtype::array: {
      object* a = as_object(entity_);
      if (!a) return;
      // Clearing a slot can drop the other operand when it is one of a's elements.
      keep hold_a(a), hold_o(o.entity_);
      for_each_element(o, o.tag_ == vtype::array, [a](const variant& v) {
        if (int32_t i = find_equal(a, v); i >= 0) clear_slot(a, i);
      });
      return;
    }
    default: return;
  }
}

namespace {

// Whether `count` copies of t fit in a string; reports when they do not.
bool repeat_fits(const text& t, int32_t count) {
  if (count <= 0 || text_fits(uint64_t(t.length()) * uint64_t(count))) return true;
  report_error(k_msg_text_too_long);
  return false;
}

}  // namespace

void variant::multiply(const variant& o) {
  if ((tag_ == vtype::integer && o.tag_ == vtype::string && !repeat_fits(o.str_, int_)) ||
      (tag_ == vtype::string && o.tag_ == vtype::integer && !repeat_fits(str_, o.int_)))
    return;
  if (tag_ == vtype::integer) {
    if (o.tag_ == vtype::integer)
      int_ = wrap_mul(int_, o.int_);
    else if (o.tag_ == vtype::real)
      *this = variant(double(int_) * o.real_);
    else if (o.tag_ == vtype::string)
      *this = variant(o.str_.repeat(int_));
  } else if (tag_ == vtype::real) {
    if (o.tag_ == vtype::integer)
      real_ *= double(o.int_);
    else if (o.tag_ == vtype::real)
      real_ *= o.real_;
  } else if (tag_ == vtype::string && o.tag_ == vtype::integer) {
    str_ = str_.repeat(o.int_);
  }
}

void variant::divide(const variant& o) {
  if (tag_ == vtype::integer) {
    if (o.tag_ == vtype::integer)
      int_ = int_div(int_, o.int_);
    else if (o.tag_ == vtype::real)
      *this = variant(double(int_) / (o.real_ == 0.0 ? 1.0 : o.real_));
  } else if (tag_ == vtype::real) {
    if (o.tag_ == vtype::integer)
      real_ /= o.int_ == 0 ? 1.0 : double(o.int_);
    else if (o.tag_ == vtype::real)
      real_ /= o.real_ == 0.0 ? 1.0 : o.real_;
  }
}

void variant::remainder(const variant& o) {
  if (!o.is_number()) return;
  int32_t divisor = o.tag_ == vtype::integer ? o.int_ : floor_to_int(o.real_);
  if (tag_ == vtype::integer)
    int_ = int_rem(int_, divisor);
  else if (tag_ == vtype::real)
    real_ = double(int_rem(floor_to_int(real_), divisor));
}

void variant::and_with(const variant& o) {
  if (tag_ == vtype::integer) {
    int_ &= o.int_;
  } else if (tag_ == vtype::boolean) {
    int_ = (int_ & o.int_) != 0;
  } else if ((tag_ == vtype::object || tag_ == vtype::array) && o.tag_ == vtype::array) {
    object* a = as_object(entity_);
    object* b = as_object(o.entity_);
    if (!a || !b) return;
    keep hold_a(a), hold_b(b);  // b may be one of a's elements, dropped with its slot
    int32_t length = a->length();
    for (int32_t i = 0; i < length; ++i) {
      const variant* slot = slot_value(a, i);
      if (slot && find_equal(b, *slot) < 0) clear_slot(a, i);
    }
  }
}

void variant::or_with(const variant& o) {
  if (tag_ == vtype::integer) {
    int_ |= o.int_;
  } else if (tag_ == vtype::boolean) {
    int_ = int_ != 0 || o.int_ != 0;
  } else if (tag_ == vtype::object || tag_ == vtype::array) {
    object* a = as_object(entity_);
    if (!a || o.tag_ == vtype::null) return;  // appending null would add nothing
    for_each_element(o, o.tag_ == vtype::array, [a](const variant& v) {
      if (find_equal(a, v) < 0) a->put_element(a->length(), v);
    });
  }
}

void variant::xor_with(const variant& o) {
  if (tag_ == vtype::integer) {
    int_ ^= o.int_;
  } else if (tag_ == vtype::boolean) {
    int_ = int_ != o.int_;
  } else if (tag_ == vtype::object || tag_ == vtype::array) {
    object* a = as_object(entity_);
    if (!a || o.tag_ == vtype::null) return;
    bool whole = o.tag_ == vtype::array || (o.tag_ == vtype::object && a->length() > 0);
    keep hold_a(a), hold_o(o.entity_);
    for_each_element(o, whole, [a](const variant& v) {
      if (int32_t i = find_equal(a, v); i >= 0)
        clear_slot(a, i);
      else
        a->put_element(a->length(), v);
    });
  }
}

// ---- text ----

text variant::to_text(const char* format, bool quoted, int depth, bool omit_name) const {
  text out;
  append_text(out, format, quoted, depth, omit_name);
  return out;
}

void variant::append_text(text& out, const char* format, bool quoted, int depth,
                          bool omit_name) const {
  if (depth == 0 && !g_dump_visited.empty()) g_dump_visited.clear();
  switch (tag_) {
    case vtype::null: out.append("null", 4); return;
    case vtype::integer:
    case vtype::real:
      if (format)
        append_formatted(out, *this, format);
      else
        append_default_number(out, *this);
      return;
    case vtype::boolean: out.append(int_ ? "true" : "false"); return;
    case vtype::string:
      if (quoted)
        append_quoted(out, str_.data(), str_.length(), '"');
      else
        out.append(str_);
      return;
    case vtype::object:
    case vtype::array:
      if (as_object(entity_)) {
        dump(out, *this, format, depth, omit_name);
      } else if (entity_ && referenced().entity_ != entity_) {
        // a reference to a plain variable reads as the value it stands for
        referenced().append_text(out, format, quoted, depth, omit_name);
      } else {
        out.append("{}", 2);  // no entity to dump
      }
      return;
  }
}

text int_to_text(int32_t value, int radix, int group, std::string_view separator) {
  bool negative = false;
  uint32_t u = uint32_t(value);
  if (radix < 2 || radix > 36 || radix == 10) {
    radix = 10;
    negative = value < 0;
    if (negative) u = 0u - u;
  }
  char buf[32];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = k_digits[u % uint32_t(radix)];
    u /= uint32_t(radix);
  } while (u);
  size_t digits = size_t(end - p);
  text out;
  if (negative) out.append("-", 1);
  if (group < 1 || digits + negative <= size_t(group)) return out.append(p, digits);
  size_t first = digits % size_t(group);
  if (first == 0) first = size_t(group);
  out.append(p, first);
  for (size_t i = first; i < digits; i += size_t(group)) {
    out.append(separator);
    out.append(p + i, size_t(group));
  }
  return out;
}

int32_t text_to_int(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && is_space(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
    v = std::min<int64_t>(v * 10 + (s[i] - '0'), int64_t(1) << 32);  // saturated below
  v = negative ? -v : v;
  return int32_t(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                     std::numeric_limits<int32_t>::max()));
}

double text_to_real(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && is_space(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  auto digit = [&s](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  size_t start = i, mantissa_digits = 0;
  for (; digit(i); ++i) ++mantissa_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    for (; digit(i); ++i) ++mantissa_digits;
  }
  if (mantissa_digits == 0) return 0.0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t k = i + 1;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    if (digit(k)) {
      i = k;
      while (digit(i)) ++i;
    }
  }
  double v = 0.0;
  auto r = std::from_chars(s.data() + start, s.data() + i, v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    std::string copy(s.substr(start, i - start));  // strtod gives HUGE_VAL or 0 for these
    v = std::strtod(copy.c_str(), nullptr);
  }
  return negative ? -v : v;
}

// ---- type names and descriptions ----

text variant::upper_type_name() const {
  text out;
  if (entity_ && (tag_ == vtype::object || tag_ == vtype::array)) {
    out.assign("Unknown");
    entity_type_names(*this, &out, nullptr);
    return out;
  }
  switch (tag_) {
    case vtype::null: out.assign("NULL"); break;
    case vtype::integer: out.assign("INT"); break;
    case vtype::real: out.assign("REAL"); break;
    case vtype::boolean: out.assign("BOOL"); break;
    case vtype::string: out.assign("STRING"); break;
    case vtype::array: out.assign("ARRAY"); break;
    default: out.assign("Unknown"); break;
  }
  return out;
}

text variant::lower_type_name() const {
  text out;
  if (entity_ && (tag_ == vtype::object || tag_ == vtype::array)) {
    entity_type_names(*this, nullptr, &out);
    return out;
  }
  switch (tag_) {
    case vtype::null: out.assign("null"); break;
    case vtype::integer: out.assign("int"); break;
    case vtype::real: out.assign("real"); break;
    case vtype::boolean: out.assign("bool"); break;
    case vtype::string: out.assign("string"); break;
    case vtype::array: out.assign("Array"); break;
    default: break;
  }
  return out;
}

text variant::type_description() const {
  text out = lower_type_name();
  if (entity_ && !entity_->name().empty()) out.append(" ", 1).append(entity_->name());
  return out;
}

text variant::value_description() const {
  text out = type_description();
  text lower = lower_type_name();
  if (lower == "int" || lower == "real" || lower == "string" || lower == "bool") {
    out.append(":", 1);
    append_text(out, nullptr, true);
  }
  return out;
}

// ---- value methods ----

variant variant::call_method(std::string_view name, std::span<const variant> args,
                             bool parens) const {
  if (!parens && name == "value") return *this;
  auto arg = [&args](size_t i) -> const variant* { return i < args.size() ? &args[i] : nullptr; };
  switch (tag_) {
    case vtype::boolean:
      if (name == "toString") return variant(int_ ? "true" : "false");
      if (name == "toIntValue") return variant(int32_t(int_ != 0));
      if (name == "getName") return variant("bool");
      if (name == "getValue") return *this;
      warn(k_msg_illegal_bool_op);
      return variant();
    case vtype::integer:
    case vtype::real: {
      if (!parens) break;
      bool is_int = tag_ == vtype::integer;
      if (name == "toString") {
        const variant* a0 = arg(0);
        if (a0 && a0->is(vtype::string)) return variant(to_text(a0->str_.c_str()));
        if (!is_int) return variant(to_text());
        int radix = a0 && a0->is(vtype::integer) ? a0->int_ : 10;
        int group = arg(1) && arg(1)->is(vtype::integer) ? arg(1)->int_ : 0;
        std::string_view sep = arg(2) && arg(2)->is(vtype::string) ? arg(2)->str_.view() : ",";
        return variant(int_to_text(int_, radix, group, sep));
      }
      int32_t truncated = is_int ? int_ : trunc_to_int(real_);
      if (name == "toIntValue") return variant(truncated);
      if (name == "toRealValue") return variant(is_int ? double(int_) : real_);
      if (name == "toChar") {
        if (truncated >= 256) {
          char two[2] = {char((truncated / 256) % 256), char(truncated % 256)};
          return variant(text(two, size_t(2)));
        }
        return variant(text(char(truncated & 0xFF)));
      }
      if (name == "getLittle") return variant(is_int ? 0.0 : real_ - std::trunc(real_));
      if (name == "isInt") return variant(is_int);
      if (name == "isEven") return variant(is_int && (int_ & 1) == 0);
      if (name == "getName") return variant(is_int ? "int" : "real");
      if (name == "getValue") return *this;
      break;
    }
    case vtype::string: {
      variant result;
      if (g_string_methods && g_string_methods(*this, name, args, result)) return result;
      warn(k_msg_illegal_string_op);
      return variant();
    }
    case vtype::null:
      if (name == "toString") return variant("null");
      if (name == "getName") return variant("null");
      if (name == "getValue") return *this;
      if (g_warning_level > 1) warn(k_msg_illegal_null_op);
      return variant();
    default:
      warn(k_msg_illegal_op);
      return variant();
  }
  warn(k_msg_illegal_number_op);
  return variant();
}

}  // namespace orv
