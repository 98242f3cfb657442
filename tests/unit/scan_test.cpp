// Scanner primitives, conditional compilation, the skip caches, page-mode text statements and
// the scanner's "#" directives, driven over texts with the fake executor.
#include "scripter/scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_exec.h"
#include "scramble.h"

namespace {

using fake::Fixture;

// One row for the tests that run a scanner primitive and compare what is left: the input, the text
// expected at the cursor afterwards, and the expected error message, which is empty when none is
// expected.
struct rest_case {
  const char* input;
  const char* rest;  // what the cursor points at afterwards
  const char* error = "";
};

using SkipBlanks = Fixture;

// Each row scans from the start of its text. For "#if 0\na\n#else\nb\n#endif\n" the skip stops at
// "b", so the else branch is read as code, while its "#endif" is left for a later skip to consume.
TEST_F(SkipBlanks, WhiteSpaceCommentsAndConditionalCompilation) {
  const rest_case cases[] = {
      {"  \t\r\n x", "x"},
      {"// c\n x", "x"},
      {"// to the end", ""},
      {"/* a */ /* b\n */x", "x"},
      {"/* never closed", ""},  // level 0: the rest is a comment
      {"#if 0\na\n#else\nb\n#endif\n", "b\n#endif\n"},
      {"#if 1\na\n#else\nb\n#endif", "a\n#else\nb\n#endif"},
      {"#if 0\na\n#elif 1\nb\n#else\nc\n#endif", "b\n#else\nc\n#endif"},
      {"#if 0\na\n#elif 0\nb\n#endif\nc", "c"},
      {"#if 0\n#if 1\nx\n#else\ny\n#endif\nz\n#else\nw\n#endif", "w\n#endif"},
      {"#else\nb\n#endif\nc", "c"},              // the branch before it ran
      {"#else\nb\n#elif 1\nc\n#endif\nd", "d"},  // continues at the #elif
      {"#elif 1\nb\n#else\nc\n#endif\nd", "d"},  // an earlier branch ran
      {"#endif x", "x"},
      {"#if 0 \"#else\" x #endif y", "\" x #endif y"},  // strings are not special
      {"#if 0 a#endif;", ";"},                         // between tokens, not only at line starts
      {"#ifdef x", "#ifdef x"},                         // the keyword rule
      {"# if 0", "# if 0"},
      {"#if 0\nabc", "abc", "No #endif"},
      {"#else\nabc", "abc", "No #endif"},
      {"#if 0\n#elsewhere", "elsewhere", "check: #if #else #endif"},
  };
  for (const auto& c : cases) {
    // SetUp runs again for each row, so each case starts from the fixture's fresh state and not
    // from the previous row's error.
    SetUp();
    start(c.input);
    std::string left = orv::skip_blanks();
    EXPECT_EQ(left, c.rest) << c.input;
    EXPECT_EQ(error(), c.error) << c.input;
  }
}

TEST_F(SkipBlanks, LineStartFollowsLineFeeds) {
  const char* text = start("a\n  // c\n\t/* x\ny */ b");
  orv::g_scan.cursor = text + 1;
  orv::skip_blanks();
  EXPECT_EQ(rest(), "b");
  EXPECT_EQ(std::string(orv::g_scan.line_start), "y */ b");
}

// After a true "#if" the skip stops at "a". Stepping past "a" and skipping again meets "#elif" and
// jumps past "#endif" without reading its "2". conditions_read == 1 shows that only the "1" was
// evaluated.
TEST_F(SkipBlanks, TrueConditionLeavesLaterBranchesUnread) {
  start("#if 1\na\n#elif 2\nb\n#endif\nc");
  orv::skip_blanks();
  EXPECT_EQ(rest(), "a\n#elif 2\nb\n#endif\nc");
  orv::g_scan.cursor += 1;
  orv::skip_blanks();
  EXPECT_EQ(rest(), "c");
  EXPECT_EQ(fake::conditions_read, 1);
}

// Directives consumed by skip_blanks must leave statement_start where it was, so a statement's
// recorded start still points before the skipped "#if" block.
TEST_F(SkipBlanks, StatementStartSurvivesDirectives) {
  const char* s = start("#if 0\nx\n#endif\ny");
  orv::g_scan.statement_start = s;
  orv::skip_blanks();
  EXPECT_EQ(orv::g_scan.statement_start, s);
}

TEST_F(SkipBlanks, UnterminatedCommentWarnsAboveLevelZero) {
  orv::g_errors_as_exceptions = false;
  orv::g_warning_level = 1;
  start("x /* open");
  orv::g_scan.cursor += 2;
  EXPECT_EQ(std::string(orv::skip_blanks()), "* open");
  // rfind at position 0 checks only that the diagnostics begin with this text. The position that
  // follows it is not compared.
  EXPECT_EQ(fake::diagnostics.rfind("Worning: No comment term \"*/\" at ", 0), 0u);
  EXPECT_FALSE(orv::g_unwinding);  // a warning, the scan goes on
}

// match_keyword accepts only a whole word. The cursor advances by the keyword's length on a match
// and stays put otherwise. A following letter, "_", digit or high byte fails the match, while "(",
// a blank or the end of the text ends the word.
TEST_F(SkipBlanks, KeywordRule) {
  struct kw_case {
    const char* input;
    const char* word;
    bool match;
  };
  const kw_case cases[] = {
      {"if (x)", "if", true},  {"if", "if", true},       {"iffy", "if", false},
      {"if_", "if", false},    {"if1", "if", false},     {"if\x82\xa0", "if", false},
      {"i", "if", false},      {"while(", "while", true}, {"", "do", false},
  };
  for (const auto& c : cases) {
    const char* s = start(c.input);
    EXPECT_EQ(orv::match_keyword(c.word), c.match) << c.input;
    // For example, "while(" moves the cursor 5 bytes, onto "(".
    EXPECT_EQ(orv::g_scan.cursor, c.match ? s + std::strlen(c.word) : s) << c.input;
  }
}

using Skip = Fixture;

// skip_token consumes exactly one token. Inside a string, an interpolation is skipped token by
// token, so the quoted "}" in the third row does not end it. An unclosed string runs to the end of
// the text.
TEST_F(Skip, Tokens) {
  const rest_case cases[] = {
      {"\"a\\\"b\" rest", " rest"},
      {"'it' 's'", " 's'"},
      {"\"%{ \"}\" }%\" x", " x"},  // interpolation: its tokens, strings included
      {"\"a%%\"%%\" x", " x"},      // "%%" … "%%" whole
      {"\"never closed", ""},
      {"\"ends at \\", ""},
      {"\x82\xa0x", "x"},
      {"\"\x95\x5c\" x", " x"},  // the second byte of the pair is no backslash
      {"\"a\nb\" x", " x", "Undefined text term in line."},
      {"", ""},
  };
  for (const auto& c : cases) {
    SetUp();
    // The rows with high bytes depend on the kanji setting, so it is set again after each SetUp.
    orv::g_kanji_code = orv::k_kanji_sjis;
    start(c.input);
    orv::skip_token();
    EXPECT_EQ(rest(), c.rest) << c.input;
    EXPECT_EQ(error(), c.error) << c.input;
  }
  // Passing true lets the string with a line feed in it be skipped without raising the error, so
  // g_unwinding stays false.
  start("\"a\nb\" x");
  orv::clear_exception();
  orv::skip_token(true);
  EXPECT_EQ(rest(), " x");
  EXPECT_FALSE(orv::g_unwinding);
}

// skip_statement consumes one statement, including its ";" and any else or while tail. It stops
// before an unmatched "}" or ")", leaving it for the enclosing construct. After "if (x) a;" the
// blank is consumed while looking for "else", so "if (x) a; c" leaves "c", whereas "a = b; c"
// leaves " c".
TEST_F(Skip, Statements) {
  const rest_case cases[] = {
      {"a = b; c", " c"},
      {"  // lead\n a = \"}\"; c", " c"},
      {"{ a; { b; } c; }; d", " d"},
      {"f(a, (b), \")\"); d", " d"},
      {"x = function() { return 1; }; d", " d"},
      {"if (x) a; else b; c", " c"},
      {"if (x) { a; } else if (y) b; else { c; } d", "d"},
      {"if (x) a; c", "c"},
      {"do { a; } while (x); d", " d"},
      {"(a) b;", " b;"},
      {"<a href=\"x>y\">; d", "; d"},
      {"<!-- it's > --> x", " x"},
      {"<p %% a; %% x=\"%{ \">\" }%\"> d", " d"},
      {"%% t; %{ \"}%\" }% more %%x", "x"},
      {"%%%\t\tkeep%%x", "x"},
      {"%<<doc: a; b >>%x", "x"},
      {"%{ a }%x", "x"},
      {"a = %% ; %% ; y", " y"},
      {"a }", "}"},
      {"f(a) )", ")"},
      {"}", "}"},
      {"", ""},
      {"{ a; ", "", "Unbalanced \"}\""},
      {"{ a ) }", ") }", "Unbalanced \"}\""},
      {"a = b", "", "Unexpected EOF detected"},
      {"f(a", "", "Unexpected EOF detected"},
      {"<a title='x", "", "Unbalanced TAG's \">\""},
  };
  for (const auto& c : cases) {
    SetUp();
    start(c.input);
    orv::skip_statement();
    EXPECT_EQ(rest(), c.rest) << c.input;
    EXPECT_EQ(error(), c.error) << c.input;
  }
}

// The cache maps a statement's start to its end. Once a ";" is planted at index 4, a real scan
// would stop early, yet the cached skip still lands on " c = d;". Only after clear_scan_caches
// does the rescan stop at the planted ";", leaving "b); c = d;".
TEST_F(Skip, CachedSkipJumpsWithoutRescanning) {
  char* s = const_cast<char*>(start("a = (b); c = d;"));
  orv::skip_statement_cached();
  EXPECT_EQ(rest(), " c = d;");
  EXPECT_EQ(orv::skip_cache_size(), 1u);
  s[4] = ';';  // a rescan would now stop early
  orv::g_scan.cursor = s;
  orv::skip_statement_cached();
  EXPECT_EQ(rest(), " c = d;");
  orv::clear_scan_caches();
  orv::g_scan.cursor = s;
  orv::skip_statement_cached();
  EXPECT_EQ(rest(), "b); c = d;");
}

// A skip that ends in an error stores no entry, so the cache stays empty.
TEST_F(Skip, FailedSkipIsNotCached) {
  start("a = b");
  orv::skip_statement_cached();
  EXPECT_EQ(error(), "Unexpected EOF detected");
  EXPECT_EQ(orv::skip_cache_size(), 0u);
}

// find_block_extent is called with the cursor just inside "{". end is the matching "}" and after
// is one byte past it. It caches every block it measured: the outer block and the two nested ones,
// hence 3. A second call adds nothing.
TEST_F(Skip, BlockExtents) {
  const char* s = start("{ a; { b; } if (x) { c; } }x");
  orv::g_scan.cursor = s + 1;
  orv::block_extent e = orv::find_block_extent();
  EXPECT_EQ(std::string(e.end), "}x");
  EXPECT_EQ(std::string(e.after), "x");
  EXPECT_EQ(orv::g_scan.cursor, s + 1);  // the cursor stays
  size_t cached = orv::block_cache_size();
  EXPECT_EQ(cached, 3u);  // the nested blocks were measured on the way
  orv::block_extent again = orv::find_block_extent();
  EXPECT_EQ(again.end, e.end);
  EXPECT_EQ(orv::block_cache_size(), cached);

  // An unclosed block sets both pointers to the terminating zero, which is open + 7 for "{ a; b;",
  // and raises no error.
  const char* open = start("{ a; b;");
  orv::g_scan.cursor = open + 1;
  e = orv::find_block_extent();
  EXPECT_EQ(e.end, open + 7);  // missing "}": both at the end of the text
  EXPECT_EQ(e.after, open + 7);
  EXPECT_FALSE(orv::g_unwinding);  // the caller reports it
}

// Each "{a;{b;}}" unit is 8 bytes long. For unit i the cursor at i*8+1 must find "}" at i*8+7. The
// 5000 outer and 5000 nested blocks make 10000 entries, and the second round must find each one
// again without the cache growing.
TEST_F(Skip, ManyBlocksStayFindable) {
  std::string script;
  for (int i = 0; i < 5000; ++i) script += "{a;{b;}}";
  const char* s = start(script);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 5000; ++i) {
      orv::g_scan.cursor = s + i * 8 + 1;
      orv::block_extent e = orv::find_block_extent();
      ASSERT_EQ(e.end, s + i * 8 + 7) << i;
      ASSERT_EQ(e.after, s + i * 8 + 8) << i;
    }
    EXPECT_EQ(orv::block_cache_size(), 10000u);
  }
}

