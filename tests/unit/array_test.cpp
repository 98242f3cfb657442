// Array storage: segment placement, range insertion and removal, length trimming, and element
// lifetimes, checked against a plain map of index to value.
#include "scripter/array.h"
#include "scripter/fastpath.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

using orv::Array;
using orv::text;
using orv::variable;
using orv::variant;

namespace {

using segs = std::vector<std::pair<int64_t, int32_t>>;

segs segments_of(const Array& a) {
  segs out;
  for (const auto& s : a.segments()) out.emplace_back(s.start, s.count);
  return out;
}

int32_t int_at(Array& a, int32_t i) {
  variable* e = a.element_at(i);
  return e && e->value().is(orv::vtype::integer) ? e->value().as_int() : -1;
}

TEST(ArrayStorage, WritesPlaceSegments) {
  struct Row { std::vector<int32_t> writes; segs want; };
  const Row rows[] = {
      {{20000}, {{16384, 3617}}},
      {{20000, 5}, {{0, 6}, {16384, 3617}}},
      {{0, 8191, 8192}, {{0, 8192}, {8192, 1}}},
      {{3, 1}, {{0, 4}}},
      {{-1}, {}},
  };
  for (const auto& r : rows) {
    Array a;
    for (int32_t i : r.writes) a.put_element(i, i);
    EXPECT_EQ(segments_of(a), r.want) << "first write " << r.writes[0];
  }
  Array a;
  a.put_element(20000, 1);
  int present = 0;
  for (int32_t i = 16384; i < 20000; ++i) present += a.element_at(i) != nullptr;
  EXPECT_EQ(present, 0) << "slots before the written one stay empty";
  EXPECT_EQ(a.element_at(20000)->name(), "$ELEMENT");
  EXPECT_EQ(a.element_at(20001), nullptr);
  EXPECT_EQ(a.element_at(5), nullptr);
  EXPECT_EQ(a.length(), 20001);

  // A full segment shifted up by an insertion keeps its slots reachable when a write past its
  // window adds the next segment.
  Array shifted;
  for (int32_t i = 0; i < 8192; ++i) shifted.put_element(i, i);
  shifted.insert_range(0, 5);
  shifted.put_element(8200, -2);
  EXPECT_EQ(segments_of(shifted), (segs{{5, 8192}, {8197, 4}}));
  EXPECT_EQ(int_at(shifted, 8196), 8191);
}

TEST(ArrayStorage, InsertAndRemoveSplitAndShift) {
  struct Row { int32_t first, last; bool insert; int32_t at, count;
               segs want; std::vector<std::pair<int32_t, int32_t>> reads; };
  const Row rows[] = {
      {0, 9, true, 3, 2, {{0, 3}, {5, 7}}, {{2, 2}, {3, -1}, {4, -1}, {5, 3}, {11, 9}}},
      {0, 9, true, 0, 1, {{1, 10}}, {{0, -1}, {1, 0}}},
      {0, 9, true, 50, 1, {{0, 10}}, {{9, 9}}},
      {0, 9, false, 2, 3, {{0, 2}, {2, 5}}, {{1, 1}, {2, 5}, {6, 9}, {7, -1}}},
      {0, 9, false, 0, 10, {}, {{0, -1}}},
      {8190, 8194, false, 8191, 2, {{0, 8191}, {8191, 2}}, {{8190, 8190}, {8191, 8193}, {8192, 8194}}},
      {8190, 8194, true, 8192, 8192, {{0, 8192}, {16384, 3}}, {{16384, 8192}}},
  };
  for (const auto& r : rows) {
    Array a;
    for (int32_t i = r.first; i <= r.last; ++i) a.put_element(i, i);
    if (r.insert)
      a.insert_range(r.at, r.count);
    else
      a.remove_range(r.at, r.count);
    std::string where = (r.insert ? "insert " : "remove ") + std::to_string(r.at);
    EXPECT_EQ(segments_of(a), r.want) << where;
    for (auto [index, want] : r.reads) EXPECT_EQ(int_at(a, index), want) << where << " @" << index;
  }
}

// Random writes, inserts, removals and erasures agree with a map model, element for element. `span`
// bounds the indexes: a small span keeps the work at the front of the array, where segments
// take and give back the free slots below their first used one.
void check_against_model(uint32_t seed, int32_t span, int32_t max_count) {
  std::mt19937 rng(seed);
  Array a;
  std::map<int64_t, int32_t> model;
  auto pick = [&](int32_t n) { return int32_t(rng() % uint32_t(n)); };
  for (int step = 0; step < 400; ++step) {
    int32_t at = pick(span), count = 1 + pick(max_count);
    switch (pick(5)) {
      case 0:
      case 1:
        a.put_element(at, step);
        model[at] = step;
        break;
      case 2: {
        a.insert_range(at, count);
        std::map<int64_t, int32_t> next;
        for (auto [k, v] : model) next[k >= at ? k + count : k] = v;
        model.swap(next);
        break;
      }
      case 3: {
        a.remove_range(at, count);
        std::map<int64_t, int32_t> next;
        for (auto [k, v] : model)
          if (k < at || k >= at + count) next[k >= at + count ? k - count : k] = v;
        model.swap(next);
        break;
      }
      case 4:
        a.erase(at);
        model.erase(at);
        break;
    }
    // A read after every change: the segment found last must never outlive the list.
    int32_t probe = pick(span + max_count);
    auto it = model.find(probe);
    ASSERT_EQ(int_at(a, probe), it == model.end() ? -1 : it->second) << "step " << step << " @" << probe;
    if (step % 40 == 0) {
      int64_t last = model.empty() ? -1 : model.rbegin()->first;
      ASSERT_EQ(a.length(), last + 1) << "step " << step;
    }
  }
  for (int32_t i = 0; i < 60000; ++i) {
    auto it = model.find(i);
    ASSERT_EQ(int_at(a, i), it == model.end() ? -1 : it->second) << "index " << i;
  }
}

TEST(ArrayStorage, AgreesWithAModel) {
  check_against_model(7, 20000, 9000);
  check_against_model(11, 4, 3);
  check_against_model(12, 40, 2);
}

// Work at the front moves no element: each one keeps its slot (its identity) and the
// segments fill up instead of multiplying.
TEST(ArrayStorage, FrontInsertionAndRemovalMoveNothing) {
  Array a;
  for (int32_t i = 0; i < 20000; ++i) {
    a.insert_range(0, 1);
    a.put_element(0, i);
  }
  EXPECT_EQ(a.length(), 20000);
  EXPECT_LE(a.segments().size(), 4u);
  variable* last = a.element_at(19999);
  EXPECT_EQ(int_at(a, 0), 19999);
  EXPECT_EQ(int_at(a, 19999), 0);
  for (int32_t i = 0; i < 19990; ++i) a.remove_range(0, 1);
  EXPECT_EQ(a.element_at(9), last) << "the same element, never copied";
  EXPECT_EQ(int_at(a, 0), 9);
  EXPECT_EQ(a.length(), 10);
  EXPECT_LE(a.segments().size(), 2u);
}

TEST(ArrayStorage, EraseEmptiesOneSlot) {
  Array a;
  for (int32_t i = 0; i < 5; ++i) a.put_element(i, i);
  a.put_element(9000, 9);
  a.erase(2);
  EXPECT_EQ(a.element_at(2), nullptr);
  EXPECT_EQ(int_at(a, 3), 3) << "nothing moves";
  a.erase(9000);
  EXPECT_EQ(segments_of(a), (segs{{0, 5}})) << "an emptied segment is freed";
  a.erase(4);
  a.erase(3);
  EXPECT_EQ(segments_of(a), (segs{{0, 2}})) << "empty slots at the end are released";
  a.erase(7);  // nothing there
  EXPECT_EQ(a.length(), 2);
}

TEST(ArrayStorage, LengthTrimsTrailingUndefined) {
  Array a;
  a.put_element(0, 1);
  a.put_element(1, 2);
  a.put_element(2, 3);
  a.put_element(9000, variant());  // a whole trailing segment of nothing
  orv::watch<variable> third;
  third = a.element_at(2);
  a.element_at(2)->set_value(variant());
  EXPECT_EQ(a.length(), 2);
  EXPECT_FALSE(third) << "the trimmed element is destroyed";
  EXPECT_EQ(segments_of(a), (segs{{0, 2}}));
  a.element_at(0)->set_value(variant());
  a.element_at(1)->set_value(variant());
  EXPECT_EQ(a.length(), 0);
  EXPECT_EQ(segments_of(a), segs{});
}

TEST(ArrayStorage, ElementsTakeTheArraysTypeAndComposition) {
  orv::object scope(text(), orv::k_kind_body);
  auto* a = new Array(text("a"));
  scope.append_child(a);
  a->set_flags(a->flags() | orv::k_flag_composition);
  a->type().code = 1;
  auto* target = new orv::object(text("t"), orv::k_kind_data);
  scope.append_child(target);
  a->put_element(0, variant(target));
  variable* e = a->element_at(0);
  EXPECT_TRUE(e->flags() & orv::k_flag_composition);
  EXPECT_EQ(e->type().code, 1u);
  orv::watch<orv::object> t;
  t = target;
  a->remove_range(0, 1);
  EXPECT_FALSE(t) << "a composed element destroys what it refers to";
}

TEST(ArrayStorage, ElementsAndArrayDieCleanly) {
  orv::object scope(text(), orv::k_kind_body);
  auto* a = new Array;
  scope.append_child(a);
  a->put_element(3, 7);
  delete a->element_at(3);  // an element destroyed from outside empties its slot
  EXPECT_EQ(a->element_at(3), nullptr);

  a->put_element(4, 8);
  auto* ref = new variable(text("r"));
  scope.append_child(ref);
  ref->link(a->element_at(4));
  delete a;
  EXPECT_EQ(ref->target(), nullptr) << "a referrer lets go of a destroyed element";
}

}  // namespace

