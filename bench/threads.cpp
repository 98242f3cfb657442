// Switch cost: the bare coroutine switch, then whole script statements with and without a
// second thread to take turns with (every statement start then switches). Run from a release
// build:
//   orv_bench_threads 10000000 1000000
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/coroutine.h"
#include "scripter/exec.h"
#include "scripter/thread.h"

namespace {

// g_home holds the main context once adopted; g_other runs bounce on its own stack.
orv::platform::coroutine g_home, g_other;
long g_left = 0;

// Each switch into g_other comes straight back, so one loop pass in main is two switches, hence
// the 2.0 * n in the rate.
void bounce(void*) {
  for (;;) orv::platform::coroutine_switch(g_other, g_home);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  long n = argc > 1 ? std::atol(argv[1]) : 10000000;
  long m = argc > 2 ? std::atol(argv[2]) : 1000000;

  // This comes first so that the first switch has a context to save the main flow into.
  orv::platform::coroutine_adopt(g_home);
  orv::platform::coroutine_create(g_other, 64 << 10, bounce, nullptr);
  auto start = std::chrono::steady_clock::now();
  for (g_left = n; g_left > 0; --g_left) orv::platform::coroutine_switch(g_home, g_other);
  double bare = seconds_since(start);
  std::printf("bare switch: %ld round trips in %.3f s, %.1f M switches/s\n", n, bare,
              2.0 * double(n) / bare / 1e6);

  // Both scripts run w twice for the same total work; paired runs one call in a Thread and one in
  // the main thread, so every statement start switches.
  std::string loop = "for (var i = 0; i < " + std::to_string(m) + "; i++) x++;\n";
  std::string alone = "var x = 0;\nfunction w() { " + loop + "}\nw();\nw();\n";
  std::string paired = "var x = 0;\nfunction w() { " + loop +
                       "}\nvar t = new Thread(w);\nt.Run();\nw();\nt.Join();\n";
  start = std::chrono::steady_clock::now();
  (void)orv::run("", alone.c_str());
  double one = seconds_since(start);
  // Only the switches made by the paired run are counted, from the difference of the counter.
  uint64_t before = orv::thread_switches();
  start = std::chrono::steady_clock::now();
  (void)orv::run("", paired.c_str());
  double two = seconds_since(start);
  uint64_t switches = orv::thread_switches() - before;
  std::printf("script: two loops of %ld alone %.3f s, in two threads %.3f s with %llu switches\n",
              m, one, two, static_cast<unsigned long long>(switches));
  // Per-switch cost is the added time over the switches, for example 1.0 s alone, 1.5 s paired and
  // 10,000,000 switches give 50 ns.
  std::printf("script: %.2f M switches/s, %.0f ns added per switch\n",
              double(switches) / two / 1e6, (two - one) * 1e9 / double(switches));
  return 0;
}
