// Object, class and record methods: how a method finds its target (receiver or first
// argument) and the two warning-level messages, the hash flag, names, idents and members,
// purge, import and copy, and assign, toHash, getSuper and toInstance on classes with
// hand-built instances.
#include "scripter/objmethods.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripter/array.h"
#include "scripter/class.h"
#include "scripter/function.h"
#include "scripter/report.h"

using namespace orv;

namespace {

// Collects every message the report sink receives; SetUp clears it, and tests clear it again
// before checking the messages of a single call.
std::vector<std::string> g_reports;

// Expected message when a method finds no target at a non-zero warning level. It is compared byte
// for byte with g_reports, so it must match the library's string exactly.
constexpr std::string_view k_too_few =
    "\x88\xf8\x90\x94\x82\xaa\x95s\x91\xab\x82\xb5\x82\xc4\x82\xa2\x82\xdc\x82\xb7";
// "引数が不足しています"
constexpr std::string_view k_mismatch =
    "\x88\xf8\x90\x94\x82\xaa\x88\xea\x92v\x82\xb5\x82\xdc\x82\xb9\x82\xf1";  // "引数が一致しません"

// Copies a text into std::string so that EXPECT_EQ compares contents and prints readable failures.
std::string str(const text& t) { return std::string(t.view()); }

// A class whose instances get the given fields (name = value), as a class body would make.
class FieldClass : public Class {
 public:
  // The field names are raw const char* pointers kept as given, so they must outlive the class;
  // the tests pass string literals.
  FieldClass(const char* name, std::vector<std::pair<const char*, variant>> fields)
      : Class(text(name)), fields_(std::move(fields)) {}
  // Ignores its argument. It builds an Object named after the class with this class as owner, then
  // appends one variable per field in the given order; this is where assign and toInstance get x,
  // y and z with their values.
  object* new_instance(argument*) override {
    auto* i = new Object(name(), this);
    for (const auto& [n, v] : fields_) {
      auto* f = new variable(text(n));
      f->set_value(v);
      i->append_child(f);
    }
    return i;
  }

 private:
  std::vector<std::pair<const char*, variant>> fields_;
};

class ObjectMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    g_reports.clear();
    // The sink records every message whatever its flag. TearDown resets it to null so no later
    // test writes into this vector.
    g_report_sink = [](std::string_view m, bool) { g_reports.emplace_back(m); };
    // Methods run through this class have no instance as receiver, so they must take their target
    // from the first argument.
    object_class = new Equipment(text("Object"), k_kind_builtin_class, nullptr);
    scope.append_child(object_class);
  }
  void TearDown() override {
    g_report_sink = nullptr;
    // Tests raise the global warning level; resetting it here keeps the raised level from
    // silencing or adding reports in later tests.
    g_warning_level = 0;
  }

  // An instance as the class layer builds it: an Object with a base part for _Object.
  Object* instance(const char* name) {
    // The instance joins scope, and its "_Object" data part is both a child and the super
    // instance. on() hangs methods under that part, and getMember and purge must skip it.
    auto* o = new Object(text(name));
    scope.append_child(o);
    auto* base = new Equipment(text("_Object"), k_kind_data, nullptr);
    o->append_child(base);
    o->set_super_instance(base);
    return o;
  }

  // Returns the child with its own type, so calls can be chained, as in add(o, new
  // variable(...))->set_value(1).
  template <typename T>
  T* add(object* to, T* child) {
    to->append_child(child);
    return child;
  }

  // Runs table[name] as reached through `through` (an instance's base part, or a class).
  variant run(const builtin* table, const char* name, object* through,
              const std::vector<variant>& args = {}) {
    // Linear search of a table that ends in a row with a null name. An unknown name stops on that
    // row, fails the expectation and yields a null variant.
    const builtin* row = table;
    while (row->name && std::string_view(row->name) != name) ++row;
    EXPECT_NE(row->name, nullptr) << name;
    if (!row->name) return variant();
    // The method entity wraps the table row and is appended under `through`; where it sits decides
    // whether the method has a receiver.
    auto* method = new Equipment(text(name), k_kind_method, row);
    through->append_child(method);
    // Arguments are appended in order; without a receiver the first one becomes the target.
    argument list(method);
    for (const variant& v : args) list.append(v);
    variant out;
    row->call(out, method, &list);
    // The method is destroyed after the call, so each run starts from the same tree.
    destroy(method);
    return out;
  }
  // Through the instance's base part, so the instance is the receiver.
  variant on(Object* o, const char* name, const std::vector<variant>& args = {}) {
    return run(k_object_members, name, o->super_instance(), args);
  }
  // Through the builtin class, so there is no receiver and only the arguments can supply a target.
  variant on_class(const char* name, const std::vector<variant>& args = {}) {
    return run(k_object_members, name, object_class, args);
  }

  // Root body that owns every instance, class and array the tests append.
  object scope{text("scope"), k_kind_body};
  Equipment* object_class = nullptr;
};