// One page-mode row: the expected output, the remainder, the error, the statements the fake
// executor ran (each followed by "|"), and the result expected when there is no error.
struct page_case {
  const char* input;
  const char* output;
  const char* rest;
  const char* error = "";
  const char* executed = "";
  orv::result result = orv::k_normal;
};

// expect_page runs one page-mode statement. When an error is expected, the result must be
// k_exception whatever the row's result field says.
void expect_page(Fixture& f, const page_case& c, orv::result (*run)()) {
  f.SetUp();
  f.start(c.input);
  orv::skip_blanks();  // sets the line start a text block reads its indentation from
  orv::result r = run();
  EXPECT_EQ(Fixture::output(), c.output) << c.input;
  EXPECT_EQ(f.rest(), c.rest) << c.input;
  EXPECT_EQ(Fixture::error(), c.error) << c.input;
  EXPECT_EQ(fake::executed, c.executed) << c.input;
  EXPECT_EQ(r, *c.error ? orv::k_exception : c.result) << c.input;
}

using Page = Fixture;

// "%%" … "%%" writes the text between the markers. When the marker stands alone on its line, the
// marker line's tab indentation is removed from each line, so three tabs under a two-tab marker
// keep one. "%%%" keeps the text as it is. An unclosed block writes the rest of the text without
// error, and an interpolation left open stops at "%%" with an error after its value was written.
TEST_F(Page, TextBlocks) {
  const page_case cases[] = {
      {"%%abc%%x", "abc", "x"},
      {"\n\t\t%%\n\t\tline1\n\t\t\tline2\n\t\t%%x", "\nline1\n\tline2\n", "x"},
      {"\n\t\t%%%\n\t\tline1\n\t\t%%x", "\n\t\tline1\n\t\t", "x"},
      {"\n  %%\n  a%%", "\n  a", ""},  // only tabs make an indentation
      {"%%a%{ \"v\" }%b%{ 12 }%%%;", "avb12", ";"},
      // "Syntax Error:%{ に対応する }% が見つかりません"
      {"%%a%{ \"v\" %%", "av", "%%",
       "Syntax Error:%{ \x82\xc9\x91\xce\x89\x9e\x82\xb7\x82\xe9 }% "
       "\x82\xaa\x8c\xa9\x82\xc2\x82\xa9\x82\xe8\x82\xdc\x82\xb9\x82\xf1"},
      {"%%never closed", "never closed", ""},
  };
  for (const auto& c : cases) expect_page(*this, c, orv::text_block);
}

