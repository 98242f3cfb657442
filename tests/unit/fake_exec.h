// A stand-in for the executor: hooks that read just enough of a text for the scanner tests,
// and a fixture that resets the process-wide scan, error and output state around each test.
//
// Conditions are one digit (non-zero is true). An expression is a double-quoted literal (a
// string) or a run of digits (not a string). A statement is everything up to ";"; the
// statement "brk" ends with k_break. Executed statements are logged as "stmt|".
#ifndef ORV_TESTS_FAKE_EXEC_H
#define ORV_TESTS_FAKE_EXEC_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "document.h"
#include "scripter/error.h"
#include "scripter/hooks.h"
#include "scripter/scan.h"
#include "scripter/srcmgr.h"

namespace fake {

inline std::string executed;
inline std::string defined;  // "name=value|" per here-document
inline int conditions_read = 0;
inline const char* pending_includes = nullptr;
inline std::string diagnostics;

inline bool eval_truth() {
  ++conditions_read;
  const char* p = orv::skip_blanks();
  bool truth = *p >= '1' && *p <= '9';
  if (*p >= '0' && *p <= '9') orv::g_scan.cursor = p + 1;
  return truth;
}

inline bool eval_text(orv::text& out) {
  const char* p = orv::skip_blanks();
  if (*p == '"') {
    const char* q = p + 1;
    while (*q && *q != '"') ++q;
    out.append(p + 1, size_t(q - p - 1));
    orv::g_scan.cursor = *q ? q + 1 : q;
    return true;
  }
  const char* q = p;
  while (*q >= '0' && *q <= '9') ++q;
  out.append(p, size_t(q - p));
  orv::g_scan.cursor = q;
  return false;
}

inline orv::result execute_statement() {
  const char* p = orv::skip_blanks();
  const char* q = p;
  while (*q && *q != ';') ++q;
  std::string s(p, q);
  executed += s + "|";
  orv::g_scan.cursor = *q ? q + 1 : q;
  return s == "brk" ? orv::k_break : orv::k_normal;
}

inline void capture(const char* bytes, size_t length) { diagnostics.append(bytes, length); }

class Fixture : public testing::Test {
 public:
  void SetUp() override {
    unsetenv("SERVER_NAME");
    executed.clear();
    defined.clear();
    diagnostics.clear();
    conditions_read = 0;
    pending_includes = nullptr;
    orv::g_hooks = orv::exec_hooks();
    orv::g_hooks.eval_truth = eval_truth;
    orv::g_hooks.eval_text = eval_text;
    orv::g_hooks.execute_statement = execute_statement;
    orv::g_hooks.body_defines = [](orv::pcbel*, std::string_view name) { return name == "dup"; };
    orv::g_hooks.define_text = [](orv::pcbel*, std::string_view name, const orv::text& v) {
      defined += std::string(name) + "=" + std::string(v.view()) + "|";
    };
    orv::g_hooks.set_pending_includes = [](orv::pcbel*, const char* p) { pending_includes = p; };
    orv::g_scan = orv::scan_state();
    orv::g_warning_level = 0;
    orv::g_errors_as_exceptions = true;  // errors stay observable instead of ending the test
    orv::g_kanji_code = orv::k_kanji_unknown;
    orv::clear_exception();
    orv::clear_scan_caches();
    orv::document::set_diagnostic_writer(capture);
    orv::document::set_buffering(true);
    orv::document::discard();
  }
  void TearDown() override {
    orv::document::discard();
    orv::document::set_buffering(false);
    orv::document::set_diagnostic_writer(nullptr);
    orv::g_hooks = orv::exec_hooks();
    orv::g_errors_as_exceptions = false;
    orv::g_warning_level = 0;
    orv::g_kanji_code = orv::k_kanji_unknown;
    orv::clear_exception();
    orv::clear_scan_caches();
    orv::destroy_all_units();
    orv::g_scan = orv::scan_state();
  }

  // Points the cursor at the start of a private copy of s. The caches go: the copy may reuse
  // the previous text's addresses.
  const char* start(const std::string& s) {
    orv::clear_scan_caches();
    buffer_ = s;
    orv::g_scan.cursor = buffer_.c_str();
    return buffer_.c_str();
  }
  std::string rest() const { return orv::g_scan.cursor ? orv::g_scan.cursor : "(null)"; }
  static std::string output() { return std::string(orv::document::take().view()); }
  static std::string error() { return std::string(orv::g_pending.message.view()); }

  std::string buffer_;
};

}  // namespace fake

#endif
