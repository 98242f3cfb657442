// Builds an object used as a dictionary with N string keys (look up, create on a miss, assign)
// and then looks every key up again; prints the time of each phase. Run from a release build:
//   orv_bench_members 1000 100000
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "scripter/rootobj.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void run(int keys) {
  orv::object dict(orv::text("dict"), orv::k_kind_data);
  std::string key;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < keys; ++i) {
    key = "key" + std::to_string(i);
    orv::variable* member = dict.resolve(key, false, true);
    if (!member) {
      member = new orv::variable(orv::text(key));
      dict.append_child(member);
    }
    member->set_value(i);
  }
  double build = seconds_since(start);
  start = std::chrono::steady_clock::now();
  long long sum = 0;
  for (int i = 0; i < keys; ++i) {
    key = "key" + std::to_string(i);
    sum += dict.resolve(key, false, true)->value().as_int();
  }
  double lookup = seconds_since(start);
  std::printf("%7d keys: build %8.3f ms (%6.1f ns/key), lookup %8.3f ms (%6.1f ns/key)%s\n",
              keys, build * 1e3, build * 1e9 / keys, lookup * 1e3, lookup * 1e9 / keys,
              sum == (long long)keys * (keys - 1) / 2 ? "" : " WRONG");
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) run(std::atoi(argv[i]));
  if (argc < 2) {
    run(1000);
    run(100000);
  }
  return 0;
}
