// Array methods: every handler on a table of arrays, searches and sorts with predicates,
// comparators and key paths, the length member, and the two lifetime rules — bound methods are
// reused and never become members, and a result array is kept alive without changing what
// the source array reads as.
#include "scripter/array_methods.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "scripter/array.h"
#include "scripter/class.h"
#include "scripter/report.h"
#include "scripter/scan.h"

using namespace orv;

namespace {

// Collects the text of every report that reaches the sink during a test. SetUp clears it, and
// tests compare it to an exact list of messages, so an empty list means no error was raised.
std::vector<std::string> g_reports;

// A script function stand-in: calls run a C++ function on the argument values.
class native_fn : public exectable {
 public:
  using body = std::function<variant(const std::vector<variant>&)>;
  // The name "f" and the function kind go to the base. That makes the object callable through the
  // same call path a script function uses.
  explicit native_fn(body f) : exectable(text("f"), k_kind_function), f_(std::move(f)) {}
  void call(variant& out, argument* args, object*) override {
    std::vector<variant> values;
    // The loop guard checks args on every pass, so a null argument list gives the body an empty
    // vector. Otherwise each argument's value is copied in order.
    for (int32_t i = 0; args && i < args->count(); ++i) values.push_back(args->at(i)->value());
    // Counted before the body runs. The predicate test uses this count to check how many elements
    // each search looked at.
    ++calls;
    out = f_(values);
  }
  int calls = 0;

 private:
  body f_;
};

// Functions live in a scope, as script functions do: a parentless one would die with the
// argument list that last referred to it.
native_fn* define(object& scope, native_fn::body f) {
  auto* fn = new native_fn(std::move(f));
  // The scope becomes the function's parent. The returned raw pointer stays usable for as long as
  // that scope lives.
  scope.append_child(fn);
  return fn;
}

// Each test starts with an empty report list, a sink that captures reports, and the array methods
// installed before any name such as "push" is resolved.
class ArrayMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    g_reports.clear();
    // The bool passed with each report is ignored; only the message text is kept.
    g_report_sink = [](std::string_view m, bool) { g_reports.emplace_back(m); };
    install_array_methods();
  }
  // Resets every global the tests touch. Without this, a sink or method hook, the scan cursor set
  // by the length test, or a raised warning level would carry into the next test.
  void TearDown() override {
    g_report_sink = nullptr;
    g_array_method = nullptr;
    g_scan = scan_state();
    g_warning_level = 0;
  }
};

// A marker for an absent slot in the tables below.
const variant k_hole = variant(text("<hole>"));

// A cell equal to the "<hole>" marker is skipped and its index left empty. For example, {k_hole,
// 2, 3} becomes an array that shows as [_,2,3], with nothing stored at index 0.
Array* make(const std::vector<variant>& cells) {
  auto* a = new Array(text("a"));
  for (size_t i = 0; i < cells.size(); ++i)
    if (!(cells[i].is(vtype::string) && cells[i].as_string() == "<hole>"))
      a->put_element(int32_t(i), cells[i]);
  return a;
}

// Arrays render recursively as bracketed, comma-separated lists. An absent slot shows as "_", so
// [1, hole, 3] prints "[1,_,3]". A null value prints "undef", and everything else goes through
// to_text.
std::string show(const variant& v) {
  if (v.is_null()) return "undef";
  if (v.is(vtype::array)) {
    object* a = v.entity()->as_object();
    std::string s = "[";
    int32_t n = a->length();
    for (int32_t i = 0; i < n; ++i) {
      if (i) s += ",";
      variable* e = a->element_at(i);
      s += e ? show(e->value()) : "_";
    }
    return s + "]";
  }
  return std::string(v.to_text().view());
}

// Resolves the member on the object itself, builds an argument list bound to that object, and
// invokes the member. If the name does not resolve, the helper records a test failure and returns
// an undefined variant.
variant call(object* on, std::string_view name, const std::vector<variant>& args = {}) {
  variable* m = on->resolve(name, false, false);
  EXPECT_NE(m, nullptr) << name;
  if (!m) return variant();
  argument list(on);
  for (const variant& v : args) list.append(v);
  variant out;
  m->call(out, &list, nullptr);
  return out;
}

