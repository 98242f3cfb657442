// Error reports (every piece, in order, in each form), the pending exception and the watchdog.
#include "scripter/error.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "fake_exec.h"
#include "platform/system.h"
#include "request.h"

namespace {

// Bodies as the entity tree will hand them over: a name, an owner, and for a called body the
// caller and the calling position.
struct body {
  // Name shown in traces; a null name marks an unnamed block.
  const char* name;
  // Parent used for the module nest line.
  body* parent;
  // Body that ran this one, used for the stack trace.
  body* caller;
  // Source position of the call; when set, the report adds a "called at" section.
  const char* call_position;
};

// The report code only sees these fake bodies through the hooks, which cast each pointer back
// here. A null body becomes a null entity.
const body* as_body(const orv::pcbel* e) { return reinterpret_cast<const body*>(e); }
orv::pcbel* as_entity(body* b) { return reinterpret_cast<orv::pcbel*>(b); }

class Report : public fake::Fixture {
 public:
  void SetUp() override {
    Fixture::SetUp();
    orv::g_hooks.entity_name = [](const orv::pcbel* e) { return as_body(e)->name; };
    orv::g_hooks.entity_parent = [](const orv::pcbel* e) { return as_entity(as_body(e)->parent); };
    orv::g_hooks.calling_body = [](const orv::pcbel* e) { return as_entity(as_body(e)->caller); };
    orv::g_hooks.calling_position = [](const orv::pcbel* e) { return as_body(e)->call_position; };
  }
  void TearDown() override {
    // Removes the environment and query that tests set, so the next test does not look like a web
    // run.
    unsetenv("SERVER_NAME");
    unsetenv("SCRIPT_NAME");
    orv::request::set_query(orv::text());
    Fixture::TearDown();
  }
};

const char* k_script = "var a;\nfunction f() {\n  g(1);\n}\nf();\n";

TEST_F(Report, PiecesInOrderInEachForm) {
  orv::register_unit("page.orv", k_script, nullptr);
  const char* in_g = std::strstr(k_script, "1)");
  const char* call = std::strstr(k_script, "f();");
  body root{"root", nullptr, nullptr, nullptr};
  body caller{nullptr, &root, nullptr, nullptr};  // an unnamed block inside root
  body fn{"f", &root, &caller, call};
  body block{nullptr, &fn, &fn, nullptr};  // a block of f, run by f: not entered by a call
  struct report_case {
    bool web, page, warning;
    int level;
    const char* expected;
  };
  // Case by case: level 0 shows the whole source up to the position, while a warning or level 1
  // shows only that line. The web page form at level 0 is wrapped in an HTML comment, and web runs
  // add the SCRIPT line with the script name and query.
  const report_case cases[] = {
      {false, false, false, 0,
       "Inspect: Runtime Error: x at page.orv:3\n"
       "------------------------------------\n"
       "var a;\nfunction f() {\n  g( <--- 1);\n"
       "------------------------------------\n"
       "|stack trace: f|f|root|\n"
       "|module nest: .|f|root|\n"
       "scan.cpp:77\n"},
      {false, false, true, 2,
       "Worning: Runtime Error: x at page.orv:3\n"
       "------------------------------------\n"
       "  g( <--- 1);\n"
       "------------------------------------\n"
       "|stack trace: f|f|root|\n"
       "|module nest: .|f|root|\n"
       "scan.cpp:77\n"},
      {true, true, false, 0,
       "<!-- ******* Inspect --\n"
       "Runtime Error: x at page.orv:3\n"
       "------------------------------------\n"
       "var a;\nfunction f() {\n  g( <--- 1);\n"
       "------------------------------------\n"
       "|stack trace: f|f|root|\n"
       "|module nest: .|f|root|\n"
       "|SCRIPT:[/app/page.orv?a=b c]\n"
       "scan.cpp:77\n"
       "-->\n"},
      {true, true, false, 1,
       "Inspect: Runtime Error: x at page.orv:3\n"
       "------------------------------------\n"
       "  g( <--- 1);\n"
       "------------------------------------\n"
       "|stack trace: f|f|root|\n"
       "|module nest: .|f|root|\n"
       "|SCRIPT:[/app/page.orv?a=b c]\n"
       "scan.cpp:77\n"},
  };
  for (const auto& c : cases) {
    orv::report_context ctx;
    ctx.web = c.web;
    ctx.page = c.page;
    ctx.warning_level = c.level;
    // Points at "1)", so the excerpt places " <--- " just before it.
    ctx.position = in_g;
    ctx.body = as_entity(&block);
    ctx.script_name = orv::text("/app/page.orv");
    ctx.query = orv::text("a=b c");
    std::string got(
        orv::build_report(ctx, "Runtime Error: x", c.warning, "/src/scripter/scan.cpp", 77).view());
    EXPECT_EQ(got, c.expected) << c.expected;
  }
  orv::report_context ctx;
  ctx.position = in_g;
  // fn has a call position, so a "called at page.orv:5" excerpt at "f();" follows, and the traces
  // start at f.
  ctx.body = as_entity(&fn);  // entered by a call: "called at" follows the position
  std::string got(orv::build_report(ctx, "m", true, "e.cpp", 5).view());
  EXPECT_EQ(got,
            "Worning: m at page.orv:3\n"
            "------------------------------------\n"
            "  g( <--- 1);\n"
            "------------------------------------\n"
            "called at page.orv:5\n"
            "------------------------------------\n"
            " <--- f();\n"
            "------------------------------------\n"
            "|stack trace: f|root|\n"
            "|module nest: f|root|\n"
            "e.cpp:5\n");
}

TEST_F(Report, PositionOutsideEverySourceUnit) {
  std::string prelude = "a=\"1\";\n\x01x=\"2\"; y=3;\nz;";
  // Registers text that belongs to no source unit, so the report gives the module name instead of
  // a file and line.
  orv::note_loose_text(prelude.c_str());
  body root{"root", nullptr, nullptr, nullptr};
  orv::report_context ctx;
  ctx.position = prelude.c_str() + prelude.find("y=3");
  ctx.body = as_entity(&root);
  std::string got(orv::build_report(ctx, "Syntax Error", false, "term.cpp", 9).view());
  EXPECT_EQ(got,
            "Inspect: Syntax Error at  Module: root\n"
            "x=\"2\";  <---y=3;\n"
            "------------------------------------\n"
            "|stack trace: root|\n"
            "|module nest: root|\n"
            "term.cpp:9\n");
  // Once forgotten, the text is unknown: the excerpt has nothing before the marker, and a null
  // body leaves both trace lines empty.
  orv::forget_loose_text(prelude.c_str());
  ctx.position = prelude.c_str() + 2;  // an unknown text: nothing is read before the position
  ctx.body = nullptr;
  got = std::string(orv::build_report(ctx, "E", false, "t.cpp", 1).view());
  EXPECT_EQ(got,
            "Inspect: E at  Module: \n"
            " <---\"1\";\n"
            "------------------------------------\n"
            "|stack trace: \n"
            "|module nest: \n"
            "t.cpp:1\n");
}

TEST_F(Report, PageTextCannotEscapeTheCommentOrTheScript) {
  const char* source = "x = \"--><script>\";\n";
  orv::register_unit("p.orv", source, nullptr);
  setenv("SERVER_NAME", "example.org", 1);
  setenv("SCRIPT_NAME", "/p.orv", 1);
  orv::request::set_query(orv::text("q=--%3E%3Cscript%3E&r=%3C/SCRIPT%3E%0D%0A"));
  orv::g_scan.cursor = source + 4;

  orv::report_context ctx = orv::current_report_context();
  ASSERT_TRUE(ctx.page);
  // The query is percent-decoded before it goes into the context.
  EXPECT_EQ(std::string(ctx.query.view()), "q=--><script>&r=</SCRIPT>\r\n");
  std::string comment(orv::build_report(ctx, "bad -->", false, "s.cpp", 1).view());
  // The final "-->\n" closes the comment; none of "-->", "--!>" or '>' may appear before it. '>'
  // becomes "&gt;" and "--" is split by a space.
  std::string body = comment.substr(0, comment.size() - 4);
  EXPECT_EQ(comment.substr(comment.size() - 4), "-->\n");
  EXPECT_EQ(body.find("-->"), std::string::npos) << comment;
  EXPECT_EQ(body.find("--!>"), std::string::npos) << comment;
  EXPECT_EQ(body.find('>'), std::string::npos) << comment;
  EXPECT_NE(body.find("|SCRIPT:[/p.orv?q=- -&gt;<script&gt;&r=</SCRIPT&gt;\r\n]"),
            std::string::npos)
      << comment;

  ctx.warning_level = 1;
  // In the alert, '<' becomes \x3c, '/' after '<' becomes \/, and quotes, backslashes and line
  // ends are escaped, so nothing leaves the string.
  std::string alert(orv::alert_form(orv::build_report(ctx, "bad \"\\", false, "s.cpp", 1)).view());
  const std::string open = "<SCRIPT> alert(\"", close = "\") </SCRIPT>\n";
  ASSERT_EQ(alert.rfind(open, 0), 0u);
  ASSERT_EQ(alert.substr(alert.size() - close.size()), close);
  std::string inside = alert.substr(open.size(), alert.size() - open.size() - close.size());
  EXPECT_EQ(inside.find('<'), std::string::npos) << inside;
  EXPECT_EQ(inside.find('\n'), std::string::npos) << inside;
  EXPECT_EQ(inside.find('\r'), std::string::npos) << inside;
  EXPECT_EQ(inside.rfind("Inspect: bad \\\"\\\\ at p.orv:1\\n", 0), 0u) << inside;
  EXPECT_NE(inside.find("?q=-->\\x3cscript>&r=\\x3c\\/SCRIPT>\\r\\n]\\n"), std::string::npos)
      << inside;
}

// The alert string holds only ASCII: a browser decoding raw double-byte bytes itself may read
// a broken pair's second byte as a backslash that escapes the closing quote.
TEST_F(Report, AlertWritesEveryNonAsciiCharacterAsUnicodeEscape) {
  struct alert_case {
    int code;
    std::string in;
    const char* inside;
  };
  const alert_case cases[] = {
      {orv::k_kanji_sjis, "\x95\x5c\\", "\\u8868\\\\"},  // ends in the byte of a backslash
      {orv::k_kanji_sjis, "\x82\x5c\"", "\\uFFFD\\\""},  // a pair with no character
      {orv::k_kanji_sjis, "\x82\"", "\\uFFFD\\\""},      // a lead byte with no second byte
      {orv::k_kanji_sjis, "a\x82", "a\\uFFFD"},
      {orv::k_kanji_sjis, "\x82\xa0\xb1\x87\x40", "\\u3042\\uFF71\\u2460"},
      {orv::k_kanji_unknown, "\x82\xa0", "\\u3042"},  // the page's default, Shift_JIS
      {orv::k_kanji_euc, "\xa4\xa2\x8e\xb1\x8f\xb0\xa1", "\\u3042\\uFF71\\u4E02"},
      {orv::k_kanji_euc, "\xa4\\\"", "\\uFFFD\\\\\\\""},
      {orv::k_kanji_euc, "\x95\x5c", "\\u0095\\\\"},  // a control byte in EUC-JP, then "\\"
      {orv::k_kanji_sjis, std::string("\x01\t\x7f\x00", 4), "\\u0001\t\\u007F\\u0000"},
  };
  const std::string open = "<SCRIPT> alert(\"", close = "\") </SCRIPT>\n";
  for (const auto& c : cases) {
    orv::g_kanji_code = c.code;
    std::string alert(orv::alert_form(orv::text(c.in.data(), c.in.size())).view());
    EXPECT_EQ(alert, open + c.inside + close) << c.in;
    for (unsigned char b : alert) EXPECT_LT(b, 0x80) << c.in;
  }
  // Resets the global code page so later tests get the default.
  orv::g_kanji_code = orv::k_kanji_unknown;
}

TEST_F(Report, WritingThroughTheDiagnosticWriter) {
  struct write_case {
    const char* server;
    bool to_log;
    int level;
    const char* starts;
  };
  const write_case cases[] = {
      {nullptr, false, 0, "Worning: w at "},
      {"example.org", false, 0, "<!-- ******* Worning --\nw at "},
      {"example.org", false, 1, "<SCRIPT> alert(\"Worning: w at "},
      {"", false, 1, "Worning: w at "},  // an empty SERVER_NAME is not a web run
  };
  for (const auto& c : cases) {
    // Reruns the fixture's SetUp so each case starts as a fresh test would.
    SetUp();
    orv::g_errors_as_exceptions = false;
    if (c.server) setenv("SERVER_NAME", c.server, 1);
    orv::g_warning_level = c.level;
    orv::document::write("page", 4);
    // A warning writes a diagnostic and leaves g_unwinding false, so the run goes on.
    orv::report("w", true, __FILE__, __LINE__);  // a warning: the process goes on
    EXPECT_EQ(fake::diagnostics.rfind(c.starts, 0), 0u) << fake::diagnostics;
    // The page gets a line end first, except under an alert.
    EXPECT_EQ(output(), c.server && *c.server && c.level ? "page" : "page\n") << c.starts;
    EXPECT_FALSE(orv::g_unwinding);
  }
  setenv("SERVER_NAME", "example.org", 1);
  // With the log writer, the context is not a page even when SERVER_NAME is set.
  orv::document::set_diagnostic_writer(orv::document::write_log_diagnostic);
  EXPECT_FALSE(orv::current_report_context().page);  // the log form is plain text
}

TEST_F(Report, ErrorsAsExceptionsWriteNothing) {
  // In this mode report raises a pending ErrorException and writes no diagnostic.
  orv::g_errors_as_exceptions = true;
  orv::report("Runtime Error: boom", false, __FILE__, __LINE__);
  EXPECT_TRUE(orv::g_unwinding);
  EXPECT_EQ(std::string(orv::g_pending.class_name.view()), "ErrorException");
  EXPECT_EQ(error(), "Runtime Error: boom");
  EXPECT_EQ(fake::diagnostics, "");
}

TEST(ReportDeath, AnErrorEndsTheProcessWithStatusOne) {
  // The threadsafe style runs the death test in a re-executed child. Outside a web run an error
  // exits with status 1.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        unsetenv("SERVER_NAME");
        orv::report("Runtime Error: fatal", false, "x.cpp", 3);
      },
      testing::ExitedWithCode(1), "");
}

