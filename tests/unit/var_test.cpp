// Declarations that override a member of a base part: which ones warn, at which level, and
// that the declaration is made either way. Classes are hand-built: an instance whose super
// instance holds the base members.
#include "scripter/var.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripter/class.h"
#include "scripter/scan.h"

using namespace orv;

namespace {

std::vector<std::string> g_reports;

constexpr std::string_view k_final = "final member\x82\xF0override\x82\xB5\x82\xC4\x82\xA2\x82\xDC\x82\xB7";
// "final memberをoverrideしています"
constexpr std::string_view k_no_prefix =
    "public\x82\xDC\x82\xBD\x82\xCDprotected member\x82\xC9\x91\xCE\x82\xB5\x82\xC5'override' "
    "prefix\x82\xF0\x82\xC2\x82\xAF\x82\xC8\x82\xA2\x82\xC5override\x82\xB5\x82\xC4\x82\xA2\x82\xDC\x82\xB7";
// "publicまたはprotected memberに対しで'override' prefixをつけないでoverrideしています"

struct override_case {
  uint32_t member_flags;  // of the base member
  const char* declaration;
  int level;
  std::string_view expected;  // empty: no report
};

const override_case k_cases[] = {
    {k_flag_default, "x", 1, ""},
    {k_flag_default, "x", 2, k_no_prefix},
    {k_flag_default | k_flag_public, "x", 3, k_no_prefix},
    {k_flag_default, "override x", 2, ""},
    {k_flag_default | k_flag_final, "x", 0, k_final},
    {k_flag_default | k_flag_final, "override x", 2, k_final},
    {k_flag_default | k_flag_private, "x", 2, ""},
    {k_flag_default | k_flag_protected, "x", 2, ""},
    {k_flag_default | k_flag_abstract, "x", 2, ""},
    {k_flag_default, "y", 2, ""},  // nothing of that name in the base
};

TEST(VarOverride, WarnsByMemberFlagsAndLevel) {
  g_report_sink = [](std::string_view m, bool) { g_reports.emplace_back(m); };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(std::string(c.declaration) + " level " + std::to_string(c.level));
    g_reports.clear();
    auto* derived = new Object(text("Derived"));
    auto* base = new Object(text("Base"));
    derived->append_child(base);
    derived->set_super_instance(base);
    base->append_child(new variable(text("x"), c.member_flags));
    g_warning_level = c.level;
    std::string source = std::string(c.declaration) + ";";
    g_scan.cursor = source.c_str();
    (void)declare_statement(derived, k_flag_default);
    if (c.expected.empty()) EXPECT_TRUE(g_reports.empty()) << g_reports.front();
    else ASSERT_EQ(g_reports, std::vector<std::string>{std::string(c.expected)});
    std::string name = c.declaration[0] == 'o' ? "x" : c.declaration;
    EXPECT_NE(derived->find_child(name), nullptr);
    g_scan.cursor = nullptr;
    destroy(derived);
  }
  g_warning_level = 0;
  g_report_sink = nullptr;
}

}  // namespace