TEST_F(ArrayMethods, EachMethodOnATableOfArrays) {
  // A default-constructed variant, which shows as "undef". It is used both as an undefined cell
  // and as an undefined argument.
  const variant u;  // undefined
  struct Row {
    std::vector<variant> before;
    const char* method;
    std::vector<variant> args;
    const char* result;
    const char* after;
  };
  // Some worked rows: push(9) on [1,2] puts 9 in front and returns the new length 3. push(9, -1)
  // inserts before the last element, giving [1,9,2]. push(9, 4) writes index 4, leaving holes at 2
  // and 3, and returns 5. pop() returns all elements and empties the array. remove(-4) is out of
  // range, so it returns undef and changes nothing.
  const Row rows[] = {
      {{1, 2, 3}, "join", {}, "123", "[1,2,3]"},
      {{1, 2, 3}, "join", {","}, "1,2,3", "[1,2,3]"},
      {{k_hole, 2, 3}, "join", {","}, ",2,3", "[_,2,3]"},
      {{1, k_hole, 3}, "join", {"-"}, "1-3", "[1,_,3]"},
      {{1, 2}, "join", {7}, "12", "[1,2]"},
      {{1, 2}, "append", {3}, "3", "[1,2,3]"},
      {{1, 2}, "append", {u}, "undef", "[1,2]"},
      {{1, 2, 3}, "remove", {}, "3", "[1,2]"},
      {{1, 2, 3}, "remove", {-2}, "2", "[1,3]"},
      {{1, 2, 3}, "remove", {-4}, "undef", "[1,2,3]"},
      {{1, 2, 3}, "remove", {7}, "undef", "[1,2,3]"},
      {{1, 2}, "push", {9}, "3", "[9,1,2]"},
      {{1, 2}, "push", {9, -1}, "3", "[1,9,2]"},
      {{1, 2}, "push", {9, -7}, "3", "[9,1,2]"},
      {{1, 2}, "push", {9, 4}, "5", "[1,2,_,_,9]"},
      {{1, 2, 3}, "pop", {}, "[1,2,3]", "[]"},
      {{1, 2, 3}, "pop", {0, 1, true}, "[1]", "[1,2,3]"},
      {{1, 2, 3}, "pop", {1, 1}, "[2]", "[1,3]"},
      {{1, 2, 3}, "pop", {-2}, "[2,3]", "[1]"},
      {{1, 2, 3}, "pop", {-4}, "undef", "[1,2,3]"},
      {{1, 1, u, 2, 1}, "purge", {true}, "[1,2]", "[1,2]"},
      {{1, 1, u, 2, 1}, "purge", {}, "[1,1,2,1]", "[1,1,2,1]"},
      {{k_hole, 1, k_hole, k_hole, 2, u}, "purge", {}, "[1,2]", "[1,2]"},
      {{k_hole, 5, 6}, "indexOf", {}, "1", "[_,5,6]"},
      {{k_hole, 5, 6}, "indexOf", {6}, "2", "[_,5,6]"},
      {{5, 6, 5}, "indexOf", {5, 1}, "2", "[5,6,5]"},
      {{5, 6, 5}, "find", {9}, "-1", "[5,6,5]"},
      {{1, 2, 1}, "lastIndexOf", {1, 0}, "2", "[1,2,1]"},
      {{1, 2, 1}, "lastIndexOf", {1, 2}, "0", "[1,2,1]"},
      {{1, 2, 1}, "lastIndexOf", {1, -1}, "0", "[1,2,1]"},
      {{"abc", "xbz"}, "matchOf", {"b"}, "0", "[abc,xbz]"},
      {{"abc", "xbz"}, "matchOf", {"z", -3}, "1", "[abc,xbz]"},
      {{"abc", "xbz"}, "matchOf", {""}, "-1", "[abc,xbz]"},
      {{3, 1, 2}, "sort", {}, "[1,2,3]", "[1,2,3]"},
      {{1, 3, 2}, "sort", {false}, "[3,2,1]", "[3,2,1]"},
      {{1, 2, 3}, "slice", {1}, "[2,3]", "[1,2,3]"},
      {{1, 2, 3}, "slice", {0, -1}, "[1,2]", "[1,2,3]"},
      {{1, 2, 3}, "slice", {2, 1}, "[]", "[1,2,3]"},
      {{1, 2, 3}, "subset", {1, 1}, "[2]", "[1,2,3]"},
      {{1, 2, 3}, "subset", {-2}, "[2,3]", "[1,2,3]"},
      {{1, 2, 3}, "subset", {1, 9}, "[2,3]", "[1,2,3]"},
      {{1, 2, 3}, "splice", {1, 2}, "[2]", "[1,3]"},
      {{1, 2, 3}, "splice", {1, 2, 8, 9}, "[2]", "[1,8,9,3]"},
      {{1, 2, 3}, "splice", {3, 3, 4}, "[]", "[1,2,3,4]"},
      {{1, 2, 3}, "splice", {-1}, "[3]", "[1,2]"},
      {{1, 2, 3}, "shift", {}, "1", "[2,3]"},
      {{}, "shift", {}, "undef", "[]"},
      {{1, 2}, "unshift", {7, 8}, "[7,8,1,2]", "[7,8,1,2]"},
      {{1, 2, 3, 4}, "reverse", {}, "[4,3,2,1]", "[4,3,2,1]"},
      {{1, k_hole, 3, 4}, "reverse", {}, "[4,3,_,1]", "[4,3,_,1]"},
      {{1, 2, 3}, "swap", {0, -1}, "[3,2,1]", "[3,2,1]"},
      {{1, 2, 3}, "swap", {0}, "[1,2,3]", "[1,2,3]"},
      {{1, 2, 3}, "swap", {0, 1.0}, "[1,2,3]", "[1,2,3]"},
      {{1, 2, 3}, "swap", {0, -4}, "[1,2,3]", "[1,2,3]"},
      {{1, 2.5, "x"}, "sumTotal", {}, "3.5", "[1,2.5,x]"},
      {{1, 2}, "sumTotal", {10}, "13", "[1,2]"},
      {{1, 2, 3}, "getValue", {1}, "2", "[1,2,3]"},
      {{1, 2, 3}, "getValue", {-1}, "3", "[1,2,3]"},
      {{1, 2, 3}, "getValue", {9}, "undef", "[1,2,3]"},
      {{1, 2, 3}, "getValue", {}, "[1,2,3]", "[1,2,3]"},
      {{1, 2, 3}, "setValue", {-1, 9}, "9", "[1,2,9]"},
      {{1, 2, 3}, "setValue", {-5, 9}, "9", "[1,2,3]"},
  };
  for (const auto& r : rows) {
    Array* a = make(r.before);
    variable holder;  // keeps the array alive as a script variable would
    holder.store(variant(a));
    // The label is built from a second, fresh copy because the call below changes the first array.
    // The copy only supplies the failure message.
    std::string where = std::string(r.method) + " on " + show(variant(make(r.before)));
    EXPECT_EQ(show(call(a, r.method, r.args)), r.result) << where;
    EXPECT_EQ(show(variant(a)), r.after) << where;
  }
  // Every row is accepted input, even out-of-range indexes like remove(7). So no report may appear
  // anywhere in the table.
  EXPECT_TRUE(g_reports.empty());
}

