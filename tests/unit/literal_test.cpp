// Quoting a text for reading back and the literal readers agree on every byte string: the
// decoder, the scanner's skip, the evaluator and the data-text check all see the quoted form
// end where the quoting ended it and give back exactly the bytes quoted, under each kanji code
// the reader may have (unknown, Shift_JIS, EUC-JP), whatever code the quoting ran under. The
// form never holds "%%", which would end the agent reply it travels in.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "request.h"
#include "scripter/array.h"
#include "scripter/scan.h"
#include "scripter/serial.h"
#include "scripter/term.h"
#include "scripter/text.h"

namespace {

using namespace orv;

std::vector<std::string> g_reports;

std::string hex(const std::string& s) {
  static constexpr char k_digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += k_digits[c >> 4];
    out += k_digits[c & 15];
    out += ' ';
  }
  return out;
}

// Bytes that end, escape or open something in a literal, or pair with a byte before them.
const std::vector<std::string> k_specials = {
    "\\", "\"", "'", "%{", "%%", "%", "{", "}%", "\n", "\r", std::string(1, '\0'), "\x7F", "x41",
};
// Bytes that shift where a reader starts a character: none, ASCII, a half-width katakana (an
// EUC-JP lead byte too), a Shift_JIS lead, an EUC-JP lead, the EUC-JP katakana prefix.
const std::vector<std::string> k_prefixes = {"", "a", "\xB0", "\x82", "\xA1", "\x8E", "\xE0\xA1"};

// Every lead-like byte before every special byte, and at the end, behind every prefix.
std::vector<std::string> edge_cases() {
  std::vector<std::string> out;
  for (const std::string& prefix : k_prefixes)
    for (int b = 0x80; b <= 0xFF; ++b) {
      std::string lead = prefix + char(b);
      out.push_back(lead);
      for (const std::string& s : k_specials) out.push_back(lead + s);
    }
  return out;
}

// Seeded random strings over all 256 byte values, half of the bytes drawn from the specials
// and lead bytes so that the interesting neighbours are frequent.
std::vector<std::string> random_cases(int count) {
  std::mt19937 rng(20240601);
  const std::string leads = "\x81\x82\x95\x9F\xE0\xEA\xFC\x8E\x8F\xA1\xB0\xDF\xFE\xFF\x80\xA0";
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    std::string s;
    int n = int(rng() % 24);
    while (int(s.size()) < n) {
      switch (rng() % 4) {
        case 0: s += k_specials[rng() % k_specials.size()]; break;
        case 1: s += leads[rng() % leads.size()]; break;
        default: s += char(rng() % 256);
      }
    }
    out.push_back(s);
  }
  return out;
}

class Literal : public ::testing::Test {
 protected:
  void SetUp() override {
    g_reports.clear();
    g_report_sink = [](std::string_view m, bool) { g_reports.emplace_back(m); };
    scope_ = new Array(text("scope"));
  }
  void TearDown() override {
    delete scope_;
    g_report_sink = nullptr;
    g_scan = scan_state();
    g_kanji_code = k_kanji_unknown;
  }

  // Quotes s under `quoting_code` and reads it back with each reader under `reading_code`;
  // returns the first disagreement, or an empty text.
  std::string round_trip(const std::string& s, char quote, int quoting_code, int reading_code) {
    g_kanji_code = quoting_code;
    text quoted = quote_text(text(s.data(), s.size()), quote);
    if (g_kanji_code != quoting_code) return "quoting changed the kanji code";
    const std::string lit(quoted.view());
    if (lit.find("%%") != std::string::npos) return "the form holds \"%%\", which ends an agent reply";
    const std::string follow = " ;rest";
    const std::string source = lit + follow;

    g_kanji_code = reading_code;
    text decoded = text::from_literal(source.c_str(), quote);
    if (decoded.view() != s) return "decoder gave " + hex(std::string(decoded.view()));

    g_kanji_code = reading_code;
    g_scan.cursor = source.c_str();
    skip_token();
    if (g_scan.cursor != source.c_str() + lit.size())
      return "skip stopped at offset " + std::to_string(g_scan.cursor - source.c_str());

    g_kanji_code = reading_code;
    g_scan.cursor = source.c_str();
    g_scan.line_start = source.c_str();
    variant v;
    evaluate(scope_, v);
    if (!v.is(vtype::string)) return "evaluator gave no string";
    if (v.as_string().view() != s) return "evaluator gave " + hex(std::string(v.as_string().view()));
    if (g_scan.cursor != source.c_str() + source.size() - 5)
      return "evaluator stopped at offset " + std::to_string(g_scan.cursor - source.c_str());
    if (!g_reports.empty()) return "evaluator reported " + g_reports.front();

    g_kanji_code = reading_code;
    if (quote == '"' && !is_data_text(lit)) return "the data-text check refused it";
    return {};
  }

