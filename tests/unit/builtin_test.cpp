// The built-in registry and the global functions: resolution order and entity identity, the
// record operations (call, construct and release, get and set, base links), every global,
// SYSTEM, System and Math function through the entities a script would reach, the lock, the
// preset I/O objects and the conversions (escape, Base64, JSON).
#include "scripter/incclass.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <initializer_list>
#include <string>
#include <vector>

#include "document.h"
#include "request.h"
#include "scripter/array.h"
#include "scripter/error.h"
#include "scripter/incfunc.h"
#include "scripter/preset.h"
#include "scripter/text_methods.h"

using namespace orv;

namespace {

// The id that USER_ID accepts to open the system lock in these tests; a different id, or only its
// first 23 characters, is refused and leaves the lock closed.
constexpr const char* k_pass = "SUF Yjxbksggjt vlzuhwbpa";

// Every report the sink has received, in order: the message and whether it came as a warning
// (true) or an error (false). SetUp empties it and installs the sink that fills it.
std::vector<std::pair<std::string, bool>> g_reports;

// Copies by length rather than up to a terminating zero, so texts holding zero bytes, as in the
// pipe and Base64 cases, compare whole.
std::string str(const text& t) { return std::string(t.c_str(), t.length()); }

// "TYPE:value" with strings quoted: one comparable text for a result.
std::string show(const variant& v) {
  // For example Math.abs of -3 shows as "INT:3", and a call with no result as "NULL:null".
  return str(v.upper_type_name()) + ":" + str(v.to_text(nullptr, true));
}

// The entity a dotted path names, resolved the way the evaluator does: the first name at the
// top, every further one as a member.
variable* reach(std::string_view path) {
  // For "Math.abs", dot is 4: Math is looked up at the top level, then the loop strips "Math." and
  // resolves "abs" as a member. A dot at npos after the last part ends the loop.
  size_t dot = path.find('.');
  variable* e = builtin_search(path.substr(0, dot));
  while (e && dot != std::string_view::npos) {
    path.remove_prefix(dot + 1);
    dot = path.find('.');
    // Both flags false: no climb to the top level, which the first flag would allow. A missing
    // member gives null, which ends the loop and is returned.
    e = e->resolve(path.substr(0, dot), false, false);
  }
  return e;
}

// Copies the values into a fresh argument list. A missing entity fails the test through EXPECT_NE
// and returns a null variant, so the caller's own check fails instead of crashing.
variant call(std::string_view path, std::initializer_list<variant> values = {}) {
  variable* e = reach(path);
  EXPECT_NE(e, nullptr) << path;
  if (!e) return variant();
  argument args;
  for (const variant& v : values) args.append(v);
  variant out;
  e->call(out, &args, nullptr);
  return out;
}

// Like call, but the member is looked up on an entity the test holds, such as a local Equipment
// that is not in the registry and so cannot be reached by path.
variant call_on(variable& e, std::string_view member, std::initializer_list<variant> values) {
  variable* m = e.resolve(member, false, false);
  EXPECT_NE(m, nullptr) << member;
  if (!m) return variant();
  argument args;
  for (const variant& v : values) args.append(v);
  variant out;
  m->call(out, &args, nullptr);
  return out;
}

// Returns the entity's value without calling it, for constants such as Math.PI and for Type
// members. An unknown path leaves the result null instead of failing.
variant read(std::string_view path) {
  variable* e = reach(path);
  variant out;
  if (e) e->get_value(out);
  return out;
}

// A stand-in Buffer: a parentless hash whose "$bytes" child holds the bytes as a string.
variant fake_buffer(const char* bytes, size_t length, size_t) {
  auto* b = new hash(text("Buffer"));
  auto* v = new variable(text("$bytes"));
  v->store(variant(text(bytes, length)));
  b->append_child(v);
  return variant(static_cast<variable*>(b));
}

// The counterpart installed in g_buffer_content. It fails for non-entities and for entities
// without a $bytes child. The pointer it returns points into the child's stored string, so it is
// only valid while the entity lives.
bool fake_buffer_content(const variant& v, const char*& bytes, size_t& length) {
  variable* e = v.entity();
  pcbel* c = e ? e->find_child("$bytes") : nullptr;
  if (!c) return false;
  const text& t = c->as_variable()->value().as_string();
  bytes = t.c_str();
  length = t.length();
  return true;
}

// Reads through fake_buffer_content directly, so only buffers built by fake_buffer are understood;
// anything else shows as "(not a buffer)".
std::string buffer_text(const variant& v) {
  const char* b = nullptr;
  size_t n = 0;
  return fake_buffer_content(v, b, n) ? std::string(b, n) : "(not a buffer)";
}

// The bytes of a real Buffer result; a holder keeps the instance while they are read and
// releases it afterwards.
std::string held_buffer_bytes(const variant& v) {
  // Storing the result takes a reference. The bytes are copied into the returned string before
  // holder is destroyed, and destroying holder then frees a Buffer that the call has just made.
  variable holder;
  holder.store(v);
  const char* b = nullptr;
  size_t n = 0;
  return buffer_bytes(v, b, n) ? std::string(b, n) : "(not a buffer)";
}

// Each test starts from the installed registry with reports captured, warning level 0, Shift JIS
// as the kanji code, no pending exception, an empty user id, and document output buffered and
// empty. TearDown puts back the globals that tests change.
class Builtin : public ::testing::Test {
 protected:
  void SetUp() override {
    install_builtins();
    g_reports.clear();
    // Captures each report, so a test can check its text and whether it came as a warning.
    g_report_sink = [](std::string_view m, bool w) { g_reports.emplace_back(m, w); };
    g_warning_level = 0;
    // The kanji code decides what escape and unescape do with %uXXXX: under Shift JIS %u3042
    // becomes bytes 82 A0, and under EUC it becomes A4 A2.
    g_kanji_code = k_kanji_sjis;
    clear_exception();
    // An empty user id keeps the system lock closed at the start of every test, so the lock tests
    // do not depend on the order the tests run in.
    set_user_id(text());
    document::set_buffering(true);
    // Buffering keeps write and print output in the document until it is taken; discard drops
    // whatever an earlier test left there.
    document::discard();
  }
  void TearDown() override {
    document::discard();
    document::set_buffering(false);
    g_report_sink = nullptr;
    g_warning_level = 0;
    g_kanji_code = k_kanji_unknown;
    g_new_buffer = nullptr;
    g_buffer_content = nullptr;
    set_user_id(text());
    clear_exception();
    // The registry hooks are cleared here. Each SetUp calls install_builtins before anything else,
    // and the registration test relies on g_is_registered_builtin being usable after that call.
    g_builtin_search = nullptr;
    g_is_registered_builtin = nullptr;
    g_string_methods = nullptr;
    g_make_string_array = nullptr;
  }
  // Takes the buffered document text and empties the buffer.
  static std::string output() { return str(document::take()); }
  static std::string last_report() {
    // The message of the latest report, or "(none)" when nothing has been reported since SetUp or
    // since the last clear.
    return g_reports.empty() ? "(none)" : g_reports.back().first;
  }
  static std::string pending() {
    // Shown as "class:message", for example "RuntimeException:Unmatch System password" after a
    // guarded call made while the lock is closed.
    return str(g_pending.class_name) + ":" + str(g_pending.message);
  }
};

// ---- resolution ----

TEST_F(Builtin, SameNameSameEntityAndMembersThroughTopLevelRecords) {
  // A name gives the same entity on every search, so scripts can compare identities. Preset
  // reaches the top-level records as its members, itself included, and Util reaches the global
  // functions.
  EXPECT_EQ(builtin_search("Math"), builtin_search("Math"));
  EXPECT_EQ(reach("Preset.Object"), builtin_search("Object"));
  EXPECT_EQ(reach("Preset.Preset"), builtin_search("Preset"));
  EXPECT_EQ(reach("Util.print"), builtin_search("print"));
  EXPECT_EQ(reach("Math.abs"), reach("Math.abs"));  // a member is made once
  EXPECT_EQ(reach("Math.abs")->parent(), builtin_search("Math"));
  EXPECT_EQ(reach("document.worning")->as_object()->kind(), k_kind_method);
  EXPECT_EQ(builtin_search("nosuchname"), nullptr);
  EXPECT_EQ(builtin_search(""), nullptr);
  // Reading a constant fills the constant cache first; the holders the cache uses must still not
  // be found by a top-level search.
  read("Math.PI");
  EXPECT_EQ(builtin_search("$constant"), nullptr);  // the cache's own holders stay hidden
  EXPECT_EQ(reach("Math.nosuch"), nullptr);
  // Later tables do not hide earlier ones: toString is global, System.toString a member.
  EXPECT_NE(reach("System.toString"), builtin_search("toString"));
  // Only whole names match: a longer name that begins with a registered name is not a builtin.
  EXPECT_TRUE(is_builtin_name("Head"));
  EXPECT_FALSE(is_builtin_name("Heading"));
}

TEST_F(Builtin, KindsFollowTheRecord) {
  struct Row { const char* name; uint32_t kind; };
  const Row rows[] = {
      {"print", k_kind_method}, {"Math", k_kind_data},  {"Object", k_kind_builtin_class},
      {"Class", k_kind_builtin_class}, {"Preset", k_kind_builtin_class},
      {"STDOUT", k_kind_data},
  };
  // The kind follows the record: functions such as print are methods, member tables such as Math
  // and STDOUT are data, and class records such as Object are builtin classes.
  for (const auto& r : rows)
    EXPECT_EQ(builtin_search(r.name)->as_object()->kind(), r.kind) << r.name;
  // typeName reports a builtin class as "CLASS".
  EXPECT_EQ(show(call("System.typeName", {variant(builtin_search("Object"))})), "STRING:\"CLASS\"");
}

TEST_F(Builtin, RegisteredEntitiesSurviveTheirLastReference) {
  variable* math = builtin_search("Math");
  ASSERT_TRUE(g_is_registered_builtin(math));
  ASSERT_TRUE(g_is_registered_builtin(reach("Math.abs")));
  {
    // The holder takes and then drops a reference to Math. A registered entity must outlive that
    // count reaching zero, so the search below still returns the same pointer.
    variable holder;
    holder.store(variant(math));
  }
  EXPECT_EQ(builtin_search("Math"), math);  // still the cached entity, still alive
  // A local hash that the registry did not make is not registered.
  hash loose;
  EXPECT_FALSE(g_is_registered_builtin(&loose));
}

// ---- the record operations, on a private table ----

int g_constructed = 0;
int g_released = 0;

// The native datum a Widget instance carries: the first constructor argument when it is an
// integer, otherwise 0.
struct counter {
  int32_t value;
};

// For own called with 1 and 2 this gives "own:2". The name is that of the member entity that ran,
// not the Widget's.
variant& t_answer(variant& out, Equipment* self, argument* args) {
  // Reports which entity ran and how many arguments it saw.
  return out = variant(text(self->name()).append(":").append(int_to_text(arg_count(args))));
}
variant& t_read_native(variant& out, Equipment* self, argument*) {
  // The member's parent is the instance, whose native data t_construct made; -1 stands for an
  // entity without native data.
  auto* c = static_cast<counter*>(static_cast<object*>(self->parent())->native_data());
  return out = variant(c ? c->value : -1);
}
// A fixed length of 7, which is what the instance's length() reports.
variant& t_length(variant& out, Equipment*, argument*) { return out = variant(int32_t(7)); }
// Answers element_at(i) with a new one-element Array holding i, so element_at(3) gives an array
// whose element 0 is 3.
variant& t_element(variant& out, Equipment* self, argument* args) {
  auto* a = new Array();  // a child of the owner, so the test does not leak it
  a->write(0, arg_value(args, 0));
  static_cast<object*>(self->parent())->append_child(a);
  return out = variant(static_cast<variable*>(a));
}
// Runs for new_instance and again for clone_object, which is why one instance plus one clone
// brings g_constructed to 2.
void* t_construct(Equipment*, argument* args) {
  ++g_constructed;
  variant v = arg_value(args, 0);
  return new counter{v.is(vtype::integer) ? v.as_int() : 0};
}
// Frees what t_construct made; it runs once for each instance destroyed.
void t_release(void* native) {
  ++g_released;
  delete static_cast<counter*>(native);
}
// Backs the Widget's get and set handlers, so a value assigned to the class reads back.
variant g_stored;
variant& t_get(variant& out, Equipment*) { return out = g_stored; }
void t_set(Equipment*, const variant& v) { g_stored = v; }
variable* t_resolve(Equipment*, std::string_view name) {
  // A single static variable whose value is overwritten with the requested name on every lookup,
  // even a failed one, so a result from an earlier lookup changes with the next one.
  static variable answer(text("$answer"));
  answer.store(variant(text(name)));
  return name == "dyn" ? &answer : nullptr;
}

// Member tables end with an empty record.
constexpr builtin k_base_members[] = {{.name = "inherited", .call = t_answer}, {}};
// The first record carries the owner's name and a member table: it is a base link, so its members
// are searched too, but it is not itself a member.
constexpr builtin k_widget_members[] = {
    {.name = "Widget", .members = k_base_members},  // base link
    {.name = "own", .call = t_answer},
    {.name = "read", .call = t_read_native},
    {.name = "$length", .call = t_length},
    {.name = "$getElement", .call = t_element},
    {},
};
// A class record with every handler except call, so calling the class falls back to the generic
// report.
constexpr builtin k_widget = {.name = "Widget", .resolve = t_resolve, .members = k_widget_members,
                              .construct = t_construct, .get = t_get, .set = t_set,
                              .release = t_release};
// Its whole member table is the base table, used directly rather than through a base link.
constexpr builtin k_plain = {.name = "Plain", .members = k_base_members};

TEST_F(Builtin, MembersBaseLinkResolverAndCalls) {
  Equipment w(text("Widget"), k_kind_builtin_class, &k_widget);
  EXPECT_EQ(w.resolve("Widget", false, false), nullptr);  // the base link is not a member
  EXPECT_EQ(show(call_on(w, "own", {1, 2})), "STRING:\"own:2\"");
  EXPECT_EQ(show(call_on(w, "inherited", {})), "STRING:\"inherited:0\"");
  // dyn is in no table, so it comes from t_resolve, which answers with the requested name as the
  // value.
  variable* dyn = w.resolve("dyn", false, false);
  ASSERT_NE(dyn, nullptr);
  EXPECT_EQ(show(dyn->value()), "STRING:\"dyn\"");
  EXPECT_EQ(w.resolve("other", false, false), nullptr);
  // A climbing lookup goes on to the top level.
  EXPECT_EQ(w.resolve("Math", true, false), builtin_search("Math"));
  // Without a call handler the generic object call reports.
  variant out;
  w.call(out, nullptr, nullptr);
  EXPECT_EQ(last_report(), "Runtime Error: Widget is not a function or method.");
  // The named base link needs the owner's name: a table owned by another record has none.
  Equipment p(text("Plain"), k_kind_data, &k_plain);
  EXPECT_EQ(show(call_on(p, "inherited", {})), "STRING:\"inherited:0\"");
}

TEST_F(Builtin, ConstructGetSetLengthAndRelease) {
  // Both counters are reset here, so the counts below belong to this test alone.
  g_constructed = g_released = 0;
  Equipment w(text("Widget"), k_kind_builtin_class, &k_widget);
  {
    argument args;
    args.append(variant(int32_t(41)));
    // new_instance runs t_construct with 41. The instance is data-kind, its owner is the class,
    // and read sees 41 through the native data.
    object* inst = w.new_instance(&args);
    ASSERT_NE(inst, nullptr);
    variable holder;
    // The holder keeps the only reference; when the block ends it lets go and the instance is
    // released, bringing g_released to 2.
    holder.store(variant(static_cast<variable*>(inst)));
    EXPECT_EQ(inst->kind(), k_kind_data);
    EXPECT_EQ(inst->owner(), &w);
    EXPECT_EQ(show(call_on(*static_cast<Equipment*>(inst), "read", {})), "INT:41");
    EXPECT_EQ(inst->length(), 7);
    variable* e = inst->element_at(3);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->as_object()->element_at(0)->value().as_int(), 3);
    // A clone constructs its own native datum, so deleting the clone releases exactly one.
    object* copy = inst->clone_object();
    EXPECT_EQ(g_constructed, 2);
    delete copy;
    EXPECT_EQ(g_released, 1);
    EXPECT_EQ(inst->new_instance(nullptr), nullptr);  // an instance is not a class
    EXPECT_EQ(last_report(), "Runtime Error: Not a class");
    // Clearing stops the report check on Class further down from passing on this earlier report.
    g_reports.clear();
  }
  EXPECT_EQ(g_released, 2);  // the last reference let go of the instance

