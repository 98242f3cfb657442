// Byte strings, character classification and the kanji code.
#include "scripter/text.h"

#include <gtest/gtest.h>

#include <string>

using orv::text;

namespace {

// Starts each block with a chosen kanji code (unknown by default) and sets unknown again on exit.
// Detection tests therefore begin with no code decided.
struct KanjiReset {
  explicit KanjiReset(int code = orv::k_kanji_unknown) { orv::g_kanji_code = code; }
  ~KanjiReset() { orv::g_kanji_code = orv::k_kanji_unknown; }
};

std::string str(const text& t) { return std::string(t.c_str(), t.length()); }

// Eleven bytes fit inside the object, and twelve move to a separate block.
TEST(Text, InlineUpToElevenBytes) {
  text eleven("12345678901");
  text twelve("123456789012");
  EXPECT_EQ(eleven.length(), 11u);
  EXPECT_EQ(twelve.length(), 12u);
  EXPECT_EQ(str(eleven), "12345678901");
  EXPECT_EQ(str(twelve), "123456789012");
  // Inline storage lives inside the object; a heap block does not.
  auto inside = [](const text& t) {
    // Storage is inline exactly when data() points into the object's own sizeof(text) bytes.
    auto* b = reinterpret_cast<const char*>(&t);
    return t.data() >= b && t.data() < b + sizeof(text);
  };
  EXPECT_TRUE(inside(eleven));
  EXPECT_FALSE(inside(twelve));
  text empty("");
  // An empty text holds no data pointer, yet c_str still yields "".
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_STREQ(empty.c_str(), "");
}

TEST(Text, CopyMoveAppendAssign) {
  text a("short");
  // The copy keeps "short" after the original grows past inline size, so the two share no storage.
  text b = a;
  a.append(" and now long enough");
  EXPECT_EQ(str(a), "short and now long enough");
  EXPECT_EQ(str(b), "short");
  text c = std::move(a);
  EXPECT_EQ(str(c), "short and now long enough");
  // The source lies inside the buffer that the append may reallocate while growing from 25 to 30
  // bytes.
  c.append(c.c_str(), 5);  // appending from itself
  EXPECT_EQ(str(c), "short and now long enoughshort");
  // Assigning from its own bytes at offset 6 leaves "and".
  c.assign(c.c_str() + 6, 3);
  EXPECT_EQ(str(c), "and");
  EXPECT_EQ(text("ab").repeat(3), "ababab");
  EXPECT_TRUE(text("ab").repeat(0).empty());
  EXPECT_EQ(text("hello").substring(1, 3), "ell");
  // A start past the end gives "", and a length of 0 means to the end: "hello" from 2 is "llo".
  EXPECT_EQ(text("hello").substring(9, 3), "");
  EXPECT_EQ(text("hello").substring(2, 0), "llo");
}

TEST(Text, Compare) {
  struct Row { const char* a; const char* b; int want; };
  const Row rows[] = {
      {"", nullptr, 0}, {"", "", 0}, {"", "a", -1}, {"a", "", 1},
      {"abc", "abd", -1}, {"\x90", "a", 1}, {"ab", "abc", -1},
  };
  for (const auto& r : rows) EXPECT_EQ(text(r.a).compare(r.b), r.want) << r.a;
}

TEST(Kanji, DetectionFromFirstUnambiguousPair) {
  {
    KanjiReset k;
    // 0xA4 0xE9 can only be EUC-JP, so measuring it decides the shared code.
    EXPECT_EQ(orv::char_len("\xA4\xE9"), 2);  // EUC-JP ra
    EXPECT_EQ(orv::g_kanji_code, orv::k_kanji_euc);
  }
  {
    KanjiReset k;
    EXPECT_EQ(orv::char_len("\x82\xA0"), 2);  // Shift_JIS a
    EXPECT_EQ(orv::g_kanji_code, orv::k_kanji_sjis);
  }
  {
    KanjiReset k;
    // 0xA4 0xA2 is valid in both codes, so it counts as one character but decides nothing.
    EXPECT_EQ(text("\xA4\xA2").char_count(), 1);  // ambiguous: one character, code unknown
    EXPECT_EQ(orv::g_kanji_code, orv::k_kanji_unknown);
  }
  {
    KanjiReset k;
    // A lead byte followed by the terminator counts as a single byte.
    EXPECT_EQ(orv::char_len("\x82"), 1);  // a lead byte before the terminator stands alone
    EXPECT_EQ(orv::char_len(""), 0);
  }
}

TEST(Kanji, Classify) {
  struct Row { const char* p; int code; int want; };
  const Row rows[] = {
      {"\x82\xA0", 0, 1}, {"\xA4\xE9", 0, 2}, {"\xA4\xA2", 0, 3}, {"\xE0\xA0", 0, 3},
      {"\x8E\xB1", 0, 3}, {"ab", 0, 0}, {"\x82\xA0", 2, 0}, {"\xA4\xE9", 1, 0},
      {"\x95\x5C", 1, 1}, {"\x95\x5C", 2, 0},
  };
  for (const auto& r : rows) EXPECT_EQ(orv::classify(r.p, r.code), r.want) << r.p;
}

TEST(Text, BackslashInsideShiftJisIsNotFound) {
  KanjiReset k(orv::k_kanji_sjis);
  text hyou("\x95\x5C");  // a kanji whose second byte is 0x5C
  EXPECT_EQ(hyou.find("\\"), -1);
  // Only the real backslash at byte 3 is found, not the second byte of the pair before it.
  EXPECT_EQ(text("a\x95\x5C\\").find("\\"), 3);
  char out[8];
  // The 0x5C inside the pair starts no escape, so all three bytes are copied unchanged.
  EXPECT_EQ(orv::decode_escapes("\x95\x5Cn", 3, '"', out), 3u);
  EXPECT_EQ(std::string(out, 3), "\x95\x5Cn");
  EXPECT_EQ(text("\x95\x5C\x95\x5C").replace_all("\\", "/"), "\x95\x5C\x95\x5C");
  EXPECT_EQ(text("a\\b\\").replace_all("\\", "--"), "a--b--");
}

TEST(Text, EscapeDecoding) {
  KanjiReset k(orv::k_kanji_sjis);
  struct Row { std::string in; std::string want; };
  const Row rows[] = {
      {"\\x4g", std::string("\x04g", 2)},
      {"\\101", "A"},
      {"\\x41\\X4a", "AJ"},
      {"\\a\\b\\f\\n\\r\\t\\v", "\a\b\f\n\r\t\v"},
      {"\\\\\\\"\\'\\q", "\\\"'q"},
      {"\\777", std::string(1, char(0xFF))},
      {"ab\"cd", "ab"},
      {"\"", ""},
      {"tail\\", "tail"},
  };
  for (const auto& r : rows) {
    std::string out(r.in.size() + 1, '\0');
    uint32_t n = orv::decode_escapes(r.in.data(), uint32_t(r.in.size()), '"', out.data());
    EXPECT_EQ(out.substr(0, n), r.want) << r.in;
  }
  // from_literal reads from the opening quote to its matching close; an unterminated literal gives
  // empty text.
  EXPECT_EQ(text::from_literal("'it\\'s' rest", '\''), "it's");
  EXPECT_TRUE(text::from_literal("x'", '\'').empty());
  // With the third argument true, the constructor decodes escapes.
  EXPECT_EQ(text("a\\x41", -1, true), "aA");
}

TEST(Text, CharacterSet) {
  KanjiReset k(orv::k_kanji_sjis);
  struct Row { const char* subject; const char* set; int want; };
  const Row rows[] = {
      {"b", "a-c0..2", 0}, {"x1", "a-c0..2", 1}, {"d", "a-c0..2", -1},
      {"", "abc", -1}, {"abc", "", -1}, {"x\x82\xA0", "\x82\xA0", 1},
      {"\x82\xA0", "\xA0", -1}, {"-", "a-", 0}, {"z.", "a..", 1},
  };
  for (const auto& r : rows) EXPECT_EQ(text(r.subject).find_charset(r.set), r.want) << r.subject;
}

TEST(Text, CharacterCountsAndSearch) {
  KanjiReset k(orv::k_kanji_sjis);
  text t("a\x82\xA0" "b\x82\xA2");
  EXPECT_EQ(t.char_count(), 4);
  // Two characters, "a" and a pair, take 3 bytes; -1 gives all 6.
  EXPECT_EQ(t.byte_length_of(2), 3u);
  EXPECT_EQ(t.byte_length_of(-1), 6u);
  EXPECT_EQ(t.find_chars("b", 0), 2);
  EXPECT_EQ(t.find_chars("b", 3), -1);
  // Positions are counted in characters, so the second pair is at 3, not byte 4.
  EXPECT_EQ(t.find_chars("\x82\xA2", 1), 3);
  EXPECT_EQ(text().find("a"), -1);
  EXPECT_EQ(text().char_count(), 0);
}

TEST(Text, IdentifierLength) {
  KanjiReset k(orv::k_kanji_sjis);
  struct Row { const char* p; int want; };
  const Row rows[] = {
      {"abc_1 x", 5}, {"_a", 2}, {"1abc", 0}, {"\x82\xA0x=", 3}, {"\xB1\xB2", 2},
      {"a.b", 1}, {"", 0}, {";", 0},
  };
  for (const auto& r : rows) EXPECT_EQ(orv::identifier_length(r.p), r.want) << r.p;
  EXPECT_EQ(text::identifier_at("name(1)"), "name");
  EXPECT_EQ(text::char_at("\x82\xA0z"), "\x82\xA0");
}

TEST(Text, CodeConversionsRoundTrip) {
  KanjiReset k;
  // "あ表ｱA" in Shift_JIS and in EUC-JP.
  text sjis("\x82\xA0\x95\x5C\xB1" "A");
  // Half-width katakana 0xB1 becomes the two-byte 0x8E 0xB1 in EUC-JP, so the lengths differ.
  text euc("\xA4\xA2\xC9\xBD\x8E\xB1" "A");
  EXPECT_EQ(sjis.to_euc(), euc);
  EXPECT_EQ(euc.to_sjis(), sjis);
  EXPECT_TRUE(text().to_euc().empty());
}

TEST(Text, HexHelpers) {
  char out[2];
  // to_hex writes uppercase; from_hex reads either case.
  orv::to_hex(0xAF, out);
  EXPECT_EQ(std::string(out, 2), "AF");
  EXPECT_EQ(orv::from_hex("af"), 0xAF);
  EXPECT_EQ(orv::from_hex("0C"), 0x0C);
}

TEST(Text, Quoting) {
  KanjiReset k(orv::k_kanji_sjis);
  struct Row { std::string in; char quote; std::string want; };
  const Row rows[] = {
      {"a\"b\\c\n%{x}%", '"', "\"a\\\"b\\\\c\\n\\%{x}%\""},
      {"it's", '\'', "'it\\'s'"},
      {std::string("\x01\x1f\x07\x0d", 4), '"', "\"\\x01\\x1F\\a\\r\""},
      // 0x95 0x5C is one Shift_JIS character, but an EUC-JP reader would take the 0x5C for an
      // escape and run past the closing quote.
      {"\x95\x5C", '"', "\"\\x95\\\\\""},
      {"", '\'', "\"\""},
  };
  for (const auto& r : rows) EXPECT_EQ(orv::quote_text(text(r.in), r.quote).view(), r.want) << r.in;
}

}  // namespace