namespace {

// These tests are about the plain slots the fast path keeps, whatever ORV_FAST says.
struct fast_path {
  explicit fast_path(bool on) : was(orv::g_fast) { orv::g_fast = on; }
  ~fast_path() { orv::g_fast = was; }
  bool was;
};

// Plain values live in their slots; an Element made for one goes back to a plain slot at the
// statement's end unless something holds it.
TEST(ArraySlots, PlainValuesRoundTripThroughElements) {
  fast_path on(true);
  const variant values[] = {variant(7), variant(-0.0), variant(true), variant(),
                            variant(text("a string longer than the inline bytes"))};
  for (bool via_element : {false, true}) {
    Array a;
    for (int32_t i = 0; i < 5; ++i) a.put_element(i, values[i]);
    size_t mark = orv::elements_mark();
    if (via_element) {
      for (int32_t i = 0; i < 5; ++i) ASSERT_NE(a.element_at(i), nullptr);
      EXPECT_EQ(a.element_count(), 5);
    }
    orv::settle_elements(mark);
    for (int32_t i = 0; i < 5; ++i) {
      variant got;
      ASSERT_TRUE(a.element_value(i, got)) << i;
      EXPECT_EQ(got.type(), values[i].type()) << i;
      EXPECT_EQ(got.to_text(), values[i].to_text()) << i;
    }
    variant none;
    EXPECT_FALSE(a.element_value(5, none));
    EXPECT_EQ(a.element_count(), 0);
    EXPECT_EQ(a.length(), 5) << "a trailing undefined slot stays below a defined one";
  }
}

// A pooled call's arguments are cleared keeping their storage: the next call's values read
// back alone, Elements still die, and arrays of another shape are cleared as usual.
TEST(ArraySlots, ClearKeepingStorage) {
  fast_path on(true);
  const variant long_text(text("a string longer than the inline bytes"));
  Array a;
  a.put_element(0, long_text);
  a.put_element(1, 5);
  size_t mark = orv::elements_mark();
  ASSERT_NE(a.element_at(1), nullptr);
  a.clear_keeping_storage();
  orv::settle_elements(mark);
  EXPECT_EQ(a.length(), 0);
  EXPECT_EQ(a.element_count(), 0);
  a.put_element(0, 7);
  EXPECT_EQ(a.length(), 1);
  EXPECT_EQ(segments_of(a), (segs{{0, 1}}));
  EXPECT_EQ(int_at(a, 0), 7);

  Array shifted;
  for (int32_t i = 0; i < 3; ++i) shifted.put_element(i, long_text);
  shifted.insert_range(0, 2);
  shifted.clear_keeping_storage();
  EXPECT_EQ(segments_of(shifted), segs{});
}

TEST(ArraySlots, FastPathOffKeepsElements) {
  fast_path off(false);
  Array a;
  for (int32_t i = 0; i < 3; ++i) a.put_element(i, 3 - i);
  size_t mark = orv::elements_mark();
  a.element_at(0);
  orv::settle_elements(mark);
  EXPECT_EQ(a.element_count(), 3);
  EXPECT_FALSE(a.sort_plain(3, false));
}

TEST(ArraySlots, HeldElementsStayElements) {
  fast_path on(true);
  orv::object scope(text(), orv::k_kind_body);
  auto* a = new Array(text("a"));
  scope.append_child(a);
  for (int32_t i = 0; i < 4; ++i) a->put_element(i, i);
  EXPECT_EQ(a->element_count(), 0);
  size_t mark = orv::elements_mark();
  a->element_at(0);
  auto* ref = new variable(text("r"));
  scope.append_child(ref);
  ref->link(a->element_at(1));
  orv::watch<variable> watched;
  watched = a->element_at(2);
  auto* target = new orv::object(text("t"), orv::k_kind_data);
  scope.append_child(target);
  a->element_at(3)->set_value(variant(target));
  EXPECT_EQ(a->element_count(), 4);
  orv::settle_elements(mark);
  EXPECT_EQ(a->element_count(), 3) << "only the unheld one goes back to a plain slot";
  EXPECT_TRUE(watched);
  // Once the reference lets go, the statement that next meets the Element settles it.
  mark = orv::elements_mark();
  ref->unlink_target();
  ASSERT_NE(a->element_at(1), nullptr);
  orv::settle_elements(mark);
  EXPECT_EQ(a->element_count(), 2);
  a->put_element(3, 9);  // a plain value into an Element's slot keeps the Element
  EXPECT_EQ(a->element_count(), 2);
  variant v;
  ASSERT_TRUE(a->element_value(1, v));
  EXPECT_EQ(v.as_int(), 1);
  ASSERT_TRUE(a->element_value(3, v));
  EXPECT_EQ(v.as_int(), 9);
}

TEST(ArraySlots, ElementDestroyedBeforeItsStatementEnds) {
  fast_path on(true);
  auto* a = new Array;
  a->put_element(0, 1);
  size_t mark = orv::elements_mark();
  ASSERT_NE(a->element_at(0), nullptr);
  a->put_element(1, 2);
  delete a;  // the Element dies first; settling must not touch it
  orv::settle_elements(mark);
  Array b;
  b.put_element(0, 3);
  mark = orv::elements_mark();
  ASSERT_NE(b.element_at(0), nullptr);
  b.erase(0);
  orv::settle_elements(mark);
  EXPECT_EQ(b.length(), 0);
}

TEST(ArraySlots, SortPlainTakesUniformArraysOnly) {
  fast_path on(true);
  struct Row { std::vector<variant> in; bool descending; bool sorted; std::string want; };
  const Row rows[] = {
      {{3, -1, 2, 2}, false, true, "-1 2 2 3"},
      {{3, -1, 2, 2}, true, true, "3 2 2 -1"},
      {{text("b"), text("B"), text("ab"), text("")}, false, true, " B ab b"},
      {{1, 2.5, 0}, false, true, "0 1 2.5"},
      {{1, text("x")}, false, false, "1 x"},           // mixed kinds: the exchange sort
      {{text("x"), 1}, false, false, "x 1"},
      {{1, variant(), 0}, false, false, "1 null 0"},   // an undefined slot: the exchange sort
  };
  for (const Row& r : rows) {
    Array a;
    for (size_t i = 0; i < r.in.size(); ++i) a.put_element(int32_t(i), r.in[i]);
    EXPECT_EQ(a.sort_plain(int32_t(r.in.size()), r.descending), r.sorted) << r.want;
    std::string got;
    for (size_t i = 0; i < r.in.size(); ++i) {
      variant v;
      a.element_value(int32_t(i), v);
      got += (i ? " " : "") + std::string(v.to_text().view());
    }
    EXPECT_EQ(got, r.want);
  }
  Array held;
  held.put_element(0, 2);
  held.put_element(1, 1);
  variable ref;
  ref.link(held.element_at(0));
  EXPECT_FALSE(held.sort_plain(2, false)) << "an Element in the range: the exchange sort";
}

}  // namespace
