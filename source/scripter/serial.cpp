// Value serialisation and its reading forms, pack and unpack, and the agent protocol.
//
// The writer walks a value once; a visited set of serial numbers (objects and methods share
// one numbering) turns every second meeting into a reference. The reader keeps the opposite
// map, from the serial a text names to the entity made for it, for one top-level read, so a
// reference read back is the very entity its definition made. Entities that a read makes are
// either attached where the text places them (a member, an element) or held through the
// calling statement; method and definition texts are copied into a code_pack the new entity
// owns, because the text they were read from is temporary.
#include "scripter/serial.h"

#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "document.h"
#include "platform/system.h"
#include "scramble.h"
#include "scripter/array.h"
#include "scripter/class.h"
#include "scripter/enum.h"
#include "scripter/error.h"
#include "scripter/exec.h"
#include "scripter/function.h"
#include "scripter/incfunc.h"
#include "scripter/scan.h"
#include "scripter/srcmgr.h"
#include "scripter/term.h"
#include "scripter/var.h"

namespace orv {

namespace {

// ---- messages ----
constexpr std::string_view k_msg_syntax = "Syntax Error";

// ---- fixed parts of the text form ----
constexpr std::string_view k_package_label = "Package://";
constexpr std::string_view k_packed_prefix = "PACKED:";
constexpr std::string_view k_encrypted_prefix = "ENCRYPTPACKED:";
constexpr std::string_view k_reply_head = "<SCRIPT>history.back();</SCRIPT>\n<!-- %%ORV:";
constexpr std::string_view k_reply_tail = "%% -->";
constexpr std::string_view k_object_base = "super _Object:new Object();";
constexpr std::string_view k_unpack_label = "unpack";
constexpr std::string_view k_value_unpack_label = "Value/unpack";

// Integers from this magnitude on take the packed form (when packing).
constexpr int64_t k_pack_threshold = 10000000;
// Nesting a data text may have; deeper texts are refused rather than read.
constexpr int k_max_data_depth = 200;



bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_b64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "0x" + 8 upper-case hexadecimal digits.
std::string serial_text(uint32_t serial) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string s = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) s += digits[(serial >> shift) & 0xF];
  return s;
}

// Reads "0x" and hexadecimal digits at p; false when there are none.
bool read_serial_number(const char*& p, uint32_t& serial) {
  if (p[0] != '0' || (p[1] != 'x' && p[1] != 'X') || !is_hex(p[2])) return false;
  p += 2;
  serial = 0;
  for (; is_hex(*p); ++p) {
    char c = *p;
    uint32_t d = c <= '9' ? uint32_t(c - '0') : uint32_t((c | 0x20) - 'a' + 10);
    serial = serial * 16 + d;
  }
  return true;
}