  // Through t_set and t_get the class value goes into g_stored and comes back, and
  // member_value("value") reads that same value.
  w.set_value(variant(int32_t(5)));
  variant v;
  w.get_value(v);
  EXPECT_EQ(show(v), "INT:5");
  EXPECT_TRUE(w.member_value("value", v));
  EXPECT_EQ(show(v), "INT:5");

  // A class without a constructor makes nothing.
  EXPECT_EQ(builtin_search("Class")->as_object()->new_instance(nullptr), nullptr);
  EXPECT_EQ(last_report(), "Runtime Error: Not a class");
}

TEST_F(Builtin, AssigningAnEntityWithoutSetterChangesNothing) {
  variable* math = builtin_search("Math");
  // Math has no set handler, so the assignment is ignored, reading Math still gives Math itself,
  // and its members keep working.
  math->set_value(variant(int32_t(3)));
  variant v;
  math->get_value(v);
  EXPECT_EQ(v.entity(), math);
  EXPECT_EQ(show(call("Math.abs", {-3})), "INT:3");
}

TEST_F(Builtin, ArgumentsReadThroughReferencesAndDefaultToUndefined) {
  hash scope;  // owns the referenced variable
  auto* target = new variable(text("t"));
  scope.append_child(target);
  target->store(variant(int32_t(9)));
  argument args;
  args.append(variant(target));  // a by-reference argument
  args.append(variant(true));
  args.append(variant(int32_t(1)));
  // arg_value follows the reference and gives the target's value, 9.
  EXPECT_EQ(show(arg_value(&args, 0)), "INT:9");
  EXPECT_TRUE(arg_true(&args, 1));
  EXPECT_FALSE(arg_true(&args, 2));  // a non-boolean is not a true boolean
  // An index past the end, a negative index and a null list all give undefined rather than
  // failing.
  EXPECT_TRUE(arg_value(&args, 3).is_null());
  EXPECT_TRUE(arg_value(&args, -1).is_null());
  EXPECT_TRUE(arg_value(nullptr, 0).is_null());
  EXPECT_EQ(arg_count(nullptr), 0);
  // A call without an argument list gets an empty one.
  variant out;
  // isNaN of a missing argument is true, just as it is for undefined.
  builtin_search("isNaN")->call(out, nullptr, nullptr);
  EXPECT_EQ(show(out), "BOOL:true");
}