TEST_F(ObjectMethods, TablesInOrderWithTheBaseLink) {
  auto names = [](const builtin* t) {
    std::string s;
    for (; t->name; ++t) s += std::string(t->name) + " ";
    return s;
  };
  EXPECT_EQ(names(k_object_members),
            "asHash asInstance duplicate clone getClass getIdent getMember getName toHash isArray "
            "import purge length dupe copy assign ");
  EXPECT_EQ(names(k_object_base_members),
            "_Object asHash asInstance duplicate clone import getIdent getMember getName ");
  // The base table's first row, "_Object", links back to the full member table through its members
  // field.
  EXPECT_EQ(k_object_base_members[0].members, k_object_members);
  EXPECT_EQ(names(k_class_members), "getSuper assign toHash toInstance ");
  EXPECT_EQ(names(k_record_members), "assign toHash toInstance ");
}

TEST_F(ObjectMethods, TargetIsTheReceiverOrTheFirstArgument) {
  Object* o = instance("o");
  EXPECT_EQ(str(on(o, "getName").to_text()), "o");
  EXPECT_EQ(str(on_class("getName", {variant(o)}).to_text()), "o");
  // The base table's getName, reached through the base part, resolves the same receiver.
  EXPECT_EQ(str(run(k_object_base_members, "getName", o->super_instance()).to_text()), "o");

  // No receiver and no argument: null, reported only at a non-zero warning level.
  EXPECT_TRUE(on_class("getName").is_null());
  EXPECT_TRUE(g_reports.empty());
  g_warning_level = 1;
  // Same call at level 1: still null, but now exactly one report with the too-few text.
  EXPECT_TRUE(on_class("getName").is_null());
  EXPECT_EQ(g_reports, std::vector<std::string>{std::string(k_too_few)});

  // A receiver and arguments: a warning, and the receiver wins.
  g_reports.clear();
  Object* other = instance("other");
  EXPECT_EQ(str(on(o, "getName", {variant(other)}).to_text()), "o");
  ASSERT_EQ(g_reports.size(), 1u);
  // Only the first 16 bytes of the warning are checked.
  EXPECT_EQ(g_reports[0].substr(0, 16), "instance method\x82");
  g_warning_level = 0;
  // The level is back to 0, so this null result produces no report.
  EXPECT_TRUE(on_class("getName", {5}).is_null()) << "an argument that is no object";
  EXPECT_EQ(on_class("length").as_int(), 0) << "length is 0 without a target";
}

TEST_F(ObjectMethods, FlagsIdentsClassesAndMembers) {
  Object* o = instance("o");
  Object* p = instance("p");
  // asHash sets the receiver's hash flag and asInstance clears it; both return the receiver
  // itself.
  EXPECT_EQ(on(o, "asHash").entity(), o);
  EXPECT_TRUE(o->hash_flag());
  EXPECT_EQ(on(o, "asInstance").entity(), o);
  EXPECT_FALSE(o->hash_flag());
  // Without a receiver, toHash sets the flag of its argument.
  on_class("toHash", {variant(p)});
  EXPECT_TRUE(p->hash_flag());

  // getIdent is the object's serial cast to int32, so two objects give different values.
  EXPECT_EQ(on(o, "getIdent").as_int(), int32_t(o->serial()));
  EXPECT_NE(on(o, "getIdent").as_int(), on(p, "getIdent").as_int());

  auto* cls = add(&scope, new Class(text("C")));
  Object* c_instance = instance("C");
  c_instance->set_owner(cls);
  // getClass returns the owner set by set_owner, not a class looked up by the name "C".
  EXPECT_EQ(on(c_instance, "getClass").entity(), cls);

  add(o, new variable(text("a")));
  add(o, new hash(text("b")));
  variant names = on(o, "getMember");
  ASSERT_TRUE(names.is(vtype::array));
  object* list = names.entity()->as_object();
  EXPECT_EQ(list->length(), 2) << "the base part is no member";
  EXPECT_EQ(str(list->element_at(0)->value().to_text()), "a");
  EXPECT_EQ(str(list->element_at(1)->value().to_text()), "b");

  auto* arr = add(&scope, new Array(text("arr")));
  // Writing index 2 alone gives length 3: length is the highest index plus one, as checked below.
  arr->put_element(2, 1);
  EXPECT_TRUE(on_class("isArray", {variant(arr)}).as_int());
  EXPECT_FALSE(on_class("isArray", {variant(o)}).as_int());
  EXPECT_EQ(on_class("length", {variant(arr)}).as_int(), 3);

  variant copy = on(o, "dupe");
  ASSERT_TRUE(copy.entity());
  EXPECT_NE(copy.entity(), o);
  EXPECT_EQ(copy.entity()->name(), "o");
}

