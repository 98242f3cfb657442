// Byte strings: storage, multibyte-aware search and the two code conversions.
#include "scripter/text.h"

#include <algorithm>
#include <string>

namespace orv {

namespace {

constexpr char k_hex_digits[] = "0123456789ABCDEF";

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Character length inside a counted range: never 0 and never past `end`.
inline size_t step_in(const char* p, const char* end) {
  int n = char_len(p);
  if (n <= 1 || p + 1 >= end) return 1;
  return 2;
}

}  // namespace

int classify(const char* p, int code) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  if (code == k_kanji_sjis) return is_sjis_pair(u) ? 1 : 0;
  if (code == k_kanji_euc) return is_euc_pair(u) ? 2 : 0;
  bool sj = is_sjis_pair(u), euc = is_euc_pair(u);
  if (sj && euc) return 3;
  if (sj) return 1;
  if (euc) return (u[0] >= 0xA1 && u[0] <= 0xDF && u[1] <= 0xDF) ? 3 : 2;
  return 0;
}

int hankana_len(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  bool euc_form = u[0] == 0x8E && u[1] >= 0xA0 && u[1] <= 0xDF;
  bool sjis_form = u[0] >= 0xA0 && u[0] <= 0xDF;
  switch (g_kanji_code) {
    case k_kanji_sjis: return sjis_form ? 1 : 0;
    case k_kanji_euc: return euc_form ? 2 : 0;
    default:
      if (euc_form) {
        g_kanji_code = k_kanji_euc;
        return 2;
      }
      if (sjis_form) {
        g_kanji_code = k_kanji_sjis;
        return 1;
      }
      return 0;
  }
}

int identifier_length(const char* p) {
  const char* q = p;
  for (;;) {
    auto c = static_cast<unsigned char>(*q);
    bool ascii_ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                    (q != p && c >= '0' && c <= '9');
    if (ascii_ok) {
      ++q;
      continue;
    }
    if (c < 0x80) break;
    int n = hankana_len(q);
    if (n == 0 && char_len(q) == 2) n = 2;
    if (n == 0) break;
    q += n;
  }
  return int(q - p);
}

uint32_t decode_escapes(const char* src, uint32_t count, char quote, char* out) {
  const char* p = src;
  const char* end = src + count;
  char* o = out;
  while (p < end && *p != quote) {
    if (p + 1 < end && char_len(p) == 2) {
      *o++ = p[0];
      *o++ = p[1];
      p += 2;
      continue;
    }
    if (*p != '\\') {
      *o++ = *p++;
      continue;
    }
    if (++p >= end) break;  // a lone trailing backslash yields nothing
    char c = *p++;
    switch (c) {
      case 'x':
      case 'X': {
        int v = 0;
        for (int i = 0; i < 2 && p < end && hex_value(*p) >= 0; ++i) v = v * 16 + hex_value(*p++);
        *o++ = char(v);
        break;
      }
      case 'a': *o++ = 7; break;
      case 'b': *o++ = 8; break;
      case 'f': *o++ = 12; break;
      case 'n': *o++ = 10; break;
      case 'r': *o++ = 13; break;
      case 't': *o++ = 9; break;
      case 'v': *o++ = 11; break;
      default:
        if (c >= '0' && c <= '7') {
          int v = c - '0';
          for (int i = 1; i < 3 && p < end && *p >= '0' && *p <= '7'; ++i) v = v * 8 + (*p++ - '0');
          *o++ = char(v & 0xFF);
        } else {
          *o++ = c;
        }
    }
  }
  return uint32_t(o - out);
}

void to_hex(unsigned char byte, char out[2]) {
  out[0] = k_hex_digits[byte >> 4];
  out[1] = k_hex_digits[byte & 15];
}

unsigned char from_hex(const char* two_digits) {
  int hi = hex_value(static_cast<unsigned char>(two_digits[0]));
  int lo = two_digits[0] ? hex_value(static_cast<unsigned char>(two_digits[1])) : -1;
  return static_cast<unsigned char>(((hi < 0 ? 0 : hi) << 4) | (lo < 0 ? 0 : lo));
}

// ---- text storage ----

text::text(text&& other) noexcept : length_(0), data_(nullptr) { *this = std::move(other); }

text& text::copy_from(const text& other) {
  if (this != &other) {
    text copy(other);
    *this = std::move(copy);
  }
  return *this;
}