// ---- function results ----

struct Case {
  // One row: a function path, its arguments and the expected show() text.
  const char* path;
  std::vector<variant> args;
  std::string want;
};

// An ASSERT inside the loop returns from run_cases, so a missing path skips the remaining rows.
// Each failure message names the path and the first argument.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    variable* e = reach(c.path);
    ASSERT_NE(e, nullptr) << c.path;
    argument args;
    for (const variant& v : c.args) args.append(v);
    variant out;
    e->call(out, &args, nullptr);
    EXPECT_EQ(show(out), c.want) << c.path << " " << (c.args.empty() ? "" : show(c.args[0]));
  }
}

TEST_F(Builtin, ConversionsAndTypeTests) {
  // The rows pin down the edges. toIntValue truncates toward zero, so -3.9 gives -3, and it clamps
  // 1e20 to 2147483647. parseInt accepts only strings, so 5 gives 0. A format that is not text is
  // ignored by toString. isNaN is true for any non-number, even the string "12". unescape turns
  // %u3042 into two Shift JIS bytes.
  run_cases({
      {"toIntValue", {3.9}, "INT:3"},
      {"toIntValue", {-3.9}, "INT:-3"},
      {"toIntValue", {1e20}, "INT:2147483647"},
      {"toIntValue", {"12abc"}, "INT:12"},
      {"toIntValue", {"x"}, "INT:0"},
      {"toIntValue", {true}, "INT:1"},
      {"toIntValue", {}, "INT:0"},
      {"toRealValue", {"2.5"}, "REAL:2.5"},
      {"toRealValue", {int32_t(2)}, "REAL:2"},
      {"parseInt", {" -42x"}, "INT:-42"},
      {"parseInt", {int32_t(5)}, "INT:0"},
      {"parseReal", {"1e3"}, "REAL:1000"},
      {"parseFloat", {" .5z"}, "REAL:0.5"},
      {"toString", {int32_t(255), "%04x"}, "STRING:\"00ff\""},
      {"toString", {int32_t(255), int32_t(1)}, "STRING:\"255\""},
      {"System.toString", {2.5}, "STRING:\"2.5\""},
      {"System.typeName", {"s"}, "STRING:\"STRING\""},
      {"System.typeName", {}, "STRING:\"NULL\""},
      {"isNaN", {"12"}, "BOOL:true"},
      {"isNaN", {}, "BOOL:true"},
      {"isNaN", {1.5}, "BOOL:false"},
      {"isNumber", {true}, "BOOL:false"},
      {"isNumber", {int32_t(1)}, "BOOL:true"},
      {"isBool", {false}, "BOOL:true"},
      {"isString", {"1"}, "BOOL:true"},
      {"isInt", {1.0}, "BOOL:false"},
      {"isReal", {1.0}, "BOOL:true"},
      {"isArray", {"[]"}, "BOOL:false"},
      {"isObject", {}, "BOOL:false"},
      {"escape", {" "}, "STRING:\"%20\""},
      {"escape", {"+-/*@_.aZ09"}, "STRING:\"+-/*@_.aZ09\""},
      {"Util.escape", {"a&b=c"}, "STRING:\"a%26b%3Dc\""},
      {"unescape", {"%41%u3042%7e"}, "STRING:\"A\x82\xa0~\""},
      {"tryNest", {}, "INT:0"},
  });
  std::vector<variant> objects = {variant(builtin_search("Math"))};
  // isObject is true for a builtin entity such as Math, and false for undefined.
  EXPECT_EQ(show(call("isObject", {objects[0]})), "BOOL:true");
}