TEST_F(ObjectMethods, PurgeRemovesUndefinedAndRepeatedMembers) {
  struct Row { bool unique; const char* left; };
  // Worked rows: x is never set and y=1, z=1, w=2. A plain purge drops only undefined x, leaving
  // "y z w ". Unique also drops z, whose value 1 repeats y's, leaving "y w ".
  const Row rows[] = {{false, "y z w "}, {true, "y w "}};
  for (const auto& r : rows) {
    Object* o = instance("o");
    add(o, new variable(text("x")));
    for (const char* n : {"y", "z"}) add(o, new variable(text(n)))->set_value(1);
    add(o, new variable(text("w")))->set_value(2);
    on(o, "purge", {r.unique});
    std::string left;
    for (pcbel* c = o->first_child(); c; c = c->next_sibling())
      if (c->name() != "_Object") left += str(c->name()) + " ";
    EXPECT_EQ(left, r.left) << (r.unique ? "unique" : "plain");
  }
}

TEST_F(ObjectMethods, ImportCopiesDeeplyAndCopyMerges) {
  Object* source = instance("s");
  add(source, new variable(text("a")))->set_value(1);
  auto* inner = add(source, new hash(text("h")));
  add(inner, new variable(text("b")))->set_value(2);
  // back points at source, so the deep copy walks a cycle and must still end.
  add(inner, new variable(text("back")))->set_value(variant(source));  // a cycle
  auto* arr = add(source, new Array(text("arr")));
  arr->put_element(0, 7);
  arr->put_element(1, 8);
  add(source, new Method(text("m")));

  Object* target = instance("t");
  add(target, new variable(text("a")))->set_value(5);
  // import overwrites the target's existing a=5 with the source's 1, unlike copy further down.
  on(target, "import", {variant(source)});
  object* h = target->resolve("h", false, true)->as_object();
  ASSERT_NE(h, nullptr);
  EXPECT_NE(h, inner) << "a copy, not the source's object";
  EXPECT_EQ(h->resolve("b", false, true)->value().as_int(), 2);
  EXPECT_EQ(target->resolve("a", false, true)->value().as_int(), 1);
  object* arr_copy = target->resolve("arr", false, true)->as_object();
  ASSERT_TRUE(arr_copy && arr_copy->is_array());
  EXPECT_EQ(arr_copy->length(), 2);
  EXPECT_EQ(target->find_child("m"), nullptr) << "methods are not imported";

  // With a receiver, import wants exactly one argument; 0 or 2 give null and the mismatch report.
  for (size_t n : {0u, 2u}) {
    g_reports.clear();
    std::vector<variant> args(n, variant(source));
    EXPECT_TRUE(on(target, "import", args).is_null());
    EXPECT_EQ(g_reports, std::vector<std::string>{std::string(k_mismatch)}) << n << " arguments";
  }
  g_reports.clear();
  Object* third = instance("third");
  // Without a receiver, the first argument is the target and the second the source; the target is
  // returned.
  EXPECT_EQ(on_class("import", {variant(third), variant(source)}).entity(), third);
  EXPECT_NE(third->find_child("h"), nullptr);

  // copy: the target keeps what it has; missing members arrive; the source stays whole.
  Object* kept = instance("k");
  add(kept, new variable(text("a")))->set_value(5);
  add(kept, new variable(text("c")));
  auto* more = instance("more");
  add(more, new variable(text("a")))->set_value(1);
  add(more, new variable(text("c")))->set_value(3);
  add(more, new variable(text("d")))->set_value(4);
  // Worked case: kept has a=5 and c unset, and more has a=1, c=3, d=4. After the copy, a is still
  // 5, c is still null and only d=4 arrives.
  on(kept, "copy", {variant(more)});
  EXPECT_EQ(kept->resolve("a", false, true)->value().as_int(), 5);
  EXPECT_TRUE(kept->resolve("c", false, true)->value().is_null()) << "a plain value fills no gap";
  EXPECT_EQ(kept->resolve("d", false, true)->value().as_int(), 4);
  EXPECT_NE(more->find_child("d"), nullptr);
  EXPECT_TRUE(g_reports.empty());
}

