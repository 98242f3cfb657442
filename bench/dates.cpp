// Times formatting dates with "$" codes: the log's layout and one with the Japanese names,
// over a million different local dates. Run from a release build:
//   orv_bench_dates 1000000
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "scripter/date.h"

int main(int argc, char** argv) {
  long n = argc > 1 ? std::atol(argv[1]) : 1000000;
  const char* layouts[] = {"[$Y/$02M/$02D $W $2h:$02m:$02s]", "$Z $Y/$M/$D($X) $B$i:$02m $O"};
  for (const char* layout : layouts) {
    orv::date_record d;
    size_t bytes = 0;
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) {
      d.days = 700000 + int32_t(i % 40000);  // 1917 to 2026
      d.secs = int32_t((i * 7919) % 86400);
      bytes += orv::format_date_codes(layout, d).length();
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%ld dates with \"%s\": %.3f s (%.0f ns each), %zu bytes\n", n, layout, s,
                s * 1e9 / double(n), bytes);
  }
  return 0;
}