TEST_F(Builtin, MathFunctions) {
  // Non-numeric arguments mostly give null, but round returns them unchanged. round takes halves
  // away from zero: 2.5 gives 3 and -2.5 gives -3. When max or min compare equal, the result is
  // the second argument with its own type. fact, perm and comb return reals and give 0 when more
  // items are chosen than exist. gcd uses magnitudes, and gcd(0,0) is 0.
  run_cases({
      {"Math.abs", {int32_t(-3)}, "INT:3"},
      {"Math.abs", {-2.5}, "REAL:2.5"},
      {"Math.abs", {"-3"}, "NULL:null"},
      {"Math.odd", {int32_t(3)}, "BOOL:true"},
      {"Math.odd", {int32_t(-4)}, "BOOL:false"},
      {"Math.sqrt", {int32_t(16)}, "REAL:4"},
      {"Math.cos", {int32_t(0)}, "REAL:1"},
      {"Math.log", {true}, "NULL:null"},
      {"Math.ceil", {1.2}, "INT:2"},
      {"Math.ceil", {int32_t(7)}, "INT:7"},
      {"Math.floor", {-1.2}, "INT:-2"},
      {"Math.round", {-2.5}, "INT:-3"},
      {"Math.round", {2.5}, "INT:3"},
      {"Math.round", {2.4}, "INT:2"},
      {"Math.round", {int32_t(4)}, "INT:4"},
      {"Math.round", {"x"}, "STRING:\"x\""},
      {"Math.max", {int32_t(1), int32_t(2)}, "INT:2"},
      {"Math.max", {int32_t(1), 1.0}, "REAL:1"},  // equal: the second argument
      {"Math.min", {1.0, int32_t(1)}, "INT:1"},
      {"Math.min", {int32_t(3), 2.5}, "REAL:2.5"},
      {"Math.max", {int32_t(1), "2"}, "NULL:null"},
      {"Math.pow", {int32_t(2), int32_t(10)}, "REAL:1024"},
      {"Math.toChar", {int32_t(0x141)}, "STRING:\"A\""},
      {"Math.gcd", {int32_t(12), int32_t(18)}, "INT:6"},
      {"Math.gcd", {int32_t(-4), int32_t(6)}, "INT:2"},
      {"Math.gcd", {int32_t(12), int32_t(0)}, "INT:12"},
      {"Math.gcd", {int32_t(0), int32_t(0)}, "INT:0"},
      {"Math.fact", {int32_t(5)}, "REAL:120"},
      {"Math.fact", {int32_t(-3)}, "REAL:1"},
      {"Math.perm", {int32_t(5), int32_t(2)}, "REAL:20"},
      {"Math.perm", {int32_t(2), int32_t(5)}, "REAL:0"},
      {"Math.comb", {int32_t(5), int32_t(2)}, "REAL:10"},
      {"Math.comb", {int32_t(52), int32_t(5)}, "REAL:2598960"},
      {"Math.comb", {int32_t(2), int32_t(5)}, "REAL:0"},
      {"Math.prime", {int32_t(2)}, "NULL:null"},
      {"Math.prime", {int32_t(10000001)}, "NULL:null"},
  });
  // 171! is beyond the double range, so fact gives infinity, while 170! equals tgamma(171).
  EXPECT_TRUE(std::isinf(call("Math.fact", {int32_t(171)}).as_real()));
  EXPECT_DOUBLE_EQ(call("Math.fact", {int32_t(170)}).as_real(), std::tgamma(171.0));
  // random stays within 0 to 1.
  double r = call("Math.random").as_real();
  EXPECT_TRUE(r >= 0.0 && r <= 1.0);
}

TEST_F(Builtin, PrimeLists) {
  struct Row { int32_t n; std::vector<int32_t> want; };
  const Row rows[] = {
      {3, {1, 2, 3}}, {5, {1, 2, 3}}, {6, {1, 2, 3, 5}}, {10, {1, 2, 3, 5, 7}},
      {30, {1, 2, 3, 5, 7, 11, 13, 17, 19, 23, 29}},
  };
  for (const auto& r : rows) {
    variant v = call("Math.prime", {r.n});
    ASSERT_TRUE(v.is(vtype::array)) << r.n;
    // Each result is a fresh Array; the holder takes it and frees it at the end of each iteration.
    variable holder;  // takes the new array and frees it
    holder.store(v);
    auto* a = static_cast<Array*>(v.entity());
    ASSERT_EQ(a->length(), int32_t(r.want.size())) << r.n;
    for (size_t i = 0; i < r.want.size(); ++i)
      EXPECT_EQ(a->element_at(int32_t(i))->value().as_int(), r.want[i]) << r.n;
  }
  // The list is what trial division by the odd primes found so far gives.
  std::vector<int32_t> trial = {1, 2, 3};
  // Odd candidates from 5 upward, and index 2 skips 1 and 2. For 9 the list is {1,2,3,5,7}; 3*3 <=
  // 9 and 9 % 3 == 0, so 9 is not added.
  for (int32_t c = 5; c < 20000; c += 2) {
    bool prime = true;
    for (size_t i = 2; prime && i < trial.size() && trial[i] * trial[i] <= c; ++i)
      prime = c % trial[i] != 0;
    if (prime) trial.push_back(c);
  }
  // prime_list, called directly without building an Array, must agree with the trial list up to
  // 20000.
  EXPECT_EQ(prime_list(20000), trial);
  std::vector<int32_t> big = prime_list(1000000);
  EXPECT_EQ(big.size(), 78498u + 1);  // the primes below a million, and 1
  EXPECT_EQ(big.back(), 999983);
}

