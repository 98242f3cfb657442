// StringParse: every element form matched and refused, what parsed, remain and specify hold
// after a failure, double-byte characters on both sides, and runs that must end in bounded
// time however the pattern is built.
#include "scripter/stringparse.h"

#include <gtest/gtest.h>

#include <string>

using namespace orv;

namespace {

std::string str(const text& t) { return std::string(t.c_str(), t.length()); }

struct kanji_code {
  explicit kanji_code(int code) : saved(g_kanji_code) { g_kanji_code = code; }
  ~kanji_code() { g_kanji_code = saved; }
  int saved;
};

TEST(StringParse, ElementForms) {
  kanji_code sjis(k_kanji_sjis);
  struct Row {
    const char* subject;
    const char* pattern;
    bool result;
    const char* parsed;
    const char* remain;
    const char* specify;
  };
  const Row rows[] = {
      // literals: a run up to a blank or a special byte, or quoted
      {"abc def", "abc def", true, "abcdef", "", ""},
      {"abc", "abd", false, "", "abc", "abd"},
      {"a b|c", "a 'b|c'", true, "ab|c", "", ""},
      {"it's", "'it\\'s'", true, "it's", "", ""},
      // conversions
      {"word rest", "%s", true, "word", " rest", ""},
      {"  -42x", "%d", true, "-42", "x", ""},
      {"x", "%d", false, "", "x", "%d"},
      {"3.25 .5 7.", "%f %f %f", true, "3.25.57.", "", ""},
      {"1e3", "%f", true, "1", "e3", ""},
      {"1e3 2E-1", "%g %g", true, "1e32E-1", "", ""},
      {"\"a b\" 'c'", "%S %S", true, "a bc", "", ""},
      {"\"open", "%S", false, "", "\"open", "%S"},
      {"a b", "a%b b", true, "a b", "", ""},
      {"ab", "a%bb", false, "a", "b", "%bb"},
      {"100%", "%d %%", true, "100%", "", ""},
      {"x", "%q", false, "", "x", "%q"},
      // ranges: numbers by value, text by character count
      {"7", "%d{1,9}", true, "7", "", ""},
      {"10", "%d{1,9}", false, "", "10", "%d{1,9}"},
      {"10", "%d{10}", true, "10", "", ""},
      {"2.5", "%f{,2}", false, "", "2.5", "%f{,2}"},
      {"abcdef", "%s{,3}", true, "abc", "def", ""},
      {"ab", "%s{3,}", false, "", "ab", "%s{3,}"},
      {"5", "%d{1,9", false, "", "5", "%d{1,9"},
      // "..": shortest run up to the next element; the whole rest when none follows
      {"a=1;b=2;", "%s ..", true, "a=1;b=2;", "", ""},
      {"k=v;w", "..'=' .. ';'", true, "k=v;", "w", ""},
      {"no end", ".. ';'", false, "", "no end", ".. ';'"},
      {"xyz", "x <..> z", false, "xyz", "", "z"},
      // groups, alternatives and optional elements
      {"2024-01-05", "<%d '-' %d '-' %d>", true, "2024-01-05", "", ""},
      {"2024-01", "<%d '-' %d '-' %d>", false, "", "2024-01", "<%d '-' %d '-' %d>"},
      {"no", "[yes|no|maybe]", true, "no", "", ""},
      {"n", "[yes|no]", false, "", "n", "[yes|no]"},
      {"x", "[ <a b> | x ]", true, "x", "", ""},
      {"ac", "a ?b c", true, "ac", "", ""},
      {"abc", "a ?b c", true, "abc", "", ""},
      // the pattern runs out first, or the text does
      {"abc", "", true, "", "abc", ""},
      {"", "a", false, "", "", "a"},
      {"", "?a ..", true, "", "", ""},
      // double-byte characters: one step each; a second byte never ends a literal or a word
      {"\x83\x7c|x", "\x83\x7c '|x'", true, "\x83\x7c|x", "", ""},
      {"\x95\x5c|x", "\x95\x5c|x", false, "\x95\x5c", "|x", "|x"},
      {"\x95\x5c x", "\x95\x5c x", true, "\x95\x5cx", "", ""},
      {"\x83\x7c\x83\x7c end", "%s{1}", true, "\x83\x7c", "\x83\x7c end", ""},
      {"\x82\xa0\x82\xa2;", "..';'", true, "\x82\xa0\x82\xa2;", "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.subject) + " ~ " + r.pattern);
    parse_outcome o = string_parse_run(r.subject, r.pattern);
    EXPECT_EQ(o.result, r.result);
    EXPECT_EQ(str(o.parsed), r.parsed);
    EXPECT_EQ(str(o.remain), r.remain);
    EXPECT_EQ(str(o.specify), r.specify);
  }
}

TEST(StringParse, NamedCapturesAndMatch) {
  parse_outcome o = string_parse_run("10 x=3 <k>", "%d:n %s{1}:w '=' <%d:inner> '<' ..:tag '>' ?%d:none");
  ASSERT_TRUE(o.result);
  std::string got;
  for (const parse_capture& c : o.captures) got += str(c.name) + "=" + str(c.piece) + ";";
  EXPECT_EQ(got, "n=10;w=x;inner=3;tag=k;");
  // A failed alternative leaves none of its captures behind.
  o = string_parse_run("b", "[%s:a 'x' | %s:b]");
  ASSERT_EQ(o.captures.size(), 1u);
  EXPECT_EQ(str(o.captures[0].name), "b");

  struct Row {
    const char* subject;
    const char* pattern;
    const char* matched;
  };
  const Row rows[] = {
      {"say 123 now", "%d", "123"},   {"say 123", "^%d", ""},        {"123 say", "^%d", "123"},
      {"xx ab cd", "ab .. d", "ab cd"}, {"", "%d", ""},               {"abc", "z", ""},
  };
  for (const Row& r : rows)
    EXPECT_EQ(str(string_parse_match(text(r.subject), text(r.pattern))), r.matched) << r.pattern;
}

// Patterns built to backtrack, nest or run off their ends end on the step budget and fail
// cleanly (a run without the bound would not finish).
TEST(StringParse, BoundedRuns) {
  std::string long_text(4000, 'a');
  std::string nested_lazy;
  for (int i = 0; i < 40; ++i) nested_lazy += ".. <";
  nested_lazy += "'b'";
  for (int i = 0; i < 40; ++i) nested_lazy += ">";
  std::string deep_groups(5000, '<');
  std::string deep_options(5000, '?');
  const std::string patterns[] = {
      ".. .. .. .. .. .. .. .. 'b'",
      ".. %s{2,} 'b'",
      nested_lazy,
      deep_groups + "a",
      deep_options + "a",
      "[" + std::string(3000, '[') + "a|",
      "'unterminated",
      "%d{",
      "<a",
  };
  for (const std::string& p : patterns) {
    parse_outcome o = string_parse_run(long_text, p);
    EXPECT_LE(o.remain.length(), long_text.size()) << p.substr(0, 40);
  }
  // A search retries at every start, all on one budget.
  for (const std::string& p : {patterns[0], patterns[2], patterns[3]})
    EXPECT_EQ(str(string_parse_match(text(long_text), text(p))), "") << p.substr(0, 40);
}

}  // namespace
