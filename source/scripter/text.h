// Byte strings and Japanese character codes.
//
// Every string in the interpreter is a `text`: a byte string that is always zero-terminated
// when it holds anything, stored inline below 12 bytes and on the heap from 12 bytes on. The
// empty string is the null text (data() is null, length() is 0); c_str() never returns null.
// Characters are walked with char_len(), which knows the two double-byte codes (Shift_JIS and
// EUC-JP) and fixes the process-wide kanji code on the first unambiguous double-byte pair.
// No walk ever steps over a terminating zero byte: a lead byte followed by the zero byte is a
// single-byte character.
#ifndef ORV_SCRIPTER_TEXT_H
#define ORV_SCRIPTER_TEXT_H

#include <cstdint>
#include <cstring>
#include <string_view>

namespace orv {

// Process-wide kanji code: 0 not yet known, 1 Shift_JIS, 2 EUC-JP.
enum : int { k_kanji_unknown = 0, k_kanji_sjis = 1, k_kanji_euc = 2 };
inline int g_kanji_code = k_kanji_unknown;

inline bool is_sjis_pair(const unsigned char* p) {
  unsigned b1 = p[0], b2 = p[1];
  return ((b1 >= 0x81 && b1 <= 0x9F) || (b1 >= 0xE0 && b1 <= 0xFC)) &&
         ((b2 >= 0x40 && b2 <= 0x7E) || (b2 >= 0x80 && b2 <= 0xFC));
}

inline bool is_euc_pair(const unsigned char* p) {
  unsigned b1 = p[0], b2 = p[1];
  return (b1 == 0x8E && b2 >= 0xA0 && b2 <= 0xDF) || (b1 >= 0xA0 && b2 >= 0xA0);
}

// Classifies the pair at p under `code`: 0 single byte, 1 Shift_JIS pair, 2 EUC-JP pair,
// 3 a pair in both codes (only when code is 0).
int classify(const char* p, int code);

// Byte length of the character at p: 0 at the zero byte, 2 for a double-byte pair, else 1.
inline int char_len(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  if (u[0] < 0x80) return u[0] ? 1 : 0;
  int c = classify(p, g_kanji_code);
  if (c == 0) return 1;
  if (g_kanji_code == k_kanji_unknown && c != 3) g_kanji_code = c;
  return 2;
}

// Byte length of a half-width katakana at p (1 in Shift_JIS, 2 in EUC-JP), or 0.
int hankana_len(const char* p);

// Number of leading bytes of p that form an identifier, 0 when p does not start one.
int identifier_length(const char* p);

// Decodes the escapes of a quoted literal's body: reads at most `count` bytes of src, stops
// before `quote`, writes at most `count` bytes to out. Returns the number of bytes written.
uint32_t decode_escapes(const char* src, uint32_t count, char quote, char* out);

// Two upper-case hex digits of a byte; the byte of two hex digits (either case).
void to_hex(unsigned char byte, char out[2]);
unsigned char from_hex(const char* two_digits);

class text {
 public:
  text() noexcept : length_(0), data_(nullptr) {}
  text(const text& other) : text(other.data_, other.length_) {}
  text(text&& other) noexcept;
  // Values copy texts constantly; the common empty case must cost next to nothing.
  text& operator=(const text& other) {
    if (!other.data_ && !data_) return *this;
    return copy_from(other);
  }
  text& operator=(text&& other) noexcept {
    if (!other.data_ && !data_) return *this;
    return move_from(other);
  }
  ~text() { release(); }

  explicit text(const char* s) : text(s, s ? std::strlen(s) : 0) {}
  explicit text(std::string_view s) : text(s.data(), s.size()) {}
  text(const char* s, size_t count) { set(s, count); }
  // A negative count means up to the zero byte; with `decode` the bytes are escape-decoded.
  text(const char* s, int count, bool decode);
  text(const char* begin, const char* end)
      : text(begin, (begin && end > begin) ? size_t(end - begin) : 0) {}
  explicit text(char c) : text(&c, 1) {}

  // The decoded body of the quoted literal at src when src starts with `quote`, else null text.
  static text from_literal(const char* src, char quote);
  // The identifier, or the single character, that starts at p.
  static text identifier_at(const char* p);
  static text char_at(const char* p);

  const char* data() const { return data_; }
  const char* c_str() const { return data_ ? data_ : ""; }
  uint32_t length() const { return length_; }
  bool empty() const { return length_ == 0; }
  std::string_view view() const { return {c_str(), length_}; }
  unsigned char operator[](uint32_t i) const { return static_cast<unsigned char>(data_[i]); }

  void assign(const char* s, size_t count);
  void assign(const char* s) { assign(s, s ? std::strlen(s) : 0); }
  text& append(const char* s, size_t count);
  text& append(const char* s) { return append(s, s ? std::strlen(s) : 0); }
  text& append(const text& t) { return append(t.data_, t.length_); }
  text& append(std::string_view s) { return append(s.data(), s.size()); }
  void clear() { release(); }

  // Bytewise unsigned comparison: -1, 0 or 1. The null text equals "" and a null pointer.
  int compare(const char* s) const;
  int compare(const text& t) const;
  bool operator==(const text& t) const { return compare(t) == 0; }
  bool operator==(const char* s) const { return compare(s) == 0; }

  text substring(uint32_t start, uint32_t count) const;
  text repeat(int n) const;

  // Byte offset of the first occurrence of needle that starts on a character boundary, or -1.
  int find(const char* needle, size_t needle_len) const;
  int find(const char* needle) const { return find(needle, std::strlen(needle)); }
  const char* find_ptr(const char* needle) const;
  // As find, counted in characters and starting after `skip_chars` characters.
  int find_chars(const char* needle, int skip_chars) const;
  text replace_all(const char* from, const char* to) const;
  // Character index of the first character of this text in the character set, or -1.
  int find_charset(const char* set) const;

  int char_count() const;
  // Byte length of the first n characters; n < 0 gives the whole length.
  uint32_t byte_length_of(int n) const;

  text to_euc() const;
  text to_sjis() const;

 private:
  static constexpr uint32_t k_inline = 12;
  void set(const char* s, size_t count);
  text& copy_from(const text& other);
  text& move_from(text& other) noexcept;
  void release() {
    if (data_ && data_ != inline_) delete[] data_;
    data_ = nullptr;
    length_ = 0;
  }
  // Leaves an uninitialised, terminated buffer for n bytes (null text when n is 0).
  char* reserve_exact(uint32_t n);

  uint32_t length_;
  char inline_[k_inline];
  char* data_;
};

// Finds needle in [hay, hay + hay_len) on a character boundary; returns the pointer or null.
const char* find_on_boundary(const char* hay, size_t hay_len, const char* needle,
                             size_t needle_len);

// Writes the text as a literal in `quote` that reads back as the same bytes under any kanji
// code: control bytes become escapes, the quote, "\", a "%" before "{" and both of "%%" get a
// backslash, a Shift_JIS lead byte before an escape becomes "\xHH", other bytes pass as they
// are. Null text gives "". Never changes the process kanji code.
text quote_text(const text& t, char quote);
void append_quoted(text& out, const char* s, size_t len, char quote);

// Appends s for the inside of an HTML comment: ">" becomes "&gt;" and a "-" after a "-" (the
// last byte of out included) gets a blank before it, so no "-->" or "--!>" can close it.
void append_comment_text(text& out, std::string_view s);

}  // namespace orv

#endif
