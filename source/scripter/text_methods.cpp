// String methods. Each result is built in storage sized from what is actually written, so no
// input can overrun a buffer; searches use the boundary-aware search of the text class.
#include "scripter/text_methods.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/digest.h"
#include "platform/system.h"
#include "scramble.h"
#include "scripter/report.h"
#include "scripter/rootobj.h"

namespace orv {

namespace {

// The name that getName reports for every value these methods run on.
constexpr std::string_view k_name_string = "string";
// Cap on the text a single conversion of format_import can add: 16 << 20 is 16,777,216 bytes, and
// longer output from snprintf is cut to this length.
constexpr size_t k_import_limit = size_t(16) << 20;  // one conversion's output at most
// Width and precision digits stop growing at 1 << 20 = 1,048,576, so a spec such as "%99999999d"
// is rebuilt as "%1048576d".
constexpr int k_import_width_max = 1 << 20;

// ---- arguments ----

variant arg(std::span<const variant> args, size_t i) {
  // A missing argument becomes the default variant, which int_arg and string_arg both reject, so
  // handlers fall back to their defaults.
  if (i >= args.size()) return variant();
  return args[i].referenced();
}

// Accepts an integer, or a real converted to int32_t, which truncates toward zero: 2.9 gives 2 and
// -2.9 gives -2. Any other type returns false and leaves out as it was.
bool int_arg(std::span<const variant> args, size_t i, int32_t& out) {
  variant v = arg(args, i);
  if (v.is(vtype::integer)) {
    out = v.as_int();
    return true;
  }
  if (v.is(vtype::real)) {
    out = int32_t(v.as_real());
    return true;
  }
  return false;
}

int32_t int_or(std::span<const variant> args, size_t i, int32_t fallback) {
  int32_t v;
  return int_arg(args, i, v) ? v : fallback;
}

// Only a string value is accepted; a number is not converted, so indexOf(5) goes on to the Array
// path and yields -1.
bool string_arg(std::span<const variant> args, size_t i, text& out) {
  variant v = arg(args, i);
  if (!v.is(vtype::string)) return false;
  out = v.as_string();
  return true;
}

// The string elements of an Array value, in index order.
bool array_strings(const variant& v, std::vector<text>& out) {
  // A value that is not an Array with an entity gives false. Non-string elements are skipped, so
  // an index into `out` counts only the strings, and literalOf reports that index.
  if (!v.is(vtype::array) || !v.entity()) return false;
  object* a = v.entity()->as_object();
  if (!a) return false;
  int32_t n = a->length();
  for (int32_t i = 0; i < n; ++i) {
    if (variant e; a->element_value(i, e) && e.is(vtype::string)) out.push_back(e.as_string());
  }
  return true;
}

// ---- character positions ----

size_t step(const char* p, const char* end) {
  // A lead byte in the last position counts as one byte, so no step goes past end. char_len may
  // fix the process kanji code on the first unambiguous pair it meets.
  if (p + 1 < end && char_len(p) == 2) return 2;
  return 1;
}

// Byte offset of character position `chars` (clamped to the text).
uint32_t offset_of(const text& s, int32_t chars) {
  // Zero or negative positions map to the start; byte_length_of handles positions past the end.
  // For "aあb" read as a double-byte code, position 2 gives byte 3.
  if (chars <= 0) return 0;
  return s.byte_length_of(chars);
}

// Counts the characters that begin before `offset`. When a pair straddles the offset, that pair is
// counted and the walk stops past it.
int32_t chars_before(const text& s, uint32_t offset) {
  const char* p = s.c_str();
  const char* stop = p + offset;
  const char* end = p + s.length();
  int32_t n = 0;
  while (p < stop) {
    p += step(p, end);
    ++n;
  }
  return n;
}

// Byte offset of the first occurrence of needle at or after byte `from` (a boundary), or -1.
long find_from(const text& s, const text& needle, uint32_t from) {
  // An empty needle never matches, and a start beyond the length gives -1; a start equal to the
  // length searches zero bytes.
  if (needle.empty() || from > s.length()) return -1;
  const char* hit =
      find_on_boundary(s.c_str() + from, s.length() - from, needle.c_str(), needle.length());
  return hit ? long(hit - s.c_str()) : -1;
}

// Byte offset of the last occurrence of needle starting at or before byte `limit`, or -1.
long find_last(const text& s, const text& needle, uint32_t limit) {
  // Searches forward from the start again and again, keeping the last hit that begins at or before
  // `limit`. The restart is one character after each hit, so overlapping matches count: "aaa" with
  // "aa" hits 0 and then 1.
  long last = -1;
  uint32_t from = 0;
  for (;;) {
    long hit = find_from(s, needle, from);
    if (hit < 0 || uint32_t(hit) > limit) return last;
    last = hit;
    from = uint32_t(hit) + uint32_t(step(s.c_str() + hit, s.c_str() + s.length()));
  }
}

// Turns a byte offset from the searches into a character index; -1 passes through unchanged.
variant char_position(const text& s, long offset) {
  return variant(offset < 0 ? int32_t(-1) : chars_before(s, uint32_t(offset)));
}

// A reversed or empty range gives the null text rather than wrapping the unsigned length.
text piece(const text& s, uint32_t from, uint32_t to) {
  if (to <= from) return text();
  return text(s.c_str() + from, size_t(to - from));
}

// True when the character at p is one of the characters of `set`.
bool in_set(const char* p, size_t n, const text& set) {
  // Members of the set are compared as whole characters: a single byte matches only a single-byte
  // member and a pair matches only the same pair, so trimming never splits a double-byte
  // character.
  const char* q = set.c_str();
  const char* end = q + set.length();
  while (q < end) {
    size_t m = step(q, end);
    if (m == n && std::memcmp(p, q, n) == 0) return true;
    q += m;
  }
  return false;
}

// ---- handlers ----

variant m_length(const text& s, std::span<const variant>) { return variant(int32_t(s.char_count())); }

// The search starts at character position arg 1 (default 0). A string needle gives its first hit;
// an Array of strings gives the earliest hit among its elements. The result is a character index
// or -1.
variant m_index_of(const text& s, std::span<const variant> args) {
  uint32_t from = offset_of(s, int_or(args, 1, 0));
  text needle;
  if (string_arg(args, 0, needle)) return char_position(s, find_from(s, needle, from));
  std::vector<text> items;
  if (!array_strings(arg(args, 0), items)) return variant(int32_t(-1));
  long best = -1;
  for (const auto& item : items) {
    long hit = find_from(s, item, from);
    if (hit >= 0 && (best < 0 || hit < best)) best = hit;
  }
  return char_position(s, best);
}

// A position past the end gives the empty text; otherwise the whole character is returned, both
// bytes of a pair.
variant m_char_at(const text& s, std::span<const variant> args) {
  uint32_t at = offset_of(s, int_or(args, 0, 0));
  if (at >= s.length()) return variant(text());
  return variant(piece(s, at, at + uint32_t(step(s.c_str() + at, s.c_str() + s.length()))));
}

variant m_char_code_at(const text& s, std::span<const variant> args) {
  uint32_t at = offset_of(s, int_or(args, 0, 0));
  if (at >= s.length()) return variant(int32_t(0));
  // A pair yields its two bytes as one number, e.g. 0x82 0xA0 gives 0x82 * 256 + 0xA0 = 33440; a
  // position past the end gives 0.
  if (step(s.c_str() + at, s.c_str() + s.length()) == 2) return variant(int32_t(s[at] * 256 + s[at + 1]));
  return variant(int32_t(s[at]));
}

// The closing string is required and the opening one optional. "a[b]c".extract("[", "]") finds "["
// at byte 1, starts at 2, finds "]" at 3 and returns "b". Either search failing gives the empty
// text.
variant m_extract(const text& s, std::span<const variant> args) {
  text open, close;
  string_arg(args, 0, open);
  if (!string_arg(args, 1, close)) return variant(text());
  uint32_t start = offset_of(s, int_or(args, 2, 0));
  if (!open.empty()) {
    long hit = find_from(s, open, start);
    if (hit < 0) return variant(text());
    start = uint32_t(hit) + open.length();
  }
  long end = find_from(s, close, start);
  if (end < 0) return variant(text());
  return variant(piece(s, start, uint32_t(end)));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The scan starts after the first occurrence of a string argument, at a character position for a
// number, or at 0. It returns the first run of digits, with an optional sign and fraction:
// "x-12.5y" gives "-12.5".
variant m_extract_num(const text& s, std::span<const variant> args) {
  uint32_t start = 0;
  text after;
  int32_t pos;
  if (string_arg(args, 0, after)) {
    long hit = find_from(s, after, 0);
    if (hit < 0) return variant(text());
    start = uint32_t(hit) + after.length();
  } else if (int_arg(args, 0, pos)) {
    start = offset_of(s, pos);
  }
  const char* b = s.c_str();
  const char* end = b + s.length();
  for (const char* p = b + start; p < end; p += step(p, end)) {
    const char* q = p;
    // A sign is taken only when a digit follows it, so "a-b7" skips the "-" and returns "7".
    if ((*q == '+' || *q == '-') && q + 1 < end && is_digit(q[1])) ++q;
    if (!is_digit(*q)) continue;
    while (q < end && is_digit(*q)) ++q;
    // The point joins the number only when a digit follows it: "7.x" gives "7".
    if (q + 1 < end && *q == '.' && is_digit(q[1])) {
      ++q;
      while (q < end && is_digit(*q)) ++q;
    }
    return variant(text(p, q));
  }
  return variant(text());
}

variant m_import(const text& s, std::span<const variant> args) { return variant(format_import(s, args)); }

variant m_includes(const text& s, std::span<const variant> args) {
  text needle;
  if (string_arg(args, 0, needle)) return variant(find_from(s, needle, 0) >= 0);
  std::vector<text> items;
  if (!array_strings(arg(args, 0), items)) return variant(false);
  for (const auto& item : items)
    if (find_from(s, item, 0) >= 0) return variant(true);
  return variant(false);
}

// Arg 0 is passed to classify as the code under which ambiguous pairs are read.
variant m_is_kcode(const text& s, std::span<const variant> args) {
  return variant(int32_t(detect_kanji_code(s, int_or(args, 0, 0))));
}

variant m_last_index_of(const text& s, std::span<const variant> args) {
  int32_t limit_chars;
  // Without arg 1 the limit is the whole text, so any hit may be the last one.
  uint32_t limit = int_arg(args, 1, limit_chars) ? offset_of(s, limit_chars) : s.length();
  text needle;
  if (string_arg(args, 0, needle)) return char_position(s, find_last(s, needle, limit));
  std::vector<text> items;
  if (!array_strings(arg(args, 0), items)) return variant(int32_t(-1));
  long best = -1;
  // With an Array, the result is the greatest last hit over all its string elements.
  for (const auto& item : items) best = std::max(best, find_last(s, item, limit));
  return char_position(s, best);
}

// The strict "<" keeps the lower index when two elements first occur at the same offset; no hit
// gives -1.
variant m_literal_of(const text& s, std::span<const variant> args) {
  std::vector<text> items;
  if (!array_strings(arg(args, 0), items)) return variant(int32_t(-1));
  long best = -1;
  int32_t index = -1;
  for (size_t i = 0; i < items.size(); ++i) {
    long hit = find_from(s, items[i], 0);
    if (hit >= 0 && (best < 0 || hit < best)) {
      best = hit;
      index = int32_t(i);
    }
  }
  return variant(index);
}

variant m_match_of(const text& s, std::span<const variant> args) {
  text needle;
  if (!string_arg(args, 0, needle)) return variant(int32_t(-1));
  return char_position(s, find_from(s, needle, offset_of(s, int_or(args, 1, 0))));
}

variant m_last_match_of(const text& s, std::span<const variant> args) {
  text needle;
  if (!string_arg(args, 0, needle)) return variant(int32_t(-1));
  int32_t limit_chars;
  uint32_t limit = int_arg(args, 1, limit_chars) ? offset_of(s, limit_chars) : s.length();
  return char_position(s, find_last(s, needle, limit));
}

// Whether s with every `from` replaced by `to` fits in a string. Matches are counted only when
// the bound could be passed at all.
bool replaced_fits(const text& s, const text& from, const text& to) {
  // Both lengths are taken up to the first zero byte, matching replace_all, which receives
  // c_str(). A non-growing replacement or an empty `from` cannot lengthen the text.
  const size_t from_len = std::strlen(from.c_str()), to_len = std::strlen(to.c_str());
  if (to_len <= from_len || from_len == 0) return true;
  const uint64_t growth = to_len - from_len;
  // A quick bound assuming every from_len bytes form a match: length 10, from 2 bytes, to 5 bytes
  // gives 10 / 2 * 3 = 15 more bytes, 25 in all. The real matches are counted only when this bound
  // fails text_fits.
  if (text_fits(s.length() + s.length() / from_len * growth)) return true;
  // A walk of its own: a search call per match would rescan the rest under the sanitizers.
  uint64_t matches = 0;
  const char* end = s.c_str() + s.length();
  for (const char* p = s.c_str(); size_t(end - p) >= from_len;) {
    if (std::memcmp(p, from.c_str(), from_len) == 0) {
      ++matches;
      p += from_len;
    } else {
      // max(1, …) keeps the walk moving over a zero byte inside s, where char_len returns 0.
      p += std::max(1, char_len(p));
    }
  }
  return text_fits(s.length() + matches * growth);
}

variant m_replace(const text& s, std::span<const variant> args) {
  text from, to;
  // A missing or empty `from` returns s unchanged.
  if (!string_arg(args, 0, from) || from.empty()) return variant(s);
  variant v = arg(args, 1);
  // A non-string replacement is converted with to_text; a null one leaves `to` empty, so matches
  // are deleted.
  if (!v.is_null()) to = v.is(vtype::string) ? v.as_string() : v.to_text();
  if (!replaced_fits(s, from, to)) {
    report_error(k_msg_text_too_long);
    return variant(s);
  }
  return variant(s.replace_all(from.c_str(), to.c_str()));
}

variant m_split(const text& s, std::span<const variant> args) {
  text separator;
  // The separator defaults to a single blank; a nonzero arg 1 asks split_text to merge runs of
  // separators.
  if (!string_arg(args, 0, separator) || separator.empty()) separator = text(" ");
  auto pieces = split_text(s, separator, int_or(args, 1, 0) != 0);
  return g_make_string_array ? g_make_string_array(pieces) : variant();
}

// A position argument: an int character position, or the first occurrence of a string.
bool position_arg(const text& s, std::span<const variant> args, size_t i, uint32_t& at,
                  uint32_t& match_len) {
  match_len = 0;
  text needle;
  int32_t pos;
  if (string_arg(args, i, needle)) {
    long hit = find_from(s, needle, 0);
    if (hit < 0) return false;
    at = uint32_t(hit);
    match_len = needle.length();
    return true;
  }
  if (int_arg(args, i, pos)) {
    at = offset_of(s, pos);
    return true;
  }
  return false;
}

variant m_substr(const text& s, std::span<const variant> args) {
  uint32_t start = 0, len = 0;
  // A string position starts the result just after that string, not at it.
  if (position_arg(s, args, 0, start, len)) start += len;
  int32_t count;
  // A missing or negative count takes the rest of the text; otherwise `count` characters are
  // stepped, stopping at the end.
  if (!int_arg(args, 1, count) || count < 0) return variant(piece(s, start, s.length()));
  const char* b = s.c_str() + start;
  const char* end = s.c_str() + s.length();
  const char* p = b;
  for (int32_t i = 0; i < count && p < end; ++i) p += step(p, end);
  return variant(text(b, p));
}

variant m_substring(const text& s, std::span<const variant> args) {
  int32_t bits = int_or(args, 2, 0);
  uint32_t start = 0, start_len = 0, end = s.length(), end_len = 0;
  // Bit 1 of arg 2 moves the start past a string match. For "a<b>c".substring("<", ">"): bits 0
  // give "<b>", bits 1 give "b>", bits 3 give "b".
  if (position_arg(s, args, 0, start, start_len) && (bits & 1)) start += start_len;
  // The end match is included unless bit 2 is set; a position that is not found leaves the end at
  // the text's length.
  if (position_arg(s, args, 1, end, end_len) && !(bits & 2)) end += end_len;
  // Positions given in reverse order are swapped, so substring(4, 1) and substring(1, 4) return
  // the same text.
  if (start > end) std::swap(start, end);
  end = std::min(end, s.length());
  return variant(piece(s, start, end));
}

variant trim_ends(const text& s, const text& set, bool front, bool back) {
  const char* b = s.c_str();
  const char* end = b + s.length();
  const char* p = b;
  // The front is stripped one whole character at a time while each character is in the set.
  if (front)
    while (p < end && in_set(p, step(p, end), set)) p += step(p, end);
  const char* q = p;
  const char* keep = p;  // end of the last character outside the set
  while (q < end) {
    size_t n = step(q, end);
    q += n;
    // `keep` follows the end of the latest character outside the set. Scanning forward instead of
    // backward keeps pairs whole, since a second byte cannot be told apart from a lead byte when
    // read backward.
    if (!back || !in_set(q - n, n, set)) keep = q;
  }
  return variant(text(p, back ? keep : end));
}

variant m_chomp(const text& s, std::span<const variant> args) {
  text set;
  // By default any trailing run of CR and LF characters is removed, in any order; only the back is
  // trimmed.
  if (!string_arg(args, 0, set) || set.empty()) set = text("\r\n");
  return trim_ends(s, set, false, true);
}

variant m_trim(const text& s, std::span<const variant> args) {
  text set;
  // By default blanks are removed from both ends.
  if (!string_arg(args, 0, set) || set.empty()) set = text(" ");
  return trim_ends(s, set, true, true);
}

variant change_case(const text& s, bool upper) {
  std::string out(s.view());
  const char* b = out.data();
  const char* end = b + out.size();
  for (char* p = out.data(); p < end;) {
    size_t n = step(p, end);
    // Only single-byte characters change case. The second byte of a Shift_JIS pair can lie in the
    // letter range, and stepping keeps it untouched.
    if (n == 1) {
      if (upper && *p >= 'a' && *p <= 'z') *p = char(*p - 32);
      if (!upper && *p >= 'A' && *p <= 'Z') *p = char(*p + 32);
    }
    p += n;
  }
  return variant(text(out.data(), out.size()));
}

variant m_upper(const text& s, std::span<const variant>) { return change_case(s, true); }
variant m_lower(const text& s, std::span<const variant>) { return change_case(s, false); }
variant m_to_sjis(const text& s, std::span<const variant> a) { return variant(convert_to_sjis(s, int_or(a, 0, 0))); }
variant m_to_euc(const text& s, std::span<const variant> a) { return variant(convert_to_euc(s, int_or(a, 0, 0))); }
variant m_to_jis(const text& s, std::span<const variant> a) { return variant(convert_to_jis(s, int_or(a, 0, 0))); }
variant m_to_entity(const text& s, std::span<const variant>) { return variant(html_entities(s)); }

variant m_to_hex(const text& s, std::span<const variant> args) {
  // A nonzero arg 0 puts one blank between byte pairs: "AB" gives "41 42". The reserve of 3 bytes
  // per input byte covers this.
  bool spaced = int_or(args, 0, 0) != 0;
  std::string out;
  out.reserve(size_t(s.length()) * 3);
  for (uint32_t i = 0; i < s.length(); ++i) {
    if (spaced && i) out += ' ';
    char hex[2];
    to_hex(s[i], hex);
    out.append(hex, 2);
  }
  return variant(text(out.data(), out.size()));
}

variant m_to_string(const text& s, std::span<const variant>) { return variant(quote_text(s, '"')); }
variant m_md5(const text& s, std::span<const variant>) { return variant(md5_hex(s)); }
variant m_byte_length(const text& s, std::span<const variant>) { return variant(int32_t(s.length())); }
variant m_parse_int(const text& s, std::span<const variant>) { return variant(text_to_int(s.view())); }
variant m_parse_real(const text& s, std::span<const variant>) { return variant(text_to_real(s.view())); }

variant m_parse_literal(const text& s, std::span<const variant> args) {
  text quote;
  // Only the first byte of arg 0 is used as the quote; without one, '\0' is passed as the quote.
  char q = string_arg(args, 0, quote) && !quote.empty() ? quote.c_str()[0] : '\0';
  // decode_escapes writes at most s.length() bytes, so this buffer always has room.
  std::string out(s.length() + 1, '\0');
  uint32_t n = decode_escapes(s.c_str(), s.length(), q, out.data());
  return variant(text(out.data(), size_t(n)));
}

// Finds the first quote at or after the character position in arg 0 and returns the whole literal,
// both quotes included: in x="a\"b" the result is "a\"b".
variant m_parse_string(const text& s, std::span<const variant> args) {
  const char* b = s.c_str();
  const char* end = b + s.length();
  const char* p = b + offset_of(s, int_or(args, 0, 0));
  while (p < end && *p != '"' && *p != '\'') p += step(p, end);
  // Without any quote the result is the empty text.
  if (p >= end) return variant(text());
  char quote = *p;
  const char* q = p + 1;
  while (q < end && *q != quote) {
    // A backslash takes the byte after it as well, so an escaped quote does not end the literal; a
    // backslash in the last position is stepped as one byte.
    if (*q == '\\' && q + 1 < end) {
      q += 2;
      continue;
    }
    q += step(q, end);
  }
  if (q < end) ++q;  // the closing quote belongs to the literal
  return variant(text(p, std::min(q, end)));
}

variant m_parse_entity(const text& s, std::span<const variant>) { return variant(parse_entities(s)); }

variant m_reverse(const text& s, std::span<const variant>) {
  std::string out(s.length(), '\0');
  const char* p = s.c_str();
  // Characters are written from the back of a buffer of the same size, so "aあ" becomes "あa" with
  // the pair kept in order; the byte counts match and `w` reaches exactly 0.
  const char* end = p + s.length();
  size_t w = out.size();
  while (p < end) {
    size_t n = step(p, end);
    w -= n;
    std::memcpy(out.data() + w, p, n);
    p += n;
  }
  return variant(text(out.data(), out.size()));
}

variant m_eval(const text& s, std::span<const variant>) {
  // Without the g_string_eval hook the result is null.
  return g_string_eval ? g_string_eval(s) : variant();
}

variant m_get_name(const text&, std::span<const variant>) { return variant(text(k_name_string)); }
variant m_get_value(const text& s, std::span<const variant>) { return variant(s); }

variant m_encrypt(const text& s, std::span<const variant> args) {
  int32_t key;
  if (!int_arg(args, 0, key)) key = 0x11 + int32_t(std::time(nullptr) % 239);  // 17..255
  // A key of 256 masks to 0, and encrypt_text then returns the text unchanged.
  return variant(encrypt_text(s, key & 0xFF));
}

variant m_decrypt(const text& s, std::span<const variant>) { return variant(decrypt_text(s)); }

variant m_parse(const text& s, std::span<const variant>) {
  return g_string_parse ? g_string_parse(s) : variant();
}

// Returns arg 0 as read through referenced(), or null when there is none.
variant m_char_index(const text&, std::span<const variant> args) { return arg(args, 0); }

// Names are searched in order by call_string_method, and aliases share one handler.
constexpr string_method k_methods[] = {
    {"length", m_length},
    {"charCount", m_length},
    {"indexOf", m_index_of},
    {"charAt", m_char_at},
    {"charCodeAt", m_char_code_at},
    {"code", m_char_code_at},
    {"extract", m_extract},
    {"extractNum", m_extract_num},
    {"import", m_import},
    {"includes", m_includes},
    {"isKcode", m_is_kcode},
    {"lastIndexOf", m_last_index_of},
    {"literalOf", m_literal_of},
    {"search", m_literal_of},
    {"matchOf", m_match_of},
    {"lastMatchOf", m_last_match_of},
    {"replace", m_replace},
    {"split", m_split},
    {"substr", m_substr},
    {"substring", m_substring},
    {"chomp", m_chomp},
    {"chop", m_chomp},
    {"trim", m_trim},
    {"toUpperCase", m_upper},
    {"toLowerCase", m_lower},
    {"toSJIS", m_to_sjis},
    {"toEUC", m_to_euc},
    {"toJIS", m_to_jis},
    {"toEntity", m_to_entity},
    {"toHTML", m_to_entity},
    {"toHexPtn", m_to_hex},
    {"toHex", m_to_hex},
    {"toString", m_to_string},
    {"MD5", m_md5},
    {"byteLength", m_byte_length},
    {"parseInt", m_parse_int},
    {"parsInt", m_parse_int},
    {"parseReal", m_parse_real},
    {"parseFloat", m_parse_real},
    {"parsReal", m_parse_real},
    {"parsFloat", m_parse_real},
    {"parseLiteral", m_parse_literal},
    {"parseString", m_parse_string},
    {"parseEntity", m_parse_entity},
    {"reverse", m_reverse},
    {"eval", m_eval},
    {"getName", m_get_name},
    {"getValue", m_get_value},
    {"encrypt", m_encrypt},
    {"decrypt", m_decrypt},
    {"parse", m_parse},
    {"charIndex", m_char_index},
};
// Adding or removing an entry needs this count changed as well.
static_assert(std::size(k_methods) == 52);

// ---- Japanese conversions ----

// Full-width EUC-JP codes of the half-width katakana 0xA1..0xDF.
constexpr uint16_t k_hankana_to_euc[63] = {
    0xA1A3, 0xA1D6, 0xA1D7, 0xA1A2, 0xA1A6, 0xA5F2, 0xA5A1, 0xA5A3, 0xA5A5, 0xA5A7, 0xA5A9,
    0xA5E3, 0xA5E5, 0xA5E7, 0xA5C3, 0xA1BC, 0xA5A2, 0xA5A4, 0xA5A6, 0xA5A8, 0xA5AA, 0xA5AB,
    0xA5AD, 0xA5AF, 0xA5B1, 0xA5B3, 0xA5B5, 0xA5B7, 0xA5B9, 0xA5BB, 0xA5BD, 0xA5BF, 0xA5C1,
    0xA5C4, 0xA5C6, 0xA5C8, 0xA5CA, 0xA5CB, 0xA5CC, 0xA5CD, 0xA5CE, 0xA5CF, 0xA5D2, 0xA5D5,
    0xA5D8, 0xA5DB, 0xA5DE, 0xA5DF, 0xA5E0, 0xA5E1, 0xA5E2, 0xA5E4, 0xA5E6, 0xA5E8, 0xA5E9,
    0xA5EA, 0xA5EB, 0xA5EC, 0xA5ED, 0xA5EF, 0xA5F3, 0xA1AB, 0xA1AC,
};

// The EUC-JP code of half-width katakana k, merged with a following voiced (0xDE) or
// semi-voiced (0xDF) mark when one exists; `used_mark` says the mark was consumed.
uint16_t hankana_full_width(unsigned k, unsigned next, bool& used_mark) {
  used_mark = false;
  // k must lie in 0xA1..0xDF, the 63 entries of the table.
  uint16_t code = k_hankana_to_euc[k - 0xA1];
  bool ka_to = k >= 0xB6 && k <= 0xC4;  // ka .. to
  bool ha_ho = k >= 0xCA && k <= 0xCE;  // ha .. ho
  // A voiced mark takes the next code in the row and a semi-voiced mark takes the one after it.
  // `used_mark` tells convert_to_jis to consume the mark's two bytes too.
  if (next == 0xDE && (ka_to || ha_ho)) {
    used_mark = true;
    return uint16_t(code + 1);
  }
  if (next == 0xDE && k == 0xB3) {  // u + voiced mark = vu
    used_mark = true;
    return 0xA5F4;
  }
  if (next == 0xDF && ha_ho) {
    used_mark = true;
    return uint16_t(code + 2);
  }
  return code;
}

void sjis_pair_to_euc(unsigned b1, unsigned b2, std::string& out) {
  // The first output byte depends on both input bytes: b2 below 0x9F subtracts 1 from it and also
  // chooses the offset added to the second byte. "| 0x80" sets the high bit of each result byte.
  out += char(((2 * b1 + (b1 < 0xA0 ? 0xA0 : 0x20) - (b2 < 0x9F ? 1 : 0)) | 0x80) & 0xFF);
  out += char(((b2 + (b2 < 0x9F ? (b2 > 0x7F ? 0x60 : 0x61) : 2)) | 0x80) & 0xFF);
}

void euc_pair_to_sjis(unsigned e1, unsigned e2, std::string& out) {
  // The parity of e1 picks the offset for the second byte; the first byte is roughly halved from
  // e1.
  unsigned s2 = e2 - ((e1 & 1) ? (e2 < 0xE0 ? 0x61 : 0x60) : 2);
  unsigned s1 = (e1 + (e1 < 0xDF ? 0x61 : 0xE1)) >> 1;
  out += char(s1 & 0xFF);
  out += char(s2 & 0xFF);
}

// How a character at p is read under the caller's code: 1 Shift_JIS pair, 2 EUC-JP pair,
// 0 single byte. Ambiguous pairs read as `prefer`.
int pair_code(const unsigned char* p, const unsigned char* end, int from_code, int prefer) {
  // A byte in the last position cannot start a pair.
  if (p + 1 >= end) return 0;
  int c = classify(reinterpret_cast<const char*>(p), from_code);
  // convert_to_sjis prefers EUC-JP here and convert_to_euc prefers Shift_JIS, so an ambiguous pair
  // is the one that gets converted.
  if (c == 3) return prefer;
  return c;
}

// Length of a JIS escape at p: ESC $ @, ESC $ B enter double-byte mode; ESC ( B, ESC ( J leave.
int jis_escape(const unsigned char* p, const unsigned char* end, bool& kanji) {
  // Any other byte sequence returns 0 and leaves the mode as it was.
  if (end - p < 3 || p[0] != 0x1B) return 0;
  if (p[1] == '$' && (p[2] == 'B' || p[2] == '@')) {
    kanji = true;
    return 3;
  }
  if (p[1] == '(' && (p[2] == 'B' || p[2] == 'J')) {
    kanji = false;
    return 3;
  }
  return 0;
}

}  // namespace

std::span<const string_method> string_methods() { return k_methods; }

bool call_string_method(const variant& self, std::string_view name,
                        std::span<const variant> args, variant& result) {
  // A non-string self runs the method on the empty text instead of failing.
  const variant& v = self.referenced();
  text empty;
  const text& s = v.is(vtype::string) ? v.as_string() : empty;
  for (const auto& m : k_methods) {
    // The first entry with the name wins; an unknown name returns false and leaves `result`
    // untouched.
    if (m.name == name) {
      result = m.call(s, args);
      return true;
    }
  }
  return false;
}

// The result always holds at least one piece, and the empty text gives one empty piece. "a,,b"
// gives "a", "", "b", or "a", "b" with merge_runs. Leading and trailing separators still give
// empty pieces at the ends.
std::vector<text> split_text(const text& s, const text& separator, bool merge_runs) {
  std::vector<text> pieces;
  uint32_t from = 0;
  for (;;) {
    long hit = find_from(s, separator, from);
    if (hit < 0) break;
    // A separator right after the previous one is dropped only once a piece exists, so ",a" keeps
    // its leading empty piece.
    if (!(merge_runs && uint32_t(hit) == from && !pieces.empty()))
      pieces.push_back(piece(s, from, uint32_t(hit)));
    from = uint32_t(hit) + separator.length();
  }
  pieces.push_back(piece(s, from, s.length()));
  return pieces;
}

// Copies the format as literal text, replacing each "%…" conversion with the next argument
// formatted by snprintf from a rebuilt specification. Each conversion, 'n' included, uses up one
// argument.
text format_import(const text& format, std::span<const variant> args) {
  std::string out;
  const char* p = format.c_str();
  const char* end = p + format.length();
  size_t next_arg = 0;
  static constexpr std::string_view k_conversions = "diouxXeEfgGnpsS%";
  while (p < end) {
    const char* pct = static_cast<const char*>(std::memchr(p, '%', size_t(end - p)));
    if (!pct) {
      out.append(p, end);
      break;
    }
    out.append(p, pct);
    // "%;" writes a single "%" and uses no argument.
    if (pct + 1 < end && pct[1] == ';') {
      out += '%';
      p = pct + 2;
      continue;
    }
    const char* q = pct + 1;
    while (q < end && k_conversions.find(*q) == std::string_view::npos) ++q;
    // A "%" with no conversion letter after it is copied as it stands up to the end.
    if (q >= end) {
      out.append(pct, end);
      break;
    }
    if (*q == '%') {  // not a conversion: copy up to the second "%" and go on from it
      out.append(pct, q);
      p = q;
      continue;
    }
    char conv = *q;
    p = q + 1;
    // A missing argument still formats: empty text for strings, zero for numbers.
    bool missing = next_arg >= args.size();  // arguments ran out: empty text, zero
    variant v = arg(args, next_arg++);
    // Rebuild the specification from the parts that are safe to pass on: flags, width and
    // precision (bounded), then our own length modifier and conversion.
    std::string flags;
    // Flags are read first, then width, precision and any length modifiers; any other leftover
    // byte marks the spec invalid.
    const char* r = pct + 1;
    while (r < q && std::strchr("-+ #0", *r)) flags += *r++;
    long width = -1, precision = -1;
    bool valid = true;
    if (r < q && is_digit(*r)) {
      width = 0;
      while (r < q && is_digit(*r)) width = std::min<long>(width * 10 + (*r++ - '0'), k_import_width_max);
    }
    if (r < q && *r == '.') {
      ++r;
      precision = 0;
      while (r < q && is_digit(*r)) precision = std::min<long>(precision * 10 + (*r++ - '0'), k_import_width_max);
    }
    while (r < q && std::strchr("hlLqjzt", *r)) ++r;
    if (r != q) valid = false;  // "*", "$" or stray characters: passed through as text
    if (!valid) {
      out.append(pct, p);
      continue;
    }
    // The length modifiers read above never reach the spec; emit adds the one matching the value
    // type actually passed.
    std::string spec = "%" + flags;
    if (width >= 0) spec += std::to_string(width);
    if (precision >= 0) {
      spec += '.';
      spec += std::to_string(precision);
    }
    std::string piece_out;
    auto emit = [&](auto value, const char* length_modifier, char c) {
      std::string full = spec + length_modifier + c;
      // The first call only measures. The second formats into n + 1 bytes and the result is cut to
      // k_import_limit. A zero-length result, such as "%s" of the empty text, adds nothing.
      int n = std::snprintf(nullptr, 0, full.c_str(), value);
      if (n <= 0) return;
      std::string buf(size_t(n) + 1, '\0');
      std::snprintf(buf.data(), buf.size(), full.c_str(), value);
      buf.resize(std::min(size_t(n), k_import_limit));
      piece_out = std::move(buf);
    };
    switch (conv) {
      case 's':
      case 'S': {
        // Copying into std::string gives snprintf a zero-terminated string even for the null text.
        text t = missing ? text() : v.is(vtype::string) ? v.as_string() : v.to_text();
        std::string str(t.view());
        emit(str.c_str(), "", 's');
        break;
      }
      case 'e': case 'E': case 'f': case 'g': case 'G': {
        // A real is used as it is, a string is parsed as a real, and anything else uses its
        // integer field.
        double d = v.is(vtype::real)      ? v.as_real()
                   : v.is(vtype::string)  ? text_to_real(v.as_string().view())
                                          : double(v.int_field());
        emit(d, "", conv);
        break;
      }
      case 'n':
        break;  // never writes through anything
      case 'p':
      default: {  // d i o u x X, and p printed as hex of the integer field
        int32_t i = v.is(vtype::real)     ? int32_t(v.as_real())
                    : v.is(vtype::string) ? text_to_int(v.as_string().view())
                                          : v.int_field();
        // Unsigned conversions get the value as uint32_t, so "%x" of -1 prints ffffffff; 'p'
        // prints as 'x'.
        char c = conv == 'p' ? 'x' : conv;
        if (c == 'd' || c == 'i')
          emit(i, "", c);
        else
          emit(uint32_t(i), "", c);
      }
    }
    out += piece_out;
  }
  return text(out.data(), out.size());
}

int detect_kanji_code(const text& s, int ambiguous_code) {
  // Returns -1 for the empty text, 3 at the first JIS escape lead, 1 or 2 at the first unambiguous
  // pair, 4 when only ambiguous pairs occur and 0 otherwise.
  if (s.empty()) return -1;
  const auto* p = reinterpret_cast<const unsigned char*>(s.c_str());
  const auto* end = p + s.length();
  int last = 0;
  while (p < end) {
    if (p[0] == 0x1B && p + 1 < end && std::strchr("$(KH", p[1])) return 3;
    // ambiguous_code is passed as classify's code, so a nonzero value decides ambiguous pairs
    // instead of reporting 3.
    int c = p + 1 < end ? classify(reinterpret_cast<const char*>(p), ambiguous_code) : 0;
    if (c == 1 || c == 2) return c;
    if (c == 3) {
      last = 3;
      p += 2;
      continue;
    }
    ++p;
  }
  return last == 3 ? 4 : 0;
}

text convert_to_sjis(const text& s, int from_code) {
  std::string out;
  out.reserve(size_t(s.length()) + 256);
  const auto* p = reinterpret_cast<const unsigned char*>(s.c_str());
  const auto* end = p + s.length();
  bool kanji = false;
  while (p < end) {
    if (int n = jis_escape(p, end, kanji)) {
      p += n;
      continue;
    }
    // In double-byte mode, a byte in 0x21..0x7E with a byte after it is a JIS pair. Setting the
    // high bits turns it into its EUC-JP pair, which is then converted.
    if (kanji && p + 1 < end && p[0] >= 0x21 && p[0] <= 0x7E) {
      euc_pair_to_sjis(p[0] | 0x80u, p[1] | 0x80u, out);
      p += 2;
      continue;
    }
    int c = pair_code(p, end, from_code, k_kanji_euc);
    if (c == k_kanji_euc) {
      // A 0x8E prefix marks half-width katakana, which is a single byte in Shift_JIS.
      if (p[0] == 0x8E)
        out += char(p[1]);
      else
        euc_pair_to_sjis(p[0], p[1], out);
      p += 2;
    } else if (c == k_kanji_sjis) {
      out.append(reinterpret_cast<const char*>(p), 2);
      p += 2;
    } else {
      out += char(*p++);
    }
  }
  return text(out.data(), out.size());
}

text convert_to_euc(const text& s, int from_code) {
  std::string out;
  out.reserve(size_t(s.length()) * 2 + 1);
  const auto* p = reinterpret_cast<const unsigned char*>(s.c_str());
  const auto* end = p + s.length();
  bool kanji = false;
  while (p < end) {
    if (int n = jis_escape(p, end, kanji)) {
      p += n;
      continue;
    }
    if (kanji && p + 1 < end && p[0] >= 0x21 && p[0] <= 0x7E) {
      out += char(p[0] | 0x80);
      out += char(p[1] | 0x80);
      p += 2;
      continue;
    }
    // A pair is converted when read as Shift_JIS, copied when read as EUC-JP, and otherwise one
    // byte is copied.
    int c = pair_code(p, end, from_code, k_kanji_sjis);
    if (c == k_kanji_sjis) {
      sjis_pair_to_euc(p[0], p[1], out);
      p += 2;
    } else if (c == k_kanji_euc) {
      out.append(reinterpret_cast<const char*>(p), 2);
      p += 2;
    } else {
      // A lone byte in 0xA1..0xDF is half-width katakana unless the source is said to be EUC-JP,
      // and gains the 0x8E prefix. Each input byte yields at most two output bytes, as reserved.
      if (*p >= 0xA1 && *p <= 0xDF && from_code != k_kanji_euc) out += char(0x8E);
      out += char(*p++);
    }
  }
  return text(out.data(), out.size());
}

text convert_to_jis(const text& s, int from_code) {
  // Work in EUC-JP, where every double-byte character is its JIS pair with the high bits set.
  text euc = convert_to_euc(s, from_code);
  std::string out;
  out.reserve(size_t(euc.length()) * 2 + 8);
  const auto* p = reinterpret_cast<const unsigned char*>(euc.c_str());
  const auto* end = p + euc.length();
  bool kanji = false;
  // The escape into double-byte mode is written only on the switch, so runs of pairs share one
  // escape.
  auto enter = [&] {
    if (!kanji) out += "\x1B$B";
    kanji = true;
  };
  auto put = [&](uint16_t code) {
    enter();
    // Clearing the high bits turns each EUC-JP byte back into its JIS byte.
    out += char((code >> 8) & 0x7F);
    out += char(code & 0x7F);
  };
  while (p < end) {
    if (p + 1 < end && p[0] == 0x8E && p[1] >= 0xA1 && p[1] <= 0xDF) {
      // A mark merges only when it is itself a prefixed half-width character; p + 3 < end ensures
      // its byte exists.
      unsigned next = (p + 3 < end && p[2] == 0x8E) ? p[3] : 0;
      bool used_mark = false;
      put(hankana_full_width(p[1], next, used_mark));
      p += used_mark ? 4 : 2;
    } else if (p + 1 < end && p[0] >= 0xA1 && p[1] >= 0xA1) {
      put(uint16_t(p[0] << 8 | p[1]));
      p += 2;
    } else {
      // Leaving double-byte mode before each single byte keeps ASCII in the plain mode.
      if (kanji) out += "\x1B(B";
      kanji = false;
      out += char(*p++);
    }
  }
  // The output ends in the single-byte mode.
  if (kanji) out += "\x1B(B";
  return text(out.data(), out.size());
}

text html_entities(const text& s) {
  // None of these bytes can be the second byte of a double-byte character, so each one found
  // is on a character boundary and one pass replaces them all.
  static constexpr std::string_view k_entities[] = {
      {}, "&amp;", "&nbsp;", "&lt;", "&gt;", "&quot;", "&#39;", "&#13;", "&#10;",
  };
  // Each replaced byte maps to its index in k_entities; 0 means the byte is kept.
  static constexpr auto k_entity_of = [] {
    std::array<uint8_t, 256> t{};
    t['&'] = 1, t[' '] = 2, t['<'] = 3, t['>'] = 4, t['"'] = 5, t['\''] = 6, t['\r'] = 7, t['\n'] = 8;
    return t;
  }();
  auto entity_of = [](char c) { return k_entity_of[static_cast<unsigned char>(c)]; };
  const char* begin = s.c_str();
  const char* end = begin + s.length();
  // Finds the last byte that needs replacing; when there is none, the text is returned unchanged.
  const char* last = end;
  while (last > begin && !entity_of(last[-1])) --last;
  if (last == begin) return s;
  // A short result is built on the stack and copied once: a page escapes a value per cell.
  char small[512];
  size_t used = 0;
  std::string big;
  // Output stays in the 512-byte stack buffer until it would overflow; it then moves once into
  // `big` and grows there.
  auto append = [&](const char* a, size_t n) {
    if (big.empty() && used + n <= sizeof small) {
      std::memcpy(small + used, a, n);
      used += n;
      return;
    }
    if (big.empty()) big.assign(small, used);
    big.append(a, n);
  };
  // Characters are stepped up to the last replaced byte, as a search for each byte would,
  // so the kanji code is fixed by the same pair it always was.
  const char* p = begin;
  const char* run = begin;
  while (p < last) {
    auto c = static_cast<unsigned char>(*p);
    if (uint8_t e = k_entity_of[c]) {
      append(run, size_t(p - run));
      append(k_entities[e].data(), k_entities[e].size());
      run = ++p;
    } else if (c < 0x80) {
      ++p;
    } else {
      // A non-ASCII byte steps one whole character, and never past end.
      p += char_len(p) <= 1 || p + 1 >= end ? 1 : 2;
    }
  }
  // Everything after the last replacement, including the bytes after `last`, is copied as it is.
  append(run, size_t(end - run));
  return big.empty() ? text(small, used) : text(big.data(), big.size());
}

text parse_entities(const text& s) {
  static constexpr std::pair<std::string_view, char> k_named[] = {
      {"&amp;", '&'}, {"&nbsp;", ' '}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''},
  };
  std::string out;
  std::string_view v = s.view();
  size_t i = 0;
  while (i < v.size()) {
    size_t amp = v.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(v.substr(i));
      break;
    }
    out.append(v.substr(i, amp - i));
    i = amp;
    bool done = false;
    for (const auto& [name, c] : k_named) {
      if (v.substr(i, name.size()) == name) {
        out += c;
        i += name.size();
        done = true;
        break;
      }
    }
    if (done) continue;
    if (v.substr(i, 2) == "&#") {
      size_t j = i + 2;
      // "&#x" or "&#X" reads hex digits; otherwise decimal.
      bool hex = j < v.size() && (v[j] == 'x' || v[j] == 'X');
      if (hex) ++j;
      size_t digits_start = j;
      uint32_t value = 0;
      while (j < v.size()) {
        char c = v[j];
        int d = is_digit(c) ? c - '0'
                : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
        if (d < 0) break;
        // The mask keeps the value in 16 bits at each step: "&#65601;" goes 6, 65, 656, 6560, then
        // 65601 & 0xFFFF = 65, giving "A".
        value = (value * (hex ? 16 : 10) + uint32_t(d)) & 0xFFFF;
        ++j;
      }
      // Digits are required; "&#;" falls through and keeps the "&" as text. The closing ";" is
      // optional.
      if (j > digits_start) {
        if (j < v.size() && v[j] == ';') ++j;
        // Values below 256 are written as that byte; larger ones go through utf16_to_cp932, and a
        // value with no mapping becomes a blank.
        if (value < 256) {
          out += char(value);
        } else {
          char mb[4];
          int n = platform::utf16_to_cp932(uint16_t(value), mb);
          if (n == 0)
            out += ' ';
          else
            out.append(mb, size_t(n));
        }
        i = j;
        continue;
      }
    }
    // An "&" that starts no known entity is kept, and the scan resumes after it.
    out += '&';
    ++i;
  }
  return text(out.data(), out.size());
}