// Pushing an array spreads its elements rather than inserting the array as one cell.
TEST_F(ArrayMethods, PushSpreadsAnArrayIncludingItself) {
  variable holder;
  Array* a = make({9, 1, 2});
  holder.store(variant(a));
  Array* items = make({7, 8});
  variable items_holder;
  items_holder.store(variant(items));
  EXPECT_EQ(show(call(a, "push", {variant(items), 1})), "5");
  EXPECT_EQ(show(variant(a)), "[9,7,8,1,2]");
  // Pushing a onto itself at -1 inserts the five values [9,7,8,1,2] before the last element. The
  // result is [9,7,8,1,9,7,8,1,2,2], length 10, built from the contents as they stood before the
  // insert.
  EXPECT_EQ(show(call(a, "push", {variant(a), -1})), "10");
  EXPECT_EQ(show(variant(a)), "[9,7,8,1,9,7,8,1,2,2]");
}

TEST_F(ArrayMethods, IndexArgumentsMustBeIntegers) {
  variable holder;
  Array* a = make({1, 2});
  holder.store(variant(a));
  const char* methods[] = {"getValue", "setValue"};
  for (const char* m : methods) {
    g_reports.clear();
    // The string "1" is refused as an index even though it reads as a number. Each method returns
    // undefined and raises exactly one "Syntax Error".
    EXPECT_TRUE(call(a, m, {"1", 5}).is_null()) << m;
    EXPECT_EQ(g_reports, std::vector<std::string>{"Syntax Error"}) << m;
  }
  EXPECT_EQ(show(variant(a)), "[1,2]");
}

