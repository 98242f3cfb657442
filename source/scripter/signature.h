// What the first call of a function reads from its parameter list and body, kept for the calls
// after it (function.cpp reads and binds from it; intcall.cpp runs bodies over integers).
#ifndef ORV_SCRIPTER_SIGNATURE_H
#define ORV_SCRIPTER_SIGNATURE_H

#include <cstdint>
#include <string_view>
#include <vector>

#include "scripter/fastpath.h"
#include "scripter/scan.h"
#include "scripter/text.h"

namespace orv {

struct int_function;

// One parameter as the first call read it.
struct parameter_form {
  text name;
  std::string_view type;  // the declared type's name; empty when there is none
  bool typed = false;
  bool array_of = false;
  const char* bind_at = nullptr;      // the cursor where the argument is assigned
  const char* default_at = nullptr;   // just after "=", or null
  const char* default_end = nullptr;  // where the default expression ends
};

// What a call reads before the body's first statement. It is kept only for a list whose
// reading has no effect but the parameters it makes: no directive, no line feed (which moves
// the line start), no report, no warning that depends on the level at the time of the call.
// Executables defined from the same text (the methods each instance of a class gets from one
// definition) share one.
struct call_signature {
  enum class state : uint8_t {
    fresh,      // to be read by the next call
    reading,    // the first call is reading it
    ready,      // calls bind from it
    text_only,  // reading it had effects: calls read the text
  };
  const char* source = nullptr;  // where the parameter list starts; fixed for its life
  state now = state::fresh;
  bool clean = true;  // nothing seen so far that rules out keeping it
  bool shared = false;  // listed by its source
  int32_t refs = 0;   // executables that point here
  int32_t busy = 0;   // calls running from it or reading it
  std::vector<parameter_form> params;
  const char* body_at = nullptr;  // "{" of a braced body, else the body statement
  block_extent extent{};
  text copy;  // [source, extent.after) when read, to tell a later text at the same place
  // Where the braced body's first statements keep their forms, as a block's slots do; good
  // while the forms they point at are (g_forms_epoch).
  static constexpr size_t k_body_slots = 8;
  fast_slot body_slots[k_body_slots];
  uint64_t slots_epoch = 0;
  // The body run natively over integers (intcall.h): unread, read, or not such a body.
  enum class native_state : uint8_t { unread, ready, none } native_now = native_state::unread;
  int_function* native = nullptr;
  uint16_t native_reads = 0;  // calls that tried to read it while unread
  uint16_t native_rereads = 0;  // times it was read again for a part confirmed since
};

}  // namespace orv

#endif
