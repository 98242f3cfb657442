// Source units: the tree of who loaded whom, finding a position's unit and describing it.
#include "scripter/srcmgr.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// All registered units are destroyed after each test, so no unit carries over into the next test's
// tree.
struct Units : testing::Test {
  void TearDown() override { orv::destroy_all_units(); }
};

// Returns describe_position as a string for a position and the number of source lines to quote.
std::string describe(const char* p, int n) {
  return std::string(orv::describe_position(p, n).view());
}

// A unit's parent is the unit whose text holds the loading position given at registration.
// "elsewhere" lies in no registered text, so z.orv stays detached. The main text is 16 bytes long,
// so main_text + 16 is its terminating zero.
TEST_F(Units, TreeFollowsTheLoadingPositions) {
  const char* main_text = "a;\ninclude x;\nb;";
  const char* inc_text = "c;\ninclude y;";
  const char* inner_text = "d;";
  const char* stray_text = "e;";
  orv::SrcMgr* root = orv::register_unit("main.orv", main_text, nullptr);
  orv::SrcMgr* inc = orv::register_unit("x.orv", inc_text, main_text + 3);
  orv::SrcMgr* inner = orv::register_unit("y.orv", inner_text, inc_text + 3);
  orv::SrcMgr* stray = orv::register_unit("z.orv", stray_text, "elsewhere");
  EXPECT_EQ(orv::root_unit(), root);
  EXPECT_EQ(inc->parent, root);
  EXPECT_EQ(inner->parent, inc);
  EXPECT_EQ(stray->parent, nullptr);
  EXPECT_EQ(orv::find_unit(main_text + 16), root);  // the terminating zero belongs too
  EXPECT_EQ(orv::find_unit(inner_text + 1), inner);
  EXPECT_EQ(orv::find_unit(stray_text), nullptr);  // detached units are outside the tree
  EXPECT_EQ(orv::find_unit(nullptr), nullptr);

  orv::destroy_unit(inc);  // its children move up to its parent
  EXPECT_EQ(inner->parent, root);
  EXPECT_EQ(orv::find_unit(inner_text), inner);
  orv::destroy_unit(root);  // the first child takes the root's place
  EXPECT_EQ(orv::root_unit(), inner);
  // Once promoted to root, the unit no longer reports itself as included.
  EXPECT_FALSE(inner->included());
}

// Line numbers count from the unit's start, with "\r\n" ending a line. The quoted line is split at
// the position by " <--- ", and earlier lines are shown only if they exist. A position in no unit
// gives "Undefined source".
TEST_F(Units, Descriptions) {
  const char* main_text = "l1\r\nl2\r\nl3 x = 1;\r\nl4";
  const char* inc_text = "one\ntwo\nthree";
  orv::register_unit("main.orv", main_text, nullptr);
  orv::register_unit("lib/inc.orv", inc_text, main_text);
  const char* x = std::strchr(main_text, 'x');
  struct describe_case {
    const char* at;
    int lines;
    const char* expected;
  };
  const describe_case cases[] = {
      {x, 0, "main.orv:3"},
      {x, 1, "main.orv:3\n------------------------------------\nl3  <--- x = 1;\n"},
      {x, 3, "main.orv:3\n------------------------------------\nl1\nl2\nl3  <--- x = 1;\n"},
      {main_text + 1, 3, "main.orv:1\n------------------------------------\nl <--- 1\n"},
      {inc_text + 8, 0, "included lib/inc.orv:3"},
      {inc_text + 13, 2,
       "included lib/inc.orv:3\n------------------------------------\ntwo\nthree <--- \n"},
      {inc_text, 1, "included lib/inc.orv:1\n------------------------------------\n <--- one\n"},
      {"loose", 3, "Undefined source"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.at, c.lines), c.expected) << c.expected;
}

// Any position within a noted loose text, its terminating zero included, maps back to the text's
// start. Once the text is forgotten, the lookup gives nullptr.
TEST_F(Units, LooseTextsBoundTheirLines) {
  std::string prelude = "a=\"1\";\nb=2;";
  orv::note_loose_text(prelude.c_str());
  EXPECT_EQ(orv::loose_text_start(prelude.c_str() + 9), prelude.c_str());
  EXPECT_EQ(orv::loose_text_start(prelude.c_str() + prelude.size()), prelude.c_str());
  orv::forget_loose_text(prelude.c_str());
  EXPECT_EQ(orv::loose_text_start(prelude.c_str() + 9), nullptr);
}

}  // namespace