// Here-documents write no output. An empty name before ":" is a syntax error, and the name dup is
// refused with a runtime error. Both leave the cursor at ":".
TEST_F(Page, HereDocuments) {
  const page_case cases[] = {
      {"\n\t%<<doc:\n\tA %{ \"v\" }%\n\t>>%x", "", "x"},
      {"%<<plain>>%", "", ""},
      // "Runtime Error: 既に定義されています"
      {"%<<dup:a>>%", "", ":a>>%",
       "Runtime Error: \x8a\xf9\x82\xc9\x92\xe8\x8b\x60\x82\xb3"
       "\x82\xea\x82\xc4\x82\xa2\x82\xdc\x82\xb7"},
      {"%<<:a>>%", "", ":a>>%", "Syntax Error"},
  };
  for (const auto& c : cases) expect_page(*this, c, orv::text_block);
  // The first row runs again to read what the fake recorded: the name, then the text with its tab
  // removed and the interpolation replaced by v.
  SetUp();
  start("\n\t%<<doc:\n\tA %{ \"v\" }%\n\t>>%x");
  orv::skip_blanks();
  EXPECT_EQ(orv::text_block(), orv::k_normal);
  EXPECT_EQ(fake::defined, "doc=\nA v\n|");
}

// A missing "}%" is a syntax error raised after the value was written, with the cursor left at the
// unexpected token.
TEST_F(Page, Interpolation) {
  const page_case cases[] = {
      {"%{ \"v\" }%x", "v", "x"},
      {"%{ 7 }%", "7", ""},
      {"%{ \"v\" x", "v", "x", "Syntax Error"},
  };
  for (const auto& c : cases) expect_page(*this, c, orv::interpolation);
}

