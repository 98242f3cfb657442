// The object model: child lookup (with and without the name index), referrer links and
// lifetimes, rescue of children, scope resolution and the registries' order, pseudo-members
// and fields created on assignment, assignment rules and the value holders. Run under
// AddressSanitizer, every lifetime case also checks that nothing is freed twice or used after
// it is freed.
#include "scripter/rootobj.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "scripter/array.h"
#include "scripter/class.h"
#include "scripter/enum.h"
#include "scripter/function.h"
#include "scripter/report.h"

using namespace orv;

namespace {

std::vector<std::string> g_reports;

// Copies exactly length() bytes, so the result does not depend on a terminating null in the text.
std::string str(const text& t) { return std::string(t.c_str(), t.length()); }

// Captures reports and clears every hook and setting after each test.
class Model : public ::testing::Test {
 protected:
  // The sink ignores its bool argument and keeps every message in order, so a test can inspect the
  // latest one or all of them.
  void SetUp() override {
    g_reports.clear();
    g_report_sink = [](std::string_view m, bool) { g_reports.emplace_back(m); };
  }
  // These hooks and globals point at lambdas and objects local to one test, and the root and scope
  // stack are destroyed with it, so they are cleared before the next test can see them.
  void TearDown() override {
    g_report_sink = nullptr;
    g_warning_level = 0;
    g_next_token = nullptr;
    g_include_search = g_extern_search = g_builtin_search = g_import_search = nullptr;
    g_array_method = nullptr;
    g_root_object = nullptr;
    g_scope_stack.clear();
  }
  // Returns the latest report, or an empty string when none arrived, so tables can expect "" for
  // silence; it also fails the test if more than one report piled up, and clears the list so later
  // checks see only new reports.
  static std::string take_report() {
    std::string r = g_reports.empty() ? "" : g_reports.back();
    EXPECT_LE(g_reports.size(), 1u);
    g_reports.clear();
    return r;
  }
};

// The child a linear scan finds: what the index must agree with.
pcbel* scan(const pcbel* parent, std::string_view name) {
  // Walks the sibling chain from the first child and stops at the first name match, so duplicate
  // names resolve to the earliest child in list order.
  for (pcbel* c = parent->first_child(); c; c = c->next_sibling())
    if (c->name().view() == name) return c;
  return nullptr;
}

// Hands the child to the parent and returns the same typed pointer, so a test can build a child
// and keep a handle to it in one expression.
template <typename T>
T* add(pcbel* parent, T* child) {
  parent->append_child(child);
  return child;
}

// A callable stand-in for the function layer: records its calls and returns its value.
struct recorder : Method {
  // result defaults to a null variant, so a recorder built with a name only answers every call
  // with null.
  explicit recorder(const char* name, variant result = variant())
      : Method(text(name)), result(result) {}
  void call(variant& out, argument* args, object* self) override {
    ++calls;
    last_self = self;
    // Only the first argument is recorded; a null or empty argument list leaves last_arg null.
    last_arg = args && args->count() ? args->at(0)->value() : variant();
    out = result;
  }
  variant result, last_arg;
  object* last_self = nullptr;
  int calls = 0;
};

// ---- child lookup ----

TEST_F(Model, FirstMatchWinsWithAndWithoutTheIndex) {
  // The same steps run on a bare parent and again behind 20 filler children, so both lookup paths
  // named in the title see identical expectations.
  for (int filler : {0, 20}) {
    object parent(text("p"), k_kind_data);
    for (int i = 0; i < filler; ++i) add(&parent, new variable(text(("f" + std::to_string(i)).c_str())));
    auto* y = add(&parent, new variable(text("y")));
    auto* x1 = add(&parent, new variable(text("x")));
    auto* x2 = add(&parent, new variable(text("x")));
    // A default-constructed name and an empty text both count as unnamed: looking up "" finds u1
    // first.
    auto* u1 = add(&parent, new variable());
    auto* u2 = add(&parent, new variable(text("")));
    std::string where = "filler " + std::to_string(filler);
    struct Step { const char* name; pcbel* want; };
    auto check = [&](std::initializer_list<Step> steps, const char* after) {
      for (const auto& s : steps)
        EXPECT_EQ(parent.find_child(s.name), s.want) << where << " after " << after << ": " << s.name;
    };
    // The "X" row shows that lookup is case-sensitive.
    check({{"x", x1}, {"y", y}, {"", u1}, {"z", nullptr}, {"X", nullptr}}, "building");
    x1->unlink();
    check({{"x", x2}}, "unlinking the first");
    // Re-appending puts x1 after x2, so the winner follows list position, not the order the
    // children were created.
    parent.append_child(x1);
    check({{"x", x2}}, "re-appending it last");
    u1->unlink();
    delete u1;
    check({{"", u2}}, "deleting an unnamed child");
    // Renaming x2 away must drop its old name from the lookup, so x1 becomes the first "x" again.
    x2->set_name(text("w"));
    check({{"x", x1}, {"w", x2}}, "renaming");
    // y sits before x1 in the list, so once renamed it shadows x1 even though x1 has held the name
    // longer.
    y->set_name(text("x"));
    check({{"x", y}}, "renaming an earlier child");
    delete y;
    check({{"x", x1}, {"y", nullptr}}, "deleting it");
  }
}

// Random appends, moves, renames and deletions: the index always finds what a scan finds.
TEST_F(Model, IndexAgreesWithAScan) {
  // The fixed seed makes the 3000 steps repeat exactly, so the step number in a failure message
  // can be replayed.
  std::mt19937 rng(11);
  const char* names[] = {"a", "b", "c", "", "d"};
  object p(text("p"), k_kind_data), q(text("q"), k_kind_data);
  std::vector<pcbel*> nodes;
  for (int step = 0; step < 3000; ++step) {
    // op 4 changes nothing but still runs the comparison; an empty node list always falls through
    // to an append.
    uint32_t op = rng() % 5;
    if (op == 0 || nodes.empty()) {
      nodes.push_back(add(&p, new variable(text(names[rng() % 5]))));
    } else {
      pcbel* n = nodes[rng() % nodes.size()];
      // Appending a node that already has a parent moves it to the end of the chosen parent, which
      // may be the other one, so both indexes must follow the move.
      if (op == 1) (rng() % 2 ? &p : &q)->append_child(n);
      if (op == 2) n->set_name(text(names[rng() % 5]));
      if (op == 3) {
        // The node leaves the pool before it is freed, so it is never picked again.
        std::erase(nodes, n);
        delete n;
      }
    }
    // Every name, including the empty one, is checked in both parents after each step; ASSERT
    // stops at the first disagreement.
    for (const char* name : names) {
      ASSERT_EQ(p.find_child(name), scan(&p, name)) << "step " << step << " name " << name;
      ASSERT_EQ(q.find_child(name), scan(&q, name)) << "step " << step << " name " << name;
    }
  }
}

// ---- lifetimes ----

TEST_F(Model, ParentlessObjectLivesWhileReferenced) {
  object scope(text(), k_kind_body);
  auto* first = add(&scope, new variable(text("first")));
  auto* second = add(&scope, new variable(text("second")));
  // A watch turns false once its entity is destroyed, which is how these tests observe lifetimes.
  watch<object> o;
  // o has no parent, so only the variables that refer to it keep it alive.
  o = new Object(text("o"));
  first->set_value(variant(o.get()));
  second->set_value(variant(o.get()));
  delete first;  // the first variable goes out of scope
  ASSERT_TRUE(o) << "kept alive by the second variable";
  second->set_value(1);
  EXPECT_FALSE(o) << "destroyed when the last one is reassigned";

  o = new Object(text("o"));
  second->set_value(variant(o.get()));
  delete second;
  EXPECT_FALSE(o) << "destroyed when the last one is destroyed";

  // This object has a parent, so dropping the last reference must leave it alone.
  auto* parented = add(&scope, new Object(text("p")));
  o = parented;
  auto* r = add(&scope, new variable(text("r")));
  r->set_value(variant(parented));
  r->set_value(variant());
  EXPECT_TRUE(o) << "an entity with a parent belongs to the parent";
}

TEST_F(Model, DestroyedEntityResetsItsReferrers) {
  object scope(text(), k_kind_body);
  auto* target = add(&scope, new Object(text("t")));
  auto* r = add(&scope, new variable(text("r")));
  r->set_value(variant(target));
  auto* x = add(&scope, new variable(text("x")));
  // Refer holds a weak link to x, unlike r, which holds a full reference to target.
  auto* refer = add(&scope, new argument::Refer(x));
  EXPECT_EQ(refer->weak_target(), x);
  // Destroying a referenced entity clears each referrer's target and value instead of leaving them
  // dangling.
  delete target;
  EXPECT_EQ(r->target(), nullptr);
  EXPECT_TRUE(r->value().is_null());
  delete x;
  EXPECT_EQ(refer->weak_target(), nullptr);
  EXPECT_TRUE(refer->value().is_null());
}

TEST_F(Model, ReferencedChildrenSurviveTheirParent) {
  object scope(text(), k_kind_body);
  auto* holder = add(&scope, new variable(text("holder")));
  // dying has no parent and only holder refers to it, so clearing holder destroys it; its five
  // children cover an object, a super instance, a plain variable, a function and an unreferenced
  // object.
  auto* dying = new Object(text("d"));
  holder->set_value(variant(dying));
  auto* child = add(dying, new Object(text("c")));
  auto* base = add(dying, new Object(text("b")));
  dying->set_super_instance(base);
  auto* plain = add(dying, new variable(text("p")));
  auto* fn = add(dying, new Func(text("f")));
  auto* orphan = add(dying, new Object(text("o")));
  auto* r = add(&scope, new variable(text("r")));
  auto* q = add(&scope, new variable(text("q")));
  auto* fr = add(&scope, new variable(text("fr")));
  auto* br = add(&scope, new variable(text("br")));
  r->set_value(variant(child));
  // link makes q refer to the variable plain itself rather than copying its value.
  q->link(plain);
  fr->set_value(variant(fn));
  br->set_value(variant(base));
  watch<object> c, o, f;
  c = child;
  o = orphan;
  f = fn;
  watch<variable> p;
  p = plain;

  // Each child of dying is then either moved under its referrer, left parentless, or destroyed
  // along with it, depending on its kind and whether anything refers to it.
  holder->set_value(variant());
  ASSERT_TRUE(c);
  EXPECT_EQ(child->parent(), r) << "an object child moves under its referrer";
  EXPECT_EQ(base->parent(), br);
  EXPECT_EQ(base->derived_instance(), nullptr) << "and forgets the dead derived instance";
  ASSERT_TRUE(p);
  EXPECT_EQ(plain->parent(), nullptr) << "a plain child lives on by its referrer";
  EXPECT_FALSE(f) << "a function held only by a plain variable goes with its scope";
  EXPECT_TRUE(fr->value().is_null());
  EXPECT_FALSE(o) << "a child nobody refers to is destroyed";

  // The rescued child now belongs to r, and plain lives only while q refers to it, so removing
  // either referrer frees the child.
  delete r;
  EXPECT_FALSE(c) << "the rescued child is now owned by its referrer";
  q->set_value(0);
  EXPECT_FALSE(p);
}

TEST_F(Model, LinkingIntoTheOldTargetKeepsTheNewOne) {
  // a = a.b: dropping the object destroys it, but the member being linked survives it.
  object scope(text(), k_kind_body);
  auto* a = add(&scope, new variable(text("a")));
  auto* t = new Object(text("t"));
  a->set_value(variant(t));
  auto* b = add(t, new Object(text("b")));
  watch<object> old, kept;
  old = t;
  kept = b;
  // b is a child of t and t's only referrer is a, so this assignment destroys t while b is rescued
  // and left parentless, held by a alone.
  a->set_value(variant(b));
  EXPECT_FALSE(old);
  ASSERT_TRUE(kept);
  EXPECT_EQ(a->target(), b);
  EXPECT_EQ(b->parent(), nullptr);
  a->set_value(variant());
  EXPECT_FALSE(kept);
}

// me lives inside t and is t's only referrer, so releasing t would also free the variable doing
// the assignment.
TEST_F(Model, LastReferrerInsideItsTargetIsNotFreedUnderItself) {
  auto* t = new Object(text("t"));
  auto* me = add(t, new variable(text("me")));
  me->set_value(variant(t));
  watch<object> w;
  w = t;
  me->set_value(1);  // t's only referrer lets go from inside t
  EXPECT_FALSE(w);
  EXPECT_EQ(me->parent(), nullptr) << "the assigning variable is left standing";
  EXPECT_EQ(me->value().as_int(), 1);
  // me was detached from t rather than destroyed with it, so the test frees it.
  delete me;
}

TEST_F(Model, CompositionOwnedTargetAndKeeper) {
  object scope(text(), k_kind_body);
  watch<object> w;
  // A composed variable destroys its target even when the target has a parent.
  auto* composed = add(&scope, new variable(text("c"), k_flag_composition));
  // Unlike the earlier parentless cases, this target has the scope as its parent.
  w = add(&scope, new Object(text("t")));
  composed->set_value(variant(w.get()));
  delete composed;
  EXPECT_FALSE(w);

  // An owned target dies with its owner; a plain assignment gives up the ownership.
  auto* owner = add(&scope, new variable(text("o")));
  w = add(&scope, new Object(text("t")));
  owner->set_value(variant(w.get()));
  // own_target makes owner destroy the target when owner dies, despite the target's parent.
  owner->own_target();
  delete owner;
  EXPECT_FALSE(w);
  owner = add(&scope, new variable(text("o")));
  w = add(&scope, new Object(text("t")));
  owner->set_value(variant(w.get()));
  owner->own_target();
  // Reassigning the same value clears the ownership, so the later delete leaves the target alive.
  owner->set_value(variant(w.get()));
  EXPECT_EQ(owner->owned_target(), nullptr);
  delete owner;
  EXPECT_TRUE(w);

  // A keeper (a call frame kept for its result) dies with the entity it keeps.
  auto* fn = add(&scope, new Func(text("f")));
  auto* frame = add(fn, new Func(text()));
  auto* result = new Object(text("r"));
  // The frame's lifetime is tied to result: destroying result also destroys the frame.
  result->set_keeper(frame);
  auto* v = add(&scope, new variable(text("v")));
  v->set_value(variant(result));
  watch<object> kept, k;
  kept = result;
  k = frame;
  v->set_value(variant());
  EXPECT_FALSE(kept);
  EXPECT_FALSE(k);

  // A keeper destroyed first leaves no dangling keeper behind.
  frame = add(fn, new Func(text()));
  result = new Object(text("r"));
  result->set_keeper(frame);
  v->set_value(variant(result));
  kept = result;
  // Deleting the keeper first clears result's keeper pointer, so destroying result later touches
  // no freed frame.
  delete frame;
  EXPECT_EQ(result->keeper(), nullptr);
  v->set_value(variant());
  EXPECT_FALSE(kept);
}

// Every way an entity can be dropped while a keep holds it: it stays whole until the holder
// lets go, then dies, unless it was adopted meanwhile.
TEST_F(Model, HeldEntityOutlivesItsDrop) {
  // Each row describes one way an entity can be dropped, how to rescue it while it is held, and
  // whether that rescue keeps it alive.
  struct way {
    const char* name;
    // Makes the entity inside `scope`, returns it; `drop` then drops it.
    variable* (*make)(object& scope);
    void (*drop)(object& scope, variable* e);
    // Adopts the dropped entity while held; null when nothing can.
    void (*adopt)(object& scope, variable* e);
    // false for the explicit destroy: re-referencing the entity while held does not save it.
    bool survives_adoption;
  };
  static const way k_ways[] = {
      {"last referrer lets go",
       [](object& s) -> variable* {
         auto* o = new Object(text("o"));
         add(&s, new variable(text("r")))->set_value(variant(o));
         return o;
       },
       [](object& s, variable*) { s.find_child("r")->as_variable()->set_value(variant()); },
       [](object& s, variable* e) { add(&s, new variable(text("again")))->set_value(variant(e)); },
       true},
      {"its parent dies",
       [](object& s) -> variable* {
         auto* parent = add(&s, new Object(text("p")));
         return add(parent, new Object(text("child")));
       },
       [](object& s, variable*) { destroy(s.find_child("p")); },
       [](object& s, variable* e) { s.append_child(e); },
       true},
      {"its array erases it",
       [](object& s) -> variable* {
         auto* a = add(&s, new Array(text("a")));
         // Writing index 0 creates the element, and element_at returns that element as a variable.
         a->write(0, variant(7));
         return a->element_at(0);
       },
       [](object& s, variable*) { static_cast<Array*>(s.find_child("a")->as_variable())->clear(); },
       nullptr, false},
      {"deleted while referred to",
       [](object& s) -> variable* {
         auto* o = new Object(text("o"));
         add(&s, new variable(text("r")))->set_value(variant(o));
         return o;
       },
       [](object&, variable* e) { destroy(e); },
       [](object& s, variable* e) { add(&s, new variable(text("again")))->set_value(variant(e)); },
       false},
  };
  for (const way& w : k_ways) {
    for (bool adopt : {false, true}) {
      // A row with no adopt function runs only once, without adoption.
      if (adopt && !w.adopt) continue;
      SCOPED_TRACE(std::string(w.name) + (adopt ? ", adopted" : ""));
      object scope(text(), k_kind_body);
      variable* e = w.make(scope);
      watch<variable> alive;
      alive = e;
      {
        // While hold exists, dropping e only marks it: destruction waits until the keep's
        // destructor runs.
        keep hold(e);
        w.drop(scope, e);
        ASSERT_TRUE(alive) << "freed under its holder";
        EXPECT_TRUE(e->dropped());
        EXPECT_EQ(e->parent(), nullptr);
        e->set_value(variant(3));  // still usable
        if (adopt) w.adopt(scope, e);
      }
      // When the block ends, e survives only if it was adopted and its way allows the rescue.
      EXPECT_EQ(bool(alive), adopt && w.survives_adoption);
    }
  }

  // Two holders: the entity dies with the second.
  object scope(text(), k_kind_body);
  watch<object> o;
  o = new Object(text("o"));
  auto* r = add(&scope, new variable(text("r")));
  r->set_value(variant(o.get()));
  {
    // With nested keeps, the inner one ending must not free the entity; only the last holder's
    // release does.
    keep outer(o.get());
    {
      keep inner(o.get());
      r->set_value(variant());
    }
    EXPECT_TRUE(o);
  }
  EXPECT_FALSE(o);

  // A holder that lets go of an entity nobody dropped changes nothing.
  o = add(&scope, new Object(text("kept")));
  { keep hold(o.get()); }
  EXPECT_TRUE(o);
  EXPECT_FALSE(o->dropped());
}

// Tearing down a chain of arrays, each held by the element of the one before, takes bounded
// stack whatever its length: the cascade is queued past a fixed depth.
TEST_F(Model, DeepChainTeardownIsIterative) {
  object scope(text(), k_kind_body);
  auto* head = add(&scope, new variable(text("head")));
  // first has no parent; only head's value keeps it, and each array in the chain keeps the next
  // through element 0.
  auto* first = new Array();
  head->set_value(variant(static_cast<variable*>(first)));
  watch<object> last;
  Array* at = first;
  // With 300000 links, a destructor recursing once per link would need one stack frame per array,
  // so this only passes if the cascade is queued.
  for (int i = 0; i < 300000; ++i) {
    auto* next = new Array();
    // The cast picks the variant constructor that stores an entity reference.
    at->write(0, variant(static_cast<variable*>(next)));
    at = next;
  }
  last = at;
  head->set_value(variant());
  EXPECT_FALSE(last);
}

TEST_F(Model, SerialsAndLiveList) {
  // The global counter is saved and restored so other tests' serials are unaffected.
  uint32_t saved = next_serial();
  // a takes 0xFFFFFFFF; the next increment wraps to 0, which is skipped, so b gets 1.
  set_next_serial(0xFFFFFFFF);
  object a(text("a"), k_kind_data);
  object b(text("b"), k_kind_data);
  set_next_serial(saved);
  EXPECT_EQ(a.serial(), 0xFFFFFFFFu);
  EXPECT_EQ(b.serial(), 1u) << "the counter skips 0";
  // The live list is newest first: b at the head, then a.
  EXPECT_EQ(live_objects(), &b);
  EXPECT_EQ(b.next_live(), &a);
  {
    object c(text("c"), k_kind_data);
    EXPECT_EQ(live_objects(), &c);
  }
  // Destroying c unlinks it, so the head falls back to b.
  EXPECT_EQ(live_objects(), &b);
}

TEST_F(Model, InstancesAndDestructors) {
  watch<object> cls;
  cls = new Class(text("C"));
  // Instances are listed newest first, so i2 heads the class's list.
  object* i1 = cls->new_instance(nullptr);
  object* i2 = cls->new_instance(nullptr);
  EXPECT_EQ(cls->first_instance(), i2);
  EXPECT_EQ(i2->next_instance(), i1);
  EXPECT_EQ(i1->owner(), cls.get());
  // After the class is deleted, i1 and i2 remain and are freed by hand further down.
  delete cls.get();
  EXPECT_EQ(i1->owner(), nullptr) << "instances outlive their class as ownerless objects";

  auto* c = new Class(text("D"));
  object* inst = c->new_instance(nullptr);
  recorder on_delete("ondelete");
  // Deleting the instance calls the destructor method once, with the instance as self.
  inst->set_destructor_method(&on_delete);
  delete inst;
  EXPECT_EQ(on_delete.calls, 1);
  EXPECT_EQ(on_delete.last_self, inst);
  delete c;
  delete i1;
  delete i2;

  object plain(text("x"), k_kind_data);
  // odd is a plain data object, not a class instance; giving it a destructor method yields the
  // report checked below.
  auto* odd = new object(text("y"), k_kind_data);
  odd->set_destructor_method(&on_delete);
  delete odd;
  EXPECT_EQ(take_report(), "Runtime Error: Illegal destructor");
}

// ---- assignment rules ----

TEST_F(Model, ObjectAssignmentRules) {
  // Each row gives the member's kind and flags, the warning level in force, and the report
  // expected from one assignment.
  struct Row { uint32_t kind, flags; int level; std::string report; };
  // At level 0 even a constant accepts the value silently; the wrapper row shows a wrapper is not
  // reported at level 1.
  const Row rows[] = {
      {k_kind_class, k_flag_const, 0, ""},
      {k_kind_class, k_flag_const, 1, "Runtime Error: Set a value to constant or final"},
      {k_kind_class, k_flag_final, 1, "Runtime Error: Set a value to constant or final"},
      {k_kind_data, 0, 0, ""},
      {k_kind_data, 0, 1, "Runtime Error: Set a value to object"},
      {k_kind_data | k_kind_wrapper, 0, 1, ""},
  };
  for (const auto& r : rows) {
    object scope(text(), k_kind_body);
    auto* member = add(&scope, new object(text("m"), r.kind));
    member->set_flags(r.flags);
    g_warning_level = r.level;
    member->set_value(5);
    g_warning_level = 0;
    EXPECT_EQ(take_report(), r.report) << std::hex << r.kind << " level " << r.level;
    EXPECT_EQ(member->value().as_int(), 5) << "the assignment still happens";
  }

  // A proxy-kind object refuses the value and keeps itself as its value; the report text is
  // compared byte for byte.
  Object proxied(text("P"));
  proxied.set_kind(k_kind_data | k_kind_proxy);
  proxied.set_value(1);
  EXPECT_EQ(take_report(), "Runtime Error: Object\x82\xcdProxy\x82\xc5\x82\xcd\x82\xa0\x82\xe8\x82\xdc\x82\xb9\x82\xf1");
  EXPECT_EQ(proxied.value().entity(), &proxied) << "refused";
}

TEST_F(Model, DeclaredTypeCheckRunsAtNonZeroLevels) {
  // Static so the captureless lambda below can reach it.
  static int checks;
  checks = 0;
  // The hook accepts any value except a string.
  g_check_declared_type = [](variable&, const variant& v) {
    ++checks;
    return !v.is(vtype::string);
  };
  variable x(text("x"));
  x.set_value("s");  // level 0: no check
  g_warning_level = 1;
  // At level 1 both assignments are checked: the int passes and "t" is refused, so x keeps 1.
  x.set_value(1);
  x.set_value("t");
  g_check_declared_type = nullptr;
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(x.value().as_int(), 1) << "a refused value is not assigned";
}

// ---- pseudo-members and fields created on assignment ----

TEST_F(Model, PathAssignmentCreatesContainers) {
  // a.b.c = 1 and a.d[0] = 2, with b and d unknown.
  static token_probe probe;
  g_next_token = [] { return probe; };
  object a(text("a"), k_kind_data);
  a.set_owner(&a);
  variant b, c, d, e;
  // A following "." with the flag set creates b as an object so the path can continue.
  probe = {next_token::dot, true};
  ASSERT_TRUE(a.member_value("b", b));
  // With "=" next, c is created as a field for the assignment.
  probe = {next_token::assign, false};
  ASSERT_TRUE(b.entity()->as_object()->member_value("c", c));
  c.entity()->set_value(1);
  // With "[" next, d is created as a container that takes an indexed element.
  probe = {next_token::bracket, true};
  ASSERT_TRUE(a.member_value("d", d));
  d.entity()->as_object()->put_element(0, 2);
  EXPECT_TRUE(g_reports.empty()) << "silent at warning level 0";
  // The text form shows the whole built structure: b holding c, and d holding 2.
  EXPECT_EQ(str(variant(&a).to_text()), "object a{b:object{c:1},d:{2}}");

  probe = {next_token::dot, false};
  EXPECT_FALSE(a.member_value("x", e)) << "a path that is only read creates nothing";
  probe = {next_token::other, false};
  EXPECT_FALSE(a.member_value("x", e));
  g_warning_level = 1;
  // At level 1 a created field is reported.
  probe = {next_token::assign, false};
  EXPECT_TRUE(a.member_value("x", e));
  EXPECT_EQ(take_report(), "Create a undefined field");
}

TEST_F(Model, PseudoMembers) {
  // The hook echoes its argument, or gives "here" when called with null.
  g_position_text = [](const char* at) { return text(at ? at : "here"); };
  object root(text("root"), k_kind_body);
  g_root_object = &root;
  auto* inst = add(&root, new Object(text("i")));
  auto* base = add(inst, new Object(text("b")));
  inst->set_super_instance(base);
  auto* frame = add(inst, new Func(text()));
  frame->set_caller(&root);
  frame->set_call_site("line 3");
  auto* inner = add(frame, new Object(text("in")));
  struct Row { object* self; const char* name; variant want; };
  // inst has no frame around it, so its caller is null; inner finds the caller through frame.
  const Row rows[] = {
      {base, "parent", variant(inst)},  {inst, "super", variant(base)},
      {base, "derived", variant(inst)}, {base, "entity", variant(inst)},
      {inst, "value", variant(inst)},   {inner, "caller", variant(&root)},
      {inst, "caller", variant()},      {inner, "root", variant(&root)},
      {frame, "callerInfo", "line 3"},  {inst, "hereInfo", "here"},
  };
  for (const auto& r : rows) {
    variant got;
    ASSERT_TRUE(r.self->member_value(r.name, got)) << r.name;
    // Entities are compared by identity, plain values with equals.
    EXPECT_TRUE(got.entity() ? got.entity() == r.want.entity() : got.equals(r.want))
        << str(r.self->name()) << "." << r.name;
  }
  variant v;
  EXPECT_FALSE(inst->member_value("this", v)) << "left to the evaluator";
  variable plain(text("p"));
  plain.set_value(4);
  EXPECT_TRUE(plain.member_value("value", v));
  EXPECT_EQ(v.as_int(), 4);
  // A plain variable answers "value" but not "parent".
  EXPECT_FALSE(plain.member_value("parent", v));
  g_position_text = nullptr;
}

// ---- scope resolution ----

TEST_F(Model, ResolutionClimbsScopesInOrder) {
  // Records the order in which the fallback searches are asked.
  static std::vector<std::string> asked;
  static variable from_include(text("inc")), from_builtin(text("blt"));
  asked.clear();
  g_include_search = [](std::string_view n) -> variable* {
    asked.push_back("include " + std::string(n));
    return n == "inc" ? &from_include : nullptr;
  };
  g_extern_search = [](std::string_view n) -> variable* {
    asked.push_back("extern " + std::string(n));
    return nullptr;
  };
  g_builtin_search = [](std::string_view n) -> variable* {
    asked.push_back("builtin " + std::string(n));
    return n == "blt" ? &from_builtin : nullptr;
  };
  g_import_search = [](std::string_view n) -> variable* {
    asked.push_back("import " + std::string(n));
    return nullptr;
  };
  object root(text("root"), k_kind_body);
  g_root_object = &root;
  auto* global = add(&root, new variable(text("g")));
  // Color sits inside an array named "enum" under root, and both Color and its element red resolve
  // from the frame.
  auto* holder = add(&root, new Array(text("enum")));
  auto* color = add(holder, new Enum(text("Color")));
  auto* red = add(color, new EnumElement(text("red"), 0));
  auto* cls = add(&root, new Class(text("C")));
  auto* stat = add(cls, new variable(text("s")));
  auto* base_cls = add(&root, new Class(text("B")));
  cls->set_base(base_cls);
  auto* inst = cls->new_instance(nullptr);
  add(&root, inst);
  auto* base = add(inst, base_cls->new_instance(nullptr));
  inst->set_super_instance(base);
  auto* inherited = add(base, new variable(text("h")));
  auto* method = add(inst, new Method(text("m")));
  // Giving the method and its frame inst as home lets lookups reach inst's members, its super
  // instance and its class's statics.
  method->set_home(inst);
  auto* frame = add(method, new Method(text()));
  frame->set_home(inst);
  auto* local = add(frame, new variable(text("l")));

  struct Row { object* from; const char* name; bool climb, own; variable* want; };
  // own-only lookup from the frame misses the global; without climbing, inst still finds h through
  // its super instance and s through its class, but not g.
  const Row rows[] = {
      {frame, "l", true, false, local},     {frame, "g", true, false, global},
      {frame, "red", true, false, red},     {frame, "Color", true, false, color},
      {frame, "h", true, false, inherited}, {frame, "s", true, false, stat},
      {frame, "g", true, true, nullptr},    {inst, "h", false, false, inherited},
      {inst, "s", false, false, stat},      {inst, "g", false, false, nullptr},
      {frame, "inc", true, false, &from_include}, {frame, "blt", true, false, &from_builtin},
  };
  for (const auto& r : rows)
    EXPECT_EQ(r.from->resolve(r.name, r.climb, r.own), r.want)
        << r.name << (r.climb ? " climbing" : "") << (r.own ? " own-only" : "");

  asked.clear();
  // When no scope has the name, the four hooks are asked in this order; only the first four
  // entries are compared.
  EXPECT_EQ(frame->resolve("nothing", true, false), nullptr);
  ASSERT_GE(asked.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(asked.begin(), asked.begin() + 4),
            (std::vector<std::string>{"include nothing", "extern nothing", "builtin nothing",
                                      "import nothing"}));

  // The scope stack is searched last and hidden from the lookups it starts.
  object with(text("w"), k_kind_data);
  auto* wm = add(&with, new variable(text("wm")));
  // The object pushed on the scope stack is found only after everything else fails, and the stack
  // is left as it was.
  g_scope_stack.push_back(&with);
  EXPECT_EQ(frame->resolve("wm", true, false), wm);
  EXPECT_EQ(g_scope_stack.size(), 1u) << "restored afterwards";
  g_warning_level = 2;
  // At warning level 2 the scope stack is not searched.
  EXPECT_EQ(frame->resolve("wm", true, false), nullptr) << "not at strict levels";
  g_warning_level = 0;
  g_scope_stack.clear();

  // Every object answers the array methods when not climbing, unless it is a wrapper.
  static variable preset(text("push"));
  // Any non-climbing lookup falls back to this hook for array methods.
  g_array_method = [](object*, std::string_view n) -> variable* {
    return n == "push" ? &preset : nullptr;
  };
  EXPECT_EQ(inst->resolve("push", false, false), &preset);
  // Once the super instance is a wrapper, the same lookup from inst no longer reaches the array
  // methods.
  base->set_kind(k_kind_data | k_kind_wrapper);
  EXPECT_EQ(inst->resolve("push", false, false), nullptr);

  // Pending includes: modules named in the text are searched lazily.
  auto* module = add(&root, new Module(text("M")));
  auto* mm = add(module, new variable(text("mm")));
  // The text names two modules; Nope does not exist and is passed over, while M is found under
  // root and searched for mm.
  inst->set_pending_includes("Nope, M");
  EXPECT_EQ(inst->resolve("mm", false, false), mm);
}

TEST_F(Model, ExistenceAndClassLookup) {
  // The builtin search hook is the only way _Object is found.
  static Class builtin_object(text("_Object"));
  g_builtin_search = [](std::string_view n) -> variable* {
    return n == "_Object" ? &builtin_object : nullptr;
  };
  object root(text("root"), k_kind_body);
  g_root_object = &root;
  add(&root, new variable(text("g")));
  auto* outer = add(&root, new Func(text("f")));
  add(outer, new variable(text("fl")));
  auto* cls = add(outer, new Class(text("K")));
  auto* rec = add(&root, new Record(text("R")));
  auto* frame = add(outer, new Func(text()));
  add(frame, new variable(text("R")));  // not a record: the lookup goes on outward
  add(frame, new variable(text("x")));
  // inner is the innermost scope; the existence test climbs from it to frame, the first function,
  // then to root.
  auto* inner = add(frame, new Body());

  // The existence test climbs to the first function, method, body or class, then the root.
  struct Row { const char* name; bool defined; };
  // fl and K belong to the outer function beyond frame, so they are not defined here; _Object
  // comes from the builtin hook.
  const Row rows[] = {{"x", true}, {"g", true}, {"fl", false}, {"K", false},
                      {"nope", false}, {"_Object", true}};
  for (const auto& r : rows) EXPECT_EQ(inner->is_defined(r.name), r.defined) << r.name;

  EXPECT_EQ(inner->find_class("K"), cls);
  // R resolves to a record, not a class, and "enum" is an array, so both class lookups return
  // null.
  EXPECT_EQ(inner->find_class("R"), nullptr);
  EXPECT_EQ(inner->find_class("enum"), nullptr);
  EXPECT_EQ(inner->find_class("_Object"), &builtin_object);
  EXPECT_EQ(inner->find_module_or_record("R"), rec);

  // The new instance is owned by K but has no parent, so the test frees it.
  object* made = inner->new_by_class_name("K");
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->owner(), cls);
  delete made;

