// StringBuffer: the record behind a StringBuffer instance and its methods.
//
// The record keeps the text in its wrapped value (so reading the instance gives the string),
// the cursor as a character index (-1 before the first character, the length after the last)
// and the byte position that index stands for (-1 when there is none). Every change of the
// cursor goes through seek(), and every change of the text re-seats the cursor from the start,
// so the two never disagree and no position lies outside the text or inside a character.
#include "scripter/stringbuffer.h"

#include <cmath>
#include <cstring>

#include "scripter/report.h"
#include "scripter/wrapper.h"

namespace orv {

namespace {

// ---- messages ----
constexpr std::string_view k_msg_construct_mismatch = " to Wrapper construct. Type mismatch.";

// Bytes [from, to) of t (a count of 0 would mean "to the end" to text::substring).
text slice(const text& t, uint32_t from, uint32_t to) {
  return to > from ? text(t.c_str() + from, size_t(to - from)) : text();
}

class buffer_record : public wrapper {
 public:
  explicit buffer_record(const text& t) : wrapper(variant(t)) { reset(); }

  const text& str() const { return as_string(); }
  int32_t index() const { return index_; }
  int32_t length() const { return length_; }

  // The byte length of the character at byte p: 1 or 2, never past the end.
  uint32_t step(uint32_t p) const {
    const text& t = str();
    if (p >= t.length()) return 0;
    int n = char_len(t.c_str() + p);
    return n == 2 && p + 2 <= t.length() ? 2 : 1;
  }

  // Moves the cursor to character n; the new index.
  int32_t seek(int64_t n) {
    const text& t = str();
    if (n >= length_) {
      index_ = length_;
      pos_ = t.empty() ? -1 : int32_t(t.length());
    } else if (n < 0) {
      index_ = -1;
      pos_ = -1;
    } else if (n < index_) {
      index_ = int32_t(n);
      pos_ = int32_t(offset_of(index_));
    } else {
      if (index_ < 0) {
        index_ = 0;
        pos_ = 0;
      }
      while (index_ < n) {
        pos_ += int32_t(step(uint32_t(pos_)));
        ++index_;
      }
    }
    return index_;
  }

  // Byte offset of the first n characters (the end when there are fewer).
  uint32_t offset_of(int64_t n) const {
    uint32_t p = 0;
    for (int64_t i = 0; i < n && p < str().length(); ++i) p += step(p);
    return p;
  }

  int32_t count_of(const text& t) const {
    int32_t n = 0;
    for (uint32_t p = 0; p < t.length(); ++n) {
      int c = char_len(t.c_str() + p);
      p += c == 2 && p + 2 <= t.length() ? 2 : 1;
    }
    return n;
  }

  // The character at the cursor; empty before the first and after the last.
  text current() const {
    if (index_ < 0 || pos_ < 0 || uint32_t(pos_) >= str().length()) return text();
    return slice(str(), uint32_t(pos_), uint32_t(pos_) + step(uint32_t(pos_)));
  }

  // Characters [from, to) of the text.
  text chars(int64_t from, int64_t to) const {
    if (to <= from) return text();
    return slice(str(), offset_of(from), offset_of(to));
  }

  bool at_position() const { return pos_ >= 0; }
  uint32_t position() const { return uint32_t(pos_); }

  // Replaces the text and puts the cursor at character n (-1: before the first).
  void replace(const text& t, int64_t n) {
    variant::operator=(variant(t));
    reset();
    seek(n);
  }

 private:
  void reset() {
    length_ = count_of(str());
    index_ = -1;
    pos_ = -1;
  }

