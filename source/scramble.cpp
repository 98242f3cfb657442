// Scrambled script format and the compactor.
#include "scramble.h"

#include <cstring>
#include <string>

namespace orv {

// Decodes in place: the plain bytes overwrite the two marker bytes and the key at at[2], which
// works because out stays three bytes behind in. Returns the position of the closing zero.
char* unscramble(char* at, long length) {
  auto key = static_cast<unsigned char>(at[2]);
  if (key == 0) {  // marker at the very end: nothing to decode
    at[0] = 0;
    return at;
  }
  const char* in = at + 3;
  // A negative length means the encoded bytes end at the first zero byte.
  size_t n = length < 0 ? std::strlen(in) : size_t(length);
  char* out = at;
  for (size_t i = 0; i < n; ++i) {
    // Adds the key modulo 256, undoing scramble's subtraction: with key 5, an encoded 60 gives 65
    // ('A').
    auto b = static_cast<unsigned char>(static_cast<unsigned char>(in[i]) + key);
    *out++ = char(b == 0 ? key : b);
  }
  *out = 0;
  return out;
}

text scramble(const char* plain, size_t length, unsigned char key) {
  std::string out(length, '\0');
  for (size_t i = 0; i < length; ++i) {
    auto p = static_cast<unsigned char>(plain[i]);
    // A byte equal to the key would become 0, so it is written as 256 - key. Unscramble's sum of
    // that is 0, which it turns back into the key.
    out[i] = char(p == key ? (256 - key) & 0xFF : (p - key) & 0xFF);
  }
  return text(out.data(), out.size());
}

text compact(const char* src, size_t length, bool strip_line_comments) {
  std::string out;
  out.reserve(length);
  const char* p = src;
  const char* end = src + length;
  auto starts = [&](const char* at, const char* s) {
    size_t n = std::strlen(s);
    return size_t(end - at) >= n && std::memcmp(at, s, n) == 0;
  };
  auto copy_char = [&](const char*& at) {
    // A double-byte character is copied whole, so its second byte is never taken for a quote,
    // slash or line end.
    size_t n = (at + 1 < end && char_len(at) == 2) ? 2 : 1;
    out.append(at, n);
    at += n;
  };
  while (p < end) {
    char c = *p;
    // A run of blanks becomes one space and a run of line ends one '\n', so blank lines disappear.
    if (c == ' ' || c == '\t') {
      while (p < end && (*p == ' ' || *p == '\t')) ++p;
      out += ' ';
    } else if (c == '\r' || c == '\n') {
      while (p < end && (*p == '\r' || *p == '\n')) ++p;
      out += '\n';
    } else if (c == '"' || c == '\'') {
      out += *p++;
      while (p < end && *p != c) {
        if (*p == '\\' && p + 1 < end) out += *p++;
        copy_char(p);
      }
      if (p < end) out += *p++;
    } else if (starts(p, "%%")) {
      const char* close = static_cast<const char*>(memmem(p + 2, size_t(end - p - 2), "%%", 2));
      const char* stop = close ? close + 2 : end;
      out.append(p, size_t(stop - p));
      p = stop;
    } else if (starts(p, "/*")) {
      const char* close = static_cast<const char*>(memmem(p + 2, size_t(end - p - 2), "*/", 2));
      p = close ? close + 2 : end;
    } else if (starts(p, "//")) {
      if (strip_line_comments) {
        while (p < end && *p != '\n') ++p;
      } else {
        out += "//";
        while (p < end && *p == '/') ++p;
        while (p < end && *p != '\n' && *p != '\r') copy_char(p);
      }
    } else if (strip_line_comments && starts(p, "<!--")) {
      const char* close = static_cast<const char*>(memmem(p + 4, size_t(end - p - 4), "-->", 3));
      const char* stop = close ? close + 3 : end;
      out.append(p, size_t(stop - p));
      p = stop;
    } else {
      copy_char(p);
    }
  }
  return text(out.data(), out.size());
}

}  // namespace orv
