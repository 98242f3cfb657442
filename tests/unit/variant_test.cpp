// Values: comparison, arithmetic, conversions, type names, value methods, and the
// entity-dependent branches (references, dumps, Array set operations) against small doubles.
#include "scripter/variant.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "scripter/array.h"
#include "scripter/enum.h"
#include "scripter/report.h"
#include "scripter/rootobj.h"

using orv::object;
using orv::text;
using orv::variable;
using orv::variant;
using orv::vtype;

namespace {

// The message each failing ordering comparison reports; the Ordering test checks every captured
// report against this exact text.
const std::string k_illegal_type = "Illegal type operation";
// The text truth() is expected to report at warning level 3 for a number. It is compared byte for
// byte, so these escapes must stay exactly as written.
const std::string k_not_bool = "Runtime Error: \x98\x5f\x97\x9d\x92\x6c\x82\xc5\x82\xcd\x82\xa0"
                               "\x82\xe8\x82\xdc\x82\xb9\x82\xf1";
// The text expected at warning level 2 when truth() meets a value that is neither a bool nor a
// number, such as a string.
const std::string k_not_bool_or_number =
    "Runtime Error: \x98\x5f\x97\x9d\x92\x6c\x81\x45\x90\x94\x92\x6c\x82\xc5\x82\xcd\x82\xa0"
    "\x82\xe8\x82\xdc\x82\xb9\x82\xf1";

// Every report the sink received, in arrival order. SetUp clears it for each test, and take_report
// or explicit clears make counts apply to a single row.
std::vector<std::string> g_reports;

// Captures reports and restores the process-wide settings after each test.
class Values : public ::testing::Test {
 protected:
  // Installs a sink that both records each report and asserts it is a warning. A report raised as
  // an error fails the test at the call that raised it, not later.
  void SetUp() override {
    g_reports.clear();
    orv::g_report_sink = [](std::string_view m, bool warning) {
      EXPECT_TRUE(warning) << "value reports are warnings";
      g_reports.emplace_back(m);
    };
  }
  // Resets three process-wide globals. A test may raise the warning level or set unwinding partway
  // through without affecting which reports later tests see.
  void TearDown() override {
    orv::g_report_sink = nullptr;
    orv::g_warning_level = 0;
    orv::g_unwinding = false;
  }
  // The single report made since the last call, or "" when there was none.
  static std::string take_report() {
    // Returns the latest report but also requires that no more than one arrived. A row that
    // reports twice therefore fails instead of passing on its last message.
    std::string r = g_reports.empty() ? "" : g_reports.back();
    EXPECT_LE(g_reports.size(), 1u);
    g_reports.clear();
    return r;
  }
};

// Copies exactly length() bytes, so any content after an embedded zero byte is kept for
// comparison.
std::string str(const text& t) { return std::string(t.c_str(), t.length()); }
// The spelling used in failure messages. It carries the type tag, so "int:5" and "real:5" stay
// distinguishable.
std::string show(const variant& v) { return str(v.value_description()); }

// Same tag and equal content (equals alone would take 1 for 1.0).
void expect_same(const variant& got, const variant& want, const std::string& where) {
  // The tag check is what makes 1 and 1.0 differ here, since equals() alone treats them as equal.
  EXPECT_EQ(got.type(), want.type()) << where << ": got " << show(got);
  EXPECT_TRUE(got.equals(want)) << where << ": got " << show(got) << ", want " << show(want);
}

// Entities live under a scope object, as the interpreter's do: a parentless entity is freed
// when its last referrer lets go, which a stack object must never be.
struct scope_holder {
  // A body-kind object with an empty name. Each helper below appends what it creates under it, so
  // no entity in a test is parentless.
  object root{text(), orv::k_kind_body};
  // A new Array under the scope; a null in `values` leaves that slot absent.
  orv::Array* array(const std::vector<variant>& values = {}) {
    // Builds the Array and attaches it to root before filling it, so it already has a parent when
    // values go in.
    auto* a = new orv::Array;
    root.append_child(a);
    int32_t i = 0;
    for (const auto& v : values) {
      // The index still advances past a null, so {1, variant(), 3} fills slots 0 and 2 and leaves
      // slot 1 absent. Dumps expects that to print as "{1,,3}".
      if (!v.is_null()) a->put_element(i, v);
      ++i;
    }
    return a;
  }
  template <typename T>
  T* add(T* e) {
    // Appends and returns the same pointer with its own type, so callers can write scope.add(new
    // variable(...)) and keep using the result.
    root.append_child(e);
    return e;
  }
};

// A wrapper-kind object whose native_data points at its own wrapper member. The pointer is valid
// only while the test_wrapper lives, so in Dumps it sits on the stack for the whole test.
class test_wrapper : public object {
 public:
  test_wrapper(const char* name, variant v)
      : object(text(name), orv::k_kind_wrapper), wrapped_(v) {}
  // The const_cast is needed because native_data is a const method that returns a non-const void
  // pointer.
  void* native_data() const override { return const_cast<orv::wrapper*>(&wrapped_); }