  // Sends s as the value of a request parameter (every byte percent-encoded) under
  // `intake_code` and reads the prelude's literal back under `reading_code`.
  std::string intake(const std::string& s, int intake_code, int reading_code) {
    static constexpr char k_digits[] = "0123456789ABCDEF";
    std::string query = "a=";
    for (unsigned char c : s) {
      query += '%';
      query += k_digits[c >> 4];
      query += k_digits[c & 15];
    }
    g_kanji_code = intake_code;
    bool agent = false;
    const std::string prelude(request::build_prelude(query, agent).view());
    if (prelude.rfind("a=", 0) != 0 || prelude.back() != ';') return "prelude " + prelude;
    g_kanji_code = reading_code;
    g_scan.cursor = prelude.c_str() + 2;
    g_scan.line_start = prelude.c_str();
    variant v;
    evaluate(scope_, v);
    if (!v.is(vtype::string)) return "the value is no string";
    if (v.as_string().view() != s) return "the value came as " + hex(std::string(v.as_string().view()));
    if (g_scan.cursor != prelude.c_str() + prelude.size() - 1) return "the statement goes on after it";
    if (!g_reports.empty()) return "reported " + g_reports.front();
    return {};
  }

  void check_intake(const std::vector<std::string>& cases) {
    const int codes[] = {k_kanji_unknown, k_kanji_sjis, k_kanji_euc};
    int failures = 0;
    for (const std::string& s : cases)
      for (int at_intake : codes)
        for (int reading : codes) {
          std::string why = intake(s, at_intake, reading);
          if (why.empty()) continue;
          ADD_FAILURE() << "value " << hex(s) << "taken in under code " << at_intake
                        << ", read under code " << reading << ": " << why;
          if (++failures >= 10) return;
        }
  }

  void check_all(const std::vector<std::string>& cases) {
    const int codes[] = {k_kanji_unknown, k_kanji_sjis, k_kanji_euc};
    int failures = 0;
    for (const std::string& s : cases)
      for (char quote : {'"', '\''})
        for (int quoting : codes)
          for (int reading : codes) {
            std::string why = round_trip(s, quote, quoting, reading);
            if (why.empty()) continue;
            ADD_FAILURE() << "bytes " << hex(s) << "quote " << quote << " quoted under code "
                          << quoting << ", read under code " << reading << ": " << why;
            if (++failures >= 10) return;
          }
  }

  Array* scope_ = nullptr;
};

TEST_F(Literal, LeadBytesBeforeEverySpecialByteReadBack) { check_all(edge_cases()); }

TEST_F(Literal, RandomByteStringsReadBack) { check_all(random_cases(3000)); }

// A request value becomes the string literal of its prelude statement and nothing else.
TEST_F(Literal, RequestValuesReadBackAsTheSameBytes) {
  check_intake(edge_cases());
  check_intake(random_cases(3000));
}

// The shapes the quoting takes: escapes only where a reader would misread, Japanese text of
// either code left readable.
TEST(Quoting, Forms) {
  struct Row {
    std::string in;
    char quote;
    std::string want;
  };
  const Row rows[] = {
      {"\x82\"", '"', "\"\\x82\\\"\""},         // the lone lead byte of the intake reproducer
      {"\x82" "a\\", '"', "\"\x82" "a\\\\\""},  // paired with "a": the escape is safe
      {"\x82\x82\\", '"', "\"\x82\x82\\\\\""},  // the second 0x82 is a second byte
      {"\xB0\x82\n", '"', "\"\xB0\\x82\\n\""},  // katakana, then a lead on a boundary
      {"\xA4\xA2\\", '"', "\"\xA4\xA2\\\\\""},  // EUC-JP: not a Shift_JIS lead byte
      {"\x82%{", '"', "\"\\x82\\%{\""},
      {"%%x%", '"', "\"\\%\\%x%\""},
      {"%%% -->", '"', "\"\\%\\%\\% -->\""},  // no "%%" to end an agent reply early
      {"\x82\x0D", '\'', "'\\x82\\r'"},
      {"\x82", '"', "\"\x82\""},  // the closing quote is never a second byte
  };
  for (const auto& r : rows) {
    g_kanji_code = k_kanji_sjis;
    EXPECT_EQ(quote_text(text(r.in), r.quote).view(), r.want) << hex(r.in);
  }
  g_kanji_code = k_kanji_unknown;
}

}  // namespace