// Tags are copied through, and a ">" inside either kind of quotes does not end them. "<br>"
// followed by ";" adds a line feed. "%%" statements inside a tag run through the executor. A brk
// stops the tag at once, returning k_break and leaving the rest unread. A comment is copied whole,
// and its apostrophe starts no string.
TEST_F(Page, Tags) {
  const page_case cases[] = {
      {"<a title=\"x>y\">rest", "<a title=\"x>y\">", "rest"},
      {"<a title='x\"y'>rest", "<a title='x\"y'>", "rest"},
      {"<br>;", "<br>\n", ";"},
      {"<a\n\t\t\\t\\tb\n c>", "<a\n\t\tb\n c>", ""},
      {"<a href=\"%{ \"u\" }%\">", "<a href=\"u\">", ""},
      {"<p %% s1; s2; %%>x", "<p >", "x", "", "s1|s2|"},
      {"<p %% brk; s2; %%>x", "<p ", " s2; %%>x", "", "brk|", orv::k_break},
      {"<!-- a > b -->x", "<!-- a > b -->", "x"},
      {"<!-- it's -->x", "<!-- it's -->", "x"},
      {"<a", "<a", ""},
  };
  for (const auto& c : cases) expect_page(*this, c, orv::tag_statement);
}

using Directives = Fixture;

