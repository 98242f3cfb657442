// Size bounds of strings: a result exactly at the bound is made; one past it is reported and
// leaves the operand as it was; and a text itself never grows past the bound (its last guard
// throws, for the program entry to report).
#include "scripter/bounds.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "scripter/report.h"
#include "scripter/variant.h"

using namespace orv;

namespace {

std::vector<std::string> g_reports;

class Bounds : public ::testing::Test {
 protected:
  void SetUp() override {
    g_reports.clear();
    g_report_sink = [](std::string_view m, bool) { g_reports.emplace_back(m); };
  }
  void TearDown() override {
    g_report_sink = nullptr;
    g_unwinding = false;
  }
};

constexpr uint64_t k_half = k_max_text_length / 2;

TEST_F(Bounds, StringOperationsAtAndPastTheBound) {
  // Each row makes its own operands and moves them in: the machine is shared, so at most one
  // bound-sized string lives at a time.
  auto a_times = [](uint64_t n) { return variant(text("a").repeat(int(n))); };
  struct Row {
    const char* name;
    std::function<variant()> run;
    uint64_t length;  // of the result, or of the operand left as it was
    bool reported;
  };
  const Row rows[] = {
      {"string + string up to the bound",
       [&] { variant v = a_times(k_half); v.add(a_times(k_half)); return v; }, k_max_text_length,
       false},
      {"string + string past the bound",
       [&] { variant v = a_times(k_half + 1); v.add(a_times(k_half)); return v; }, k_half + 1,
       true},
      {"string + number past the bound",
       [&] { variant v = a_times(k_max_text_length); v.add(variant(int32_t(7))); return v; },
       k_max_text_length, true},
      {"number + string past the bound",
       [&] { variant v(int32_t(7)); v.add(a_times(k_max_text_length)); return v; }, 0, true},
      {"string * count up to the bound",
       [] { variant v(text("ab")); v.multiply(variant(int32_t(k_half))); return v; },
       k_max_text_length, false},
      {"string * count past the bound",
       [] { variant v(text("ab")); v.multiply(variant(int32_t(k_half + 1))); return v; }, 2, true},
      {"count * string past the bound",
       [] { variant v(int32_t(k_half + 1)); v.multiply(variant(text("ab"))); return v; }, 0, true},
  };
  for (const Row& r : rows) {
    g_reports.clear();
    variant v = r.run();
    if (v.is(vtype::string))
      EXPECT_EQ(v.as_string().length(), r.length) << r.name;
    else
      EXPECT_EQ(r.length, 0u) << r.name << ": the number stays a number";
    EXPECT_EQ(g_reports, r.reported ? std::vector<std::string>{std::string(k_msg_text_too_long)}
                                    : std::vector<std::string>{})
        << r.name;
  }
}

TEST_F(Bounds, TextNeverGrowsPastTheBound) {
  text t = text("a").repeat(int(k_half));
  t.append(t);
  EXPECT_EQ(t.length(), k_max_text_length);
  EXPECT_THROW(t.append("b"), text_too_long);
  EXPECT_EQ(t.length(), k_max_text_length) << "a refused append changes nothing";
  EXPECT_THROW((void)text("ab").repeat(int(k_half + 1)), text_too_long);
  EXPECT_THROW((void)text("abc").repeat(2147483647), text_too_long) << "no 32-bit wrap";
}

}  // namespace