 private:
  orv::wrapper wrapped_;
};

// A block-kind object with an empty name. EntityTypeNames expects its lower type name to be
// "block:" followed by this description text.
class test_block : public object {
 public:
  test_block() : object(text(), orv::k_kind_block) {}
  text description_text() const override { return text("while"); }
};

using binary_op = void (variant::*)(const variant&);

TEST_F(Values, StaysSmallAndInline) {
  // Checked at compile time, so growing the variant's layout past 56 bytes breaks the build rather
  // than a test.
  static_assert(sizeof(variant) <= 56);
  // Eleven bytes is short enough to be held inline.
  variant s("eleven byte");  // 11 bytes: inline
  variant copy = s;
  // The check is that the copy's string bytes lie inside the copy's own storage. That fails if a
  // short string is kept in a separate buffer instead.
  auto* base = reinterpret_cast<const char*>(&copy);
  const char* bytes = copy.as_string().data();
  EXPECT_TRUE(bytes >= base && bytes < base + sizeof(variant));
  EXPECT_TRUE(variant().is_null());
  // A null variable pointer yields a null-tagged value, not an object reference.
  EXPECT_EQ(variant(static_cast<variable*>(nullptr)).type(), vtype::null);
}

// Ints and reals compare by numeric value, strings never equal numbers, and bools never equal
// ints. A literal "" equals a default text. The 0.1 + 0.2 row shows there is no tolerance in real
// comparison.
TEST_F(Values, Equality) {
  struct Row { variant a, b; bool want; };
  const Row rows[] = {
      {1, 1.0, true},           {1.0, 1, true},          {"1", 1, false},
      {1, "1", false},          {true, 1, false},        {1, true, false},
      {variant(), variant(), true}, {variant(), 0, false}, {0, variant(), false},
      {"abc", "abc", true},     {"", text(), true},      {"a", "b", false},
      {true, true, true},       {true, false, false},    {2, 2.5, false},
      {0.1 + 0.2, 0.3, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.a.equals(r.b), r.want) << show(r.a) << " == " << show(r.b);
    // In every row not_equals must be the exact negation of equals.
    EXPECT_EQ(r.a.not_equals(r.b), !r.want) << show(r.a) << " != " << show(r.b);
  }
  // Equality never reports, even when the types cannot be compared.
  EXPECT_TRUE(g_reports.empty());
}

TEST_F(Values, Ordering) {
  struct Row { variant a, b; bool gt, lt, ge, le; int reports; };
  // A null against a number is false for all four operators and stays silent. A string against an
  // int, or a bool against a bool, returns false and reports once per operator, hence four. The
  // "\x90" row requires bytes to be compared as unsigned, so 0x90 sorts after 'a'.
  const Row rows[] = {
      {"abc", "abd", false, true, false, true, 0},
      {"b", "abc", true, false, true, false, 0},
      {"\x90", "a", true, false, true, false, 0},  // bytes compare unsigned
      {2, 1.5, true, false, true, false, 0},
      {2.5, 1.5, true, false, true, false, 0},
      {1, 1.0, false, false, true, true, 0},
      {variant(), 0, false, false, false, false, 0},
      {0, variant(), false, false, false, false, 0},
      {"a", 1, false, false, false, false, 4},  // each of >, <, >=, <= reports once
      {true, false, false, false, false, false, 4},
  };
  for (const auto& r : rows) {
    std::string where = show(r.a) + " vs " + show(r.b);
    // Cleared per row so the count belongs to this pair alone.
    g_reports.clear();
    EXPECT_EQ(r.a.greater(r.b), r.gt) << where;
    EXPECT_EQ(r.a.less(r.b), r.lt) << where;
    EXPECT_EQ(r.a.greater_equal(r.b), r.ge) << where;
    EXPECT_EQ(r.a.less_equal(r.b), r.le) << where;
    EXPECT_EQ(int(g_reports.size()), r.reports) << where;
    for (const auto& m : g_reports) EXPECT_EQ(m, k_illegal_type);
  }
  g_reports.clear();
  // While unwinding, an illegal comparison still returns false but makes no report.
  orv::g_unwinding = true;
  EXPECT_FALSE(variant("a").less(1));
  EXPECT_TRUE(g_reports.empty()) << "no diagnostics while unwinding";
}

TEST_F(Values, ArithmeticTable) {
  using V = variant;
  struct Row { const char* op; binary_op fn; V a, b, want; };
  // Each row calls a member through a pointer and checks the tag as well as the value. int + real
  // becomes real 1.5, but true + 1 stays the bool true and 1 + true stays the int 1. Int overflow
  // wraps: INT_MAX + 1 gives INT_MIN, and 65536 * 65536 gives 0. Division truncates toward zero
  // (-7 / 2 is -3). A zero divisor, or INT_MIN / -1, leaves the left side unchanged. String minus
  // string removes one occurrence ("banana" - "an" is "bana"), and a count of zero or less repeats
  // a string to "".
  const Row rows[] = {
      {"+", &V::add, 5, "x", "5x"},
      {"+", &V::add, "x", 5, "x5"},
      {"+", &V::add, "x", V(), "x"},
      {"+", &V::add, 1.5, "x", "1.5x"},
      {"+", &V::add, true, "x", "truex"},
      {"+", &V::add, "x", true, "xtrue"},
      {"+", &V::add, "x", 0.25, "x0.25"},
      {"+", &V::add, true, 1, true},
      {"+", &V::add, 1, true, 1},
      {"+", &V::add, 1, 0.5, 1.5},
      {"+", &V::add, V(), 3, 3},
      {"+", &V::add, INT_MAX, 1, INT_MIN},
      {"-", &V::subtract, 10, "3abc", 7},
      {"-", &V::subtract, 10, "x", 10},
      {"-", &V::subtract, 2.5, "1.5", 1.0},
      {"-", &V::subtract, 1, 0.5, 0.5},
      {"-", &V::subtract, INT_MIN, 1, INT_MAX},
      {"-", &V::subtract, "banana", "an", "bana"},
      {"-", &V::subtract, "abc", "", "abc"},
      {"-", &V::subtract, "abc", "x", "abc"},
      {"-", &V::subtract, "abc", 1, "abc"},
      {"-", &V::subtract, true, 1, true},
      {"-", &V::subtract, V(), 1, V()},
      {"*", &V::multiply, "abc", 3, "abcabcabc"},
      {"*", &V::multiply, 3, "ab", "ababab"},
      {"*", &V::multiply, "ab", 0, ""},
      {"*", &V::multiply, -2, "ab", ""},
      {"*", &V::multiply, 2, 1.5, 3.0},
      {"*", &V::multiply, 65536, 65536, 0},
      {"*", &V::multiply, 1.5, "x", 1.5},
      {"*", &V::multiply, "ab", 2.0, "ab"},
      {"/", &V::divide, 7, 2, 3},
      {"/", &V::divide, -7, 2, -3},
      {"/", &V::divide, 7, 0, 7},
      {"/", &V::divide, 7, 2.0, 3.5},
      {"/", &V::divide, 7.5, 0, 7.5},
      {"/", &V::divide, 7.5, 0.0, 7.5},
      {"/", &V::divide, INT_MIN, -1, INT_MIN},
      {"/", &V::divide, "a", 2, "a"},
      {"%", &V::remainder, -7, 2, -1},
      {"%", &V::remainder, 7, 0, 0},
      {"%", &V::remainder, 7.9, 2, 1.0},
      {"%", &V::remainder, -0.5, 3, -1.0},
      {"%", &V::remainder, 7, 2.5, 1},
      {"%", &V::remainder, 7.5, 0.0, 0.0},
      {"%", &V::remainder, INT_MIN, -1, 0},
      {"%", &V::remainder, 7.5, "2", 7.5},
      {"&=", &V::and_with, 6, 3, 2},
      {"&=", &V::and_with, 6, 1.5, 0},  // a real argument's integer field is 0
      {"&=", &V::and_with, true, 2, false},
      {"&=", &V::and_with, 1.5, 1, 1.5},
      {"|=", &V::or_with, 6, 3, 7},
      {"|=", &V::or_with, false, 0, false},
      {"|=", &V::or_with, false, 4, true},
      {"|=", &V::or_with, "a", 1, "a"},
      {"^=", &V::xor_with, 6, 3, 5},
      {"^=", &V::xor_with, true, true, false},
      {"^=", &V::xor_with, true, 2, true},
      {"^=", &V::xor_with, V(), 1, V()},
  };
  for (const auto& r : rows) {
    // A copy, because the operation mutates its receiver and the table is const.
    variant v = r.a;
    (v.*r.fn)(r.b);
    expect_same(v, r.want, show(r.a) + " " + r.op + " " + show(r.b));
  }
  // Default text formatting hides the representation error, giving "0.3", even though Equality
  // shows the sum does not equal 0.3.
  variant sum = 0.1;
  sum.add(0.2);
  EXPECT_EQ(str(sum.to_text()), "0.3");
  // Unlike ordering, mismatched types in arithmetic leave the value as the table shows without
  // reporting.
  EXPECT_TRUE(g_reports.empty()) << "type mismatches in arithmetic are silent";
}

TEST_F(Values, UnaryOperations) {
  struct Row { variant a; void (variant::*fn)(); variant want; };
  // Negating INT_MIN wraps back to INT_MIN, bitwise_not of 5 is -6, a real is left alone by
  // bitwise_not, and logical_not of "0" is false because any non-empty string is true.
  const Row rows[] = {
      {5, &variant::negate, -5},
      {INT_MIN, &variant::negate, INT_MIN},
      {1.5, &variant::negate, -1.5},
      {"a", &variant::negate, "a"},
      {5, &variant::bitwise_not, -6},
      {2.5, &variant::bitwise_not, 2.5},
      {0, &variant::logical_not, true},
      {"0", &variant::logical_not, false},
  };
  for (const auto& r : rows) {
    variant v = r.a;
    (v.*r.fn)();
    expect_same(v, r.want, show(r.a));
  }
  variant t = true;
  // The bool's integer field goes from 1 to -2 while its tag stays boolean. Truth stays true
  // because the field is non-zero, and the text is still "true".
  t.bitwise_not();  // stays a bool with integer -2, still true
  EXPECT_EQ(t.type(), vtype::boolean);
  EXPECT_EQ(t.int_field(), -2);
  EXPECT_TRUE(t.truth());
  EXPECT_EQ(str(t.to_text()), "true");
}

TEST_F(Values, Truth) {
  scope_holder scope;
  // An empty Array is still true, since it is a reference to an entity and not a count.
  orv::Array& empty = *scope.array();
  struct Row { variant v; bool want; };
  // Only an empty string is false among strings, so "0" and "false" are both true.
  const Row rows[] = {
      {variant(), false}, {0, false},       {-1, true},    {0.0, false}, {0.5, true},
      {"", false},        {"0", true},      {"false", true}, {false, false}, {true, true},
      {variant(&empty), true},
  };
  for (const auto& r : rows) EXPECT_EQ(r.v.truth(), r.want) << show(r.v);
  EXPECT_TRUE(g_reports.empty());
}

// At level 0 nothing is reported. Level 2 reports only values that are neither bool nor number,
// and level 3 also reports numbers. Setting unwinding silences level 3.
TEST_F(Values, TruthDiagnostics) {
  struct Row { int level; bool unwinding; variant v; std::string want; };
  const Row rows[] = {
      {0, false, "a", ""},
      {2, false, 1, ""},
      {2, false, "a", k_not_bool_or_number},
      {2, false, true, ""},
      {3, false, 1, k_not_bool},
      {3, false, true, ""},
      {3, true, 1, ""},
  };
  for (const auto& r : rows) {
    orv::g_warning_level = r.level;
    orv::g_unwinding = r.unwinding;
    (void)r.v.truth();
    EXPECT_EQ(take_report(), r.want) << "level " << r.level << " " << show(r.v);
  }
}

TEST_F(Values, ToText) {
  struct Row { variant v; const char* format; bool quoted; std::string want; };
  // Quoting affects strings only: it wraps them in quotes and escapes an inner quote with a
  // backslash. Conversions adapt to the value, so %d on 2.9 prints 2 and %s on 5 prints "5".
  // Specifiers the formatter does not accept, among them %n, %p, %*d, a lone % and %q, give the
  // plain text "5".
  const Row rows[] = {
      {variant(), nullptr, false, "null"},
      {true, nullptr, true, "true"},
      {-7, nullptr, false, "-7"},
      {1e20, nullptr, false, "1e+20"},
      {100.0, nullptr, false, "100"},
      {1 / 3.0, nullptr, false, "0.3333333333"},
      {"a\"b", nullptr, true, "\"a\\\"b\""},
      {"a\"b", nullptr, false, "a\"b"},
      {"", nullptr, true, "\"\""},
      {5, "%5.2f", false, " 5.00"},
      {3.14159, "%5.2f", false, " 3.14"},
      {255, "%04X", false, "00FF"},
      {-1, "%x", false, "ffffffff"},
      {2.9, "%d", false, "2"},
      {5, "%s!", false, "5!"},
      {2.5, "[%-5s]", false, "[2.5  ]"},
      {65, "%c", false, "A"},
      {5, "%lld", false, "5"},
      {5, "x=%d%%", false, "x=5%"},
      {5, "%d and %+d", false, "5 and +5"},
      {5, "%n", false, "5"},
      {5, "%p", false, "5"},
      {5, "%*d", false, "5"},
      {5, "%", false, "5"},
      {5, "%q", false, "5"},
      {5, "%#d", false, "5"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(str(r.v.to_text(r.format, r.quoted)), r.want) << (r.format ? r.format : "-");
}

// Output is cut at 2047 characters however large the requested width or precision. Each row checks
// that length, and that from `lead` onward only the fill character appears. In "%-5000d" lead 1
// skips the "5", and in "%.3000f" lead 2 skips "1.".
TEST_F(Values, FormatNeverLeavesTheWorkArea) {
  struct Row { variant v; const char* format; char fill; size_t lead; };
  const Row rows[] = {
      {5, "%5000d", ' ', 0},      // padding cut at the area
      {5, "%-5000d", ' ', 1},     // the digit, then padding
      {1.0, "%.3000f", '0', 2},   // "1." then zeros
      {5, "%99999999999999999999d", ' ', 0},
  };
  for (const auto& r : rows) {
    std::string s = str(r.v.to_text(r.format));
    ASSERT_EQ(s.size(), 2047u) << r.format;
    EXPECT_EQ(s.find_first_not_of(r.fill, r.lead), std::string::npos) << r.format;
  }
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "%d";
  // A thousand "%d" each print "12", giving 2000 characters, which is under the cap. A hundred
  // more would give 2200, which is cut to 2047.
  EXPECT_EQ(variant(12).to_text(many.c_str()).length(), 2000u);
  for (int i = 0; i < 100; ++i) many += "%d";
  EXPECT_EQ(variant(12).to_text(many.c_str()).length(), 2047u);
}

TEST_F(Values, IntToText) {
  struct Row { int32_t v; int radix, group; const char* sep; std::string want; };
  // A radix of 1 or 37 falls back to decimal. Negatives print as unsigned in radix 16 (-1 gives
  // "ffffffff") but keep their sign in decimal. Groups count from the right and never include the
  // sign. The separator may be several characters, and a group of -1 means no grouping. In hex,
  // 0x10000 is "10000", which groups as "1 00 00".
  const Row rows[] = {
      {255, 16, 0, ",", "ff"},
      {-1, 16, 0, ",", "ffffffff"},
      {-255, 10, 0, ",", "-255"},
      {1234, 1, 0, ",", "1234"},
      {1234, 37, 0, ",", "1234"},
      {0, 2, 0, ",", "0"},
      {35, 36, 0, ",", "z"},
      {INT_MIN, 10, 0, ",", "-2147483648"},
      {-1234567, 10, 3, ",", "-1,234,567"},
      {123, 10, 3, ",", "123"},
      {-123, 10, 3, ",", "-123"},
      {1234, 10, 3, "::", "1::234"},
      {255, 2, 4, "_", "1111_1111"},
      {0x10000, 16, 2, " ", "1 00 00"},
      {12, 10, -1, ",", "12"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(str(orv::int_to_text(r.v, r.radix, r.group, r.sep)), r.want) << r.v;
}

TEST_F(Values, StringToNumber) {
  struct Row { const char* s; int32_t i; double r; };
  // Leading whitespace is skipped and trailing text ignored. text_to_int saturates at INT_MAX and
  // INT_MIN and stops at '.', so "1.5e3x" gives 1 while text_to_real gives 1500. A "0x" prefix is
  // not recognised, so "0x10" reads as the single digit 0.
  const Row rows[] = {
      {"  42abc", 42, 42.0},
      {"-17", -17, -17.0},
      {"+5", 5, 5.0},
      {"", 0, 0.0},
      {"abc", 0, 0.0},
      {"99999999999", INT_MAX, 99999999999.0},
      {"-99999999999", INT_MIN, -99999999999.0},
      {"2147483648", INT_MAX, 2147483648.0},
      {"-2147483648", INT_MIN, -2147483648.0},
      {"1.5e3x", 1, 1500.0},
      {".5", 0, 0.5},
      {"1e", 1, 1.0},
      {"-2.5e-1", -2, -0.25},
      {"0x10", 0, 0.0},
      {"\t\n7", 7, 7.0},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(orv::text_to_int(r.s), r.i) << r.s;
    EXPECT_EQ(orv::text_to_real(r.s), r.r) << r.s;
  }
  // Real conversion overflows to infinity and underflows to zero instead of saturating.
  EXPECT_TRUE(std::isinf(orv::text_to_real("1e999")));
  EXPECT_EQ(orv::text_to_real("1e-999"), 0.0);
}

TEST_F(Values, TypeNamesAndDescriptions) {
  scope_holder scope;
  orv::Array& arr = *scope.array();
  struct Row { variant v; std::string upper, lower, value_desc; };
  // An Array's lower name is capitalised, and its description carries no value part, unlike the
  // scalar "type:value" forms.
  const Row rows[] = {
      {variant(), "NULL", "null", "null"},
      {5, "INT", "int", "int:5"},
      {2.5, "REAL", "real", "real:2.5"},
      {true, "BOOL", "bool", "bool:true"},
      {"abc", "STRING", "string", "string:\"abc\""},
      {variant(&arr), "ARRAY", "Array", "Array"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(str(r.v.upper_type_name()), r.upper);
    EXPECT_EQ(str(r.v.lower_type_name()), r.lower);
    EXPECT_EQ(str(r.v.value_description()), r.value_desc);
  }
}

TEST_F(Values, EntityTypeNames) {
  // The owner used by rows marked owned_by_other. With an owner set, the same kind that otherwise
  // reads "object" reads "instance".
  object other(text("Other"), orv::k_kind_class);
  struct Row { uint32_t kind; bool owned_by_other; std::string upper, lower; };
  const Row rows[] = {
      {0x1, false, "OBJECT", "object"},
      {0x1, true, "OBJECT", "instance"},
      {0x2, false, "OBJECT", "space"},
      {0x8, false, "Unknown", "space"},
      {0x10, false, "FUNCTION", "function"},
      {0x20, false, "METHOD", "method"},
      {0x40, false, "Unknown", "expat"},
      {0x80, false, "METHOD", "intercept"},
      {0x100, false, "CLASS", "class"},
      {0x200, false, "RECORD", "record"},
      {0x400, false, "MODULE", "module"},
      {0x1000, true, "OBJECT", "instance"},
      {0x2000, false, "CLASS", "class"},
      {0x2020, false, "Unknown", "preset method"},
      {0x8000, false, "Unknown", "object"},
      {0x20000, false, "OBJECT", "object"},
      {0x10100, false, "CLASS", "proxy"},
      {0x800, false, "Unknown", "object?"},
  };
  for (const auto& r : rows) {
    // A stack object. The only variant made from it dies within the same iteration.
    object e(text("Foo"), r.kind);
    if (r.owned_by_other) e.set_owner(&other);
    variant v(&e);
    EXPECT_EQ(str(v.upper_type_name()), r.upper) << std::hex << r.kind;
    EXPECT_EQ(str(v.lower_type_name()), r.lower) << std::hex << r.kind;
    // type_description is the lower name, a space, then the entity's name.
    EXPECT_EQ(str(v.type_description()), r.lower + " Foo") << std::hex << r.kind;
  }
  test_block block;
  EXPECT_EQ(str(variant(&block).lower_type_name()), "block:while");
  // For a block, the type description is its lower name alone, with no name appended.
  EXPECT_EQ(str(variant(&block).type_description()), "block:while");
}

TEST_F(Values, ValueMethods) {
  struct Row { variant self; const char* name; std::vector<variant> args; bool parens;
               variant want; std::string report; };
  const std::string bool_op = "Runtime Error: Illegal operation to Boolean value";
  const std::string number_op = "Runtime Error: Illegal operation to number value";
  const std::string string_op = "Runtime Error: Illegal operation to string value";
  // toString takes an optional radix, group size and separator. A real first argument makes it
  // ignore the rest and print the plain value, while a string first argument is used as a format.
  // A real ignores a radix. toIntValue truncates toward zero and saturates, so 1e30 gives INT_MAX.
  // toChar gives one byte below 256 and otherwise two, high byte first, so 0x8140 gives
  // "\x81\x40". getLittle returns the fractional part as a real, and isInt and isEven are false
  // for reals. With parens false, only "value" is accepted, so getName reports.
  const Row rows[] = {
      {true, "toString", {}, true, "true", ""},
      {false, "toIntValue", {}, true, 0, ""},
      {true, "getName", {}, true, "bool", ""},
      {true, "getValue", {}, true, true, ""},
      {true, "length", {}, true, variant(), bool_op},
      {255, "toString", {}, true, "255", ""},
      {255, "toString", {16}, true, "ff", ""},
      {1234567, "toString", {10, 3}, true, "1,234,567", ""},
      {1234567, "toString", {10, 3, "."}, true, "1.234.567", ""},
      {1234567, "toString", {3.5, "y", 9}, true, "1234567", ""},
      {5, "toString", {"%03d"}, true, "005", ""},
      {2.5, "toString", {}, true, "2.5", ""},
      {2.5, "toString", {16}, true, "2.5", ""},
      {2.5, "toString", {"%5.2f"}, true, " 2.50", ""},
      {2.7, "toIntValue", {}, true, 2, ""},
      {-2.7, "toIntValue", {}, true, -2, ""},
      {1e30, "toIntValue", {}, true, INT_MAX, ""},
      {3, "toRealValue", {}, true, 3.0, ""},
      {65, "toChar", {}, true, "A", ""},
      {65.9, "toChar", {}, true, "A", ""},
      {0x8140, "toChar", {}, true, "\x81\x40", ""},
      {2.75, "getLittle", {}, true, 0.75, ""},
      {3, "getLittle", {}, true, 0.0, ""},
      {3, "isInt", {}, true, true, ""},
      {3.0, "isInt", {}, true, false, ""},
      {4, "isEven", {}, true, true, ""},
      {4.0, "isEven", {}, true, false, ""},
      {4, "getName", {}, true, "int", ""},
      {4.5, "getValue", {}, true, 4.5, ""},
      {5, "value", {}, false, 5, ""},
      {5, "getName", {}, false, variant(), number_op},
      {5, "foo", {}, true, variant(), number_op},
      {variant(), "toString", {}, true, "null", ""},
      {variant(), "getName", {}, true, "null", ""},
      {variant(), "foo", {}, true, variant(), ""},
      {"abc", "foo", {}, true, variant(), string_op},
  };
  for (const auto& r : rows) {
    std::string where = show(r.self) + "." + r.name;
    expect_same(r.self.call_method(r.name, r.args, r.parens), r.want, where);
    EXPECT_EQ(take_report(), r.report) << where;
  }
  // 256 needs two bytes, 0x01 then 0x00. Zero yields a single zero byte, which is why the length
  // is checked instead of the text.
  variant one_byte = variant(256 + 0).call_method("toChar", {});
  EXPECT_EQ(one_byte.as_string().length(), 2u);  // 256 is "\x01\x00"
  EXPECT_EQ(variant(0).call_method("toChar", {}).as_string().length(), 1u);
  // At level 2 an unknown method on null reports, whereas at level 0 the earlier null "foo" row
  // stays silent.
  orv::g_warning_level = 2;
  (void)variant().call_method("foo", {});
  EXPECT_EQ(take_report(), "Runtime Error: Illegal operation to null");
}

// ---- entity-dependent branches ----

TEST_F(Values, ReferencesStandForTheirValue) {
  scope_holder scope;
  // Variable references stand for their values. y links to x, so ry resolves through both to 5 in
  // comparisons and text, while rx keeps the object tag. value_description joins the value's type,
  // the variable's name and the value, as in "int x:5". dereference() replaces ry with the plain
  // int and drops its entity.
  auto* x = scope.add(new variable(text("x")));
  x->set_value(5);
  auto* y = scope.add(new variable(text("y")));  // y refers to x
  y->link(x);
  variant rx(x), ry(y);
  EXPECT_EQ(rx.type(), vtype::object);
  EXPECT_TRUE(rx.equals(5));
  EXPECT_TRUE(variant(5).equals(ry));
  EXPECT_FALSE(ry.equals(5.5));
  EXPECT_TRUE(ry.greater(4));
  EXPECT_TRUE(variant(6).greater(ry));
  EXPECT_FALSE(rx.refers_to_object());
  EXPECT_EQ(str(ry.to_text()), "5");
  EXPECT_EQ(str(rx.lower_type_name()), "int");
  EXPECT_EQ(str(rx.value_description()), "int x:5");
  ry.dereference();
  expect_same(ry, 5, "dereferenced");
  EXPECT_EQ(ry.entity(), nullptr);

  // References to objects compare by identity: ref holding a equals a, and a and b differ. An
  // object compared with a number is false both ways, for equality and ordering alike, with no
  // report.
  auto* a = scope.add(new object(text("a"), orv::k_kind_data));
  auto* b = scope.add(new object(text("b"), orv::k_kind_data));
  auto* ref = scope.add(new variable(text("ref")));
  ref->set_value(variant(a));
  EXPECT_TRUE(variant(a).refers_to_object());
  EXPECT_TRUE(variant(a).equals(variant(a)));
  EXPECT_TRUE(variant(ref).equals(variant(a)));  // identity through the reference
  EXPECT_FALSE(variant(a).equals(variant(b)));
  EXPECT_FALSE(variant(a).equals(1));
  EXPECT_FALSE(variant(1).equals(variant(a)));
  EXPECT_FALSE(variant(a).greater(1));
  EXPECT_TRUE(g_reports.empty()) << "comparing an object is false, silently";
}

TEST_F(Values, EnumElements) {
  orv::Enum color(text("Color"));
  // The enum lives on the stack with red appended under it. The element's truth and text use its
  // constant 0, printed as "enum" plus the enum's name, a dot, the element's name and the constant
  // in braces. Its lower type name is the enum's name.
  auto* red = new orv::EnumElement(text("red"), 0);
  color.append_child(red);
  variant v(red);
  EXPECT_FALSE(v.truth()) << "an enum element's truth is its constant's";
  EXPECT_EQ(str(v.to_text()), "enumColor.red{0}");
  EXPECT_EQ(str(v.lower_type_name()), "Color");
  EXPECT_EQ(str(variant(&color).upper_type_name()), "ENUM");
  EXPECT_EQ(str(variant(&color).lower_type_name()), "Color");
}

TEST_F(Values, Dumps) {
  scope_holder scope;
  // Arrays print in braces with commas and quoted strings, absent slots print as nothing, and a
  // nested Array prints inline in full.
  orv::Array* mixed = scope.array({1, "a", true});
  orv::Array* sparse = scope.array({1, variant(), 3});
  orv::Array* nested = scope.array({1, variant(mixed)});
  EXPECT_EQ(str(variant(mixed).to_text()), "{1,\"a\",true}");
  EXPECT_EQ(str(variant(sparse).to_text()), "{1,,3}");
  EXPECT_EQ(str(variant(nested).to_text()), "{1,{1,\"a\",true}}");

  auto* a = scope.add(new object(text("a"), orv::k_kind_data));
  // Making a its own owner is what gives the plain "object a" prefix. Compare "instance ofFoo x"
  // below, where the owner is another object. Passing true as the fourth to_text argument drops
  // the name.
  a->set_owner(a);
  auto* b = new variable(text("b"));
  b->set_value(2);
  a->append_child(b);
  EXPECT_EQ(str(variant(a).to_text()), "object a{b:2}");
  EXPECT_EQ(str(variant(a).to_text(nullptr, false, 0, true)), "object{b:2}");

  // Separators: a member object ":", a composition ":=", a reference "=", and the members
  // skipped by name.
  object holder(text("h"), orv::k_kind_data);
  // The abstract flag adds an "abstract" prefix to the dump.
  holder.set_flags(holder.flags() | orv::k_flag_abstract);
  auto* inner = new object(text("in"), orv::k_kind_class);
  auto* owned = new variable(text("c"), orv::k_flag_composition);
  owned->set_value(variant(a));
  auto* ref = new variable(text("r"));
  ref->set_value(variant(mixed));
  holder.append_child(inner);
  holder.append_child(owned);
  holder.append_child(ref);
  // Members named "arguments" or "_Object", and an unnamed variable, are left out of the dump.
  holder.append_child(new variable(text("arguments")));
  holder.append_child(new variable(text("_Object")));
  holder.append_child(new variable());
  EXPECT_EQ(str(variant(&holder).to_text()),
            "abstractobject h{in:class{},c:=object a{b:2},r={1,\"a\",true}}");

  test_wrapper w("Integer", 5);
  // A wrapper dumps the value its native data holds, inside braces after its name.
  EXPECT_EQ(str(variant(&w).to_text()), "wrapper Integer{5}");

  object owner(text("Foo"), orv::k_kind_class);
  object instance(text("x"), orv::k_kind_data);
  // An owner other than itself turns the prefix into "instance of" followed by the owner's name.
  instance.set_owner(&owner);
  EXPECT_EQ(str(variant(&instance).to_text()), "instance ofFoo x{}");

  // A hash answers trait query A, yet its value is itself: it lists its members.
  auto* h = scope.add(new orv::hash(text("hh")));
  // The hash's single member; the dump must list it like an ordinary object's member.
  auto* c = new variable(text("c"));
  c->set_value(1);
  h->append_child(c);
  EXPECT_EQ(str(variant(h).to_text()), "object hh{c:1}");
}

TEST_F(Values, DumpCyclesAndOverflow) {
  object a(text("a"), orv::k_kind_data);
  // a contains a variable referring back to a. On the second visit the dump prints " # " in place
  // of the contents.
  a.set_owner(&a);
  auto* self = new variable(text("self"));
  self->set_value(variant(&a));
  a.append_child(self);
  EXPECT_EQ(str(variant(&a).to_text()), "object a{self=object a{ # }}");
  // Dumping twice gives the same text, so the visited list is emptied after each dump; otherwise
  // the second dump would cut a off at once.
  EXPECT_EQ(str(variant(&a).to_text()), "object a{self=object a{ # }}") << "visited reset";

  object root(text("n0"), orv::k_kind_data);
  object* at = &root;
  // Eleven nested objects, n0 through n10. The dump shows n0 through n8 and replaces n8's contents
  // with "!! Overflow". Nested members print as "object" with no name of their own.
  for (int i = 1; i <= 10; ++i) {
    auto* child = new object(text(("n" + std::to_string(i)).c_str()), orv::k_kind_data);
    at->append_child(child);
    at = child;
  }
  EXPECT_EQ(str(variant(&root).to_text()),
            "object n0{n1:object{n2:object{n3:object{n4:object{n5:object{n6:object{n7:object{"
            "n8:object{!! Overflow}}}}}}}}}");

  scope_holder scope;
  orv::Array* deep = scope.array();
  orv::Array* level = deep;
  // Ten nested Arrays give nine opening braces and then the overflow mark, so the innermost 1 is
  // never printed.
  for (int i = 0; i < 9; ++i) {
    orv::Array* next = scope.array();
    level->put_element(0, variant(next));
    level = next;
  }
  level->put_element(0, 1);
  EXPECT_EQ(str(variant(deep).to_text()), "{{{{{{{{{!! Overflow}}}}}}}}}");
}

// Serials past 0xFFFF print with more than four digits; the visited list must compare whole
// entries, or 00FF would be found inside 100FF and show a false cycle.
TEST_F(Values, DumpVisitedMatchesWholeSerials) {
  // The global serial counter is saved and restored, so objects made by later tests keep their
  // usual serials.
  uint32_t saved = orv::next_serial();
  orv::set_next_serial(0x100FF);
  object outer(text("o"), orv::k_kind_data);
  orv::set_next_serial(0xFF);
  auto* inner = new object(text("i"), orv::k_kind_data);
  outer.append_child(inner);
  orv::set_next_serial(saved);
  ASSERT_EQ(outer.serial(), 0x100FFu);
  ASSERT_EQ(inner->serial(), 0xFFu);
  // No " # " may appear: 0xFF must not be taken as already visited just because 0x100FF contains
  // it.
  EXPECT_EQ(str(variant(&outer).to_text()), "object o{i:object{}}");
}

TEST_F(Values, ArraySetOperations) {
  scope_holder scope;
  auto* o = scope.add(new object(text("o"), orv::k_kind_data));
  struct Row { const char* op; binary_op fn; std::vector<variant> a; variant b;
               std::string want; };
  using V = variant;
  orv::Array* b23 = scope.array({2, 3});
  orv::Array* b234 = scope.array({2, 3, 4});
  orv::Array* b3n4 = scope.array({3, V(), 4});
  orv::Array* b31 = scope.array({3, 1});
  orv::Array* b233 = scope.array({2, 3, 3});
  // + appends a scalar or concatenates an Array, keeping its absent slot. - replaces the first
  // matching element with null rather than shifting, so {1,2,1} minus 1 is {null,2,1}. & and |
  // with an Array keep the shared elements or add the missing ones once; & with a scalar changes
  // nothing, while | adds a scalar only if absent. ^ against an object with no elements appends
  // the object itself to an empty Array. * leaves an Array unchanged.
  const Row rows[] = {
      {"+", &V::add, {1, 2}, 3, "{1,2,3}"},
      {"+", &V::add, {1, 2}, V(b3n4), "{1,2,3,,4}"},
      {"+", &V::add, {1}, V(), "{1}"},
      {"-", &V::subtract, {1, 2, 1}, 1, "{null,2,1}"},
      {"-", &V::subtract, {1, 2, 3}, V(b31), "{null,2}"},
      {"-", &V::subtract, {1, 2}, 5, "{1,2}"},
      {"&", &V::and_with, {1, 2, 3}, V(b234), "{null,2,3}"},
      {"&", &V::and_with, {1, 2}, 2, "{1,2}"},
      {"|", &V::or_with, {1, 2}, V(b233), "{1,2,3}"},
      {"|", &V::or_with, {1, 2}, 2, "{1,2}"},
      {"|", &V::or_with, {1, 2}, 5, "{1,2,5}"},
      {"^", &V::xor_with, {1, 2}, V(b23), "{1,3}"},  // the null slot is past the end
      {"^", &V::xor_with, {1, 2}, 1, "{null,2}"},
      {"^", &V::xor_with, {1}, V(o), "{1}"},  // an object's (absent) elements
      {"^", &V::xor_with, {}, V(o), "{object o{}}"},
      {"*", &V::multiply, {1, 2}, 2, "{1,2}"},
  };
  for (const auto& r : rows) {
    // Each row starts from a fresh Array built from its own values, so rows never share a
    // receiver.
    variant v(scope.array(r.a));
    (v.*r.fn)(r.b);
    EXPECT_EQ(str(v.to_text()), r.want) << r.op << " " << show(r.b);
  }
  orv::Array* self = scope.array({1, 2});
  variant v(self);
  // Adding an Array to itself appends its two original elements once, giving four elements, not a
  // growing loop.
  v.add(variant(self));
  EXPECT_EQ(str(v.to_text()), "{1,2,1,2}");
}

}  // namespace