TEST_F(ArrayMethods, PredicatesComparatorsAndKeyPaths) {
  variable holder;
  Array* a = make({4, 9, 2, 7});
  holder.store(variant(a));
  // Gives the native functions a parent, so they outlive the argument lists that pass them.
  object scope(text(), k_kind_body);
  native_fn& above_five =
      *define(scope, [](const std::vector<variant>& v) { return variant(v[0].greater(5)); });
  // Over [4,9,2,7], find returns 1, the index of 9, after testing 4 and 9.
  EXPECT_EQ(show(call(a, "find", {variant(&above_five)})), "1");
  EXPECT_EQ(show(call(a, "indexOf", {variant(&above_five), 2})), "3");
  EXPECT_EQ(show(call(a, "lastIndexOf", {variant(&above_five), 3})), "1");
  // Two calls per search shows that each search stops at its first match instead of testing every
  // element.
  EXPECT_EQ(above_five.calls, 2 + 2 + 2);

  // A positive result for (x, y) means x follows y; a true Boolean means the same.
  native_fn& difference = *define(scope, [](const std::vector<variant>& v) {
    variant d = v[0];
    d.subtract(v[1]);
    return d;
  });
  // The difference is positive when x is greater, so x follows y and the order is ascending.
  EXPECT_EQ(show(call(a, "sort", {variant(&difference)})), "[2,4,7,9]");
  native_fn& before =
      *define(scope, [](const std::vector<variant>& v) { return variant(v[0].less(v[1])); });
  // less is true when x is smaller, which under the rule above puts smaller values later, so the
  // order is descending.
  EXPECT_EQ(show(call(a, "sort", {variant(&before)})), "[9,7,4,2]");
  native_fn& nothing = *define(scope, [](const std::vector<variant>&) { return variant(); });
  call(a, "sort", {variant(&nothing)});  // a comparator that yields nothing still ends
  native_fn& shrinking = *define(scope, [a](const std::vector<variant>&) {
    a->remove_range(0, 1);
    return variant(1);
  });
  call(a, "sort", {variant(&shrinking)});  // nor does one that empties the array under it

  // Key paths reach into the elements; an element the path misses is skipped.
  auto record = [](int32_t x, const char* name) {
    // Builds an unnamed hash holding a nested "pos" hash with an x member, plus a "name" member.
    // This gives key paths one and two levels deep to walk.
    auto* o = new hash();
    auto* pos = new hash(text("pos"));
    auto* px = new variable(text("x"));
    px->set_value(x);
    pos->append_child(px);
    o->append_child(pos);
    auto* n = new variable(text("name"));
    n->set_value(name);
    o->append_child(n);
    return o;
  };
  variable list_holder;
  // The plain 5 at index 1 has neither name nor pos, so the key-path searches below skip it.
  Array* list = make({variant(record(3, "c")), 5, variant(record(1, "a")), variant(record(2, "b"))});
  list_holder.store(variant(list));
  EXPECT_EQ(show(call(list, "indexOf", {"b", 0, "name"})), "3");
  EXPECT_EQ(show(call(list, "lastIndexOf", {"c", 0, "name"})), "0");
  EXPECT_EQ(show(call(list, "matchOf", {"a", 0, "name"})), "2");
  // "pos.x" walks two levels. The record with x = 2 sits at index 3.
  EXPECT_EQ(show(call(list, "indexOf", {2, 0, "pos.x"})), "3");
  EXPECT_EQ(show(call(list, "indexOf", {3, 0, "length"})), "-1");
  // Removes the plain 5, leaving three records, so every element answers the paths read by the
  // sorts and the name loop.
  call(list, "remove", {1});
  // Ascending by pos.x orders the records x = 1, 2, 3. Their names are a, b, c.
  call(list, "sort", {true, "pos.x"});
  std::string order;
  for (int32_t i = 0; i < 3; ++i) {
    variant name;
    // key_path_value reports false when the path misses, which would put "-" into the order
    // string.
    order += key_path_value(list->element_at(i)->value(), text("name"), name) ? show(name) : "-";
  }
  EXPECT_EQ(order, "abc");
  call(list, "sort", {false, "name"});
  variant name;
  key_path_value(list->element_at(0)->value(), text("name"), name);
  EXPECT_EQ(show(name), "c");
}