void le_bytes(uint64_t v, unsigned char* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint64_t from_le(const std::string& bytes, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(i < int(bytes.size()) ? bytes[size_t(i)] : 0);
  return v;
}

// The source text between two positions with blanks, tabs and line breaks removed at both ends.
std::string_view trimmed(const char* b, const char* e) {
  if (!b || !e || e <= b) return {};
  while (b < e && is_blank(*b)) ++b;
  while (e > b && is_blank(e[-1])) --e;
  return {b, size_t(e - b)};
}

// Where a class or record definition that starts at `start` ends: past the block of its body,
// after any parenthesised header parts.
const char* definition_end(const char* start) {
  if (!start) return start;
  const char* save = cur();
  const char* save_line = g_scan.line_start;
  cur() = start;
  const char* end = start;
  for (;;) {
    const char* p = skip_blanks();
    if (!p || !*p || *p == ';') {
      end = p;
      break;
    }
    if (*p == '(') {
      skip_group();
      continue;
    }
    if (*p == '{') {
      ++cur();
      end = find_block_extent().after;
      break;
    }
    skip_token();
  }
  cur() = save;
  g_scan.line_start = save_line;
  return end;
}

// ---- writing ----

std::unordered_set<uint32_t> g_visited;

void write_value(std::string& out, const variant& v, bool instance, bool packed);

void append_text(std::string& out, const text& t) { out.append(t.c_str(), t.length()); }

// A name of ASCII letters, digits and "_" that does not start with a digit: read back as the
// same name under any kanji code.
bool is_plain_name(const text& name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (uint32_t i = 0; i < name.length(); ++i) {
    unsigned char c = name[i];
    if (!(c == '_' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')))
      return false;
  }
  return true;
}

// A member name as the object form's reader takes it: bare when plain, otherwise quoted. A name
// is any string a script used as a key, so written bare it could close the form and run code.
void append_member_name(std::string& out, const text& name) {
  if (is_plain_name(name))
    append_text(out, name);
  else
    append_text(out, quote_text(name, '"'));
}

void write_packed_string(std::string& out, const char* s, size_t n) {
  text chars = packed_chars(s, n);
  unsigned char count[4];
  le_bytes(chars.length(), count, 4);
  out += "%S";
  append_text(out, packed_chars(reinterpret_cast<const char*>(count), 4));
  append_text(out, chars);
}

exectable* as_exectable(object* o) { return dynamic_cast<exectable*>(o); }

// The value a wrapper instance holds: the native value of the deepest part of its base chain.
variant wrapped_value(object* o) {
  object* deepest = o;
  for (int links = 0; deepest->super_instance() && links < 1000; ++links) deepest = deepest->super_instance();
  if (const void* native = deepest->native_data()) return *static_cast<const wrapper*>(native);
  return deepest->value().entity() == deepest ? variant() : deepest->value();
}

bool is_builtin_instance(object* o, std::string_view name) {
  auto* e = dynamic_cast<Equipment*>(o);
  return e && e->is_instance() && e->name().view() == name;
}

void write_members(std::string& out, object* o, bool instance, bool packed, bool& wrote) {
  auto separate = [&] {
    if (wrote) out += ',';
    wrote = true;
  };
  for (pcbel* c = o->first_child(); c; c = c->next_sibling()) {
    variable* child = c->as_variable();
    if (!child) continue;
    const variant& value = child->value();
    variable* held = value.entity();
    object* held_object = held ? held->as_object() : nullptr;
    if (held_object && (held_object->kind() & k_kind_class)) continue;
    object* child_object = child->as_object();
    if (!instance && child_object && (child_object->kind() & k_mask_callable) && held == child) continue;
    if (child->name().view() == "_Object") {
      if (instance) {
        separate();
        out += k_object_base;
      }
      continue;
    }
    if (child->name().empty()) continue;
    separate();
    if (child_object && child_object == o->super_instance()) out += "super ";
    append_member_name(out, child->name());
    out += (!held || held == child) ? ':' : '=';
    write_value(out, value, instance, packed);
  }
}

void write_object(std::string& out, object* o, bool instance, bool packed) {
  std::string serial = serial_text(o->serial());
  out += "object/*";
  if (g_visited.count(o->serial())) {
    out += "ref=" + serial + "*/{}";
    return;
  }
  out += "def=" + serial;
  object* owner = o->owner();
  if (o->kind() & k_kind_proxy) {
    out += ":proxy";
    instance = true;
  } else if (instance && owner && owner != o &&
             (owner->kind() & (k_kind_class | k_kind_module | k_kind_record))) {
    out += ":instance";
  }
  out += "*/";
  // The reader takes an identifier before "{"; a name that is none (a key it was stored under)
  // is left out rather than written where the reader would run it.
  const text& name = o->name();
  if (!name.empty() && name[0] != '_' && identifier_length(name.c_str()) == int(name.length()))
    append_text(out, name);
  g_visited.insert(o->serial());
  out += '{';
  bool wrote = false;
  write_members(out, o, instance, packed, wrote);
  if (o->is_array()) {
    int32_t n = o->length();
    if (n > 0 && wrote) out += ',';
    for (int32_t i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      if (variant e; o->element_value(i, e)) write_value(out, e, instance, packed);
    }
  }
  out += '}';
}

void write_method(std::string& out, object* o, bool packed) {
  if (o->name().view() == "_Object") return;
  std::string serial = serial_text(o->serial());
  std::string head = "method" + serial + "/*";
  if (g_visited.count(o->serial())) {
    out += head + "ref=" + serial + "*/();";
    return;
  }
  g_visited.insert(o->serial());
  exectable* e = as_exectable(o);
  std::string definition = head + "def=" + serial + "*/";
  definition += trimmed(o->source(), e ? e->source_end() : nullptr);
  if (!packed) {
    out += definition;
    return;
  }
  out += '#';
  write_packed_string(out, definition.data(), definition.size());
}

void write_entity(std::string& out, variable* entity, bool instance, bool packed) {
  object* o = entity->as_object();
  if (!o || platform::stack_low()) return;
  uint32_t k = o->kind();
  if (k & k_kind_class) {
    out += "class ";
    append_text(out, o->name());
    out += trimmed(o->source(), definition_end(o->source()));
  } else if (k & k_kind_record) {
    out += "record ";
    append_text(out, o->name());
    out += trimmed(o->source(), definition_end(o->source()));
  } else if (k & k_kind_function) {
    exectable* e = as_exectable(o);
    out += "function ";
    append_text(out, o->name());
    out += trimmed(o->source(), e ? e->source_end() : nullptr);
  } else if ((k & k_kind_wrapper) && !o->super_instance()) {
    out += "new ";
    append_text(out, o->name());
    out += '(';
    write_value(out, wrapped_value(o), instance, false);
    out += ')';
  } else if (is_builtin_instance(o, "Date")) {
    out += "new Date(";
    if (g_date_serial_value) write_value(out, g_date_serial_value(o), instance, false);
    out += ')';
  } else if (is_builtin_instance(o, "Buffer")) {
    if (g_buffer_serial_form) append_text(out, g_buffer_serial_form(o));
  } else if (k & k_kind_expression) {
    exectable* e = as_exectable(o);
    out += "expat{";
    if (o->source() && e && e->source_end() > o->source()) out.append(o->source(), e->source_end());
    out += '}';
  } else if (k & k_kind_method) {
    write_method(out, o, packed);
  } else if (o->is_enum_element()) {
    out += "enum ";
    pcbel* en = o->parent();
    if (en && !en->name().empty()) {
      append_text(out, en->name());
      out += '.';
    }
    append_text(out, o->name());
    out += '{';
    write_value(out, o->value(), instance, packed);
    out += '}';
  } else {
    write_object(out, o, instance, packed);
  }
}

void write_value(std::string& out, const variant& v, bool instance, bool packed) {
  // A holder of an enum element writes the element, whose value alone would lose it.
  if (variable* e = v.entity() ? v.entity()->last_target() : nullptr; e && e->is_enum_element())
    return write_entity(out, e, instance, packed);
  const variant& d = v.referenced();
  switch (d.type()) {
    case vtype::null:
      return;
    case vtype::integer: {
      int32_t i = d.as_int();
      int64_t magnitude = i < 0 ? -int64_t(i) : int64_t(i);
      if (packed && magnitude >= k_pack_threshold) {
        unsigned char b[4];
        le_bytes(uint32_t(i), b, 4);
        out += "%I";
        append_text(out, packed_chars(reinterpret_cast<const char*>(b), 4));
      } else {
        append_text(out, int_to_text(i));
      }
      return;
    }
    case vtype::real: {
      double r = d.as_real();
      uint64_t bits;
      std::memcpy(&bits, &r, sizeof bits);
      unsigned char b[8];
      le_bytes(bits, b, 8);
      out += "%R";
      append_text(out, packed_chars(reinterpret_cast<const char*>(b), 8));
      return;
    }
    case vtype::boolean:
      out += d.as_int() ? "%T" : "%F";
      return;
    case vtype::string:
      if (packed)
        write_packed_string(out, d.as_string().c_str(), d.as_string().length());
      else
        append_text(out, quote_text(d.as_string(), '"'));
      return;
    case vtype::object:
    case vtype::array:
      if (variable* e = d.entity()) write_entity(out, e, instance, packed);
      return;
  }
}

// ---- reading ----

// What the reading forms met in the current top-level read defined, by the serial the text
// gave them.
std::unordered_map<uint32_t, std::unique_ptr<watch<variable>>> g_read_defs;
int g_read_depth = 0;

void remember(uint32_t serial, variable* e) {
  auto& w = g_read_defs[serial];
  if (!w) w = std::make_unique<watch<variable>>();
  *w = e;
}

variable* recall(uint32_t serial) {
  auto it = g_read_defs.find(serial);
  return it == g_read_defs.end() ? nullptr : it->second->get();
}

void (*g_prior_object_literal)(object*, variant&) = nullptr;
void (*g_prior_method_literal)(object*, variant&, bool) = nullptr;
void (*g_prior_enum_literal)(object*, variant&) = nullptr;

void syntax_error(variant& out) {
  ORV_ERROR(k_msg_syntax);
  out = variant();
}

// Moves an executable's text into a code_pack it owns: the text it was read from goes away.
void keep_source(exectable* e) {
  const char* start = e->source();
  const char* end = e->source_end();
  if (!start || !end || end < start) return;
  auto* pack = new code_pack(text(start, end));
  e->append_child(pack);
  e->set_source(pack->code().c_str());
  e->set_source_end(pack->code().c_str() + pack->code().length());
}

// Decodes `count` packed characters at p; false when they are not all there.
bool read_packed_chars(const char* p, size_t count, std::string& bytes) {
  for (size_t i = 0; i < count; ++i)
    if (!is_b64(p[i])) return false;
  bytes = base64_decode(p, count);
  return true;
}

// "%" has been read: T, F, I + 6, R + 11, S + 6 + n packed characters.
void read_packed_literal(variant& out) {
  const char* p = cur();
  std::string bytes;
  switch (*p) {
    case 'T':
    case 'F':
      out = variant(*p == 'T');
      cur() = p + 1;
      return;
    case 'I':
      if (!read_packed_chars(p + 1, 6, bytes)) return syntax_error(out);
      out = variant(int32_t(uint32_t(from_le(bytes, 4))));
      cur() = p + 7;
      return;
    case 'R': {
      if (!read_packed_chars(p + 1, 11, bytes)) return syntax_error(out);
      uint64_t bits = from_le(bytes, 8);
      double r;
      std::memcpy(&r, &bits, sizeof r);
      out = variant(r);
      cur() = p + 12;
      return;
    }
    case 'S': {
      if (!read_packed_chars(p + 1, 6, bytes)) return syntax_error(out);
      auto count = int32_t(uint32_t(from_le(bytes, 4)));
      if (count < 0 || size_t(count) > std::strlen(p + 7) || !read_packed_chars(p + 7, size_t(count), bytes))
        return syntax_error(out);
      out = variant(text(bytes.data(), bytes.size()));
      cur() = p + 7 + count;
      return;
    }
    default:
      return syntax_error(out);
  }
}

bool is_ancestor(const pcbel* a, const pcbel* of) {
  for (const pcbel* p = of; p; p = p->parent())
    if (p == a) return true;
  return false;
}

// One member of an object form: the child itself for ":" and an entity made by this read that
// has no place yet, otherwise a variable holding the value.
void attach_member(object* o, std::string_view name, char separator, bool is_super, variant v) {
  settle_value(v);
  variable* held = v.entity();
  object* held_object = held ? held->as_object() : nullptr;
  if (separator == ':' && held_object && !held_object->parent() && !is_ancestor(held_object, o) &&
      !o->find_child(name)) {
    held_object->set_name(text(name));
    o->append_child(held_object);
    if (held_object->kind() & k_mask_callable) held_object->set_home(o);
  } else {
    pcbel* existing = o->find_child(name);
    variable* slot = existing ? existing->as_variable() : nullptr;
    if (!slot) {
      slot = new variable(text(name));
      o->append_child(slot);
    }
    slot->set_value(v);
  }
  if (is_super && held_object && held_object != o) o->set_super_instance(held_object);
}

// A value inside an object form: "expat{…}" is a live expression with its own copy of the text.
void read_item_value(object* scope, variant& out) {
  char c = peek();
  if (c == ',' || c == '}' || c == ';' || c == '\0') {
    out = variant();
    return;
  }
  if (starts_with(cur(), "expat{")) {
    cur() += 6;
    const char* start = cur();
    skip_expression();
    const char* end = cur();
    if (peek() != '}') return syntax_error(out);
    ++cur();
    auto* e = new RuntimeExpression(text());
    e->keep_copy(start, end);
    out = variant(static_cast<variable*>(e));
    return;
  }
  evaluate(scope, out);
}

// The braces of an object form: members ("super" name ":" or "=" value), then elements, where
// an empty position is a missing element.
void read_object_body(object* scope, object* o) {
  ++cur();  // "{"
  int32_t index = 0;
  bool have_item = false;
  for (;;) {
    if (g_unwinding) return;
    char c = peek();
    if (c == '\0') return (void)ORV_ERROR(k_msg_syntax);
    if (c == '}') {
      ++cur();
      return;
    }
    if (c == ',') {
      ++cur();
      if (!have_item) ++index;
      have_item = false;
      continue;
    }
    if (c == ';') {
      ++cur();
      continue;
    }
    const char* before = cur();
    bool is_super = match_keyword("super");
    skip_blanks();
    const char* name_at = cur();
    // A name that is no identifier comes quoted.
    bool quoted = !at_end() && (*name_at == '"' || *name_at == '\'');
    int n = 0;
    if (quoted) {
      skip_token(true);
      n = int(cur() - name_at);
      cur() = name_at;
    } else if (!at_end()) {
      n = identifier_length(name_at);
    }
    const char* after = cur() + n;
    while (n > 0 && is_blank(*after)) ++after;
    bool member = n > 0 && ((*after == ':' && after[1] != '=' && after[1] != ':') || (*after == '=' && after[1] != '='));
    if (member) {
      text decoded = quoted ? text(name_at + 1, n - 2, true) : text();
      std::string_view name = quoted ? decoded.view() : std::string_view(name_at, size_t(n));
      char separator = *after;
      cur() = after + 1;
      variant v;
      read_item_value(scope, v);
      if (!g_unwinding) attach_member(o, name, separator, is_super, v);
    } else {
      if (is_super) cur() = before;
      variant v;
      read_item_value(scope, v);
      settle_value(v);
      if (!g_unwinding) o->put_element(index, v);
      ++index;
    }
    have_item = true;
    if (cur() == before) {
      ++cur();
      return (void)ORV_ERROR(k_msg_syntax);
    }
  }
}

object* make_object(object* scope, std::string_view name, bool instance, bool proxy) {
  if (proxy) return new Proxy(text(name));
  if (instance && !name.empty() && scope) {
    object* klass = scope->find_class(name);
    if (!klass) klass = scope->find_module_or_record(name);
    // Membership only: the instance is filled from the text, no constructor runs.
    if (klass && (klass->kind() & k_mask_class_or_record) && !(klass->kind() & k_kind_builtin_class))
      return new Object(text(name), klass);
  }
  if (name.empty()) return new Array();
  return new Object(text(name));
}

// "object" has been read. "/*def=" and "/*ref=" terms are read here; the rest is the object
// literal of the class layer.
void read_object_term(object* scope, variant& out) {
  const char* p = cur();
  bool def = starts_with(p, "/*def=");
  if (!def && !starts_with(p, "/*ref=")) {
    if (g_prior_object_literal) return g_prior_object_literal(scope, out);
    return syntax_error(out);
  }
  p += 6;
  uint32_t serial = 0;
  if (!read_serial_number(p, serial)) return syntax_error(out);
  bool instance = false, proxy = false;
  if (starts_with(p, ":instance")) {
    instance = true;
    p += 9;
  } else if (starts_with(p, ":proxy")) {
    proxy = true;
    p += 6;
  }
  if (!starts_with(p, "*/")) return syntax_error(out);
  cur() = p + 2;
  if (!def) {
    if (peek() == '{') {
      ++cur();
      if (peek() != '}') return syntax_error(out);
      ++cur();
    }
    variable* e = recall(serial);
    out = e ? variant(e) : variant();
    return;
  }
  skip_blanks();
  int n = at_end() ? 0 : identifier_length(cur());
  std::string_view name(cur(), size_t(n));
  cur() += n;
  if (peek() != '{') return syntax_error(out);
  object* o = make_object(scope, name, instance, proxy);
  remember(serial, o);
  out = variant(static_cast<variable*>(o));
  read_object_body(scope, o);
}

// "method" has been read and "0x" follows: a method definition or reference term.
void read_method_term(object* scope, variant& out, bool is_function) {
  const char* p = cur();
  if (is_function || p[0] != '0' || (p[1] != 'x' && p[1] != 'X')) {
    if (g_prior_method_literal) return g_prior_method_literal(scope, out, is_function);
    return syntax_error(out);
  }
  uint32_t serial = 0;
  if (!read_serial_number(p, serial)) return syntax_error(out);
  bool def = starts_with(p, "/*def=");
  if (!def && !starts_with(p, "/*ref=")) return syntax_error(out);
  p += 6;
  if (!read_serial_number(p, serial) || !starts_with(p, "*/")) return syntax_error(out);
  cur() = p + 2;
  if (!def) {
    if (peek() == '(') skip_group();
    if (peek() == ';') ++cur();
    variable* e = recall(serial);
    out = e ? variant(e) : variant();
    return;
  }
  if (!g_prior_method_literal) return syntax_error(out);
  g_prior_method_literal(scope, out, false);
  object* o = out.entity() ? out.entity()->as_object() : nullptr;
  if (exectable* e = o ? as_exectable(o) : nullptr) {
    keep_source(e);
    remember(serial, e);
  }
  clear_scan_caches();  // positions cached while reading lie in a text that is going away
}

// "enum" has been read: "enum E.x{c}" names an element of an existing enum; without such an
// enum the constant stands for it. Everything else is the enum literal of the enum layer.
void read_enum_term(object* scope, variant& out) {
  const char* save = cur();
  skip_blanks();
  int n = at_end() ? 0 : identifier_length(cur());
  std::string_view first(cur(), size_t(n));
  cur() += n;
  std::string_view second;
  if (n > 0 && peek() == '.') {
    ++cur();
    skip_blanks();
    int m = at_end() ? 0 : identifier_length(cur());
    second = std::string_view(cur(), size_t(m));
    cur() += m;
  }
  if (n > 0 && peek() == '{') {
    variable* element = nullptr;
    if (variable* v = scope ? scope->resolve(first, true, false) : nullptr) {
      v = v->last_target();
      if (!second.empty() && v->is_enum()) {
        pcbel* c = v->find_child(second);
        element = c ? c->as_variable() : nullptr;
      } else if (second.empty()) {
        element = v;
      }
    }
    if (element && element->is_enum_element()) {
      ++cur();
      skip_expression();
      if (peek() != '}') return syntax_error(out);
      ++cur();
      out = variant(element);
      return;
    }
    if (!second.empty() || !g_prior_enum_literal) {
      ++cur();
      evaluate(scope, out);
      out.dereference();
      if (peek() != '}') return syntax_error(out);
      ++cur();
      return;
    }
  }
  cur() = save;
  if (g_prior_enum_literal) return g_prior_enum_literal(scope, out);
  syntax_error(out);
}

// ---- the data check ----

struct data_checker {
  const char* p;
  const char* end;

  void blanks() {
    while (p < end && is_blank(*p)) ++p;
  }
  bool at(std::string_view s) const {
    return size_t(end - p) >= s.size() && std::memcmp(p, s.data(), s.size()) == 0;
  }
  bool word(std::string_view w) {
    if (!at(w) || (p + w.size() < end && is_word_byte(p[w.size()]))) return false;
    p += w.size();
    return true;
  }
  bool identifier() {
    if (p >= end) return false;
    std::string copy(p, size_t(end - p) < 256 ? size_t(end - p) : 256);
    int n = identifier_length(copy.c_str());
    if (n <= 0) return false;
    p += n;
    return true;
  }
  bool digits(bool (*ok)(char)) {
    const char* start = p;
    while (p < end && ok(*p)) ++p;
    return p > start;
  }
  bool number() {
    if (at("0x") || at("0X")) return p += 2, digits(is_hex);
    if (at("0b") || at("0B")) return p += 2, digits([](char c) { return c == '0' || c == '1'; });
    if (at("0o") || at("0O")) return p += 2, digits([](char c) { return c >= '0' && c <= '7'; });
    auto dec = [](char c) { return c >= '0' && c <= '9'; };
    bool any = digits(dec);
    if (p < end && *p == '.') {
      ++p;
      any = digits(dec) || any;
    }
    if (!any) return false;
    if (p < end && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < end && *p == '-') ++p;
      if (p < end && *p == '+') ++p;
      if (!digits(dec)) return false;
    }
    return p >= end || !(is_word_byte(*p) || *p == '.');
  }
  bool string() {
    char quote = *p++;
    while (p < end) {
      char c = *p;
      if (c == quote) return ++p, true;
      if (c == '\n' || c == '\r' || c == '\0') return false;
      if (c == '%' && p + 1 < end && p[1] == '{') return false;  // interpolation runs code
      if (c == '\\') {
        p += 2;
        continue;
      }
      int n = char_len(p);
      p += (n == 2 && p + 1 < end) ? 2 : 1;
    }
    return false;
  }
  bool packed_chars_at(size_t count) {
    if (size_t(end - p) < count) return false;
    for (size_t i = 0; i < count; ++i)
      if (!is_b64(p[i])) return false;
    p += count;
    return true;
  }
  bool packed() {
    ++p;  // "%"
    if (p >= end) return false;
    char c = *p++;
    if (c == 'T' || c == 'F') return true;
    if (c == 'I') return packed_chars_at(6);
    if (c == 'R') return packed_chars_at(11);
    if (c != 'S' || !packed_chars_at(6)) return false;
    auto count = int32_t(uint32_t(from_le(base64_decode(p - 6, 6), 4)));
    return count >= 0 && packed_chars_at(size_t(count));
  }
  // A literal argument of new Date(…): number, string, packed literal, true, false, null.
  bool literal() {
    blanks();
    if (p >= end) return false;
    if (*p == '-' || *p == '+') ++p;
    if (p < end && (*p == '"' || *p == '\'')) return string();
    if (p < end && *p == '%') return packed();
    if (word("true") || word("false") || word("null")) return true;
    return number();
  }
  bool construction() {
    blanks();
    if (word("Object")) {
      blanks();
      if (!at("(")) return false;
      ++p;
      blanks();
      return at(")") && ++p;
    }
    bool buffer = word("Buffer");
    if (!buffer && !word("Date")) return false;
    blanks();
    if (!at("(")) return false;
    ++p;
    blanks();
    if (at(")")) return ++p, !buffer;
    for (;;) {
      if (buffer) {
        blanks();
        if (p >= end || *p != '"' || !string()) return false;
      } else if (!literal()) {
        return false;
      }
      blanks();
      if (at(")")) return ++p, true;
      if (buffer || !at(",")) return false;
      ++p;
    }
  }
  // The braces of an initialiser or an object form: entries are "name: value", "name = value",
  // "string: value" (not in "["), a value, or empty.
  bool braces(char close, bool named_entries, int depth) {
    ++p;
    for (;;) {
      blanks();
      if (p >= end) return false;
      if (*p == close) return ++p, true;
      if (*p == ',' || *p == ';') {
        ++p;
        continue;
      }
      const char* entry = p;
      if (named_entries) {
        word("super");
        blanks();
        bool key = identifier() || (p < end && (*p == '"' || *p == '\'') && string());
        if (key) {
          blanks();
          if (p < end && (*p == ':' || *p == '=') && !(p + 1 < end && p[1] == '=')) {
            ++p;
            blanks();
            if (p < end && (*p == ',' || *p == close || *p == ';')) continue;  // an empty member
            if (!value(depth + 1) || !entry_ends(close)) return false;
            continue;
          }
        }
        p = entry;
      }
      if (!value(depth + 1) || !entry_ends(close)) return false;
    }
  }
  // Only a separator or the closing bracket may follow an entry: anything else would continue
  // the expression (an index, a call, an operator).
  bool entry_ends(char close) {
    blanks();
    return p < end && (*p == ',' || *p == close || *p == ';');
  }
  bool object_term(int depth) {
    bool def = at("/*def=0x") || at("/*def=0X");
    if (!def && !at("/*ref=0x") && !at("/*ref=0X")) return false;
    p += 8;
    if (!digits(is_hex)) return false;
    if (def && at(":instance")) p += 9;
    if (!at("*/")) return false;
    p += 2;
    blanks();
    if (!def) {
      if (!at("{")) return true;
      ++p;
      blanks();
      return at("}") && ++p;
    }
    if (p < end && *p != '{') identifier();
    blanks();
    return at("{") && braces('}', true, depth);
  }
  bool enum_term(int depth) {
    blanks();
    if (!identifier()) return false;
    blanks();
    if (at(".")) {
      ++p;
      blanks();
      if (!identifier()) return false;
      blanks();
    }
    if (!at("{")) return false;
    ++p;
    if (!value(depth + 1)) return false;
    blanks();
    return at("}") && ++p;
  }
  bool value(int depth) {
    if (depth > k_max_data_depth) return false;
    blanks();
    if (p >= end) return false;
    char c = *p;
    if (c == '-' || c == '+') {
      ++p;
      return p < end && (*p == '.' || (*p >= '0' && *p <= '9')) && number();
    }
    if ((c >= '0' && c <= '9') || c == '.') return number();
    if (c == '"' || c == '\'') return string();
    if (c == '%') return packed();
    if (c == '[') return braces(']', false, depth);
    if (c == '{') return braces('}', true, depth);
    if (word("true") || word("false") || word("null")) return true;
    if (word("object")) return object_term(depth);
    if (word("enum")) return enum_term(depth);
    if (word("new")) return construction();
    return false;
  }
};

// ---- pack ----

// The "#+" scrambled form under a random key from 17 to 255 (256 would wrap to the key 0),
// then Base64. A text already in that form is only encoded.
text scramble_and_encode(const text& plain) {
  if (starts_with(plain.c_str(), "#+")) return base64_encode(plain.c_str(), plain.length());
  auto key = static_cast<unsigned char>(17 + platform::random15() % 239);
  text scrambled = scramble(plain.c_str(), plain.length(), key);
  std::string bytes = "#+";
  bytes += char(key);
  bytes.append(scrambled.c_str(), scrambled.length());
  return base64_encode(bytes.data(), bytes.size());
}

object* calling_context() {
  variable* v = g_scan.body ? g_scan.body->as_variable() : nullptr;
  object* o = v ? v->as_object() : nullptr;
  return o ? o : g_root_object;
}

bool instance_flag(const argument* args) {
  variant flag = arg_value(args, 1);
  return flag.is(vtype::boolean) ? flag.as_int() != 0 : true;
}

// ---- the agent protocol ----

void agent_reply(const variant& value) {
  text reply(k_reply_head);
  reply.append(serialize(value, true, true));
  reply.append(k_reply_tail);
  document::write(reply);
}

// The function or method a request names: a name, or names joined by ".", that reaches an
// executable the script itself defined (built-ins, externs and preset methods are refused).
object* requested_callee(object* root, const variant& named) {
  variant v = named.referenced();
  object* callee = nullptr;
  if (v.is(vtype::string)) {
    std::string path(v.as_string().view());
    const char* p = path.c_str();
    object* scope = root;
    for (bool first = true;; first = false) {
      int n = identifier_length(p);
      if (n <= 0 || !scope) return nullptr;
      std::string_view name(p, size_t(n));
      variable* found = first ? scope->resolve(name, true, false) : scope->resolve(name, false, true);
      found = found ? found->last_target() : nullptr;
      callee = found ? found->as_object() : nullptr;
      p += n;
      if (!*p) break;
      if (*p != '.') return nullptr;
      ++p;
      scope = callee;
    }
  } else if (v.entity()) {
    callee = v.entity()->as_object();
  }
  if (!callee || !(callee->kind() & k_mask_callable)) return nullptr;
  if (callee->kind() & (k_kind_builtin_class | k_kind_extern)) return nullptr;
  if (dynamic_cast<Equipment*>(callee) || !as_exectable(callee) || !callee->source()) return nullptr;
  return callee;
}

bool agent_call(object* root, variant& out) {
  pcbel* m = root->find_child("_METHOD_");
  variable* method = m ? m->as_variable() : nullptr;
  if (!method) return false;
  object* callee = requested_callee(root, method->value());
  if (!callee) return false;
  auto* args = new argument(nullptr);
  pcbel* a = root->find_child("_ARGS_");
  if (variable* values = a ? a->as_variable() : nullptr) {
    variant v = values->value().referenced();
    object* array = v.is(vtype::array) && v.entity() ? v.entity()->as_object() : nullptr;
    if (array) {
      for (int32_t i = 0, n = array->length(); i < n; ++i) {
        variant e;
        array->element_value(i, e);
        args->append(e);
      }
    } else if (!v.is_null()) {
      args->append(v);
    }
  }
  object* self = callee->home() ? callee->home() : root;
  if (g_definitions.call)
    g_definitions.call(callee, out, args, self);
  else
    callee->call(out, args, self);
  delete args;
  return !g_unwinding;
}

}  // namespace

text packed_chars(const char* bytes, size_t length) {
  text t = base64_encode(bytes, length);
  uint32_t n = t.length();
  while (n > 0 && t[n - 1] == '=') --n;
  return t.substring(0, n);
}

text serialize(const variant& v, bool instance, bool packed, bool continuation) {
  if (!continuation) g_visited.clear();
  std::string out;
  write_value(out, v, instance, packed);
  return text(out.data(), out.size());
}

bool is_data_text(std::string_view s) {
  data_checker c{s.data(), s.data() + s.size()};
  if (!c.value(0)) return false;
  c.blanks();
  return c.p == c.end;
}

variant read_serial(std::string_view source, std::string_view label, object* context,
                    bool own_unit) {
  std::string code(source);
  if (code.compare(0, 2, "#+") == 0 && code.size() >= 3) {
    char* end = unscramble(code.data(), long(code.size()) - 3);
    code.resize(size_t(end - code.data()));
  }
  size_t start_at = 0;
  while (start_at < code.size() && is_blank(code[start_at])) ++start_at;
  auto* pack = new code_pack(text(code.data() + start_at, code.size() - start_at));
  const char* start = pack->code().c_str();

  text unit_name(own_unit ? std::string_view() : k_package_label);
  unit_name.append(label);
  SrcMgr* unit = register_unit(unit_name.view(), start, cur());
  auto* body = new Body(text(label));
  body->set_home(context ? context : g_root_object);
  body->set_source(start);

  const char* save = cur();
  const char* save_line = g_scan.line_start;
  const char* save_statement = g_scan.statement_start;
  pcbel* save_body = g_scan.body;
  if (g_read_depth++ == 0) g_read_defs.clear();
  cur() = start;
  g_scan.line_start = start;
  g_scan.statement_start = start;
  g_scan.body = body;

  variant out;
  statement_fn define = nullptr;
  if (match_keyword("class")) define = g_statements.class_definition;
  else if (match_keyword("record")) define = g_statements.record_definition;
  else if (match_keyword("function") && peek() != '(') define = g_statements.function_definition;
  else cur() = start;
  object* defined = nullptr;
  if (define) {
    (void)define(body, k_flag_public);
    pcbel* made = body->last_child();
    variable* v = made ? made->as_variable() : nullptr;
    defined = v ? v->as_object() : nullptr;
  } else {
    // The text dies after reading: methods read back copy their source.
    transient_text reading(start);
    if (starts_with(start, "expat{")) {
      read_item_value(body, out);
    } else {
      evaluate(body, out);
      out.dereference();
    }
  }
  if (defined) {
    defined->unlink();
    defined->append_child(pack);  // the definition's source positions lie in this text
    pack = nullptr;
    out = variant(static_cast<variable*>(defined));
  }

  // The reading body and what it owns die below: a text that names them ("thishere") reads as
  // nothing rather than as a value that outlives its entity.
  for (pcbel* p = out.entity(); p; p = p->parent())
    if (p == body) {
      out = variant();
      break;
    }

  --g_read_depth;
  cur() = save;
  g_scan.line_start = save_line;
  g_scan.statement_start = save_statement;
  g_scan.body = save_body;
  destroy(body);
  delete pack;
  destroy_unit(unit);
  clear_scan_caches();
  if (variable* e = out.entity(); e && !e->parent()) hold_call_result(e);
  return out;
}

void install_serial() {
  g_definitions.packed_literal = read_packed_literal;
  if (g_definitions.object_literal != read_object_term) {
    g_prior_object_literal = g_definitions.object_literal;
    g_definitions.object_literal = read_object_term;
  }
  if (g_definitions.method_literal != read_method_term) {
    g_prior_method_literal = g_definitions.method_literal;
    g_definitions.method_literal = read_method_term;
  }
  if (g_definitions.enum_literal != read_enum_term) {
    g_prior_enum_literal = g_definitions.enum_literal;
    g_definitions.enum_literal = read_enum_term;
  }
  g_statements.agent_reply = agent_reply;
  g_statements.agent_call = agent_call;
}

// ---- built-in rows ----

// pack(v[, plain])
variant& fn_pack(variant& out, Equipment*, argument* args) {
  text s = serialize(arg_value(args, 0), true, false);
  return out = variant(arg_true(args, 1) ? s : scramble_and_encode(s));
}

// unpack(text[, plain])
variant& fn_unpack(variant& out, Equipment*, argument* args) {
  variant v = arg_value(args, 0);
  if (!v.is(vtype::string) || v.as_string().empty()) return out = variant();
  const text& s = v.as_string();
  if (arg_true(args, 1)) return out = read_serial(s.view(), k_unpack_label, calling_context());
  std::string plain = base64_decode(s.c_str(), s.length());
  return out = read_serial(plain, k_unpack_label, calling_context());
}

// System.serialize(v[, instance])
variant& fn_system_serialize(variant& out, Equipment*, argument* args) {
  if (arg_count(args) == 0) return out = variant(text());
  return out = variant(serialize(arg_value(args, 0), instance_flag(args), false));
}

// System.pack(v[, instance[, encrypt]]): "PACKED:" text, or "ENCRYPTPACKED:" scrambled Base64
// unless argument 2 is false.
variant& fn_system_pack(variant& out, Equipment*, argument* args) {
  if (arg_count(args) == 0) return out = variant(text());
  text s = serialize(arg_value(args, 0), instance_flag(args), false);
  text result;
  if (arg_false(args, 2)) {
    result = text(k_packed_prefix);
    result.append(s);
  } else {
    result = text(k_encrypted_prefix);
    result.append(scramble_and_encode(s));
  }
  return out = variant(result);
}

// System.unpack(text), Unpack, eval
variant& fn_system_unpack(variant& out, Equipment*, argument* args) {
  variant v = arg_value(args, 0);
  if (!v.is(vtype::string) || v.as_string().empty()) return out = variant();
  std::string_view s = v.as_string().view();
  if (s.substr(0, k_encrypted_prefix.size()) == k_encrypted_prefix) {
    s.remove_prefix(k_encrypted_prefix.size());
    std::string plain = base64_decode(s.data(), s.size());
    return out = read_serial(plain, k_value_unpack_label, calling_context());
  }
  if (s.substr(0, k_packed_prefix.size()) == k_packed_prefix) s.remove_prefix(k_packed_prefix.size());
  return out = read_serial(s, k_value_unpack_label, calling_context());
}

}  // namespace orv