  int32_t index_ = -1;
  int32_t pos_ = -1;
  int32_t length_ = 0;
};

buffer_record* record_of(Equipment* method) {
  Equipment* inst = wrapper_instance(method);
  return inst ? dynamic_cast<buffer_record*>(static_cast<wrapper*>(inst->native_data())) : nullptr;
}

// An integer parameter: an int as it is, a real truncated, anything else 0; `fallback` when the
// argument is missing.
int64_t int_param(argument* args, int32_t i, int64_t fallback) {
  if (i >= arg_count(args)) return fallback;
  variant v = arg_value(args, i);
  if (v.is(vtype::integer)) return v.as_int();
  if (v.is(vtype::real) && std::isfinite(v.as_real()) && std::fabs(v.as_real()) < 4e18)
    return int64_t(v.as_real());
  return 0;
}

bool text_param(argument* args, int32_t i, text& out) {
  variant v = arg_value(args, i);
  if (!v.is(vtype::string)) return false;
  out = v.as_string();
  return true;
}

bool in_set(const text& ch, const text& set) { return !ch.empty() && ch.find_charset(set.c_str()) == 0; }

using method_fn = variant (*)(buffer_record& b, Equipment* inst, argument* args);

template <method_fn F>
variant& method(variant& out, Equipment* self, argument* args) {
  buffer_record* b = record_of(self);
  if (!b) return out = variant();
  return out = F(*b, wrapper_instance(self), args);
}

variant receiver(Equipment* inst) { return variant(static_cast<variable*>(inst)); }

// ---- methods ----

variant position(buffer_record& b, Equipment* inst, argument* args) {
  b.seek(int_param(args, 0, 0));
  return receiver(inst);
}

variant seekto(buffer_record& b, Equipment* inst, argument* args) {
  variant v = arg_value(args, 0);
  b.seek(int64_t(b.index()) + (v.is(vtype::integer) ? v.as_int() : 1));
  return receiver(inst);
}

variant length(buffer_record& b, Equipment*, argument*) { return variant(b.length()); }
variant cursor(buffer_record& b, Equipment*, argument*) { return variant(b.index()); }
variant getchar(buffer_record& b, Equipment*, argument*) { return variant(b.current()); }

variant getstring(buffer_record& b, Equipment*, argument* args) {
  if (b.str().empty()) return variant(text());
  int64_t n = int_param(args, 0, 0);
  if (n < 0) n = std::max<int64_t>(0, n + b.length() + 1);
  n = std::min<int64_t>(n, b.length());
  int64_t i = b.index();
  if (i < 0) return variant(b.chars(0, n));
  if (n > i) return variant(b.chars(i, n));
  return variant(b.chars(n, i));
}

variant ischar(buffer_record& b, Equipment*, argument* args) {
  text set;
  if (!text_param(args, 0, set)) return variant(false);
  if (b.index() < 0) b.seek(0);
  if (!in_set(b.current(), set)) return variant(false);
  b.seek(int64_t(b.index()) + 1);
  return variant(true);
}

variant isstring(buffer_record& b, Equipment*, argument* args) {
  text s;
  bool given = text_param(args, 0, s);
  if (b.index() < 0) b.seek(0);
  if (b.str().empty()) return variant(!given || s.empty());
  if (s.empty()) return variant(b.index() >= b.length());
  if (!b.at_position() || b.position() + s.length() > b.str().length() ||
      std::memcmp(b.str().c_str() + b.position(), s.c_str(), s.length()) != 0)
    return variant(false);
  b.seek(int64_t(b.index()) + b.count_of(s));
  return variant(true);
}

variant findchar(buffer_record& b, Equipment*, argument* args) {
  text set;
  if (!text_param(args, 0, set)) return variant(text());
  if (b.index() < 0) b.seek(0);
  for (int64_t i = b.index(); i < b.length(); ++i) {
    b.seek(i);
    text ch = b.current();
    if (in_set(ch, set)) return variant(ch);
  }
  b.seek(b.length());
  return variant(text());
}

// Character offset from the cursor of the first occurrence of `s` on a character boundary at
// or after it, or -1.
int64_t find_from_cursor(const buffer_record& b, const text& s) {
  const text& t = b.str();
  uint32_t p = b.at_position() ? b.position() : 0;
  for (int64_t k = 0;; ++k) {
    if (p + s.length() <= t.length() && std::memcmp(t.c_str() + p, s.c_str(), s.length()) == 0)
      return k;
    if (p >= t.length()) return -1;
    p += b.step(p);
  }
}

variant findstring(buffer_record& b, Equipment*, argument* args) {
  variant what = arg_value(args, 0);
  variant past_arg = arg_value(args, 1);
  bool past = past_arg.is(vtype::boolean) && past_arg.as_int() != 0;
  if (!what.is(vtype::string) && !what.is(vtype::array) && !what.is(vtype::object))
    return variant(text());
  if (b.index() < 0 || b.str().empty()) b.seek(0);
  text found;
  int64_t best = -1;
  if (what.is(vtype::string)) {
    found = what.as_string();
    best = find_from_cursor(b, found);
  } else if (variable* e = what.entity(); e && e->last_target()->as_object()) {
    object* list = e->last_target()->as_object();
    int32_t n = list->length();
    for (int32_t i = 0; i < n; ++i) {
      variable* el = list->element_at(i);
      if (!el || !el->value().referenced().is(vtype::string)) continue;
      text s = el->value().referenced().as_string();
      int64_t k = find_from_cursor(b, s);
      if (k >= 0 && (best < 0 || k < best)) {
        best = k;
        found = s;
      }
    }
  }
  if (best < 0) {
    b.seek(b.length());
    return variant(text());
  }
  b.seek(int64_t(b.index()) + best + (past ? b.count_of(found) : 0));
  return variant(found);
}

variant top(buffer_record& b, Equipment*, argument* args) {
  b.seek(arg_true(args, 0) ? int64_t(b.length()) - 1 : 0);
  return variant(b.current());
}

variant rewind(buffer_record& b, Equipment*, argument* args) {
  b.seek(arg_true(args, 0) ? int64_t(b.length()) : -1);
  return variant(b.length());
}

template <int direction>
variant move(buffer_record& b, Equipment*, argument* args) {
  b.seek(int64_t(b.index()) + direction * int_param(args, 0, 1));
  return variant(b.current());
}

variant insert(buffer_record& b, Equipment*, argument* args) {
  text add;
  if (!text_param(args, 0, add) || add.empty()) return variant(b.index());
  int32_t old = b.index();
  text now;
  if (b.str().empty()) {
    now = add;
  } else if (old <= 0 || !b.at_position()) {
    now = add;
    now.append(b.str());
  } else {
    now = slice(b.str(), 0, b.position());
    now.append(add);
    now.append(slice(b.str(), b.position(), b.str().length()));
  }
  b.replace(now, old == -1 ? -1 : int64_t(old) + b.count_of(add));
  return variant(b.index());
}

variant cut(buffer_record& b, Equipment*, argument* args) {
  int64_t n = int_param(args, 0, 1);
  if (n < 1) return variant(text());
  const text& t = b.str();
  if (b.index() < 0 || !b.at_position()) {
    uint32_t end = b.offset_of(std::min<int64_t>(n, b.length()));
    text removed = slice(t, 0, end);
    b.replace(slice(t, end, t.length()), 0);
    return variant(removed);
  }
  int64_t keep_index = b.index();
  uint32_t from = b.position();
  uint32_t to = from;
  for (int64_t i = 0; i < n && to < t.length(); ++i) to += b.step(to);
  text removed = slice(t, from, to);
  text rest = slice(t, 0, from);
  rest.append(slice(t, to, t.length()));
  b.replace(rest, keep_index);
  return variant(removed);
}

variant set_value(buffer_record&, Equipment*, argument*) { return variant(); }
variant get_value(buffer_record& b, Equipment*, argument*) { return variant(b.str()); }

}  // namespace

void* stringbuffer_construct(Equipment* inst, argument* args) {
  variant v = arg_count(args) == 0 ? variant(text()) : arg_value(args, 0);
  if (!v.is(vtype::string)) {
    report_error(v.type_description().view(), k_msg_construct_mismatch);
    return nullptr;
  }
  inst->set_kind(k_kind_wrapper);
  inst->set_has_length(false);
  return new buffer_record(v.as_string());
}

// Assigning a string replaces the text and puts the cursor before its first character;
// anything else is ignored, so the record always holds a string.
void stringbuffer_set(Equipment* self, const variant& v) {
  auto* b = self ? dynamic_cast<buffer_record*>(static_cast<wrapper*>(self->native_data())) : nullptr;
  variant value = v.referenced();
  if (b && value.is(vtype::string)) b->replace(value.as_string(), -1);
}

void* stringbuffer_copy(const void* native) {
  const auto* from = static_cast<const buffer_record*>(static_cast<const wrapper*>(native));
  auto* b = new buffer_record(from->str());
  b->seek(from->index());
  return b;
}

constexpr builtin k_stringbuffer_members[] = {
    {.name = "position", .call = method<position>},
    {.name = "seekto", .call = method<seekto>},
    {.name = "length", .call = method<length>},
    {.name = "cursor", .call = method<cursor>},
    {.name = "getchar", .call = method<getchar>},
    {.name = "getstring", .call = method<getstring>},
    {.name = "ischar", .call = method<ischar>},
    {.name = "isstring", .call = method<isstring>},
    {.name = "findchar", .call = method<findchar>},
    {.name = "findstring", .call = method<findstring>},
    {.name = "top", .call = method<top>},
    {.name = "rewind", .call = method<rewind>},
    {.name = "next", .call = method<move<1>>},
    {.name = "back", .call = method<move<-1>>},
    {.name = "insert", .call = method<insert>},
    {.name = "cut", .call = method<cut>},
    {.name = "setValue", .call = method<set_value>},
    {.name = "getValue", .call = method<get_value>},
    {.name = "equalTo", .call = wrapper_equal_to},
    {.name = "sameAs", .call = wrapper_same_as},
    {},
};

}  // namespace orv
