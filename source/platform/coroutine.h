// Coroutines: machine stacks of their own and the switch between them.
//
// A coroutine runs on a stack mapped for it, with an inaccessible guard page below, so that an
// overflow faults instead of writing into a neighbour. The switch saves only the callee-saved
// registers and the stack pointer (a few instructions on x86-64; ucontext elsewhere). The
// thread that adopts a coroutine record for its own stack is the one every other coroutine
// starts from. Each switch also moves the stack-depth floor that stack_low() checks, and tells
// AddressSanitizer which stack is live, so the depth check and the sanitizer both follow the
// running coroutine.
#ifndef ORV_PLATFORM_COROUTINE_H
#define ORV_PLATFORM_COROUTINE_H

#include <cstddef>

namespace orv::platform {

struct coroutine {
  void* sp = nullptr;        // the saved stack pointer while switched out
  void* uctx = nullptr;      // the saved context where there is no register switch
  char* mapping = nullptr;   // the mapped stack, guard page included; null: a thread's own
  size_t mapped = 0;
  const char* low = nullptr;     // the usable stack: [low, low + size)
  size_t size = 0;
  const char* floor = nullptr;   // stack_low() is true below this
  void* fake_stack = nullptr;    // AddressSanitizer's record of this stack's fake frames
  void (*entry)(void*) = nullptr;
  void* arg = nullptr;
};

// Makes `c` stand for the stack running now: the calling thread's own, or the mapped stack a
// home stack switched to.
void coroutine_adopt(coroutine& c);
// Makes `home` stand for the stack the process started on, without looking up its bounds
// (nothing deep runs there): the stack exits and coroutine_return_home() come back to.
void coroutine_enter_home(coroutine& home);
// Continues the home stack for good (its coroutine_switch returns); returns at once when the
// home stack is the one running.
void coroutine_return_home();
// Maps a stack of `bytes` (plus the guard page) on which entry(arg) runs when `c` is first
// switched to; entry must never return. False when the stack cannot be mapped.
bool coroutine_create(coroutine& c, size_t bytes, void (*entry)(void*), void* arg);
// Unmaps the stack of `c`. Never called for the coroutine that is running.
void coroutine_destroy(coroutine& c);
// Saves the running coroutine into `from` and continues `to`; returns when something switches
// back to `from`. With `from_ends`, `from` is never continued again (its sanitizer frames go).
void coroutine_switch(coroutine& from, coroutine& to, bool from_ends = false);
// Stacks mapped now and the most mapped at once since the last reset.
struct stack_count {
  size_t live = 0;
  size_t peak = 0;
};
stack_count coroutine_stacks();
void coroutine_reset_peak();

// When a coroutine other than the adopted stack is running, continues the adopted stack and
// ends the process there with `status` (exit handlers and the leak check then see the stack
// the process started on); otherwise returns.
void exit_from_coroutine(int status);

}  // namespace orv::platform

#endif