text& text::move_from(text& other) noexcept {
  if (this == &other) return *this;
  release();
  length_ = other.length_;
  if (other.data_ == other.inline_) {
    std::memcpy(inline_, other.inline_, k_inline);
    data_ = inline_;
  } else {
    data_ = other.data_;
  }
  other.data_ = nullptr;
  other.length_ = 0;
  return *this;
}

char* text::reserve_exact(uint32_t n) {
  release();
  if (n == 0) return nullptr;
  data_ = n < k_inline ? inline_ : new char[n + 1];
  length_ = n;
  data_[n] = 0;
  return data_;
}

void text::set(const char* s, size_t count) {
  length_ = 0;
  data_ = nullptr;
  if (!s || count == 0) return;
  char* d = reserve_exact(uint32_t(count));
  std::memcpy(d, s, count);
}

text::text(const char* s, int count, bool decode) : length_(0), data_(nullptr) {
  if (!s) return;
  size_t n = count < 0 ? std::strlen(s) : size_t(count);
  if (!decode) {
    set(s, n);
    return;
  }
  // Decoding never grows the text, so the raw size bounds the result.
  char* tmp = new char[n + 1];
  uint32_t m = decode_escapes(s, uint32_t(n), 0, tmp);
  set(tmp, m);
  delete[] tmp;
}

text text::from_literal(const char* src, char quote) {
  if (!src || *src != quote || !quote) return text();
  const char* body = src + 1;
  size_t n = std::strlen(body);
  char* tmp = new char[n + 1];
  uint32_t m = decode_escapes(body, uint32_t(n), quote, tmp);
  text t(tmp, size_t(m));
  delete[] tmp;
  return t;
}

text text::identifier_at(const char* p) { return text(p, size_t(identifier_length(p))); }

text text::char_at(const char* p) { return text(p, size_t(char_len(p))); }

void text::assign(const char* s, size_t count) {
  if (s && s >= data_ && data_ && s < data_ + length_ + 1) {  // assigning from our own bytes
    text copy(s, count);
    *this = std::move(copy);
    return;
  }
  release();
  set(s, count);
}

text& text::append(const char* s, size_t count) {
  if (!s || count == 0) return *this;
  uint32_t old = length_;
  uint32_t n = old + uint32_t(count);
  if (n < k_inline && (data_ == inline_ || data_ == nullptr)) {
    if (!data_) data_ = inline_;
    std::memmove(inline_ + old, s, count);
    length_ = n;
    inline_[n] = 0;
    return *this;
  }
  char* block = new char[n + 1];
  if (old) std::memcpy(block, data_, old);
  std::memcpy(block + old, s, count);  // s may point into our own bytes: copy before release
  block[n] = 0;
  release();
  data_ = block;
  length_ = n;
  return *this;
}

int text::compare(const char* s) const {
  size_t n = s ? std::strlen(s) : 0;
  size_t m = std::min<size_t>(n, length_);
  int r = m ? std::memcmp(data_, s, m) : 0;
  if (r != 0) return r < 0 ? -1 : 1;
  if (length_ == n) return 0;
  return length_ < n ? -1 : 1;
}

int text::compare(const text& t) const {
  size_t m = std::min(length_, t.length_);
  int r = m ? std::memcmp(data_, t.data_, m) : 0;
  if (r != 0) return r < 0 ? -1 : 1;
  if (length_ == t.length_) return 0;
  return length_ < t.length_ ? -1 : 1;
}

text text::substring(uint32_t start, uint32_t count) const {
  if (start > length_) start = length_;
  uint32_t rest = length_ - start;
  if (count == 0 || count > rest) count = rest;
  return text(c_str() + start, size_t(count));
}

text text::repeat(int n) const {
  text out;
  if (n <= 0 || length_ == 0) return out;
  char* d = out.reserve_exact(uint32_t(uint64_t(length_) * uint32_t(n)));
  for (int i = 0; i < n; ++i) std::memcpy(d + size_t(i) * length_, data_, length_);
  return out;
}

const char* find_on_boundary(const char* hay, size_t hay_len, const char* needle,
                             size_t needle_len) {
  if (!hay || !needle || needle_len == 0 || needle_len > hay_len) return nullptr;
  const char* end = hay + hay_len;
  const char* walk = hay;
  const char* from = hay;
  while (from + needle_len <= end) {
    auto* hit = static_cast<const char*>(memmem(from, size_t(end - from), needle, needle_len));
    if (!hit) return nullptr;
    while (walk < hit) walk += step_in(walk, end);
    if (walk == hit) return hit;
    from = walk;  // the hit began inside a double-byte character
  }
  return nullptr;
}

