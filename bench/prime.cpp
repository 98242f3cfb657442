// Times Math.prime(n) called through the registry as a script would, including the Array it
// builds and its release. Run from a release build:
//   orv_bench_prime 10000000
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "scripter/incclass.h"

int main(int argc, char** argv) {
  int32_t n = argc > 1 ? int32_t(std::atol(argv[1])) : 10000000;
  orv::install_builtins();
  orv::variable* prime = orv::builtin_search("Math")->resolve("prime", false, false);
  auto start = std::chrono::steady_clock::now();
  orv::argument args;
  args.append(orv::variant(n));
  orv::variant out;
  prime->call(out, &args, nullptr);
  double made = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int32_t count = 0;
  {
    orv::variable holder;  // takes the array and frees it
    holder.store(out);
    if (orv::object* a = out.entity() ? out.entity()->as_object() : nullptr) count = a->length();
  }
  double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("prime(%d): %d entries, %.3f s to build, %.3f s with release\n", n, count, made,
              total);
  return 0;
}
