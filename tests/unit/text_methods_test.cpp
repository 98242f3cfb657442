// String methods, with the Japanese conversions checked against iconv and nkf.
#include "scripter/text_methods.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using orv::text;
using orv::variant;

// Sets the shared kanji code to Shift_JIS for one test's scope. On exit it sets the code to
// unknown instead of restoring the earlier value, so each test that needs Shift_JIS must create
// its own instance.
struct SjisCode {
  SjisCode() { orv::g_kanji_code = orv::k_kanji_sjis; }
  ~SjisCode() { orv::g_kanji_code = orv::k_kanji_unknown; }
};

// Wraps the string in a variant and calls the named method on it. If the method is not found,
// EXPECT_TRUE records a failure, but the default-constructed result is still returned so the
// comparison that follows fails too.
variant call(const std::string& s, std::string_view name, std::vector<variant> args = {}) {
  variant result;
  EXPECT_TRUE(orv::call_string_method(variant(text(s)), name, args, result)) << name;
  return result;
}

// A wrong result type becomes the sentinel "<not a string>" (or -999 in num), so a type mismatch
// shows up as an ordinary inequality.
std::string str(const variant& v) { return v.is(orv::vtype::string) ? std::string(v.as_string().view()) : "<not a string>"; }
int32_t num(const variant& v) { return v.is(orv::vtype::integer) ? v.as_int() : -999; }

