// Walks a DBMAN database file and lists what is wrong with it: orv_dbcheck [--after-crash] FILE.
// Exit status 0 when the file is sound, 1 when faults were found, 2 on wrong usage. With
// --after-crash, space that a writer killed between two writes left unreachable is accepted.
#include <cstdio>
#include <cstring>
#include <string>

#include "scripter/dbman.h"

int main(int argc, char** argv) {
  bool after_crash = argc == 3 && std::strcmp(argv[1], "--after-crash") == 0;
  if (argc != 2 && !after_crash) {
    std::fprintf(stderr, "usage: orv_dbcheck [--after-crash] FILE\n");
    return 2;
  }
  std::vector<std::string> faults = orv::db_check(argv[argc - 1], after_crash);
  for (const std::string& f : faults) std::printf("%s\n", f.c_str());
  return faults.empty() ? 0 : 1;
}
