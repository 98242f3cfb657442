// Coroutines and script threads: the switch keeps each coroutine's registers and stack, and a
// thread's stack is unmapped as soon as the thread ends, so a run that makes many threads one
// after another holds one stack at a time, and one that ends with threads alive frees them all.
#include "scripter/thread.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/coroutine.h"
#include "scripter/exec.h"

using namespace orv;

namespace {

struct ping_pong {
  platform::coroutine home;
  platform::coroutine other;
  std::vector<std::string> trace;
};

void bounce(void* p) {
  auto* pp = static_cast<ping_pong*>(p);
  double local = 1.5;  // a callee-saved value across switches
  for (int i = 0; i < 3; ++i) {
    pp->trace.push_back("other " + std::to_string(i) + " " + std::to_string(local));
    local *= 2;
    platform::coroutine_switch(pp->other, pp->home);
  }
  platform::coroutine_switch(pp->other, pp->home, true);
}

TEST(Coroutine, SwitchesBackAndForthKeepingEachSidesState) {
  ping_pong pp;
  platform::coroutine_adopt(pp.home);
  ASSERT_TRUE(platform::coroutine_create(pp.other, 256 << 10, bounce, &pp));
  for (int i = 0; i < 4; ++i) {
    std::string mine = "home " + std::to_string(i);
    platform::coroutine_switch(pp.home, pp.other);
    pp.trace.push_back(mine);
  }
  platform::coroutine_destroy(pp.other);
  EXPECT_EQ(pp.trace, (std::vector<std::string>{"other 0 1.500000", "home 0", "other 1 3.000000",
                                                 "home 1", "other 2 6.000000", "home 2", "home 3"}));
}

TEST(Threads, StacksAreFreedWhenThreadsEnd) {
  struct Row {
    const char* name;
    const char* script;
    size_t peak;  // stacks mapped at most during the run
  };
  const Row rows[] = {
      {"a thousand made, run and joined one after another",
       "function w() { var x = 1; x++; }\n"
       "for (var i = 0; i < 1000; i++) { var t = new Thread(w); t.Run(); t.Join(); }\n",
       1},
      {"a thousand alive at once, joined",
       "function w() { Thread.waitEvent(1); }\n"
       "var all = [];\n"
       "for (var i = 0; i < 1000; i++) { all[i] = new Thread(w); all[i].Run(); }\n"
       "for (var j = 0; j < 1000; j++) { all[j].postEvent(1); all[j].Join(); }\n",
       1000},
      {"threads still sleeping when the run ends",
       "for (var i = 0; i < 10; i++) new Thread(function() { sleep(60); }).Run();\n"
       "sleep(0.01);\n",
       10},
  };
  for (const Row& r : rows) {
    platform::coroutine_reset_peak();
    size_t before = platform::coroutine_stacks().live;
    EXPECT_FALSE(run("", r.script)) << r.name;
    EXPECT_EQ(platform::coroutine_stacks().live, before) << r.name;
    EXPECT_EQ(platform::coroutine_stacks().peak, before + r.peak) << r.name;
  }
}

}  // namespace
