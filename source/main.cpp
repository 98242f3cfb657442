// Program entry: runs the request intake and the script on a thread with a large stack, so that
// deeply recursive scripts are stopped by the interpreter's own bound, not by the machine.
#include "entry.h"
#include "platform/system.h"

namespace {

struct arguments {
  int argc;
  char** argv;
};

int run(void* p) {
  auto* a = static_cast<arguments*>(p);
  return orv::run_entry(a->argc, a->argv);
}

#ifdef ORV_SANITIZED
// The sanitizers warn about exits from more than 64 MiB deep in a stack.
constexpr size_t k_interpreter_stack = size_t(48) << 20;
#else
constexpr size_t k_interpreter_stack = size_t(512) << 20;
#endif

}  // namespace

int main(int argc, char** argv) {
  arguments a{argc, argv};
  return orv::platform::run_with_stack(k_interpreter_stack, run, &a);
}
