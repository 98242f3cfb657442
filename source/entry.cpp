// Program entry (placeholder until the intake lands).
#include "entry.h"

#include <cstdio>

namespace orv {

int run_entry(int, char**) {
  std::fputs("ORV\n", stdout);
  return 0;
}

}  // namespace orv