TEST_F(ObjectMethods, AssignAndClassMethods) {
  // B has no fields and C has x=1, y=2; s is a static member of C's own entity, not an instance
  // field.
  auto* base = add(&scope, new FieldClass("B", {}));
  auto* cls = add(&scope, new FieldClass("C", {{"x", 1}, {"y", 2}}));
  cls->set_base(base);
  add(cls, new variable(text("s")))->set_value(9);  // a static member

  // assign: members the object lacks come from a temporary instance.
  Object* o = instance("o");
  add(o, new variable(text("x")))->set_value(5);
  // assign returns the receiver. x keeps 5 and y=2 comes from a temporary instance of C.
  EXPECT_EQ(on(o, "assign", {variant(cls)}).entity(), o);
  EXPECT_EQ(o->resolve("x", false, true)->value().as_int(), 5);
  EXPECT_EQ(o->resolve("y", false, true)->value().as_int(), 2);
  // 3 is no class, so the class is looked up by the object's name "o"; none exists, giving null.
  EXPECT_TRUE(on(o, "assign", {3}).is_null()) << "no class named o";
  Object* named = instance("C");
  // No receiver: the argument named "C" is the target, and class C is found through that name.
  on_class("assign", {variant(named)});
  EXPECT_NE(named->find_child("y"), nullptr) << "the class found by the object's name";
  Object* holding = instance("h");
  add(holding, new hash(text("C")));
  on(holding, "assign", {variant(cls)});
  // The holding object has a member named like the class, so assign adds nothing to it.
  EXPECT_EQ(holding->find_child("x"), nullptr) << "a member named like the class stops it";

  // Class methods take the class as receiver or first argument.
  EXPECT_EQ(run(k_class_members, "getSuper", cls).entity(), base);
  // Through the builtin class the argument base is the class; B has no base set, so the result is
  // null.
  EXPECT_TRUE(run(k_class_members, "getSuper", object_class, {variant(base)}).is_null());
  Object* by_class = instance("q");
  EXPECT_EQ(run(k_class_members, "assign", cls, {variant(by_class)}).entity(), by_class);
  EXPECT_NE(by_class->find_child("x"), nullptr);

  // The record table's toHash copies the class into an object named C that carries the static s=9;
  // the class keeps its own s.
  variant h = run(k_record_members, "toHash", object_class, {variant(cls)});
  ASSERT_TRUE(h.entity());
  object* copy = h.entity()->as_object();
  EXPECT_EQ(copy->name(), "C");
  EXPECT_EQ(copy->resolve("s", false, true)->value().as_int(), 9);
  EXPECT_EQ(cls->find_child("s")->as_variable()->value().as_int(), 9);
}

// o holds a member named D whose loop field points back at o, and that member is also element 1 of
// an array. Reclassing must follow members and array elements by their names and end despite the
// cycle.
TEST_F(ObjectMethods, ToInstanceReclassesMembersOnce) {
  auto* cls = add(&scope, new FieldClass("C", {{"x", 1}}));
  auto* part = add(&scope, new FieldClass("D", {{"z", 3}}));
  Object* o = instance("plain");
  auto* member = add(o, new hash(text("D")));
  add(member, new variable(text("loop")))->set_value(variant(o));
  auto* arr = add(o, new Array(text("list")));
  auto* element = add(&scope, new hash(text("D")));
  arr->put_element(0, variant(element));
  arr->put_element(1, variant(member));

  // toInstance returns its argument, renamed to C and owned by C, with C's field x=1 added.
  EXPECT_EQ(run(k_class_members, "toInstance", cls, {variant(o)}).entity(), o);
  EXPECT_EQ(o->owner(), cls);
  EXPECT_EQ(o->name(), "C");
  EXPECT_EQ(o->resolve("x", false, true)->value().as_int(), 1);
  EXPECT_EQ(member->owner(), part) << "member objects by their own names";
  EXPECT_EQ(element->owner(), part) << "and the elements of arrays";
  EXPECT_EQ(member->resolve("z", false, true)->value().as_int(), 3);
  // The array's name "list" matches no class, so its owner stays null.
  EXPECT_EQ(arr->owner(), nullptr) << "no class named list";
}

}  // namespace
