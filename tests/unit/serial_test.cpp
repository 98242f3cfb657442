// The text form of values: scalar forms with and without packing, and the definition and
// reference forms of objects (self-containment, sharing, names beginning with "_").
#include "scripter/serial.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "scripter/array.h"
#include "scripter/class.h"

namespace {

using namespace orv;

std::string str(const text& t) { return std::string(t.view()); }

std::string serial_of(const object* o) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", o->serial());
  return buf;
}

TEST(Serial, ScalarForms) {
  struct Row {
    variant value;
    bool packed;
    const char* want;
  };
  const Row rows[] = {
      {variant(), true, ""},
      {variant(int32_t(9999999)), true, "9999999"},
      {variant(int32_t(-9999999)), true, "-9999999"},
      {variant(int32_t(10000000)), true, "%IgJaYAA"},
      {variant(int32_t(-10000000)), true, "%IgGln/w"},
      {variant(int32_t(10000000)), false, "10000000"},
      {variant(int32_t(INT32_MIN)), true, "%IAAAAgA"},
      {variant(1.5), false, "%RAAAAAAAA+D8"},
      {variant(true), false, "%T"},
      {variant(false), true, "%F"},
      {variant(text()), true, "%SAAAAAA"},
      {variant(text("abc")), true, "%SBAAAAAYWJj"},
      {variant(text("a\"b")), false, "\"a\\\"b\""},
      {variant(text()), false, "\"\""},
  };
  for (const auto& r : rows)
    EXPECT_EQ(str(serialize(r.value, true, r.packed)), r.want) << r.want;
}

TEST(Serial, SelfContainingObject) {
  auto* o = new Array();
  auto* self = new variable(text("self"));
  o->append_child(self);
  self->set_value(variant(static_cast<variable*>(o)));
  std::string s = serial_of(o);
  EXPECT_EQ(str(serialize(variant(static_cast<variable*>(o)), true, false)),
            "object/*def=" + s + "*/{self=object/*ref=" + s + "*/{}}");
  delete o;  // its member was its only referrer
}

TEST(Serial, SharedMemberAndUnderscoreNames) {
  auto* shared = new Array();
  shared->write(0, variant(int32_t(1)));
  auto* o = new Object(text("_hidden"));
  for (const char* name : {"_a", "b"}) {
    auto* m = new variable(text(name));
    o->append_child(m);
    m->set_value(variant(static_cast<variable*>(shared)));
  }
  auto* inner = new Object(text("inner"));
  o->append_child(inner);  // a child that is itself the entity it holds: ":" and its name
  std::string s = serial_of(o), t = serial_of(shared), u = serial_of(inner);
  EXPECT_EQ(str(serialize(variant(static_cast<variable*>(o)), true, false)),
            "object/*def=" + s + "*/{_a=object/*def=" + t + "*/{1},b=object/*ref=" + t +
                "*/{},inner:object/*def=" + u + "*/inner{}}");
  // A new top-level serialisation starts a new visited list; a continuation keeps it.
  variant sv(static_cast<variable*>(shared));
  EXPECT_EQ(str(serialize(sv, true, false)), "object/*def=" + t + "*/{1}");
  EXPECT_EQ(str(serialize(sv, true, false, true)), "object/*ref=" + t + "*/{}");
  delete o;
}

}  // namespace