int text::find(const char* needle, size_t needle_len) const {
  const char* hit = find_on_boundary(data_, length_, needle, needle_len);
  return hit ? int(hit - data_) : -1;
}

const char* text::find_ptr(const char* needle) const {
  return needle ? find_on_boundary(data_, length_, needle, std::strlen(needle)) : nullptr;
}

int text::find_chars(const char* needle, int skip_chars) const {
  if (!data_ || !needle) return -1;
  const char* end = data_ + length_;
  const char* p = data_;
  int chars = 0;
  for (; chars < skip_chars && p < end; ++chars) p += step_in(p, end);
  const char* hit = find_on_boundary(p, size_t(end - p), needle, std::strlen(needle));
  if (!hit) return -1;
  while (p < hit) {
    p += step_in(p, end);
    ++chars;
  }
  return chars;
}

text text::replace_all(const char* from, const char* to) const {
  size_t from_len = from ? std::strlen(from) : 0;
  size_t to_len = to ? std::strlen(to) : 0;
  if (!data_ || from_len == 0) return *this;
  text out;
  const char* p = data_;
  const char* end = data_ + length_;
  while (const char* hit = find_on_boundary(p, size_t(end - p), from, from_len)) {
    out.append(p, size_t(hit - p));
    out.append(to, to_len);
    p = hit + from_len;
  }
  out.append(p, size_t(end - p));
  return out;
}

int text::find_charset(const char* set) const {
  if (!data_ || !set || !*set) return -1;
  const char* set_end = set + std::strlen(set);
  const char* end = data_ + length_;
  int index = 0;
  for (const char* p = data_; p < end; ++index) {
    size_t n = step_in(p, end);
    auto c = static_cast<unsigned char>(*p);
    for (const char* s = set; s < set_end;) {
      size_t sn = step_in(s, set_end);
      if (sn == 2) {
        if (n == 2 && s[0] == p[0] && s[1] == p[1]) return index;
        s += 2;
        continue;
      }
      auto lo = static_cast<unsigned char>(*s), hi = lo;
      const char* next = s + 1;
      if (next + 1 < set_end && *next == '-' && step_in(next + 1, set_end) == 1) {
        hi = static_cast<unsigned char>(next[1]);
        next += 2;
      } else if (next + 2 < set_end && next[0] == '.' && next[1] == '.' &&
                 step_in(next + 2, set_end) == 1) {
        hi = static_cast<unsigned char>(next[2]);
        next += 3;
      }
      if (n == 1 && c >= lo && c <= hi) return index;
      s = next;
    }
    p += n;
  }
  return -1;
}

int text::char_count() const {
  if (!data_) return 0;
  const char* end = data_ + length_;
  int n = 0;
  for (const char* p = data_; p < end; ++n) p += step_in(p, end);
  return n;
}

uint32_t text::byte_length_of(int n) const {
  if (n < 0 || !data_) return length_;
  const char* end = data_ + length_;
  const char* p = data_;
  for (int i = 0; i < n && p < end; ++i) p += step_in(p, end);
  return uint32_t(p - data_);
}

text text::to_euc() const {
  if (!data_) return text();
  char* buf = new char[size_t(length_) * 2 + 1];
  const auto* p = reinterpret_cast<const unsigned char*>(data_);
  const auto* end = p + length_;
  char* o = buf;
  while (p < end) {
    if (p + 1 < end && is_sjis_pair(p)) {
      unsigned b1 = p[0], b2 = p[1];
      *o++ = char(((2 * b1 + (b1 < 0xA0 ? 0xA0 : 0x20) - (b2 < 0x9F ? 1 : 0)) | 0x80) & 0xFF);
      *o++ = char(((b2 + (b2 < 0x9F ? (b2 > 0x7F ? 0x60 : 0x61) : 2)) | 0x80) & 0xFF);
      p += 2;
    } else {
      if (*p > 0x9F) *o++ = char(0x8E);
      *o++ = char(*p++);
    }
  }
  text out(buf, size_t(o - buf));
  delete[] buf;
  return out;
}

