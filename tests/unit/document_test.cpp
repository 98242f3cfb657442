// Output document modes, the response header lifecycle and the date stamp layout.
#include "document.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "scripter/date.h"

namespace {

using orv::text;

std::string s(const text& t) { return std::string(t.view()); }

TEST(Document, BufferedModeCollectsAndTakes) {
  testing::internal::CaptureStdout();
  unsetenv("SERVER_NAME");
  EXPECT_FALSE(orv::document::set_buffering(true));
  orv::document::write("abc", -1);
  orv::document::write("de\n", 3);
  orv::document::write(nullptr, 5);
  orv::document::write("x", 0);
  EXPECT_EQ(orv::document::buffered_length(), 6u);
  EXPECT_TRUE(orv::document::ends_with_line_feed());
  EXPECT_EQ(s(orv::document::take()), "abcde\n");
  EXPECT_EQ(orv::document::buffered_length(), 0u);
  orv::document::write("gone", -1);
  orv::document::discard();
  orv::document::write("kept", -1);
  EXPECT_FALSE(orv::document::ends_with_line_feed());
  EXPECT_TRUE(orv::document::set_buffering(false));  // switching off flushes the chunks
  std::string big(125000, 'z');
  orv::document::write(big);
  orv::document::flush();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "kept" + big);
}

TEST(Header, LifecycleInCgiMode) {
  unsetenv("SERVER_NAME");
  EXPECT_EQ(orv::header::pending(), nullptr);  // no header outside CGI
  orv::g_kanji_code = orv::k_kanji_euc;
  EXPECT_NE(s(orv::header::get()).find("charset=EUC-JP"), std::string::npos);
  orv::header::append(text("X-A: 1\r\n\r\n"));
  orv::header::append(text(";q=1"), false);
  setenv("SERVER_NAME", "localhost", 1);
  const text* h = orv::header::pending();
  ASSERT_NE(h, nullptr);
  std::string out = s(*h);
  EXPECT_EQ(out.rfind("Status: 200 OK\r\nX-Powered-By: ORV\r\n", 0), 0u);
  EXPECT_NE(out.find("X-Server-ID: ORV\r\nX-A: 1;q=1\r\n\r\n<!-- Powered by ORV/4.0/"),
            std::string::npos);
  EXPECT_NE(out.find(" on [ localhost ] 127.0.0.1"), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 5), " -->\n");
  EXPECT_EQ(orv::header::pending(), nullptr);  // once per response
  orv::header::replace(text("Status: 302 Found\r\n"));
  EXPECT_EQ(orv::header::pending(), nullptr);  // a later change sends nothing more
  unsetenv("SERVER_NAME");
  orv::g_kanji_code = orv::k_kanji_unknown;
}

TEST(Header, ReplacedByTheScript) {
  orv::g_kanji_code = orv::k_kanji_euc;
  orv::header::replace(text("Status: 302 Found\r\nContent-Type: text/html; charset=Shift_JIS\r\n"));
  setenv("SERVER_NAME", "localhost", 1);
  const text* h = orv::header::pending();
  ASSERT_NE(h, nullptr);
  // No charset renaming, no identification comment, trailing line ends trimmed.
  EXPECT_EQ(s(*h), "Status: 302 Found\r\nContent-Type: text/html; charset=Shift_JIS\r\n\r\n");
  unsetenv("SERVER_NAME");
  orv::g_kanji_code = orv::k_kanji_unknown;
}

// Line breaks inside header texts never start a header line or end the header: inside an
// appended value they are dropped; in a whole header text each line end becomes one "\r\n"
// and lines that are no header field go.
TEST(Header, LineBreaksInsideValues) {
  orv::header::replace(text("Status: 200 OK\n\nX-A: 1\r\r\n\n<p>a:b</p>\n folded\nX-B: 2\r"));
  orv::header::append(text("X-Test: x\r\nSet-Cookie: evil=1"));
  orv::header::append(text("\n\n<script>\r\n"), false);
  orv::header::append(text("\r\n"));
  setenv("SERVER_NAME", "localhost", 1);
  const text* h = orv::header::pending();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(s(*h), "Status: 200 OK\r\nX-A: 1\r\nX-B: 2\r\nX-Test: xSet-Cookie: evil=1<script>\r\n\r\n");
  unsetenv("SERVER_NAME");
}

TEST(Date, StampLayouts) {
  orv::date_fields d{2011, 10, 2, 0, 9, 5, 7, 0};
  EXPECT_EQ(s(orv::format_date_codes("[$Y/$02M/$02D $2h:$02m:$02s] ", d)),
            "[2011/10/02  9:05:07] ");
  EXPECT_EQ(s(orv::format_date_codes("[$Y/$02M/$02D $W $2h:$02m:$02s]", d)),
            "[2011/10/02 Sun  9:05:07]");
  EXPECT_EQ(s(orv::format_date_codes("$N $A $i $q|", d)), "Oct AM 9 |");
  EXPECT_EQ(s(orv::format_date_codes("$123Y", d)), "2011");  // digits stop below 10
  std::string long_format(300, 'x');
  text t = orv::format_date_codes((long_format + "$Y").c_str(), d);
  EXPECT_EQ(s(t), long_format + "$Y");  // past the work area the rest is copied as it is
}

TEST(Log, AppendsToThePath) {
  std::string path = testing::TempDir() + "orv_log_test.log";
  std::remove(path.c_str());
  orv::log::set_path(path);
  orv::log::append("a", false);
  orv::log::append("b", true);
  orv::document::write_log_diagnostic("report", 6);
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char buf[512];
  size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  std::string got(buf, n);
  EXPECT_EQ(got.substr(0, 3), "ab\n");
  EXPECT_EQ(got[3], '[');
  EXPECT_NE(got.find("]\nreport" + std::string(62, '^') + "\n"), std::string::npos);
  orv::log::set_path("");
  orv::log::append("nothing", true);  // an empty path writes nowhere
  orv::log::set_path(std::string(300, 'p'));
  EXPECT_EQ(orv::log::path().length(), 255u);
  orv::log::set_path("orv.log");
  std::remove(path.c_str());
}

}  // namespace