// Runs a converter command on bytes and returns its output.
std::string run_tool(const std::string& command, const std::string& input) {
  // The input goes through a temporary file and a shell redirect because popen opens only one
  // direction, here the command's output. That output is read until fread returns 0.
  std::string in_path = testing::TempDir() + "orv_conv_in";
  FILE* f = std::fopen(in_path.c_str(), "wb");
  std::fwrite(input.data(), 1, input.size(), f);
  std::fclose(f);
  FILE* p = popen((command + " < " + in_path).c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The method table's size and its first and last names are fixed. An unknown method name makes
// call_string_method return false instead of raising.
TEST(StringMethods, TableHasFiftyTwoRowsInOrder) {
  auto table = orv::string_methods();
  ASSERT_EQ(table.size(), 52u);
  EXPECT_EQ(table.front().name, "length");
  EXPECT_EQ(table.back().name, "charIndex");
  variant r;
  EXPECT_FALSE(orv::call_string_method(variant(text("x")), "nosuch", {}, r));
}

// Under Shift_JIS the pair 0x82 0xA0 is one character, so positions and lengths count characters:
// "abc" plus the pair is 4 long but 5 bytes.
TEST(StringMethods, PositionsCountCharacters) {
  SjisCode sjis;
  const std::string s = "abc\x82\xA0";  // three ASCII bytes and one double-byte character
  EXPECT_EQ(num(call(s, "length")), 4);
  EXPECT_EQ(num(call(s, "byteLength")), 5);
  // The 0x5C here is the second byte of one character, so a search for a backslash must not match
  // it.
  EXPECT_EQ(num(call("\x95\x5C", "indexOf", {variant("\\")})), -1);
  EXPECT_EQ(num(call("\x82\xA0x\x82\xA0x", "indexOf", {variant("x")})), 1);
  EXPECT_EQ(num(call("\x82\xA0x\x82\xA0x", "lastIndexOf", {variant("x")})), 3);
  // The second argument is the character position to start from. In "あxあx", the "x" at 1 is
  // skipped and the one at 3 is found.
  EXPECT_EQ(num(call("\x82\xA0x\x82\xA0x", "matchOf", {variant("x"), variant(int32_t(2))})), 3);
  // In "abcabc", "b" sits at 1 and 4. A backward search limited to position 3 finds 1.
  EXPECT_EQ(num(call("abcabc", "lastMatchOf", {variant("b"), variant(int32_t(3))})), 1);
  // The code is lead * 256 + trail: 0x82 * 256 + 0xA0 = 33280 + 160 = 33440.
  EXPECT_EQ(num(call("\x82\xA0", "charCodeAt")), 33440);
  EXPECT_EQ(num(call("A", "code", {variant(int32_t(5))})), 0);
  EXPECT_EQ(str(call("a\x82\xA0z", "charAt", {variant(int32_t(1))})), "\x82\xA0");
  // A negative position counts from the end: 3 + (-3) = 0, giving "a".
  EXPECT_EQ(str(call("abc", "charAt", {variant(int32_t(-3))})), "a");
  EXPECT_EQ(str(call("a\x82\xA0z", "reverse")), "z\x82\xA0" "a");
}

TEST(StringMethods, Cutting) {
  SjisCode sjis;
  struct Row { std::string s; std::string_view name; std::vector<variant> args; std::string want; };
  // Rows show the edge behaviour. An empty start marker extracts from the beginning, and a missing
  // end marker gives "". In "x-y 3." the number stops before the trailing dot. Reversed substring
  // positions 4,1 give "bcd". toUpperCase leaves 0x82 0x61 alone although 0x61 is "a" on its own.
  const Row rows[] = {
      {"<b>x</b>", "extract", {variant("<b>"), variant("</b>")}, "x"},
      {"k=1;k=2;", "extract", {variant("k="), variant(";"), variant(int32_t(3))}, "2"},
      {"abc", "extract", {variant(""), variant("c")}, "ab"},
      {"abc", "extract", {variant("a"), variant("z")}, ""},
      {"price: -12.50 yen", "extractNum", {}, "-12.50"},
      {"a1 b22", "extractNum", {variant("b")}, "22"},
      {"x-y 3.", "extractNum", {}, "3"},
      {"hello", "substr", {variant(int32_t(1)), variant(int32_t(3))}, "ell"},
      {"key=value", "substr", {variant("=")}, "value"},
      {"abcdef", "substring", {variant(int32_t(4)), variant(int32_t(1))}, "bcd"},
      {"<a>body</a>", "substring", {variant("<a>"), variant("</a>")}, "<a>body</a>"},
      {"<a>body</a>", "substring", {variant("<a>"), variant("</a>"), variant(int32_t(3))}, "body"},
      {"line\r\n\n", "chomp", {}, "line"},
      {"xxaxx", "trim", {variant("x")}, "a"},
      {"  a b  ", "trim", {}, "a b"},
      {"aB\x82\x61z", "toUpperCase", {}, "AB\x82\x61Z"},
      {"a.b.c", "replace", {variant("."), variant("::")}, "a::b::c"},
      {"abc", "replace", {}, "abc"},
  };
  for (const auto& r : rows) EXPECT_EQ(str(call(r.s, r.name, r.args)), r.want) << r.name << " " << r.s;
}

TEST(StringMethods, Split) {
  struct Row { std::string s; std::string sep; bool merge; std::vector<std::string> want; };
  // With merge set, empty fields between separators are dropped. A trailing separator yields a
  // trailing empty field.
  const Row rows[] = {
      {"a,,b", ",", false, {"a", "", "b"}},
      {"a,,b", ",", true, {"a", "b"}},
      {"a b", " ", false, {"a", "b"}},
      {"x", ",", false, {"x"}},
      {"a,", ",", false, {"a", ""}},
  };
  for (const auto& r : rows) {
    auto got = orv::split_text(text(r.s), text(r.sep), r.merge);
    std::vector<std::string> g;
    for (const auto& t : got) g.emplace_back(t.view());
    EXPECT_EQ(g, r.want) << r.s;
  }
}

TEST(StringMethods, Searches) {
  // includes answers with an object read through int_field. A non-string argument gives 0 here and
  // -1 from indexOf.
  EXPECT_EQ(call("abc", "includes", {variant("bc")}).int_field(), 1);
  EXPECT_EQ(call("abc", "includes", {variant(int32_t(1))}).int_field(), 0);
  EXPECT_EQ(num(call("abc", "indexOf", {variant(int32_t(1))})), -1);
  EXPECT_EQ(num(call("abc", "literalOf", {variant("b")})), -1);
}

// Escaped texts of every length around the size built without the heap, and far past it:
// no byte lost or doubled where the result moves to a growing buffer.
TEST(StringMethods, EntitiesAtAnyLength) {
  // The reference escaping turns "<" into "&lt;" and "&" into "&amp;" and copies every other byte.
  auto expected = [](const std::string& s) {
    std::string out;
    for (char c : s) out += c == '<' ? "&lt;" : c == '&' ? "&amp;" : std::string(1, c);
    return out;
  };
  // Every five input bytes hold one "<" and one "&", adding 3 + 4 = 7 bytes. At n = 215 that is 43
  // groups, so the output is 215 + 301 = 516 bytes. The lengths near 212 to 216 place the growth
  // right at the size limit.
  for (size_t n : {1, 200, 210, 212, 213, 214, 215, 216, 220, 1000}) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "ab<c&"[i % 5];
    EXPECT_EQ(str(call(s, "toHTML")), expected(s)) << n;
    // The 600 plain bytes make the input itself long, so the switch to a growing buffer also
    // happens after all the escapes are written.
    EXPECT_EQ(str(call(s + std::string(600, 'x'), "toHTML")), expected(s) + std::string(600, 'x')) << n;
  }
}

TEST(StringMethods, Encodings) {
  SjisCode sjis;
  EXPECT_EQ(str(call("AB", "toHex")), "4142");
  // An argument of 1 puts a space between the hex bytes.
  EXPECT_EQ(str(call("AB", "toHexPtn", {variant(int32_t(1))})), "41 42");
  // This is the standard MD5 digest of "abc".
  EXPECT_EQ(str(call("abc", "MD5")), "900150983cd24fb0d6963f7d28e17f72");
  // Unlike toHTML, toEntity also turns each space into "&nbsp;".
  EXPECT_EQ(str(call("a<b & c", "toEntity")), "a&lt;b&nbsp;&amp;&nbsp;c");
  EXPECT_EQ(str(call("q\"\n\x01", "toString")), "\"q\\\"\\n\\x01\"");
  EXPECT_EQ(num(call("12abc", "parseInt")), 12);
  EXPECT_EQ(call("1.5e2x", "parseReal").as_real(), 150.0);
  EXPECT_EQ(num(call("", "parsInt")), 0);
  // With "'" as the terminator, escapes are decoded until the first unescaped quote, so "\t"
  // becomes a tab, "\'" a quote, and the text after "c" is dropped.
  EXPECT_EQ(str(call("a\\tb\\'c'd", "parseLiteral", {variant("'")})), "a\tb'c");
  // parseString returns the first quoted literal with its quotes and escapes untouched. An
  // unterminated literal runs to the end, and text with no quote gives "".
  EXPECT_EQ(str(call("x = 'it\\'s' + 1", "parseString")), "'it\\'s'");
  EXPECT_EQ(str(call("x \"open", "parseString")), "\"open");
  EXPECT_EQ(str(call("none", "parseString")), "");
  // A numeric entity beyond ASCII comes out as bytes in the current kanji code. The unknown name
  // "&zz;" and the empty "&#;" are copied as they are.
  EXPECT_EQ(str(call("&lt;&#65;&#x42;&amp;&#12354;&zz;&#;", "parseEntity")),
            "<AB&\x82\xA0&zz;&#;");
  EXPECT_EQ(str(call("s", "getName")), "string");
  EXPECT_EQ(num(call("s", "charIndex", {variant(int32_t(7))})), 7);
}

TEST(StringMethods, EncryptRoundTripsForEveryKey) {
  std::string plain = "print(\"\x82\xA0\");\n";
  // For every key from 1 to 255, the packed text starts with "#+" and holds no zero byte. decrypt
  // takes no key, so everything it needs must be carried in the packed text.
  for (int32_t key = 1; key <= 255; ++key) {
    std::string packed = str(call(plain, "encrypt", {variant(key)}));
    ASSERT_EQ(packed.substr(0, 2), "#+");
    ASSERT_EQ(packed.find('\0'), std::string::npos) << key;
    EXPECT_EQ(str(call(packed, "decrypt")), plain) << key;
  }
  EXPECT_EQ(str(call(plain, "encrypt", {variant(int32_t(256))})), plain);  // key byte 0
  // Text that already starts with "#+" is returned unchanged.
  EXPECT_EQ(str(call("#+already", "encrypt", {variant(int32_t(9))})), "#+already");
  // With no key argument, encrypt still produces text that decrypt restores.
  std::string timed = str(call(plain, "encrypt"));
  EXPECT_EQ(str(call(timed, "decrypt")), plain);
}

TEST(StringMethods, KanjiDetection) {
  struct Row { std::string s; int code; int want; };
  const Row rows[] = {
      {"", 0, -1}, {"abc", 0, 0}, {"a\x82\xA0", 0, 1}, {"\xA4\xE9", 0, 2},
      {"\xA4\xA2", 0, 4}, {"\xA4\xA2\xA4\xE9", 0, 2}, {"x\x1B$B", 0, 3}, {"\xA4\xA2", 1, 0},
  };
  for (const auto& r : rows) EXPECT_EQ(orv::detect_kanji_code(text(r.s), r.code), r.want) << r.s;
}

TEST(StringMethods, ConversionsMatchIconvAndNkf) {
  const std::string samples[] = {
      "\x82\xA0\x82\xA2\x82\xA4",                  // hiragana
      "abc\x8A\xBF\x8E\x9A\x95\x5C\x8E\xA6xyz",    // kanji among ASCII, with 0x5C seconds
      "\xB1\xB2\xB3",                               // half-width katakana
      "\xB6\xDE\xB7\xDE\xCA\xDF\xCB\xDF\xB3\xDE\xDE",  // voiced and semi-voiced marks
      "\x81\x40\x81\x5B\x83\x94\x88\x9F\x9F\xFC\xE0\x40\xEA\xA4",  // row and cell edges
      "plain ascii\r\n",
  };
  for (const auto& sjis : samples) {
    // iconv and nkf must be on the PATH; their output is taken as the reference for each sample.
    std::string euc = run_tool("iconv -f CP932 -t EUC-JP", sjis);
    std::string jis = run_tool("nkf -S -j", sjis);
    EXPECT_EQ(std::string(orv::convert_to_euc(text(sjis), orv::k_kanji_sjis).view()), euc) << sjis;
    EXPECT_EQ(std::string(orv::convert_to_jis(text(sjis), orv::k_kanji_sjis).view()), jis) << sjis;
    // Converting the EUC-JP reference back must give the original Shift_JIS bytes exactly.
    EXPECT_EQ(std::string(orv::convert_to_sjis(text(euc), orv::k_kanji_euc).view()), sjis) << sjis;
    // JIS back to Shift_JIS agrees with nkf (half-width katakana come back full-width).
    EXPECT_EQ(std::string(orv::convert_to_sjis(text(jis), 0).view()), run_tool("nkf -J -s", jis)) << sjis;
  }
}

TEST(StringMethods, ImportFormatIsSafe) {
  struct Row { std::string format; std::vector<variant> args; std::string want; };
  const Row rows[] = {
      {"%d-%s", {variant(int32_t(5)), variant("x")}, "5-x"},
      {"%05.1f|%x", {variant(2.25), variant(int32_t(255))}, "002.2|ff"},
      {"%s", {variant(int32_t(42))}, "42"},
      {"%d", {variant("17abc")}, "17"},
      {"%n%p", {variant(int32_t(1)), variant(int32_t(255))}, "ff"},
      {"%s|%d", {}, "|0"},
      {"100%; and %5%d", {variant(int32_t(3))}, "100% and %53"},
      {"%*d", {variant(int32_t(3))}, "%*d"},
      {"tail %", {}, "tail %"},
      {"%-4s|", {variant("ab")}, "ab  |"},
  };
  for (const auto& r : rows) EXPECT_EQ(std::string(orv::format_import(text(r.format), r.args).view()), r.want) << r.format;
  // The requested width of 99999999 is capped, so the result is exactly 1 << 20 = 1048576 bytes.
  text wide = orv::format_import(text("%99999999d"), std::vector<variant>{variant(int32_t(1))});
  EXPECT_EQ(wide.length(), uint32_t(1) << 20);  // width is bounded
}

}  // namespace