// The length counts the matched prefix, "#" included. "#evaluate" routes to eval with length 5, so
// a prefix matches without any word-boundary check. "#if" and a bare "#" route to none.
TEST_F(Directives, RoutingByPrefixInTableOrder) {
  struct route_case {
    const char* input;
    orv::directive kind;
    size_t length;
  };
  const route_case cases[] = {
      {"#+\x37", orv::directive::scrambled, 2},
      {"#!/usr/bin/orv", orv::directive::interpreter_line, 2},
      {"#include \"a\"", orv::directive::include, 8},
      {"#import a", orv::directive::import, 7},
      {"#archive a", orv::directive::archive, 8},
      {"#library a", orv::directive::library, 8},
      {"#evaluate", orv::directive::eval, 5},
      {"#charset", orv::directive::charset, 8},
      {"#using a, b;", orv::directive::using_list, 6},
      {"#get", orv::directive::get, 4},
      {"#set", orv::directive::set, 4},
      {"#if 1", orv::directive::none, 0},
      {"#", orv::directive::none, 0},
  };
  for (const auto& c : cases) {
    orv::directive_match m = orv::route_directive(c.input);
    EXPECT_EQ(m.kind, c.kind) << c.input;
    EXPECT_EQ(m.length, c.length) << c.input;
  }
}

// The interpreter line is skipped up to, but not including, its line feed, even with high bytes on
// it.
TEST_F(Directives, InterpreterLineStopsBeforeItsLineFeed) {
  start("#!/usr/bin/orv \x82\xa0\nx");
  EXPECT_EQ(orv::directive_statement(orv::directive::interpreter_line), orv::k_normal);
  EXPECT_EQ(rest(), "\nx");
}

// Both names are accepted with or without "=", followed by ";" or a blank, and "Shift-JIS" with a
// hyphen counts as "Shift_JIS". Any other name gives k_kanji_unknown: silently at level 0, and
// with an error at level 1.
TEST_F(Directives, Charset) {
  struct charset_case {
    const char* input;
    int level;
    int kanji;
    const char* rest;
    const char* error;
  };
  const charset_case cases[] = {
      {"#charset = \"EUC-JP\";x", 0, orv::k_kanji_euc, "x", ""},
      {"#charset \"Shift_JIS\" x", 0, orv::k_kanji_sjis, "x", ""},
      {"#charset\"Shift-JIS\"", 0, orv::k_kanji_sjis, "", ""},
      {"#charset \"UTF-8\";", 0, orv::k_kanji_unknown, "", ""},
      {"#charset \"UTF-8\";", 1, orv::k_kanji_unknown, "", "required  \"Shift_JIS\" or \"EUC-JP\""},
      {"#charset \"\";", 1, orv::k_kanji_unknown, "", "required  \"Shift_JIS\" or \"EUC-JP\""},
  };
  for (const auto& c : cases) {
    SetUp();
    orv::g_warning_level = c.level;
    start(c.input);
    (void)orv::directive_statement(orv::directive::charset);
    EXPECT_EQ(orv::g_kanji_code, c.kanji) << c.input;
    EXPECT_EQ(rest(), c.rest) << c.input;
    EXPECT_EQ(error(), c.error) << c.input;
  }
}

