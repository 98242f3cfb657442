// Script values.
//
// A `variant` is the value of every expression, variable, argument and array element: a type
// tag plus one field per kind of content (integer, real, string, entity). Only the field the
// tag names carries the value; the others stay zero, so code that reads "the integer field
// whatever the tag" (the bitwise compound assignments) gets 0 from a real or a string, and a
// bool keeps its truth in the integer field. The entity pointer is not owning: copying a value
// copies the pointer, and the object model decides when entities die.
//
// A value whose entity is a plain variable stands for that variable (a reference); its
// referenced value is the value at the end of the variable's target links. Operators and
// conversions dereference where the language says so, never implicitly on copy.
//
// Values are passed by value everywhere: ints, reals, bools and strings below 12 bytes never
// touch the heap, and copying is a handful of word moves plus the string's inline bytes (a
// longer string's copy shares its block).
#ifndef ORV_SCRIPTER_VARIANT_H
#define ORV_SCRIPTER_VARIANT_H

#include <cassert>
#include <cstdint>
#include <span>
#include <string_view>

#include "scripter/text.h"

namespace orv {

class variable;

// Type tags. The values are bits so that callers can test several at once, and they give the
// order of the type-name tables.
enum class vtype : uint32_t {
  null = 0,
  integer = 1,
  real = 2,
  boolean = 4,
  string = 8,
  object = 16,
  array = 32,
};

class variant {
 public:
  variant() noexcept {}
  variant(int32_t i) noexcept : tag_(vtype::integer), int_(i) {}
  variant(double r) noexcept : tag_(vtype::real), real_(r) {}
  variant(bool b) noexcept : tag_(vtype::boolean), int_(b ? 1 : 0) {}
  variant(const char* s) : tag_(vtype::string), str_(s) {}
  variant(text s) noexcept : tag_(vtype::string), str_(std::move(s)) {}
  // Null for a null pointer, tag array for an Array entity, tag object for any other entity.
  explicit variant(variable* entity) noexcept;

  variant(const variant&) = default;
  variant(variant&&) noexcept = default;
  variant& operator=(const variant&) = default;
  variant& operator=(variant&&) noexcept = default;
  virtual ~variant() = default;  // wrapper and StringBuffer derive from it

  vtype type() const { return tag_; }
  bool is(vtype t) const { return tag_ == t; }
  bool is_null() const { return tag_ == vtype::null; }
  bool is_number() const { return tag_ == vtype::integer || tag_ == vtype::real; }

  // Checked accessors: the tag must match.
  int32_t as_int() const {
    assert(tag_ == vtype::integer || tag_ == vtype::boolean);
    return int_;
  }
  double as_real() const {
    assert(tag_ == vtype::real);
    return real_;
  }
  const text& as_string() const {
    assert(tag_ == vtype::string);
    return str_;
  }
  // The raw integer field, whatever the tag (0 unless int or bool).
  int32_t int_field() const { return int_; }
  variable* entity() const { return entity_; }
  // Records `e` as the entity this value was read from, making it a reference to `e`.
  void set_reference(variable* e) { entity_ = e; }
  // Replaces the integer field and keeps the tag (shifts on ints and bools).
  void set_int_field(int32_t v) { int_ = v; }
  // Where the integer field lies, for a reader that sees each replacement in place.
  const int32_t* int_field_address() const { return &int_; }

  // The value this one stands for: for a value with an entity, the value of the last entity
  // along the target links; otherwise this value itself. The reference stays valid until the
  // entity changes.
  const variant& referenced() const;
  // Replaces this value by its referenced value.
  void dereference();
  // True when the referenced value still carries an entity: this value refers to an object.
  bool refers_to_object() const { return entity_ && referenced().entity_; }

  // Condition truth; at warning levels 2 and 3 reports values that are not bools.
  bool truth() const;

  // Unary operations, in place. Values of other types stay unchanged.
  void negate();
  void logical_not();
  void bitwise_not();

  // Comparisons. Strings and numbers never convert into each other; ordering a string against
  // a number reports "Illegal type operation" and is false.
  bool equals(const variant& other) const;
  bool not_equals(const variant& other) const { return !equals(other); }
  bool greater(const variant& other) const;
  bool less(const variant& other) const { return other.greater(*this); }
  bool greater_equal(const variant& other) const { return greater(other) || equals(other); }
  bool less_equal(const variant& other) const { return less(other) || equals(other); }

  // Arithmetic and set operations, in place; the argument is already dereferenced. A
  // combination without a meaning leaves the value unchanged, silently.
  void add(const variant& other);
  void subtract(const variant& other);
  void multiply(const variant& other);
  void divide(const variant& other);
  void remainder(const variant& other);
  void and_with(const variant& other);
  void or_with(const variant& other);
  void xor_with(const variant& other);

  // The text of the value. `format` is a printf format for numbers (null: "%d" or "%.10g");
  // `quoted` writes strings as double-quoted literals; objects and Arrays are dumped, `depth`
  // counting the nesting and `omit_name` leaving the object's name out of its heading.
  text to_text(const char* format = nullptr, bool quoted = false, int depth = 0,
               bool omit_name = false) const;
  void append_text(text& out, const char* format = nullptr, bool quoted = false, int depth = 0,
                   bool omit_name = false) const;

  // "INT", "ARRAY", "CLASS"...: what the built-in typeName answers.
  text upper_type_name() const;
  // "int", "Array", "class"...: used in dumps and in descriptions.
  text lower_type_name() const;
  // The lower type name and, for a named entity, its name: "class Foo", "int".
  text type_description() const;
  // The type description and, for ints, reals, strings and bools, ":" and the quoted value.
  text value_description() const;

  // A method called on a value that is not an object (5.toString(16), true.getName()).
  // `parens` says whether "(" followed the name. Unknown names report and give null.
  variant call_method(std::string_view name, std::span<const variant> args,
                      bool parens = true) const;

 private:
  bool equals_at(const variant& other, int hops) const;

  vtype tag_ = vtype::null;
  int32_t int_ = 0;
  double real_ = 0.0;
  text str_;
  variable* entity_ = nullptr;
};

// The native data of a wrapper instance (Integer, String, Variant...): one wrapped value.
class wrapper : public variant {
 public:
  using variant::variant;
  wrapper(const variant& v) : variant(v) {}
};

// Digits of `value` in `radix` (2 to 36; any other radix means 10). Outside radix 10 the 32
// bits print unsigned. With `group` of 1 or more, `separator` goes between groups of that many
// digits counted from the right, never right after the sign.
text int_to_text(int32_t value, int radix = 10, int group = 0, std::string_view separator = ",");

// The leading decimal number of s after optional white space and sign; 0 when there is none.
// Integers saturate at the 32-bit limits.
int32_t text_to_int(std::string_view s);
double text_to_real(std::string_view s);

// Filled by the String library: runs a String method on a string value. Returns false when
// `name` is not a String method (the caller reports it).
using string_method_fn = bool (*)(const variant& self, std::string_view name,
                                  std::span<const variant> args, variant& result);
inline string_method_fn g_string_methods = nullptr;

// Filled by the Date library: the text form of a Date instance's native data.
using date_text_fn = text (*)(const void* native_data);
inline date_text_fn g_date_text = nullptr;

}  // namespace orv

#endif
