// Script threads: cooperative coroutines, the scheduler that runs them round-robin, the event
// masks they wait on, entity locks, and the built-in class Thread.
//
// Every statement starts at a switching point (yield_point), and so do the blocking calls
// (sleep, Join, waitEvent, lock). The run queue holds the ready coroutines other than the
// running one, first in, first out; the main program's context is always requeued. All
// interpreter state that lives across statements of one coroutine — the cursors, the jump
// record, the pending exception, the try depth, the scope stack, the call results and depth,
// the member name — is swapped out and in at each switch, so that a coroutine that yields
// inside a call made from an expression finds it as it left it.
#ifndef ORV_SCRIPTER_THREAD_H
#define ORV_SCRIPTER_THREAD_H

#include "scripter/incclass.h"

namespace orv {

// Installs the scheduler into the statement layer (g_threads) and the cooperative sleep into
// the global functions.
void install_threads();

// Gives the turn to the next ready coroutine; false, without switching, when none is ready.
// Statements call it at their start while g_threads_ready says a coroutine is ready.
bool thread_yield();

// Waits `ms` milliseconds of wall-clock time, letting the other coroutines run meanwhile; the
// process sleeps 1 ms at a time only while nothing else is ready.
void thread_sleep(double ms);

// The lock of an entity, taken and released by the lock and unlock statements. Taking waits
// while another context holds it; false when the wait was cut short (the thread is being
// aborted, or an exception such as the watchdog's is pending), the lock then not taken.
[[nodiscard]] bool lock_entity(variable* e);
void unlock_entity(variable* e);

// Switches made since the process started (benchmarks).
uint64_t thread_switches();

// True while the running coroutine is being aborted: no catch stops that unwinding.
bool thread_aborting();

// Ends every thread at the end of the run (each unwinds its statements) and frees their
// stacks; the scheduler is then as at start.
void release_threads();

// The Thread class: constructor, destroy hook and methods.
void* thread_construct(Equipment* instance, argument* args);
void thread_release(void* native);
extern const builtin k_thread_members[];

}  // namespace orv

#endif