TEST_F(ArrayMethods, SortAgreesWithAReferenceSort) {
  // The fixed seed makes the values repeatable. Taking them modulo 50 guarantees many duplicates
  // at the larger sizes.
  std::mt19937 rng(3);
  for (int n : {0, 1, 2, 7, 100, 1000}) {
    std::vector<int32_t> values;
    for (int i = 0; i < n; ++i) values.push_back(int32_t(rng() % 50));
    std::vector<variant> cells(values.begin(), values.end());
    for (bool ascending : {true, false}) {
      variable holder;
      Array* a = make(cells);
      holder.store(variant(a));
      // Captured before sorting. The check below expects the same element object still at index 0,
      // meaning sort moves values between existing slots.
      variable* first = n ? a->element_at(0) : nullptr;
      call(a, "sort", {ascending});
      std::vector<int32_t> want = values;
      if (ascending)
        std::sort(want.begin(), want.end());
      else
        std::sort(want.rbegin(), want.rend());
      // ASSERT stops at the first mismatch, so a bad sort of 1000 values reports once instead of a
      // thousand times.
      for (int32_t i = 0; i < n; ++i) ASSERT_EQ(a->element_at(i)->value().as_int(), want[size_t(i)]);
      if (n) {
        EXPECT_EQ(a->element_at(0), first) << "values move, elements stay";
      }
    }
  }
}

// An entity whose only reference is its slot survives moving to another slot.
TEST_F(ArrayMethods, ExchangesKeepMovingEntitiesAlive) {
  variable holder;
  auto* o = new hash(text("o"));
  Array* a = make({variant(o), 1, 2});
  holder.store(variant(a));
  // The watch turns false once o is destroyed.
  watch<object> alive;
  alive = o;
  // Swap, reverse and sort each move o to another slot, with that slot as its only reference.
  call(a, "swap", {0, -1});
  call(a, "reverse");
  call(a, "sort", {false});
  ASSERT_TRUE(alive);
  // Wherever sort left o, removing the last element and then calling pop with no arguments empties
  // the array. This drops every slot, including o's.
  call(a, "remove", {a->length() - 1});
  call(a, "pop");
  EXPECT_FALSE(alive) << "and dies with its last slot";
}

TEST_F(ArrayMethods, JoinUsesAnObjectsOwnToString) {
  variable holder;
  auto* named = new hash(text("n"));
  // The native function is created under the name "f" and renamed below. join must then find it as
  // the object's toString and use its "N".
  named->append_child(new native_fn([](const std::vector<variant>&) { return variant("N"); }));
  static_cast<pcbel*>(named->last_child())->set_name(text("toString"));
  auto* plain = new hash(text("p"));
  Array* a = make({variant(named), variant(plain)});
  holder.store(variant(a));
  // The plain hash has no toString, so join falls back to the hash's ordinary text.
  EXPECT_EQ(show(call(a, "join", {"|"})), "N|" + show(variant(plain)));
}

TEST_F(ArrayMethods, AssignFillsTheFieldsOfANewInstance) {
  object scope(text(), k_kind_body);
  auto* cls = new Class(text("C"));
  scope.append_child(cls);
  variable holder;
  Array* a = make({1, 2, 3});
  holder.store(variant(a));
  variant made = call(a, "assign", {variant(cls)});
  ASSERT_TRUE(made.is(vtype::object));
  // The new instance's owner is the class given as the argument.
  EXPECT_EQ(made.entity()->as_object()->owner(), cls);

  g_reports.clear();
  // A non-class argument returns undefined and raises exactly the one report listed.
  EXPECT_TRUE(call(a, "assign", {5}).is_null());
  EXPECT_EQ(g_reports, std::vector<std::string>{"Illegal argument: must be class or record"});
}