text md5_hex(const text& s) {
  auto digest = platform::md5(s.c_str(), s.length());
  static constexpr char k_lower_hex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < digest.size(); ++i) {
    // Two lower-case hex digits per digest byte, high nibble first.
    out += k_lower_hex[digest[i] >> 4];
    out += k_lower_hex[digest[i] & 15];
  }
  return text(out.data(), out.size());
}

text encrypt_text(const text& s, int key) {
  // Key 0 and any text that already contains "#+" are returned unchanged, so encrypting twice
  // changes nothing more. Otherwise the result is "#+", the key byte, then the scrambled bytes.
  if (key == 0 || s.find("#+") >= 0) return s;
  text out("#+");
  char k = char(key);
  out.append(&k, 1);
  out.append(scramble(s.c_str(), s.length(), static_cast<unsigned char>(key)));
  return out;
}

text decrypt_text(const text& s) {
  // Text shorter than 3 bytes or not starting with "#+" is returned unchanged.
  if (s.length() < 3 || s[0] != '#' || s[1] != '+') return s;
  std::string buf(s.view());
  buf.push_back('\0');
  // unscramble receives the length without the 3-byte header and a buffer with a trailing zero
  // byte. The result runs up to the end pointer it returns.
  char* end = unscramble(buf.data(), long(s.length()) - 3);
  return text(buf.data(), size_t(end - buf.data()));
}

}  // namespace orv