TEST_F(Builtin, MathAndTypeConstants) {
  // PI and E are compared exactly against 15-digit literals, which is why PI differs from M_PI.
  // SQRT2 and LOG10E match the library values to within a few ulps.
  EXPECT_EQ(read("Math.PI").as_real(), 3.14159265358979);
  EXPECT_NE(read("Math.PI").as_real(), M_PI);
  EXPECT_EQ(read("Math.E").as_real(), 2.71828182845904);
  EXPECT_DOUBLE_EQ(read("Math.SQRT2").as_real(), std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(read("Math.LOG10E").as_real(), 1 / std::log(10.0));
  EXPECT_EQ(reach("Math.pi"), nullptr);  // names match exactly
  // Each name has its own variable, so two constants in one expression keep their values.
  EXPECT_NE(reach("Math.LN2"), reach("Type.int"));
  EXPECT_EQ(reach("Math.LN2"), reach("Math.LN2"));
  struct Row { const char* path; const char* want; };
  const Row rows[] = {
      {"Type.int", "STRING:\"INT\""},      {"Type.Array", "STRING:\"ARRAY\""},
      {"Type.array", "STRING:\"ARRAY\""},  {"Type.undefined", "STRING:\"Unknown\""},
      {"Type.function", "STRING:\"FUNCTION\""}, {"Type.nosuch", "NULL:null"},
  };
  for (const auto& r : rows) {
    ASSERT_NE(reach(r.path), nullptr) << r.path;  // found, even when unknown to the list
    EXPECT_EQ(show(read(r.path)), r.want) << r.path;
  }
}

// ---- the lock and programs ----

TEST_F(Builtin, ClosedLockRunsNothing) {
  // If any of these entries ran, it would create the marker file. With the lock closed each
  // returns null and leaves the password exception pending.
  const char* guarded[] = {"system", "SYSTEM.exec", "SYSTEM.pipe"};
  std::string marker = testing::TempDir() + "orv_lock_marker";
  unlink(marker.c_str());
  for (const char* name : guarded) {
    variant out = call(name, {variant(text(("touch " + marker).c_str()))});
    EXPECT_TRUE(out.is_null()) << name;
    EXPECT_EQ(pending(), "RuntimeException:Unmatch System password") << name;
    // Clearing after each call keeps the next pending check about that call alone.
    clear_exception();
  }
  // The marker is absent, so no command ran.
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
  // A right id opens the lock; a wrong one after it closes it again.
  EXPECT_EQ(show(call("USER_ID", {k_pass})), std::string("STRING:\"") + k_pass + "\"");
  EXPECT_TRUE(system_lock_open());
  // A wrong id gives null and closes the lock again, so exec fails.
  EXPECT_TRUE(call("USER_ID", {"guess"}).is_null());
  call("SYSTEM.exec", {"/bin/true"});
  EXPECT_EQ(pending(), "RuntimeException:Unmatch System password");
  clear_exception();
  // A prefix of the accepted id is refused as well.
  EXPECT_TRUE(call("USER_ID", {std::string(k_pass).substr(0, 23).c_str()}).is_null());
}

TEST_F(Builtin, ProgramsRunWithTheLockOpen) {
  // Opens the lock for this test; the empty id that SetUp sets closes it for the next one.
  call("USER_ID", {k_pass});
  document::write("before");
  testing::internal::CaptureStdout();
  // system returns the command's exit status, 3 here.
  EXPECT_EQ(show(call("system", {"exit 3"})), "INT:3");
  std::string flushed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(flushed, "before");  // pending output goes out before the program runs

  // The pipe result keeps every byte, including the zero that printf writes.
  EXPECT_EQ(held_buffer_bytes(call("SYSTEM.pipe", {"printf 'a\\0b'"})), std::string("a\0b", 3));
  // With true as the second argument, system returns the output as a Buffer instead of the status.
  EXPECT_EQ(held_buffer_bytes(call("system", {"echo hi", true})), "hi\n");
  // With the hooks installed, pipe builds its result through fake_buffer, so buffer_text can read
  // it.
  g_new_buffer = fake_buffer;
  g_buffer_content = fake_buffer_content;
  {
    variant b = call("SYSTEM.pipe", {"echo hi"});
    variable holder;
    holder.store(b);
    EXPECT_EQ(buffer_text(b), "hi\n");
  }

  // Leading, repeated and trailing blanks and the tab are split away. exec returns a process
  // handle greater than 0, and wait turns it into the exit status.
  variant h = call("SYSTEM.exec", {"  sh   -c  exit\t"});
  ASSERT_TRUE(h.is(vtype::integer));
  EXPECT_GT(h.as_int(), 0);
  EXPECT_EQ(show(call("SYSTEM.wait", {h})), "INT:0");
  h = call("SYSTEM.exec", {"false"});
  EXPECT_EQ(show(call("SYSTEM.wait", {h})), "INT:1");
  // A missing program or an all-blank line gives -1, and so does waiting on -1 or on a
  // non-integer.
  EXPECT_EQ(show(call("SYSTEM.exec", {"/no/such/program"})), "INT:-1");
  EXPECT_EQ(show(call("SYSTEM.exec", {"   "})), "INT:-1");
  EXPECT_EQ(show(call("SYSTEM.wait", {int32_t(-1)})), "INT:-1");
  EXPECT_EQ(show(call("SYSTEM.wait", {"x"})), "INT:-1");
  // A command line far longer than any fixed argument table.
  std::string line = "true";
  for (int i = 0; i < 5000; ++i) line += " word" + std::to_string(i);
  h = call("SYSTEM.exec", {variant(text(line.c_str()))});
  EXPECT_EQ(show(call("SYSTEM.wait", {h})), "INT:0");
  // system hands the whole line to the shell, where exit 0 ignores the rest of it.
  EXPECT_EQ(show(call("system", {variant(text(("exit 0 " + line).c_str()))})), "INT:0");
}

TEST_F(Builtin, PipeStopsAtItsLimit) {
  call("USER_ID", {k_pass});
  // Asks for more zero bytes than k_pipe_limit; the result is cut to exactly that many.
  variant v = call("SYSTEM.pipe", {"head -c 17000000 /dev/zero"});
  EXPECT_EQ(held_buffer_bytes(v), std::string(k_pipe_limit, '\0'));
}

// ---- SYSTEM ----

TEST_F(Builtin, SystemSettings) {
  EXPECT_EQ(show(call("SYSTEM.getpid")), "INT:" + std::to_string(getpid()));
  EXPECT_EQ(str(call("SYSTEM.getVersion").as_string()), str(version_text()));
  // worning returns the previous level and sets a new one only from an integer. document.worning
  // shares the same level, so a string leaves it at 2.
  EXPECT_EQ(show(call("SYSTEM.worning", {int32_t(2)})), "INT:0");
  EXPECT_EQ(g_warning_level, 2);
  EXPECT_EQ(show(call("document.worning", {"3"})), "INT:2");  // only an integer sets
  EXPECT_EQ(show(call("SYSTEM.worning")), "INT:2");
  // Resets the warning level set above to 0.
  g_warning_level = 0;

  text before = log::path();
  // logpath returns the path in use and then sets the new one.
  EXPECT_EQ(show(call("SYSTEM.logpath", {"x.log"})), "STRING:\"" + str(before) + "\"");
  EXPECT_EQ(show(call("SYSTEM.logpath")), "STRING:\"x.log\"");
  std::string longer(300, 'p');
  call("SYSTEM.logpath", {variant(text(longer.c_str()))});
  // A 300-character path is cut to 255.
  EXPECT_EQ(log::path().length(), 255u);
  // Restores the path saved at the start.
  log::set_path(before.view());
}

TEST_F(Builtin, LogWritesOneStampedLine) {
  std::string path = testing::TempDir() + "orv_builtin_test.log";
  unlink(path.c_str());
  text before = log::path();
  log::set_path(path);
  // Each call writes one line: a 22-character stamp, then the arguments joined with nothing
  // between them. The second call has no arguments and writes a bare stamp and a newline.
  call("SYSTEM.log", {"a", int32_t(1), true});
  call("SYSTEM.log");
  log::set_path(before.view());
  FILE* f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char buf[256] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  std::string s(buf, n);
  // "[YYYY/MM/DD hh:mm:ss] " then the arguments; the last ends the line.
  ASSERT_EQ(s.size(), 22u + 6u + 1u + 22u + 1u) << s;
  EXPECT_EQ(s.substr(20, 2), "] ");
  EXPECT_EQ(s.substr(22, 7), "a1true\n");
  EXPECT_EQ(s.back(), '\n');
  unlink(path.c_str());
}

TEST_F(Builtin, InspectReportsAsErrorOrWarning) {
  // inspect reports its first argument; a true boolean as the second argument turns the report
  // into a warning.
  call("SYSTEM.inspect", {int32_t(5)});
  call("SYSTEM.inspect", {"w", true});
  call("SYSTEM.inspect", {"e", int32_t(1)});  // not a true boolean: an error report
  ASSERT_EQ(g_reports.size(), 3u);
  EXPECT_EQ(g_reports[0], std::make_pair(std::string("5"), false));
  EXPECT_EQ(g_reports[1], std::make_pair(std::string("w"), true));
  EXPECT_EQ(g_reports[2], std::make_pair(std::string("e"), false));
}

// ---- environment and time ----

TEST_F(Builtin, EnvironmentAndWatchdog) {
  setenv("ORV_TEST_VAR", "v1", 1);
  EXPECT_EQ(show(call("getenv", {"ORV_TEST_VAR"})), "STRING:\"v1\"");
  // An unset variable reads as an empty string, not as null.
  EXPECT_EQ(show(call("getenv", {"ORV_TEST_UNSET_VAR"})), "STRING:\"\"");
  unsetenv("SERVER_NAME");
  // onWEB is true only when SERVER_NAME is set and not empty.
  EXPECT_EQ(show(call("onWEB")), "BOOL:false");
  setenv("SERVER_NAME", "", 1);
  EXPECT_EQ(show(call("onWEB")), "BOOL:false");
  setenv("SERVER_NAME", "h", 1);
  EXPECT_EQ(show(call("onWEB")), "BOOL:true");
  unsetenv("SERVER_NAME");

  // The watchdog state is global; saving it here and restoring it below keeps the 100-second limit
  // out of other tests.
  watchdog_state saved = g_watchdog;
  // Setting a limit returns a real. With no argument, watchdog returns the seconds elapsed, here
  // at least the 0.02 slept.
  EXPECT_TRUE(call("watchdog", {int32_t(100)}).is(vtype::real));
  EXPECT_EQ(g_watchdog.limit_seconds, 100);
  call("sleep", {0.02});
  double elapsed = call("watchdog").as_real();
  EXPECT_GE(elapsed, 0.015);
  EXPECT_LT(elapsed, 5.0);
  EXPECT_EQ(g_watchdog.limit_seconds, 100);  // reading does not re-arm
  g_watchdog = saved;

  // tryNest reports g_try_nesting, which is reset to 0 afterwards.
  g_try_nesting = 2;
  EXPECT_EQ(show(call("tryNest")), "INT:2");
  g_try_nesting = 0;
}

// ---- objects ----

TEST_F(Builtin, DeleteObjectDestroysOnlyWhatItMay) {
  auto* h = new hash(text("h"));
  variable holder;
  holder.store(variant(static_cast<variable*>(h)));
  // deleteObject destroys the hash and clears the holder that referred to it.
  EXPECT_EQ(show(call("deleteObject", {variant(static_cast<variable*>(h))})), "BOOL:true");
  EXPECT_TRUE(holder.value().is_null());  // the referrer let go of it
  EXPECT_EQ(holder.target(), nullptr);
  // A non-entity, or a registered entity such as Math, is refused, and Math stays registered.
  EXPECT_EQ(show(call("deleteObject", {int32_t(5)})), "BOOL:false");
  EXPECT_EQ(show(call("deleteObject", {variant(builtin_search("Math"))})), "BOOL:false");
  EXPECT_NE(builtin_search("Math"), nullptr);
}

TEST_F(Builtin, StringValuesAnswerTheirMethods) {
  // A plain string value answers split and length through the string methods. The split result is
  // a new Array, which the holder takes.
  variant parts = variant("a,b,c").call_method("split", std::vector<variant>{variant(",")});
  ASSERT_TRUE(parts.is(vtype::array));
  variable holder;
  holder.store(parts);
  auto* a = static_cast<Array*>(parts.entity());
  ASSERT_EQ(a->length(), 3);
  EXPECT_EQ(show(a->element_at(2)->value()), "STRING:\"c\"");
  EXPECT_EQ(show(variant("abc").call_method("length", {})), "INT:3");
}

// ---- conversions ----

TEST_F(Builtin, EscapeRoundTripsAnyBytes) {
  struct Row { std::string in; std::string escaped; };
  const Row rows[] = {
      {"\x82\xa0" "a", "%u3042a"},
      {"\xb1", "%B1"},                           // half-width katakana: one byte
      {std::string("\0\xff\x82", 3), "%00%FF%82"},  // a lead byte at the end stands alone
      {"%u", "%25u"},
  };
  // Every row must round-trip: unescaping the escaped text gives the input back, including zero
  // and 0xFF bytes and a literal %u, whose percent sign is escaped.
  for (const auto& r : rows) {
    text in(r.in.data(), r.in.size());
    EXPECT_EQ(str(escape_text(in)), r.escaped);
    EXPECT_EQ(str(unescape_text(escape_text(in))), r.in);
  }
  // Under EUC the same %u3042 maps to A4 A2 instead.
  g_kanji_code = k_kanji_euc;
  EXPECT_EQ(str(escape_text(text("\xa4\xa2"))), "%u3042");
  EXPECT_EQ(str(unescape_text(text("%u3042"))), "\xa4\xa2");
  g_kanji_code = k_kanji_sjis;
  // Incomplete or malformed escapes are copied, never read past.
  const char* kept[] = {"%", "%4", "%u30", "%u30G0", "%zz", "abc%", "%u"};
  for (const char* k : kept) EXPECT_EQ(str(unescape_text(text(k))), k) << k;
  // %u0041 and %41 both give A.
  EXPECT_EQ(str(unescape_text(text("%u0041%41"))), "AA");
  // The text's own bytes bound the walk, not a terminating zero inside it.
  text cut("%4\0" "1", size_t(4));
  // The four bytes "%4", a zero and "1" are copied unchanged, because the zero ends the hex
  // digits.
  EXPECT_EQ(unescape_text(cut).length(), 4u);
}

TEST_F(Builtin, Base64) {
  struct Row { std::string bytes; std::string encoded; };
  const Row rows[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(str(base64_encode(r.bytes.data(), r.bytes.size())), r.encoded);
    EXPECT_EQ(base64_decode(r.encoded.data(), r.encoded.size()), r.bytes);
  }
  EXPECT_EQ(base64_decode("Zm9v\r\nYmFy", 10), "foobar");  // other characters are skipped
  EXPECT_EQ(base64_decode("@AA", 3), std::string(3, '\0'));  // A four times: 24 zero bits
  EXPECT_EQ(base64_decode("@A", 2), "");                     // a run cut short
  // decode64 builds a Buffer through the hooks. encode64 takes only a Buffer, so a plain string
  // gives null, and decoding an empty or missing argument also gives null.
  g_new_buffer = fake_buffer;
  g_buffer_content = fake_buffer_content;
  variant b = call("decode64", {"Zm9v"});
  variable holder;
  holder.store(b);
  EXPECT_EQ(buffer_text(b), "foo");
  EXPECT_EQ(show(call("encode64", {b})), "STRING:\"Zm9v\"");
  EXPECT_TRUE(call("encode64", {"Zm9v"}).is_null());
  EXPECT_TRUE(call("decode64", {""}).is_null());
  EXPECT_TRUE(call("decode64").is_null());
}

TEST_F(Builtin, Json) {
  // The root array is held, so the whole tree is freed with the holder. The named array and the
  // hash are children of root, so they live as long as root does.
  auto* root = new Array();
  variable holder;
  holder.store(variant(static_cast<variable*>(root)));
  root->write(0, variant(int32_t(1)));
  root->write(1, variant("q\"\n"));
  root->write(3, variant(true));  // index 2 is missing
  auto* named = new Array(text("named"));  // {a: 1.5, b: null}: named members only
  auto* a = new variable(text("a"));
  a->store(variant(1.5));
  named->append_child(a);
  named->append_child(new variable(text("b")));
  root->append_child(named);
  // The named array is also stored at index 4 as an element.
  root->write(4, variant(static_cast<variable*>(named)));
  auto* obj = new hash(text("o"));
  auto* inner = new Array(text("list"));
  inner->write(0, variant("x"));
  obj->append_child(inner);
  // A child whose name starts with $ is left out of the JSON, as the expected text shows.
  auto* dollar = new variable(text("$internal"));
  obj->append_child(dollar);
  root->append_child(obj);
  root->write(5, variant(static_cast<variable*>(obj)));
  // The missing index 2 and the value-less b both become null, and the quote and newline in the
  // string are escaped.
  EXPECT_EQ(str(to_json(holder.value())),
            "[1,\"q\\\"\\n\",null,true,{\"a\":1.5,\"b\":null},{\"list\":[\"x\"]}]");
  // toJSON of a string gives its quoted JSON form, and of an integer its digits.
  EXPECT_EQ(show(call("System.toJSON", {"s"})), "STRING:\"\\\"s\\\"\"");
  EXPECT_EQ(show(call("System.toJSON", {int32_t(3)})), "STRING:\"3\"");
  auto* empty = new Array();
  // Storing the empty array drops root and its whole tree.
  holder.store(variant(static_cast<variable*>(empty)));
  EXPECT_EQ(str(to_json(holder.value())), "[]");
  // A cycle ends at the depth limit instead of recursing forever.
  auto* loop = new hash(text("loop"));
  auto* self = new variable(text("self"));
  loop->append_child(self);
  self->store(variant(static_cast<variable*>(loop)));
  holder.store(variant(static_cast<variable*>(loop)));
  std::string cyclic = str(to_json(holder.value()));
  EXPECT_NE(cyclic.find("null"), std::string::npos);
  // Clearing self breaks the cycle before holder is destroyed.
  self->store(variant());
}

// ---- document, Head, Query ----

TEST_F(Builtin, DocumentFunctions) {
  // write joins its arguments with nothing between them, showing true as true and undefined as
  // null; writeln and println add a newline. That makes 13 + 2 + 1 + 2 = 18 characters.
  call("write", {"a", int32_t(1), 2.5, true, variant()});
  call("writeln", {"b"});
  call("print", {"c"});
  call("document.println", {int32_t(7)});
  EXPECT_EQ(show(call("document.length")), "INT:18");
  // pop returns the buffered text and empties the buffer.
  EXPECT_EQ(show(call("document.pop")), "STRING:\"a12.5truenullb\\nc7\\n\"");
  EXPECT_EQ(show(call("document.length")), "INT:0");
  call("Document.write", {"x"});
  // avoid drops the buffer and returns true, so nothing is left to take.
  EXPECT_EQ(show(call("document.avoid")), "BOOL:true");
  EXPECT_EQ(output(), "");
  // write returns an empty string.
  EXPECT_EQ(show(call("write", {"y"})), "STRING:\"\"");
  testing::internal::CaptureStdout();
  EXPECT_EQ(show(call("document.buffer", {false})), "BOOL:true");  // switching off flushes
  // document.buffer returns the previous setting.
  EXPECT_EQ(show(call("document.buffer", {true})), "BOOL:false");
  call("document.print", {"z"});
  call("document.close");
  // y was flushed when buffering was switched off, and z went straight out.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "yz");
}

// The header is process-wide and cannot be put back: the binding runs in a child process.
void check_head_binding() {
  variable* head = builtin_search("Head");
  // putValue drops the trailing line breaks.
  call("Head.putValue", {"Content-Type: text/plain\r\n\n"});
  EXPECT_EQ(show(call("Head.getValue")), "STRING:\"Content-Type: text/plain\"");
  call("Head.append", {"X-A: 1\n"});
  // A plain append starts a new header line after \r\n with its own trailing newline dropped; with
  // false it adds to the last line instead.
  call("Head.append", {"; q", false});
  variant v;
  head->get_value(v);
  EXPECT_EQ(show(v), "STRING:\"Content-Type: text/plain\\r\\nX-A: 1; q\"");
  head->set_value(variant(""));  // an empty text changes nothing
  head->set_value(variant(int32_t(1)));
  head->get_value(v);
  EXPECT_EQ(show(v), "STRING:\"Content-Type: text/plain\\r\\nX-A: 1; q\"");
  // A non-empty text replaces the whole header.
  head->set_value(variant("Status: 302"));
  EXPECT_EQ(show(call("Head.getValue")), "STRING:\"Status: 302\"");
  unsetenv("SERVER_NAME");  // outside CGI nothing is written
  EXPECT_EQ(show(call("Head.output")), "BOOL:false");
  EXPECT_TRUE(call("Head.archive").is(vtype::string));
  // _Exit skips destructors and exit handlers; the exit code carries the child's failure state
  // back to EXPECT_EXIT.
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST_F(Builtin, HeadBinding) {
  // EXPECT_EXIT runs the binding in a child process and expects exit code 0, so the header of the
  // parent test process is never touched.
  EXPECT_EXIT(check_head_binding(), testing::ExitedWithCode(0), "");
}

TEST_F(Builtin, QueryParameters) {
  text saved = request::query();
  // The query covers a repeated key, a key with no value, escaped names and values, a Head key,
  // and a colon between a name and its value.
  request::set_query(text("a=1&b=x+y&a=2&flag&%41=%u3042&Head=z&_M_:f"));
  variant q;
  builtin_search("Query")->get_value(q);
  // The raw query reads back unchanged.
  EXPECT_EQ(show(q), "STRING:\"a=1&b=x+y&a=2&flag&%41=%u3042&Head=z&_M_:f\"");
  run_cases({
      {"Query.getParameter", {"b"}, "STRING:\"x y\""},
      {"Query.getParameter", {"a"}, "STRING:\"1\""},  // the first of several
      {"Query.getParameter", {"flag"}, "STRING:\"\""},
      {"Query.getParameter", {"A"}, "STRING:\"\x82\xa0\""},
      {"Query.getParameter", {"Head"}, "STRING:\"z\""},  // kept out of the globals, not here
      {"Query.getParameter", {"_M_"}, "STRING:\"f\""},
      {"Query.getParameter", {"none"}, "NULL:null"},
  });
  // getHash groups a repeated key into an array, keeping keys in the order they first appear.
  variant h = call("Query.getHash");
  variable holder;
  holder.store(h);
  EXPECT_EQ(str(to_json(h)),
            "{\"a\":[\"1\",\"2\"],\"b\":\"x y\",\"flag\":\"\",\"A\":\"\x82\xa0\",\"Head\":\"z\","
            "\"_M_\":\"f\"}");
  // A handed-over hash answers getHash and getParameter from then on.
  call("Query.setValue", {"k=v"});
  EXPECT_EQ(show(call("Query.getValue")), "STRING:\"k=v\"");
  // After setHash, toHash returns the same entity, and getParameter finds both b from the hash and
  // k from the new query.
  call("Query.setHash", {h});
  EXPECT_EQ(call("Query.toHash").entity(), h.entity());
  EXPECT_EQ(show(call("Query.getParameter", {"b"})), "STRING:\"x y\"");
  EXPECT_EQ(show(call("Query.getParameter", {"k"})), "STRING:\"v\"");
  // After undefined is handed over, b is found in neither the hash nor the current query.
  call("Query.setHash", {variant()});
  EXPECT_EQ(show(call("Query.getParameter", {"b"})), "NULL:null");
  // Puts back the query saved at the start.
  request::set_query(saved);
}

// ---- standard streams and ABORT ----

TEST_F(Builtin, StdoutPutWritesInPiecesAndCounts) {
  g_new_buffer = fake_buffer;
  g_buffer_content = fake_buffer_content;
  std::string big(150000, 'x');
  // A marker byte in the middle checks that the pieces go out in order.
  big[60000] = 'y';
  variant b = fake_buffer(big.data(), big.size(), big.size());
  variable holder;
  holder.store(b);
  testing::internal::CaptureStdout();
  // put returns the number of bytes written: all 150000 for a buffer, 4 for a string and 0 for an
  // integer.
  variant n = call("STDOUT.put", {b});
  variant m = call("STDOUT.put", {"tail"});
  variant z = call("STDOUT.put", {int32_t(5)});
  call("STDOUT.flush");
  std::string written = testing::internal::GetCapturedStdout();
  EXPECT_EQ(show(n), "INT:150000");
  EXPECT_EQ(show(m), "INT:4");
  EXPECT_EQ(show(z), "INT:0");
  EXPECT_EQ(written, big + "tail");
}

TEST_F(Builtin, StdinReadsFromAReopenedFile) {
  std::string path = testing::TempDir() + "orv_builtin_stdin.txt";
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fputs("first line\nsecond\nrest", f);
  fclose(f);
  // Descriptor 0 is saved because STDIN.open points standard input at the file. dup2 puts it back,
  // and clearerr drops the end-of-file state.
  int saved = dup(0);
  EXPECT_EQ(show(call("STDIN.open", {variant(text(path.c_str()))})), "BOOL:true");
  EXPECT_EQ(show(call("STDIN.readLine", {int32_t(100)})), "STRING:\"first line\\n\"");
  // A limit of 4 yields only 3 characters, and a limit of 0 or no limit gives null.
  EXPECT_EQ(show(call("STDIN.readLine", {int32_t(4)})), "STRING:\"sec\"");
  EXPECT_TRUE(call("STDIN.readLine", {int32_t(0)}).is_null());
  EXPECT_TRUE(call("STDIN.readLine").is_null());
  // get with a huge count returns the rest of the file as a Buffer, after which input is at its
  // end.
  EXPECT_EQ(held_buffer_bytes(call("STDIN.get", {int32_t(1000000000)})), "ond\nrest");
  EXPECT_TRUE(call("STDIN.readLine", {int32_t(10)}).is_null());  // at the end
  EXPECT_EQ(show(call("STDIN.length")), "INT:0");
  EXPECT_EQ(show(call("STDIN.open", {"/no/such/file"})), "BOOL:false");
  dup2(saved, 0);
  close(saved);
  clearerr(stdin);
  unlink(path.c_str());
}

TEST_F(Builtin, AbortOnlyAboveWarningLevelZero) {
  variant v;
  // At warning level 0, reading ABORT does nothing and starts no unwinding. Above 0 it leaves an
  // AbortException pending.
  builtin_search("ABORT")->get_value(v);
  EXPECT_TRUE(v.is_null());
  EXPECT_FALSE(g_unwinding);
  g_warning_level = 1;
  builtin_search("ABORT")->get_value(v);
  EXPECT_EQ(pending(), "AbortException:ABORT");
}

}  // namespace