TEST_F(ArrayMethods, AssignSkipsTheBasePartAndObjects) {
  // A record whose instance is built by hand, as the class layer will: fields, the base part
  // and a member object.
  struct Rec : Record {
    Rec() : Record(text("R")) {}
    object* new_instance(argument*) override {
      auto* i = new Object(name(), this);
      // "_Object" stands for the base part. The test expects assign to leave it untouched.
      for (const char* n : {"a", "_Object", "b"}) i->append_child(new variable(text(n)));
      i->append_child(new hash(text("h")));
      i->append_child(new variable(text("c")));
      return i;
    }
  };
  object scope(text(), k_kind_body);
  auto* rec = new Rec;
  scope.append_child(rec);
  variable holder;
  Array* a = make({1, 2});
  holder.store(variant(a));
  object* i = call(a, "assign", {variant(rec)}).entity()->as_object();
  // The values 1 and 2 go to a and b in order. They skip _Object and the member hash h, so c is
  // left with nothing.
  EXPECT_EQ(show(i->resolve("a", false, true)->value()), "1");
  EXPECT_EQ(show(i->resolve("_Object", false, true)->value()), "undef");
  EXPECT_EQ(show(i->resolve("b", false, true)->value()), "2");
  EXPECT_EQ(show(i->resolve("c", false, true)->value()), "undef") << "the array ran out";
}

TEST_F(ArrayMethods, LengthReadsTruncatesAndCalls) {
  variable holder;
  Array* a = make({1, 2, 3, 4, 5});
  holder.store(variant(a));
  variable* length = a->resolve("length", false, false);
  variant v;
  length->get_value(v);
  EXPECT_EQ(show(v), "5");
  // A length larger than the current one is ignored; only shrinking takes effect.
  length->set_value(10);
  EXPECT_EQ(show(variant(a)), "[1,2,3,4,5]") << "a larger length changes nothing";
  length->set_value("2");
  EXPECT_EQ(a->length(), 5) << "nor does a non-integer";
  // An integer 2 truncates [1,2,3,4,5] to [1,2].
  length->set_value(2);
  EXPECT_EQ(show(variant(a)), "[1,2]");
  length->get_value(v);
  EXPECT_EQ(show(v), "2");
  // Resolving "length" again returns the same variable rather than a new one.
  EXPECT_EQ(a->resolve("length", false, false), length) << "cached";

  std::string source = "length (1)";
  // Points the scanner just past the word "length", with "(1)" ahead. Resolving in that position
  // yields a callable member distinct from the cached value member.
  g_scan.cursor = source.c_str() + 6;
  variable* method = a->resolve("length", false, false);
  ASSERT_NE(method, length);
  argument args(a);
  args.append(1);
  // Called with 1, length truncates the array to one element and returns 1.
  method->call(v, &args, nullptr);
  EXPECT_EQ(show(v), "1");
  EXPECT_EQ(show(variant(a)), "[1]");
}

// a.push(x) a million times must not leave a method behind per call.
TEST_F(ArrayMethods, BoundMethodsAreReusedAndNeverMembers) {
  variable holder;
  Array* a = make({});
  holder.store(variant(a));
  // A real named child, so the test can tell genuine members apart from the bound methods.
  auto* field = new variable(text("x"));
  a->append_child(field);
  variable* push = a->resolve("push", false, false);
  EXPECT_EQ(a->resolve("push", false, false), push);
  for (int i = 0; i < 1000; ++i) call(a, "push", {i});
  // After 1000 pushes the only child is still x. Resolving and calling push added no member.
  EXPECT_EQ(a->child_count(), 1u);
  EXPECT_EQ(show(call(a, "getMember")), "[x]");
  // The array's text never mentions push, so bound methods stay out of what a script sees.
  EXPECT_EQ(variant(a).to_text().view().find("push"), std::string_view::npos);
  // Each push added one element, so 1000 calls give length 1000.
  EXPECT_EQ(a->length(), 1000);

  // Any object answers the shorter table; only arrays have getMember, getValue, setValue.
  hash o;
  // A plain hash resolves push without gaining a child.
  EXPECT_NE(o.resolve("push", false, false), nullptr);
  for (const char* n : {"getMember", "getValue", "setValue", "toString"})
    EXPECT_EQ(o.resolve(n, false, false), nullptr) << n;
  EXPECT_EQ(o.child_count(), 0u);
  // The array table has three more entries than the object table (23 vs 20): getMember, getValue
  // and setValue.
  EXPECT_EQ(array_member_table().size(), 23u);
  EXPECT_EQ(object_array_table().size(), 20u);
}

