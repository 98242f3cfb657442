// Coroutine stacks (mmap with a guard page) and the switch: a register switch in assembly on
// x86-64, swapcontext elsewhere. swapcontext also saves the signal mask with a system call
// per switch, which the register switch leaves out: nothing here changes the mask.
#include "platform/coroutine.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "platform/system.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#define ORV_ASAN_FIBERS 1
#endif

// ORV_COROUTINE_UCONTEXT selects the portable switch on x86-64 too.
#if defined(__x86_64__) && !defined(ORV_COROUTINE_UCONTEXT)
#define ORV_SWITCH_ASM 1
#else
#include <ucontext.h>
#endif

namespace orv::platform {

namespace {

// Room kept below the depth floor for the error report that stops a deep recursion and for
// the sanitizers' own frames.
constexpr size_t k_coroutine_margin = size_t(512) << 10;

coroutine* g_home = nullptr;     // the adopted thread stack
coroutine* g_running = nullptr;  // null until something switches
int g_exit_status = -1;          // set when a coroutine asks the home stack to end the process
bool g_home_entered = false;     // g_home is the stack the process started on
stack_count g_stacks;

void start_switch(coroutine* from, const coroutine& to, bool from_ends) {
#ifdef ORV_ASAN_FIBERS
  __sanitizer_start_switch_fiber(from_ends ? nullptr : &from->fake_stack, to.low, to.size);
#else
  (void)from, (void)to, (void)from_ends;
#endif
}

void finish_switch(coroutine& now) {
#ifdef ORV_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(now.fake_stack, nullptr, nullptr);
#endif
  g_stack_floor = now.floor;
  g_running = &now;
  if (g_exit_status >= 0 && &now == g_home) exit_process(g_exit_status);
}

// First code on a new stack.
[[noreturn]] void coroutine_start(coroutine* c) {
  finish_switch(*c);
  c->entry(c->arg);
  std::abort();  // entries never return
}

}  // namespace

}  // namespace orv::platform

#ifdef ORV_SWITCH_ASM

// orv_coroutine_swap(save, to): pushes the callee-saved registers with the SSE and x87
// control words, stores the stack pointer in *save, loads `to` and pops the same frame there.
// A new stack starts with such a frame whose return address is orv_coroutine_boot, which calls
// r13(r12) with the stack aligned as a call expects.
asm(R"(
  .pushsection .text
  .globl orv_coroutine_swap
  .type orv_coroutine_swap, @function
orv_coroutine_swap:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size orv_coroutine_swap, .-orv_coroutine_swap

  .globl orv_coroutine_boot
  .type orv_coroutine_boot, @function
orv_coroutine_boot:
  movq %r12, %rdi
  callq *%r13
  ud2
  .size orv_coroutine_boot, .-orv_coroutine_boot
  .popsection
)");

extern "C" void orv_coroutine_swap(void** save, void* to);
extern "C" void orv_coroutine_boot();

#endif