// The eval directive runs the statements in its string argument. brk stops the run with k_break,
// and a non-string argument runs nothing. In every row line_start is restored, the cursor ends at
// " rest" and the block cache is emptied.
TEST_F(Directives, EvalRunsTheTextThenForgetsTheCaches) {
  struct eval_case {
    const char* input;
    orv::result result;
    const char* executed;
  };
  const eval_case cases[] = {
      {"#eval \"s1;s2;\" rest", orv::k_normal, "s1|s2|"},
      {"#eval \"s1;brk;s3;\" rest", orv::k_break, "s1|brk|"},
      {"#eval 12 rest", orv::k_normal, ""},  // not a string: nothing runs
      {"#eval \"\" rest", orv::k_normal, ""},
  };
  for (const auto& c : cases) {
    SetUp();
    // The " {a;}" tail gives the text a block whose extent is cached before the directive runs, so
    // emptying the cache can be observed.
    const char* s = start(std::string(c.input) + " {a;}");
    orv::g_scan.cursor = s + std::strlen(c.input) + 2;
    (void)orv::find_block_extent();
    ASSERT_EQ(orv::block_cache_size(), 1u);
    orv::g_scan.cursor = s;
    orv::g_scan.line_start = s;
    EXPECT_EQ(orv::directive_statement(orv::directive::eval), c.result) << c.input;
    EXPECT_EQ(fake::executed, c.executed) << c.input;
    EXPECT_EQ(rest().substr(0, 5), " rest") << c.input;
    EXPECT_EQ(orv::g_scan.line_start, s) << c.input;
    EXPECT_EQ(orv::block_cache_size(), 0u) << c.input;
  }
}

// After "#+" and its key byte, the text is restored in the buffer and the cursor is moved back to
// the marker's own position, so the restored "a;b;" is read next from there.
TEST_F(Directives, ScrambledTextIsRestoredInPlace) {
  orv::text stored = orv::scramble("a;b;", 4, 0x37);
  std::string script = std::string("#+\x37") + std::string(stored.view());
  const char* s = start(script);
  EXPECT_EQ(orv::directive_statement(orv::directive::scrambled), orv::k_normal);
  EXPECT_EQ(orv::g_scan.cursor, s);
  EXPECT_EQ(rest(), "a;b;");
  start("#+");  // a marker at the very end leaves an empty text
  EXPECT_EQ(orv::directive_statement(orv::directive::scrambled), orv::k_normal);
  EXPECT_EQ(rest(), "");
}

// s + 8 is past "#using" and its two blanks, where the list begins. That position is recorded as
// the pending list, and the list is skipped through its ";".
TEST_F(Directives, UsingRecordsTheListAndSkipsIt) {
  const char* s = start("#using  a, b; x");
  EXPECT_EQ(orv::directive_statement(orv::directive::using_list), orv::k_normal);
  EXPECT_EQ(fake::pending_includes, s + 8);
  EXPECT_EQ(rest(), " x");
}

// For each text, every prefix from the empty one up is copied into a buffer exactly n + 1 bytes
// long, so a read past the zero byte leaves the allocation.
TEST_F(Skip, NoPrimitiveReadsPastTheEnd) {
  // Every prefix of these texts ends somewhere awkward; the sanitizers catch any overread.
  const char* texts[] = {
      "#if 0\n#el", "/* *", "\"a\\", "%%a%{ \"", "<a '%{", "{ (\"", "%<<d:%{", "#if",
      "if (a) b; el", "do { } whi", "\x82", "<!--x--", "#eval \"", "#charset",
  };
  for (const char* t : texts) {
    for (size_t n = 0; n <= std::strlen(t); ++n) {
      SetUp();
      std::string cut(t, n);
      auto* exact = new char[n + 1];  // no slack after the zero byte
      std::memcpy(exact, cut.c_str(), n + 1);
      // run clears the exception state and the caches and points the cursor at the copy, so one
      // primitive's error or cached extents cannot change what the next one does.
      auto run = [&](auto fn) {
        orv::clear_exception();
        orv::clear_scan_caches();
        orv::g_scan.cursor = exact;
        fn();
      };
      run([] { orv::skip_blanks(); });
      run([] { orv::skip_token(); });
      run([] { orv::skip_statement(); });
      run([] { orv::skip_statement_cached(); });
      run([] { orv::skip_group(); });
      run([] { (void)orv::text_block(); });
      run([] { (void)orv::tag_statement(); });
      run([] { (void)orv::interpolation(); });
      run([] {
        orv::directive_match m = orv::route_directive(orv::g_scan.cursor);
        (void)orv::directive_statement(m.kind);
      });
      run([] { (void)orv::find_block_extent(); });
      orv::document::discard();
      delete[] exact;
    }
  }
}

}  // namespace
