// The unit tests run twice under CTest: as they are, and as unit-text with ORV_FAST=0, which
// turns the compiled forms and caches off as it does for the interpreter.
#include <cstdlib>
#include <string_view>

#include "scripter/fastpath.h"

namespace {

const bool k_switch_read = [] {
  if (const char* fast = std::getenv("ORV_FAST"); fast && std::string_view(fast) == "0") orv::g_fast = false;
  return true;
}();

}  // namespace
