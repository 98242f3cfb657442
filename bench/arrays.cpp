// Array method growth: sort of N random integers, one push at index 0 of an N-element array,
// and an array built by N pushes at index 0. Prints the time of each. Run from a release build:
//   orv_bench_arrays 100000 1000000
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "scripter/array.h"
#include "scripter/array_methods.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

orv::variant call(orv::Array& a, const char* name, std::initializer_list<orv::variant> args) {
  orv::argument list(&a);
  for (const auto& v : args) list.append(v);
  orv::variant out;
  a.resolve(name, false, false)->call(out, &list, nullptr);
  return out;
}

void run(int n) {
  std::mt19937 rng(1);
  orv::Array sorted;
  for (int i = 0; i < n; ++i) sorted.put_element(i, int32_t(rng() % 1000000));
  auto start = std::chrono::steady_clock::now();
  call(sorted, "sort", {});
  double sort = seconds_since(start);
  bool ok = true;
  for (int i = 1; i < n; ++i)
    ok = ok && sorted.element_at(i - 1)->value().as_int() <= sorted.element_at(i)->value().as_int();

  orv::Array full;
  for (int i = 0; i < n; ++i) full.put_element(i, i);
  start = std::chrono::steady_clock::now();
  call(full, "push", {-1, 0});
  double one_push = seconds_since(start);
  ok = ok && full.length() == n + 1 && full.element_at(0)->value().as_int() == -1;

  orv::Array built;
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) call(built, "push", {i, 0});
  double pushes = seconds_since(start);
  ok = ok && built.length() == n && built.element_at(n - 1)->value().as_int() == 0;

  std::printf("%8d elements: sort %8.3f ms, one push at 0 %8.3f ms, %d pushes at 0 %8.3f ms%s\n",
              n, sort * 1e3, one_push * 1e3, n, pushes * 1e3, ok ? "" : " WRONG");
}

}  // namespace

int main(int argc, char** argv) {
  orv::install_array_methods();
  for (int i = 1; i < argc; ++i) run(std::atoi(argv[i]));
  if (argc < 2) run(100000);
  return 0;
}