namespace orv::platform {

void coroutine_adopt(coroutine& c) {
  c = coroutine();
  if (g_home_entered && g_running != g_home) {
    // Running on a mapped stack (the process's big one): `c` takes it over, and the stack the
    // process started on stays the one it ends on.
    c.low = g_running->low;
    c.size = g_running->size;
    c.floor = g_running->floor;
    g_running = &c;
    return;
  }
  stack_bounds own = current_stack();
  c.low = own.low;
  c.size = own.size;
  (void)stack_low();  // sets the floor of this thread's stack
  c.floor = g_stack_floor;
  g_home = &c;
  g_running = &c;
}

void coroutine_enter_home(coroutine& home) {
  home = coroutine();
#ifdef ORV_ASAN_FIBERS
  // The sanitizer is told the bounds of every stack switched to, this one's included.
  stack_bounds own = current_stack();
  home.low = own.low;
  home.size = own.size;
#endif
  g_home = &home;
  g_running = &home;
  g_home_entered = true;
}

void coroutine_return_home() {
  if (g_home && g_running && g_running != g_home) coroutine_switch(*g_running, *g_home, true);
}

bool coroutine_create(coroutine& c, size_t bytes, void (*entry)(void*), void* arg) {
  c = coroutine();
  size_t page = size_t(::sysconf(_SC_PAGESIZE));
  bytes = (bytes + page - 1) / page * page;
  void* m = ::mmap(nullptr, bytes + page, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (m == MAP_FAILED) return false;
  auto* base = static_cast<char*>(m);
  if (::mprotect(base, page, PROT_NONE) != 0) {
    ::munmap(m, bytes + page);
    return false;
  }
#ifdef ORV_ASAN_FIBERS
  // The leak check at exit scans thread stacks only: values on a suspended coroutine's stack
  // are live too.
  __lsan_register_root_region(base + page, bytes);
#endif
  c.mapping = base;
  c.mapped = bytes + page;
  g_stacks.peak = std::max(g_stacks.peak, ++g_stacks.live);
  c.low = base + page;
  c.size = bytes;
  c.floor = c.low + (bytes > k_coroutine_margin * 2 ? k_coroutine_margin : bytes / 2);
  c.entry = entry;
  c.arg = arg;
#ifdef ORV_SWITCH_ASM
  auto top = reinterpret_cast<uintptr_t>(c.low + bytes) & ~uintptr_t(15);
  auto* frame = reinterpret_cast<uint64_t*>(top - 16);  // 16-aligned after the first return
  frame[-1] = reinterpret_cast<uint64_t>(&orv_coroutine_boot);
  frame[-2] = 0;                                              // rbp: the end of back traces
  frame[-3] = 0;                                              // rbx
  frame[-4] = reinterpret_cast<uint64_t>(&c);                 // r12: the argument
  frame[-5] = reinterpret_cast<uint64_t>(&coroutine_start);  // r13: the function
  frame[-6] = 0;                                              // r14
  frame[-7] = 0;                                              // r15
  frame[-8] = 0x1F80 | (uint64_t(0x037F) << 32);             // default MXCSR and x87 control
  c.sp = &frame[-8];
#else
  auto* u = new ucontext_t();
  ::getcontext(u);
  u->uc_stack.ss_sp = const_cast<char*>(c.low);
  u->uc_stack.ss_size = bytes;
  u->uc_link = nullptr;
  // makecontext passes int arguments: the pointer goes in two halves.
  auto p = reinterpret_cast<uintptr_t>(&c);
  ::makecontext(u, reinterpret_cast<void (*)()>(+[](unsigned lo, unsigned hi) {
                  coroutine_start(reinterpret_cast<coroutine*>((uintptr_t(hi) << 32) | lo));
                }),
                2, unsigned(p), unsigned(uint64_t(p) >> 32));
  c.uctx = u;
#endif
  return true;
}

void coroutine_destroy(coroutine& c) {
#ifdef ORV_ASAN_FIBERS
  // The frames a coroutine left leave their poison behind; a new stack mapped at the same
  // address must not inherit it.
  if (c.mapping) {
    __asan_unpoison_memory_region(c.low, c.size);
    __lsan_unregister_root_region(c.low, c.size);
  }
#endif
  if (c.mapping) {
    ::munmap(c.mapping, c.mapped);
    --g_stacks.live;
  }
#ifndef ORV_SWITCH_ASM
  delete static_cast<ucontext_t*>(c.uctx);
#endif
  c = coroutine();
}

stack_count coroutine_stacks() { return g_stacks; }

void coroutine_reset_peak() { g_stacks.peak = g_stacks.live; }

void exit_from_coroutine(int status) {
  if (!g_home || !g_running || g_running == g_home) return;
  g_exit_status = status;
  coroutine_switch(*g_running, *g_home, true);
}

void coroutine_switch(coroutine& from, coroutine& to, bool from_ends) {
  start_switch(&from, to, from_ends);
#ifdef ORV_SWITCH_ASM
  orv_coroutine_swap(&from.sp, to.sp);
#else
  if (!from.uctx) from.uctx = new ucontext_t();
  ::swapcontext(static_cast<ucontext_t*>(from.uctx), static_cast<ucontext_t*>(to.uctx));
#endif
  finish_switch(from);
}

}  // namespace orv::platform