  auto* host = add(outer, new Object(text("host")));
  // Creates a K instance, installs it as host's super instance under host, and gives it the value
  // 3.
  object* part = host->attach_base_instance("K", 3);
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(host->super_instance(), part);
  EXPECT_EQ(part->derived_instance(), host);
  EXPECT_EQ(part->parent(), host);
  EXPECT_EQ(part->value().as_int(), 3);

  variant out;
  object plain(text("obj"), k_kind_data);
  // Calling a non-function reports with the object's name and leaves out unset.
  plain.call(out, nullptr, nullptr);
  EXPECT_EQ(take_report(), "Runtime Error: obj is not a function or method.");
  EXPECT_EQ(plain.new_instance(nullptr), nullptr);
  EXPECT_EQ(take_report(), "Runtime Error: Not a class");
}

// ---- value holders ----

TEST_F(Model, ValueHolders) {
  static token_probe probe;
  g_next_token = [] { return probe; };

  // Proxy: getValue and setValue members, looked up once.
  Proxy proxy(text("px"));
  auto* get = add(&proxy, new recorder("getValue", 42));
  auto* set = add(&proxy, new recorder("setValue"));
  variant v;
  proxy.get_value(v);
  EXPECT_EQ(v.as_int(), 42);
  probe = {next_token::dot, false};
  // With "." next, the read yields the proxy itself so its members can be reached.
  proxy.get_value(v);
  EXPECT_EQ(v.entity(), &proxy) << "before \".\" the proxy is itself";
  probe = {};
  proxy.set_value(7);
  EXPECT_EQ(set->last_arg.as_int(), 7);
  // getValue ran once: the read before "." returned the proxy without calling it.
  EXPECT_EQ(get->calls, 1);
  // A proxy with no setValue child reports at level 1; the text is compared byte for byte.
  Proxy bare(text("b"));
  g_warning_level = 1;
  bare.set_value(1);
  EXPECT_EQ(take_report(), "proxy\x82\xc9set\x83\x41\x83\x4e\x83\x5a\x83\x62\x83\x54\x82\xaa\x82\xa0\x82\xe8\x82\xdc\x82\xb9\x82\xf1");
  g_warning_level = 0;

  // ActiveVariable: native getter and setter.
  static int stored;
  // The setter stores twice its input and the getter reads the stored value, so writing 4 reads
  // back 8.
  ActiveVariable active(text("a"), [](variant& out) { out = variant(stored); },
                        [](const variant& in) { stored = in.as_int() * 2; });
  active.set_value(4);
  active.get_value(v);
  EXPECT_EQ(v.as_int(), 8);

  // argument: values by position, the array destroyed with the list unless a callee took it.
  watch<object> values;
  {
    // Positions start at 0, and an index past the end gives null.
    argument args;
    args.append(1);
    args.append("x");
    EXPECT_EQ(args.count(), 2);
    EXPECT_EQ(args.at(1)->value().as_string(), "x");
    EXPECT_EQ(args.at(2), nullptr);
    // values() exposes the backing array, named "arguments", which is destroyed with the list.
    values = args.values();
    EXPECT_EQ(values->name(), "arguments");
  }
  EXPECT_FALSE(values);
  Func frame{text()};
  {
    argument args;
    args.append(1);
    // release_values hands the array over, so destroying the list leaves it to the frame that
    // adopted it.
    frame.append_child(args.release_values());
    values = args.values();
  }
  EXPECT_TRUE(values) << "the frame owns it now";

  // PresetMethod: the native handler with its bound context; unnamed ones are used once.
  PresetMethod preset(text(), [](variant& out, const variant& ctx, argument*) { out = ctx; }, 9);
  EXPECT_TRUE(preset.trait_query_b());
  preset.call(v, nullptr, nullptr);
  EXPECT_EQ(v.as_int(), 9);
  EXPECT_FALSE(preset.trait_query_b());

  // linker: refers to its operand and owns a temporary.
  object scope(text(), k_kind_body);
  auto* operand = add(&scope, new Object(text("op")));
  watch<variable> temp;
  temp = new variable(text("tmp"));
  {
    // While it exists the linker is the operand's first referrer and owns temp; its destructor
    // frees temp and unregisters.
    linker l(operand, temp.get());
    EXPECT_EQ(operand->first_referrer(), &l);
  }
  EXPECT_FALSE(temp);
  EXPECT_EQ(operand->first_referrer(), nullptr);

  // EnumElement reads as itself; hash and AgentMethod answer the traits.
  EnumElement e(text("E"), 3);
  // Reading an enum element yields the element itself, while value() holds its number 3.
  e.get_value(v);
  EXPECT_EQ(v.entity(), &e);
  EXPECT_EQ(e.value().as_int(), 3);
  EXPECT_TRUE(e.trait_query_c());
  EXPECT_TRUE(hash().trait_query_a());
  AgentMethod agent(text("ag"));
  EXPECT_TRUE(agent.trait_query_a() && agent.trait_query_c());
}

}  // namespace
