// Code page conversion through iconv. One descriptor per (from, to) pair is opened on first use
// and kept for the process; each conversion resets it, so no shift state carries over.
#include "platform/codepage.h"

#include <iconv.h>

#include <cerrno>

namespace orv::platform {

namespace {

constexpr int k_codepages = 5;
constexpr const char* k_iconv_names[k_codepages] = {"CP932", "EUC-JP", "UTF-8", "UTF-16LE",
                                                    "UTF-16BE"};

iconv_t descriptor(codepage from, codepage to) {
  static iconv_t table[k_codepages][k_codepages];
  static bool opened[k_codepages][k_codepages];
  int f = int(from), t = int(to);
  if (!opened[f][t]) {
    table[f][t] = ::iconv_open(k_iconv_names[t], k_iconv_names[f]);
    opened[f][t] = true;
  }
  return table[f][t];
}

void append_replacement(std::string& out, codepage to) {
  switch (to) {
    case codepage::utf16le: out.append("?\0", 2); break;
    case codepage::utf16be: out.append("\0?", 2); break;
    default: out += '?'; break;
  }
}

bool in(unsigned char c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; }

// Bytes of the source character that starts at p (at least 1, at most left): what one "?"
// stands for when the character cannot be converted.
size_t unit_length(codepage from, const unsigned char* p, size_t left) {
  size_t n = 1;
  switch (from) {
    case codepage::cp932:
      if (in(p[0], 0x81, 0x9F) || in(p[0], 0xE0, 0xFC)) n = 2;
      break;
    case codepage::euc_jp:
      if (p[0] == 0x8F) n = 3;
      else if (p[0] >= 0x80) n = 2;
      break;
    case codepage::utf8: {
      if (in(p[0], 0xC2, 0xDF)) n = 2;
      else if (in(p[0], 0xE0, 0xEF)) n = 3;
      else if (in(p[0], 0xF0, 0xF4)) n = 4;
      for (size_t i = 1; i < n; ++i)
        if (i >= left || (p[i] & 0xC0) != 0x80) return i;  // a broken sequence ends early
      break;
    }
    case codepage::utf16le:
    case codepage::utf16be: {
      n = 2;
      bool le = from == codepage::utf16le;
      if (left >= 4) {
        unsigned first = le ? p[1] : p[0], second = le ? p[3] : p[2];
        if (in(first, 0xD8, 0xDB) && in(second, 0xDC, 0xDF)) n = 4;
      }
      break;
    }
  }
  return n < left ? n : left;
}

}  // namespace

std::string convert_codepage(codepage from, codepage to, const char* bytes, size_t length) {
  std::string out;
  if (length == 0) return out;
  if (from == to) return std::string(bytes, length);
  iconv_t cd = descriptor(from, to);
  if (cd == iconv_t(-1)) return out;
  ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  out.resize(length * 2 + 16);
  size_t used = 0;
  char* inp = const_cast<char*>(bytes);
  size_t inleft = length;
  while (inleft > 0) {
    char* outp = out.data() + used;
    size_t outleft = out.size() - used;
    size_t r = ::iconv(cd, &inp, &inleft, &outp, &outleft);
    used = size_t(outp - out.data());
    if (r != size_t(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    // EILSEQ (no form in the target, or not a character of the source) or EINVAL (cut off at
    // the end): one "?" for the character, then go on after it.
    size_t skip = unit_length(from, reinterpret_cast<const unsigned char*>(inp), inleft);
    out.resize(used);
    append_replacement(out, to);
    used = out.size();
    out.resize(used + inleft * 2 + 16);
    inp += skip;
    inleft -= skip;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  out.resize(used);
  return out;
}

}  // namespace orv::platform