TEST_F(Report, FirstPendingExceptionWins) {
  const char* s = start("throw 1; throw 2;");
  orv::raise_builtin_exception(orv::k_runtime_exception, "first");
  // The cursor moves before the second raise, but the pending position stays at s, the first
  // raise's position.
  orv::g_scan.cursor = s + 9;
  // A second raise while one is pending changes neither the class nor the message.
  orv::raise_io_exception("second");
  EXPECT_EQ(std::string(orv::g_pending.class_name.view()), "RuntimeException");
  EXPECT_EQ(error(), "first");
  EXPECT_EQ(orv::g_pending.position, s);
  orv::clear_exception();
  EXPECT_FALSE(orv::g_unwinding);
  EXPECT_EQ(error(), "");
  orv::raise_exit_exception();
  EXPECT_EQ(std::string(orv::g_pending.class_name.view()), "ExitException");
  EXPECT_EQ(error(), "exit");
}

TEST_F(Report, WatchdogReadsTheClockOnceEvery102Statements) {
  orv::g_watchdog = orv::watchdog_state();
  // A default watchdog_state is disarmed, so checks never fire.
  for (int i = 0; i < 500; ++i) ASSERT_FALSE(orv::watchdog_check());  // off by default
  orv::watchdog_arm(1);
  // Armed 5000.5 ms ago with a limit of 1, the next clock reading is over the limit.
  orv::g_watchdog.armed_ms = orv::platform::now_ms() - 5000.5;  // armed five seconds ago
  int first = 0;
  for (int i = 1; i <= 102 && !first; ++i)
    if (orv::watchdog_check()) first = i;
  // The clock is read only on the 102nd check, which is the first to report the timeout; the
  // counter then goes back to 0.
  EXPECT_EQ(first, 102);
  EXPECT_EQ(std::string(orv::g_pending.class_name.view()), "TimeoutException");
  EXPECT_EQ(error().rfind("WatchDog TimeOver (5.", 0), 0u) << error();
  EXPECT_EQ(error().substr(error().size() - 4), "Sec)");
  EXPECT_EQ(orv::g_watchdog.counter, 0);
  orv::clear_exception();
  orv::watchdog_arm(100);  // far from its limit: no timeout
  for (int i = 0; i < 300; ++i) ASSERT_FALSE(orv::watchdog_check());
  // Elapsed time counts from the latest watchdog_arm, so it is near zero here.
  EXPECT_NEAR(orv::watchdog_elapsed(), 0, 1);
  // Restores the global watchdog so later tests start disarmed.
  orv::g_watchdog = orv::watchdog_state();
}

}  // namespace