// b = a.slice(0, 1): the result lives until stored, and `a` still reads as `a`.
TEST_F(ArrayMethods, ResultsLiveWithoutRedirectingTheSource) {
  variable a_var(text("a")), b_var(text("b"));
  Array* a = make({1, 2, 3});
  a_var.store(variant(a));
  struct Row { const char* method; std::vector<variant> args; };
  const Row rows[] = {{"slice", {0, 1}}, {"pop", {0, 1, true}}, {"subset", {0, 1}},
                      {"splice", {0, 0}}, {"getMember", {}}};
  for (const auto& [m, args] : rows) {
    variant r = call(a, m, args);
    ASSERT_TRUE(r.is(vtype::array)) << m;
    // After each method returns its array result, a still resolves to itself, has no link target,
    // and a_var still reads a.
    EXPECT_EQ(variant(a).referenced().entity(), a) << m;
    EXPECT_EQ(a->target(), nullptr) << m;
    EXPECT_EQ(a_var.value().referenced().entity(), a) << m;
  }
  watch<variable> unstored, stored;
  // An unstored result stays alive after its call returns.
  unstored = call(a, "slice").entity();
  ASSERT_TRUE(unstored);
  stored = call(a, "slice", {0, 1}).entity();
  // The next result replaces the unstored one, so the watch sees it destroyed.
  EXPECT_FALSE(unstored) << "the next result replaces an unstored one";
  // Storing the result in b_var gives it a holder, so the following slice call does not destroy
  // it.
  b_var.store(variant(stored.get()));
  call(a, "slice");
  EXPECT_TRUE(stored) << "a stored result outlives the link";
  EXPECT_EQ(show(b_var.value()), "[1]");
}

TEST_F(ArrayMethods, ArrayResolutionOrder) {
  object scope(text("s"), k_kind_data);
  auto* outer = new variable(text("outer"));
  scope.append_child(outer);
  auto* a = new Array(text("a"));
  scope.append_child(a);
  auto* own_push = new variable(text("push"));
  auto* own_length = new variable(text("length"));
  a->append_child(own_push);
  a->append_child(own_length);
  // An own member named push is found before the built-in method.
  EXPECT_EQ(a->resolve("push", false, false), own_push) << "own members come first";
  // For length the built-in wins over the array's own member.
  EXPECT_NE(a->resolve("length", false, false), own_length) << "but not before length";
  // With (true, false) lookup climbs to the scope and finds outer. With (false, false) or (true,
  // true) it does not.
  EXPECT_EQ(a->resolve("outer", true, false), outer);
  EXPECT_EQ(a->resolve("outer", false, false), nullptr);
  EXPECT_EQ(a->resolve("outer", true, true), nullptr);

  // An array held in a plain variable climbs to that variable's scope.
  auto* holder = new variable(text("v"));
  scope.append_child(holder);
  // An unnamed array whose parent is a variable. Lookup climbs through that variable to the scope.
  auto* inner = new Array;
  holder->append_child(inner);
  EXPECT_EQ(inner->resolve("outer", true, false), outer);
  g_warning_level = 2;
  // At warning level 2 that climb is refused and the lookup returns null.
  EXPECT_EQ(inner->resolve("outer", true, false), nullptr);
  g_warning_level = 0;

  // An empty name resolves to null and raises the single report "Runtime Error: no name.", which
  // is the only report in this test.
  EXPECT_EQ(a->resolve(std::string_view(), false, false), nullptr);
  EXPECT_EQ(g_reports, std::vector<std::string>{"Runtime Error: no name."});
}

}  // namespace