text text::to_sjis() const {
  if (!data_) return text();
  char* buf = new char[size_t(length_) + 256];
  const auto* p = reinterpret_cast<const unsigned char*>(data_);
  const auto* end = p + length_;
  char* o = buf;
  while (p < end) {
    if (p + 1 < end && is_euc_pair(p)) {
      unsigned e1 = p[0], e2 = p[1];
      if (e1 == 0x8E) {
        *o++ = char(e2);
      } else {
        unsigned s2 = e2 - ((e1 & 1) ? (e2 < 0xE0 ? 0x61 : 0x60) : 2);
        unsigned s1 = (e1 + (e1 < 0xDF ? 0x61 : 0xE1)) >> 1;
        *o++ = char(s1 & 0xFF);
        *o++ = char(s2 & 0xFF);
      }
      p += 2;
    } else {
      *o++ = char(*p++);
    }
  }
  text out(buf, size_t(o - buf));
  delete[] buf;
  return out;
}

// ---- quoting ----
//
// A quoted text is read back by the literal reader, which walks the body a character at a time:
// a double-byte pair passes whole, and only a backslash met on a character boundary starts an
// escape. The quoting must give back the same bytes under whichever kanji code the reader has
// then, not the code of this process now: a serialised text may be read by another process, or
// after the code is fixed. The quote, "%" and the control bytes are never the second byte of a
// pair, and the backslash (0x5C) is one only in Shift_JIS, so an EUC-JP reader never swallows
// an escape. A reader with the code unknown pairs every Shift_JIS pair too; its other pairs
// either fix the code to EUC-JP or are two bytes from 0xA0 to 0xDF, single characters in
// Shift_JIS and never Shift_JIS lead bytes, so on every Shift_JIS lead byte it stands where a
// Shift_JIS reader stands. One rule therefore covers every reader: a Shift_JIS lead byte that
// starts a character and would stand before an escape is itself written as a hex escape. The
// byte before it is then never a lead byte on a boundary (it would have paired with this one),
// so the rule does not cascade.

namespace {

bool is_sjis_lead(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }
bool is_sjis_trail(unsigned char c) { return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFC); }

// Whether the ASCII byte at p (in [begin, end)) is written as an escape. A "%" before "{" would
// open an interpolation; two "%" in a row open an embedded run where a skipped literal is
// passed over, and end the "%%ORV:" reply of an agent call, so no "%%" is left in the form.
bool escaped_ascii(const char* p, const char* begin, const char* end, char quote) {
  auto c = static_cast<unsigned char>(*p);
  if (c < 32 || c == static_cast<unsigned char>(quote) || c == '\\') return true;
  return c == '%' && ((p + 1 < end && (p[1] == '{' || p[1] == '%')) || (p > begin && p[-1] == '%'));
}

}  // namespace

void append_quoted(text& out, const char* s, size_t len, char quote) {
  if (!s || len == 0) {
    out.append("\"\"", 2);
    return;
  }
  // Worst case every byte becomes a hex escape.
  char* buf = new char[len * 4 + 3];
  char* o = buf;
  *o++ = quote;
  const char* end = s + len;
  bool boundary = true;  // a Shift_JIS reader starts a character at *p
  for (const char* p = s; p < end; ++p) {
    auto c = static_cast<unsigned char>(*p);
    static constexpr char k_controls[] = "abtnvfr";
    if (c >= 0x80) {
      const bool lead = boundary && is_sjis_lead(c);
      if (lead && p + 1 < end && static_cast<unsigned char>(p[1]) < 0x80 &&
          escaped_ascii(p + 1, s, end, quote)) {
        *o++ = '\\';
        *o++ = 'x';
        to_hex(c, o);
        o += 2;
        boundary = true;
      } else {
        *o++ = char(c);
        boundary = !(lead && p + 1 < end && is_sjis_trail(static_cast<unsigned char>(p[1])));
      }
      continue;
    }
    boundary = true;
    if (!escaped_ascii(p, s, end, quote)) {
      *o++ = char(c);
    } else if (c >= 7 && c <= 13) {
      *o++ = '\\';
      *o++ = k_controls[c - 7];
    } else if (c < 32) {
      *o++ = '\\';
      *o++ = 'x';
      to_hex(c, o);
      o += 2;
    } else {
      *o++ = '\\';
      *o++ = char(c);
    }
  }
  *o++ = quote;
  out.append(buf, size_t(o - buf));
  delete[] buf;
}

void append_comment_text(text& out, std::string_view s) {
  std::string safe;
  bool after_dash = out.length() && out[out.length() - 1] == '-';
  for (char c : s) {
    if (c == '>')
      safe += "&gt;";
    else if (c == '-' && after_dash)
      safe += " -";
    else
      safe += c;
    after_dash = c == '-';
  }
  out.append(safe);
}

text quote_text(const text& t, char quote) {
  text out;
  append_quoted(out, t.data(), t.length(), quote);
  return out;
}

}  // namespace orv
