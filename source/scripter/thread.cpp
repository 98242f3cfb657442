// Script threads.
//
// A context is one coroutine: the main program's (on the interpreter's own stack, never
// freed, always requeued) or a thread's (on a stack of its own, made by Run and freed as soon
// as the thread has ended). A thread record belongs to a Thread instance; while its thread
// runs it also keeps itself, so dropping the instance does not pull the stack from under a
// running thread. Ending a thread early (Abort, the end of the run) unwinds it: the aborted
// coroutine is continued once with an exception that no catch stops, so every frame, holder
// and lock it had is released the ordinary way, and it switches back to the aborter when its
// entry returns.
#include "scripter/thread.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"
#include "platform/coroutine.h"
#include "platform/system.h"
#include "scripter/error.h"
#include "scripter/exec.h"
#include "scripter/function.h"
#include "scripter/incfunc.h"
#include "scripter/scan.h"
#include "scripter/term.h"

namespace orv {

namespace {

constexpr std::string_view k_msg_aborted = "Thread aborted";
constexpr std::string_view k_msg_unhandled =
    "\x83\x6E\x83\x93\x83\x68\x83\x8B\x82\xB3\x82\xEA\x82\xC4\x82\xA2\x82\xC8\x82\xA2 ";  // "ハンドルされていない "
constexpr std::string_view k_msg_unhandled_value =
    "\x83\x6E\x83\x93\x83\x68\x83\x8B\x82\xB3\x82\xEA\x82\xC4\x82\xA2\x82\xC8\x82\xA2 Exception: ";  // "ハンドルされていない Exception: "

// A thread's machine stack. The interpreter's depth check stops a recursion with a report
// while 512 KiB of it remain, which leaves room for about 4,000 nested script calls; an ASan
// build's frames are about four times larger, so its stacks are too (about 3,000 calls).
// Only the pages a thread touches take memory: a thread that never recurses costs a few.
#ifdef ORV_SANITIZED
constexpr size_t k_thread_stack = size_t(32) << 20;
#else
constexpr size_t k_thread_stack = size_t(8) << 20;
#endif

// The event bit of the entity locks.
constexpr uint32_t k_lock_event = 16;

enum thread_state : int32_t { k_idle = 0, k_ready = 1, k_running = 2, k_waiting = 3 };

struct thread_record;

// What a coroutine keeps of the interpreter while it is switched out.
struct saved_state {
  scan_state scan;
  variable* assign_parent = nullptr;
  object* current_object = nullptr;
  bool virtual_dispatch = false;
  bool probe = false;
  int try_nesting = 0;
  jump_record jump;
  text member_name;
  text pending_label;
  std::vector<object*> scope_stack;
  call_state calls;
  suspended_exception exception;
  uint32_t context_id = 0;
};

struct context {
  context* next = nullptr;  // run queue link
  thread_record* owner = nullptr;  // null: the main program
  bool queued = false;
  bool started = false;
  bool ended = false;     // its entry has returned: the stack can go
  bool aborting = false;  // unwinding: no switching, no catch
  bool exit_requested = false;  // main only: a thread ran `exit`
  uint32_t waiting = 0;
  uint32_t posted = 0;
  context* resume_after = nullptr;  // who continues when an unwinding entry returns
  saved_state saved;
  platform::coroutine co;
};

struct thread_record {
  context* ctx = nullptr;
  variable* body = nullptr;  // a holder linked to the entity to run; null: nothing to run
  int32_t state = k_idle;
  bool has_instance = true;  // freed by the instance's destroy hook, else when its thread ends
  thread_record* next = nullptr;
};

// One entity's holder (first) and waiters, in order. The watch tells a list whose entity died
// from one of a new entity at the same address.
struct lock_list {
  watch<variable> entity;
  std::deque<context*> queue;
};

context g_main;
bool g_main_adopted = false;
context* g_current = &g_main;
context* g_head = nullptr;
context* g_tail = nullptr;
thread_record* g_records = nullptr;
std::vector<context*> g_ended;  // contexts whose stacks go at the next switch
std::unordered_map<const variable*, std::unique_ptr<lock_list>> g_locks;
uint64_t g_switches = 0;

context* current() {
  if (!g_main_adopted) {
    platform::coroutine_adopt(g_main.co);
    g_main.started = true;
    g_main_adopted = true;
  }
  return g_current;
}

// ---- the run queue ----

void append(context* c) {
  if (c->queued) return;
  c->queued = true;
  c->next = nullptr;
  if (g_tail)
    g_tail->next = c;
  else
    g_head = c;
  g_tail = c;
  g_threads_ready = true;
}

// Queues a context woken by another one (the running context is requeued by its own yield).
void enqueue(context* c) {
  if (c != g_current) append(c);
}

context* dequeue() {
  context* c = g_head;
  if (!c) return nullptr;
  g_head = c->next;
  if (!g_head) g_tail = nullptr;
  c->next = nullptr;
  c->queued = false;
  g_threads_ready = g_head != nullptr;
  return c;
}

void unlink_from_queue(context* c) {
  if (!c->queued) return;
  context* prev = nullptr;
  for (context* p = g_head; p; prev = p, p = p->next) {
    if (p != c) continue;
    (prev ? prev->next : g_head) = p->next;
    if (g_tail == p) g_tail = prev;
    break;
  }
  c->next = nullptr;
  c->queued = false;
  g_threads_ready = g_head != nullptr;
}

// ---- switching ----

// A running context's saved state holds only defaults: switching out swaps the interpreter's
// values into it, switching in swaps them back, and nothing is constructed on the way.
void swap_state(saved_state& s) {
  std::swap(s.scan, g_scan);
  std::swap(s.context_id, g_context_id);
  std::swap(s.assign_parent, g_assign_parent);
  std::swap(s.current_object, g_current_object);
  std::swap(s.virtual_dispatch, g_virtual_dispatch);
  std::swap(s.probe, g_probe);
  std::swap(s.try_nesting, g_try_nesting);
  std::swap(s.jump.value, g_jump.value);
  std::swap(s.jump.count, g_jump.count);
  std::swap(s.jump.label, g_jump.label);
  std::swap(s.jump.position, g_jump.position);
  std::swap(s.member_name, g_member_name);
  std::swap(s.pending_label, g_pending_label);
  s.scope_stack.swap(g_scope_stack);
  swap_call_state(s.calls);
}

void save_state(saved_state& s) {
  swap_state(s);
  if (g_unwinding) s.exception = suspend_exception();
}

void restore_state(saved_state& s) {
  swap_state(s);
  if (s.exception.value) resume_exception(s.exception);
}

void free_context(context* c) {
  for (thread_record* r = g_records; r; r = r->next)
    if (r->ctx && r->ctx->resume_after == c) r->ctx->resume_after = nullptr;
  if (g_main.resume_after == c) g_main.resume_after = nullptr;
  platform::coroutine_destroy(c->co);
  delete c;
}

void free_ended() {
  while (!g_ended.empty()) {
    context* c = g_ended.back();
    g_ended.pop_back();
    free_context(c);
  }
}

void raise_abort() {
  if (!g_unwinding) raise_builtin_exception(k_abort_exception, k_msg_aborted);
}

// Continues `to`; returns when this coroutine is continued. With `ending` the running
// coroutine is never continued again.
void switch_to(context* to, bool ending = false) {
  context* from = g_current;
  save_state(from->saved);
  g_current = to;
  if (to->owner && to->owner->state == k_ready) to->owner->state = k_running;
  restore_state(to->saved);
  to->started = true;
  ++g_switches;
  platform::coroutine_switch(from->co, to->co, ending);
  free_ended();
  if (from->aborting) raise_abort();
  if (from->exit_requested && !g_unwinding) {
    from->exit_requested = false;
    raise_exit_exception();
  }
}

// ---- events ----

uint32_t take(context* c, uint32_t mask) {
  uint32_t r = c->posted & mask;
  if (r == 0) {
    c->waiting = mask;
    if (c->owner) c->owner->state = k_waiting;
  }
  c->posted &= ~r;
  c->waiting &= ~r;
  return r;
}

uint32_t post(context* c, uint32_t mask) {
  uint32_t r = c->waiting & mask;
  c->posted |= mask;
  if (r != 0 && c->owner && c->owner->state == k_waiting) c->owner->state = k_ready;
  return r;
}

uint32_t wait_event(context* c, uint32_t mask) {
  uint32_t r = take(c, mask);
  if (r == 0) {
    (void)thread_yield();
    r = take(c, mask);
  }
  return r;
}

uint32_t post_event(context* c, uint32_t mask) {
  uint32_t r = post(c, mask);
  if (r != 0) {
    // Only a context that can run is queued, and only once: an ended or aborted one never
    // runs again, and the main program is already in the queue.
    if (!c->ended && (!c->owner || c->owner->state == k_ready)) enqueue(c);
    (void)thread_yield();
  }
  return r;
}

// ---- locks ----

lock_list& list_of(variable* e) {
  auto& slot = g_locks[e];
  if (!slot) slot = std::make_unique<lock_list>();
  if (slot->entity.get() != e) {  // a new entity where a dead one was locked
    slot->queue.clear();
    slot->entity = e;
  }
  return *slot;
}

// Takes `c` off the list; when it held the lock, the next waiter is woken, without a switch.
void give_up(lock_list& l, context* c) {
  bool held = !l.queue.empty() && l.queue.front() == c;
  l.queue.erase(std::remove(l.queue.begin(), l.queue.end(), c), l.queue.end());
  if (!held || l.queue.empty()) return;
  context* next = l.queue.front();
  if (post(next, k_lock_event) != 0 && !next->ended &&
      (!next->owner || next->owner->state == k_ready))
    enqueue(next);
}

// An ending coroutine lets go of every lock it holds or waits for, without switching.
void drop_locks(context* c) {
  for (auto& [key, l] : g_locks)
    if (std::find(l->queue.begin(), l->queue.end(), c) != l->queue.end()) give_up(*l, c);
}

// ---- thread entry and end ----

bool exit_pending() {
  return g_unwinding && pending_is_builtin() &&
         g_pending.class_name.view() == std::string_view(k_exit_exception);
}

// An exception that leaves a thread's body ends the thread; the report is the one the run
// gives for the main program. `exit` ends the whole program: the main program takes it over.
void thread_uncaught() {
  if (!g_unwinding) return;
  if (exit_pending()) {
    g_main.exit_requested = true;
  } else if (g_warning_level != 0) {
    if (g_pending.position) cur() = g_pending.position;
    g_errors_as_exceptions = false;
    text m;
    if (pending_is_builtin()) {
      m = text(k_msg_unhandled);
      m.append(g_pending.class_name).append(": ").append(g_pending.message);
    } else {
      m = text(k_msg_unhandled_value);
      m.append(pending_value().to_text());
    }
    ORV_ERROR(m.view());
  }
  clear_exception();
}

void thread_entry(void* arg) {
  auto* c = static_cast<context*>(arg);
  free_ended();
  thread_record* r = c->owner;
  variable* holder = r ? r->body : nullptr;
  variable* target = holder ? holder->target() : nullptr;
  object* body = target ? target->as_object() : nullptr;
  g_scan.body = g_root_object;  // reports from the thread's own level name the root
  if (body && !c->aborting) {
    keep hold(body);
    variant out;
    size_t mark = call_results_mark();
    body->call(out, nullptr, nullptr);
    out = variant();
    release_call_results(mark);
    if (c->aborting)
      clear_exception();
    else
      thread_uncaught();
  }
  if (g_current->aborting) clear_exception();
  drop_locks(c);
  c->ended = true;
  r = c->owner;
  if (r) {
    r->state = k_idle;
    if (r->ctx == c) r->ctx = nullptr;
    c->owner = nullptr;
    if (!r->has_instance) {
      thread_record** p = &g_records;
      while (*p && *p != r) p = &(*p)->next;
      if (*p) *p = r->next;
      if (r->body) destroy(r->body);
      delete r;
    }
  }
  g_ended.push_back(c);
  context* next = c->resume_after;
  if (!next || next->ended) next = dequeue();
  if (!next) next = &g_main;  // the main program is always either queued or an aborter
  switch_to(next, true);
}

// Ends `c` early: a coroutine that never ran is freed, a suspended one is continued once to
// unwind, the running one unwinds from the current statement on.
void end_context(context* c) {
  unlink_from_queue(c);
  if (c == g_current) {
    c->aborting = true;
    raise_abort();
    return;
  }
  if (c->ended) return;
  if (!c->started) {
    drop_locks(c);
    if (c->owner && c->owner->ctx == c) c->owner->ctx = nullptr;
    free_context(c);
    return;
  }
  c->aborting = true;
  c->resume_after = g_current;
  switch_to(c);
}

// ---- the class ----

thread_record* record_of_instance(variable* v) {
  auto* e = dynamic_cast<Equipment*>(v);
  if (!e || !e->is_instance() || !e->record() || e->record()->members != k_thread_members)
    return nullptr;
  return static_cast<thread_record*>(e->native_data());
}

// The receiver's own record, else its outer object's, else the running thread's.
thread_record* receiver(Equipment* method) {
  pcbel* p = method ? method->parent() : nullptr;
  for (int i = 0; p && i < 2; ++i, p = p->parent())
    if (thread_record* r = record_of_instance(p->as_variable())) return r;
  return current()->owner;
}

uint32_t mask_arg(argument* args, uint32_t absent) {
  variant v = arg_value(args, 0);
  return v.is(vtype::integer) ? uint32_t(v.as_int()) : absent;
}

variant& thread_run(variant& out, Equipment* self, argument*) {
  thread_record* r = receiver(self);
  current();
  if (r && r->state == k_idle && r->body) {
    if (r->ctx) end_context(r->ctx);
    auto* c = new context();
    c->owner = r;
    static uint32_t serial = 0;
    if (++serial == 0) ++serial;  // 0 is the main program's
    c->saved.context_id = serial;
    if (!platform::coroutine_create(c->co, k_thread_stack, thread_entry, c)) {
      delete c;
      return out = variant(true);
    }
    r->ctx = c;
    r->state = k_ready;
    enqueue(c);
  }
  return out = variant(true);
}

variant& thread_abort(variant& out, Equipment* self, argument*) {
  thread_record* r = receiver(self);
  if (!r || r->state == k_idle) return out = variant(false);
  r->state = k_idle;
  if (r->ctx) end_context(r->ctx);
  return out = variant(true);
}

variant& thread_sleep_method(variant& out, Equipment* self, argument* args) {
  thread_record* r = receiver(self);
  if (!r || r->state != k_running) return out = variant(false);
  variant v = arg_value(args, 0);
  double seconds = v.is(vtype::integer) ? v.as_int() : v.is(vtype::real) ? v.as_real() : 0;
  thread_sleep(seconds * 1000.0);
  return out = variant(true);
}

variant& thread_wait_event(variant& out, Equipment* self, argument* args) {
  thread_record* r = receiver(self);
  uint32_t mask = mask_arg(args, ~uint32_t(0));
  if (!r || !r->ctx) return out = variant(int32_t(0));
  return out = variant(int32_t(wait_event(r->ctx, mask)));
}

variant& thread_post_event(variant& out, Equipment* self, argument* args) {
  thread_record* r = receiver(self);
  uint32_t mask = mask_arg(args, 0);
  if (!r || !r->ctx) return out = variant(int32_t(0));
  return out = variant(int32_t(post_event(r->ctx, mask)));
}

variant& thread_check_event(variant& out, Equipment* self, argument*) {
  thread_record* r = receiver(self);
  return out = variant(int32_t(r && r->ctx ? r->ctx->posted : 0));
}

variant& thread_join(variant& out, Equipment* self, argument*) {
  thread_record* r = receiver(self);
  // Checked after every round of the others rather than every 10 ms, so a Join returns as
  // soon as the thread has ended.
  while (r && r->state != k_idle && !current()->aborting && !g_unwinding) {
    if (r->ctx == g_current) break;  // a thread waiting for itself would wait forever
    if (!thread_yield()) platform::sleep_ms(1);
    r = receiver(self);  // the record may have gone with its instance meanwhile
  }
  return out = variant(true);
}

variant& thread_is_exit(variant& out, Equipment* self, argument*) {
  thread_record* r = receiver(self);
  return out = variant(!r || r->state == k_idle);
}

}  // namespace

// ---- scheduler ----

bool thread_yield() {
  context* me = current();
  if (me->aborting) return false;  // an unwinding thread finishes before anything else runs
  context* next = dequeue();
  while (next && next->owner && next->owner->state == k_idle) next = dequeue();
  if (!next) return false;
  if (!me->owner) {
    append(me);
  } else if (me->owner->state == k_running) {
    me->owner->state = k_ready;
    append(me);
  }
  switch_to(next);
  return true;
}

void thread_sleep(double ms) {
  context* me = current();
  platform::wall_clock start = platform::clock_now();
  double until = double(start.seconds) * 1000.0 + start.msec + (ms > 0 ? ms : 0);
  // An exception that became pending meanwhile (an `exit` in a thread) ends the wait.
  do {
    if (!thread_yield()) {
      if (me->aborting) return;
      platform::sleep_ms(1);
    }
    platform::wall_clock now = platform::clock_now();
    if (double(now.seconds) * 1000.0 + now.msec >= until) return;
  } while (!me->aborting && !g_unwinding);
}

bool lock_entity(variable* e) {
  context* me = current();
  lock_list& l = list_of(e);
  if (l.queue.empty()) {
    l.queue.push_back(me);
    return true;
  }
  if (l.queue.front() == me) return true;
  if (std::find(l.queue.begin(), l.queue.end(), me) == l.queue.end()) l.queue.push_back(me);
  // A wake-up is only a hint: the lock may have been taken again, or the event posted by a
  // script, so the waiter looks again each time.
  while (l.queue.front() != me) {
    if (me->aborting || g_unwinding || watchdog_check()) {
      give_up(l, me);
      return false;
    }
    if (me->owner) {
      (void)wait_event(me, k_lock_event);
    } else if (!thread_yield()) {  // the main program is never parked: it polls
      platform::sleep_ms(1);
    }
  }
  me->posted &= ~k_lock_event;
  me->waiting &= ~k_lock_event;
  return true;
}

void unlock_entity(variable* e) {
  context* me = current();
  auto it = g_locks.find(e);
  if (it == g_locks.end() || it->second->entity.get() != e) return;
  lock_list& l = *it->second;
  if (l.queue.empty() || l.queue.front() != me) return;
  l.queue.pop_front();
  if (!l.queue.empty()) (void)post_event(l.queue.front(), k_lock_event);
}

void install_threads() {
  g_threads.yield = [] { (void)thread_yield(); };
  g_threads.lock = lock_entity;
  g_threads.unlock = unlock_entity;
  g_threads.aborting = thread_aborting;
  g_threads.release = release_threads;
  g_cooperative_sleep = thread_sleep;
}

uint64_t thread_switches() { return g_switches; }

bool thread_aborting() { return g_current && g_current->aborting; }

void release_threads() {
  current();
  // Unwinding a thread may free records (those whose instance has gone): start over each time.
  for (;;) {
    thread_record* r = g_records;
    while (r && !r->ctx) r = r->next;
    if (!r) break;
    r->state = k_idle;
    end_context(r->ctx);
  }
  free_ended();
  thread_record** p = &g_records;
  while (*p) {
    thread_record* r = *p;
    if (r->has_instance) {
      p = &r->next;
      continue;
    }
    *p = r->next;
    if (r->body) destroy(r->body);
    delete r;
  }
  g_locks.clear();
  g_head = g_tail = nullptr;
  g_threads_ready = false;
  g_main.waiting = g_main.posted = 0;
  g_main.exit_requested = false;
}

void* thread_construct(Equipment*, argument* args) {
  if (arg_count(args) < 1) return nullptr;
  variant v = arg_value(args, 0);
  auto* r = new thread_record();
  variable* e = v.entity() ? v.referenced().entity() : nullptr;
  object* o = e ? e->as_object() : nullptr;
  if (o && (o->kind() & k_mask_callable)) {
    r->body = new variable(text("$thread"));
    r->body->link(o);
  }
  r->next = g_records;
  g_records = r;
  return r;
}

void thread_release(void* native) {
  auto* r = static_cast<thread_record*>(native);
  if (!r) return;
  if (r->ctx && !r->ctx->ended) {
    // The thread runs on (or is unwinding) and frees the record when it ends.
    r->has_instance = false;
    return;
  }
  thread_record** p = &g_records;
  while (*p && *p != r) p = &(*p)->next;
  if (*p) *p = r->next;
  if (r->body) destroy(r->body);
  delete r;
}

constexpr builtin k_thread_members[] = {
    {.name = "Abort", .call = thread_abort},
    {.name = "sleep", .call = thread_sleep_method},
    {.name = "waitEvent", .call = thread_wait_event},
    {.name = "postEvent", .call = thread_post_event},
    {.name = "checkEvent", .call = thread_check_event},
    {.name = "Run", .call = thread_run},
    {.name = "waitExit", .call = thread_join},
    {.name = "Join", .call = thread_join},
    {.name = "isExit", .call = thread_is_exit},
    {},
};

}  // namespace orv
