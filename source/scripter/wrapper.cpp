// Value wrappers: the construction rule, the shared get, set and resolve handlers, and the
// member tables of Variant, Wrapper, Integer, Real, Number, Boolean, Exception and String.
//
// Every method works on the wrapper instance that owns the method entity; a method reached
// through the class itself has no native data and answers null, false or the empty string.
// Methods never report: wrongly typed arguments take the row's default.
#include "scripter/wrapper.h"

#include "scripter/error.h"
#include "scripter/report.h"
#include "scripter/srcmgr.h"
#include "scripter/stringparse.h"

namespace orv {

namespace {

// ---- messages ----
constexpr std::string_view k_msg_argument_mismatch = "Wrapper argument type mismatch";
// The leading space matters: this text is passed to report_error after the value's type
// description at each construct-time type report.
constexpr std::string_view k_msg_construct_mismatch = " to Wrapper construct. Type mismatch.";

constexpr std::string_view k_value_property = "Value";
constexpr int k_max_base_links = 1000;  // a base chain longer than this is cut

// Follows super_instance links to the end of the base chain, so a derived instance reaches the
// part that holds wrapper data; a null object gives null.
object* innermost(object* o) {
  for (int i = 0; o && o->super_instance() && i < k_max_base_links; ++i) o = o->super_instance();
  return o;
}

// Reaches the object through last_target, so a chain of references ends at the final target; plain
// values without an entity give null.
object* object_of(const variant& v) {
  variable* e = v.entity();
  return e ? e->last_target()->as_object() : nullptr;
}

// The "Value" property: a child of the instance that reads and assigns the wrapped value.
class value_property : public variable {
 public:
  value_property() : variable(text(k_value_property)) {}
  bool computes_value() const override { return true; }
  // The property mirrors what it last read or assigned, so that member access and indexing
  // after it ("w.Value.length") reach the wrapped entity.
  void get_value(variant& out) override {
    wrapper* w = owner_data();
    out = w ? variant(*w) : variant();
    store(out);
  }
  void set_value(const variant& v) override {
    // Only wrapper_data can be reassigned; if the parent holds any other wrapper, the write is
    // ignored.
    if (auto* w = dynamic_cast<wrapper_data*>(owner_data())) {
      w->assign(v);
      // Stores the dereferenced value that assign kept, not v itself.
      store(*w);
    }
  }

 private:
  wrapper* owner_data() {
    // The owner is the parent variable's object, and wrapper_of then walks that object's base
    // chain.
    variable* p = parent() ? parent()->as_variable() : nullptr;
    return p && p->as_object() ? wrapper_of(p->as_object()) : nullptr;
  }
};

// Null when the method was reached through the class rather than through an instance.
wrapper* data_of(Equipment* method) {
  Equipment* inst = wrapper_instance(method);
  return inst ? wrapper_of(inst) : nullptr;
}

const variant& wrapped(const wrapper* w) { return *w; }

// present separates an empty string argument from a missing or wrongly typed one; all three give
// empty text.
text string_arg(argument* args, int32_t i, bool& present) {
  variant v = arg_value(args, i);
  present = v.is(vtype::string);
  return present ? v.as_string() : text();
}

// ---- methods ----

variant& get_value(variant& out, Equipment* self, argument*) {
  wrapper* w = data_of(self);
  return out = w ? variant(wrapped(w)) : variant();
}

variant& set_value(variant& out, Equipment* self, argument* args) {
  // The argument is returned as given, while the wrapper keeps its dereferenced form.
  auto* w = dynamic_cast<wrapper_data*>(data_of(self));
  if (!w) return out = variant();
  variant v = arg_value(args, 0);
  w->assign(v);
  return out = v;
}

variant& parse_int(variant& out, Equipment*, argument* args) {
  variant v = arg_value(args, 0);
  // Any non-string argument gives 0 without parsing.
  return out = variant(v.is(vtype::string) ? text_to_int(v.as_string().view()) : int32_t(0));
}

variant& parse_real(variant& out, Equipment*, argument* args) {
  variant v = arg_value(args, 0);
  return out = variant(v.is(vtype::string) ? text_to_real(v.as_string().view()) : 0.0);
}

variant& bit(variant& out, Equipment*, argument* args) {
  variant v = arg_value(args, 0);
  // Shifts outside 0..31 would not fit in 32 bits, so they answer null. BIT(3) gives 8, and
  // BIT(31) sets the top bit and comes back as the negative int32 value -2147483648.
  if (!v.is(vtype::integer) || v.as_int() < 0 || v.as_int() > 31) return out = variant();
  return out = variant(int32_t(uint32_t(1) << v.as_int()));
}

variant& format(variant& out, Equipment*, argument* args) {
  variant v = arg_value(args, 0);
  // A wrapper argument, such as an Integer instance, is unwrapped so its integer is formatted;
  // anything that is not an integer after that gives null.
  if (object* o = object_of(v))
    if (wrapper* w = wrapper_of(o)) v = wrapped(w);
  if (!v.is(vtype::integer)) return out = variant();
  variant r = arg_value(args, 1), g = arg_value(args, 2), s = arg_value(args, 3);
  // Out-of-range or non-integer options fall back to radix 10, grouping 0 and a comma separator,
  // so format(255, 16) passes radix 16 and format(255, 40) passes 10.
  int radix = r.is(vtype::integer) && r.as_int() >= 2 && r.as_int() <= 36 ? r.as_int() : 10;
  int group = g.is(vtype::integer) && g.as_int() >= 1 && g.as_int() <= 31 ? g.as_int() : 0;
  text separator = s.is(vtype::string) ? s.as_string() : text(",");
  return out = variant(int_to_text(v.as_int(), radix, group, separator.view()));
}

variant& at(variant& out, Equipment*, argument*) {
  // A pending error's position wins over the last exception's position; with neither, the answer
  // is the empty string.
  const char* p = g_pending.position ? g_pending.position : g_last_exception_position;
  if (!p) return out = variant(text());
  position_parts parts = describe_parts(p, 0);
  // A position that describe_parts cannot tie to a unit gives the empty string.
  return out = variant(parts.unit ? describe_position(p, 0) : text());
}

// The wrapped string, or the empty text when the wrapped value is not a string.
text wrapped_string(const wrapper* w) {
  return w->is(vtype::string) ? w->as_string() : text();
}

template <bool front>
variant& join(variant& out, Equipment* self, argument* args) {
  auto* w = dynamic_cast<wrapper_data*>(data_of(self));
  if (!w) return out = variant();
  bool present;
  text add = string_arg(args, 0, present);
  text now = wrapped_string(w);
  // An empty or non-string wrapped value is replaced by the argument outright, so appending to a
  // wrapped number discards the number.
  if (now.empty()) {
    w->assign(variant(add));
  } else {
    // front picks the order: on "ab" with "cd", append gives "abcd" and unshift gives "cdab".
    text joined = front ? add : now;
    joined.append(front ? now : add);
    w->assign(variant(joined));
  }
  // Returns the instance itself, so calls can be chained.
  return out = variant(static_cast<variable*>(wrapper_instance(self)));
}

// remove (from the end) and shift (from the start): n characters, at least 1.
template <bool from_end>
variant& cut(variant& out, Equipment* self, argument* args) {
  auto* w = dynamic_cast<wrapper_data*>(data_of(self));
  if (!w) return out = variant(text());
  variant a = arg_value(args, 0);
  // Zero, negatives and non-integers all count as 1.
  int32_t n = a.is(vtype::integer) && a.as_int() > 1 ? a.as_int() : 1;
  text now = wrapped_string(w);
  if (now.empty()) return out = variant(text());
  int32_t count = now.char_count();
  // Asking for the whole string or more empties the wrapper and returns everything it held.
  if (n >= count) {
    w->assign(variant(text()));
    return out = variant(now);
  }
  // split is the byte offset that byte_length_of gives for the character index. On "hello",
  // remove(2) splits at 3, keeps "hel" and returns "lo"; shift(2) splits at 2, keeps "llo" and
  // returns "he".
  uint32_t split = now.byte_length_of(from_end ? count - n : n);
  text head(now.c_str(), size_t(split)), tail(now.c_str() + split, size_t(now.length() - split));
  w->assign(variant(from_end ? head : tail));
  return out = variant(from_end ? tail : head);
}

variant& match(variant& out, Equipment*, argument* args) {
  bool has_text, has_pattern;
  text subject = string_arg(args, 0, has_text);
  text pattern = string_arg(args, 1, has_pattern);
  // An empty subject, or a pattern that is not a string, gives the empty string without calling
  // string_parse_match.
  if (subject.empty() || !has_pattern) return out = variant(text());
  return out = variant(string_parse_match(subject, pattern));
}

variant& parse(variant& out, Equipment*, argument* args) {
  // All arguments go to string_parse_new unchanged.
  return out = string_parse_new(args);
}

}  // namespace

// ---- the native data ----

wrapper_data::wrapper_data(const variant& v) : holder_(new variable(text("$wrapped"))) {
  // The holder already exists when assign runs, so assign can store into it.
  assign(v);
}

wrapper_data::~wrapper_data() { destroy(holder_); }

void wrapper_data::assign(const variant& v) {
  // referenced() dereferences v. The holder stores that value before the variant base takes it,
  // forming the counted link that keeps a wrapped entity alive.
  variant value = v.referenced();
  holder_->store(value);
  variant::operator=(value);
}

wrapper* wrapper_of(object* o) {
  object* base = innermost(o);
  // Only the innermost part is checked for the wrapper kind; a null object or a non-wrapper base
  // gives null.
  if (!base || !(base->kind() & k_kind_wrapper)) return nullptr;
  return static_cast<wrapper*>(base->native_data());
}

Equipment* wrapper_instance(Equipment* method) {
  auto* e = method ? dynamic_cast<Equipment*>(method->parent()) : nullptr;
  // The parent must be an instance carrying the wrapper kind; a method reached through the class
  // itself yields null.
  if (!e || !e->is_instance() || !(e->kind() & k_kind_wrapper)) return nullptr;
  return e;
}

// ---- construction ----

void* wrapper_construct(Equipment* inst, argument* args, std::string_view class_name, bool typed,
                        vtype required, const variant& fallback) {
  variant value = arg_value(args, 0);
  // Both no argument and a null argument take the class fallback, so Integer() wraps 0 and
  // String() wraps the empty string.
  if (arg_count(args) == 0 || value.is_null()) value = fallback;
  if (value.is(vtype::object) || value.is(vtype::array)) {
    object* base = innermost(object_of(value));
    if (base) {
      // Variant accepts any class. Every other class requires the innermost base to carry its own
      // name, so Integer(Real(1.5)) is reported and constructs nothing.
      if (class_name != "Variant" && base->name().view() != class_name) {
        report_error(k_msg_argument_mismatch);
        return nullptr;
      }
      // A wrapper argument is unwrapped to its value, so Integer(Integer(5)) wraps 5 rather than
      // the object.
      if (base->kind() & k_kind_wrapper) {
        wrapper* w = static_cast<wrapper*>(base->native_data());
        value = w ? variant(*w) : variant();
      }
    }
  }
  // A typed class then needs the exact type: Integer("5") is reported, as is a plain non-wrapper
  // object passed to a typed class.
  if (typed && value.type() != required) {
    report_error(value.type_description().view(), k_msg_construct_mismatch);
    return nullptr;
  }
  // Setting this kind is what later lets wrapper_of and wrapper_instance recognise the instance.
  inst->set_kind(k_kind_wrapper);
  inst->set_has_length(false);  // "length" is the wrapped value's, not the array method
  return new wrapper_data(value);
}

void* variant_construct(Equipment* inst, argument* args) {
  // Untyped, and the class name is the instance's own, so an instance named Variant takes any
  // object while others need a base with their own name.
  return wrapper_construct(inst, args, inst->name().view(), false, vtype::null, variant());
}

void* integer_construct(Equipment* inst, argument* args) {
  return wrapper_construct(inst, args, "Integer", true, vtype::integer, variant(int32_t(0)));
}

void* real_construct(Equipment* inst, argument* args) {
  return wrapper_construct(inst, args, "Real", true, vtype::real, variant(0.0));
}

void* number_construct(Equipment* inst, argument* args) {
  variant first = arg_value(args, 0);
  // The first argument picks the required type, so Number holds either an integer or a real. An
  // object goes untyped so a wrapped Number keeps its type; strings, arrays and other types are
  // reported here.
  switch (first.type()) {
    case vtype::null:
    case vtype::integer:
      return wrapper_construct(inst, args, "Number", true, vtype::integer, variant(int32_t(0)));
    case vtype::real:
      return wrapper_construct(inst, args, "Number", true, vtype::real, variant(0.0));
    case vtype::object:
      return wrapper_construct(inst, args, "Number", false, vtype::null, variant(int32_t(0)));
    default:
      report_error(first.type_description().view(), k_msg_construct_mismatch);
      return nullptr;
  }
}

void* boolean_construct(Equipment* inst, argument* args) {
  return wrapper_construct(inst, args, "Boolean", true, vtype::boolean, variant(false));
}

void* string_construct(Equipment* inst, argument* args) {
  return wrapper_construct(inst, args, "String", true, vtype::string, variant(text()));
}

// ---- shared handlers ----

variant& wrapper_get(variant& out, Equipment* self) {
  wrapper* w = self ? static_cast<wrapper*>(self->native_data()) : nullptr;
  // Without native data, the entity answers with itself as a variable.
  if (!w) return out = variant(static_cast<variable*>(self));
  return out = variant(*w);
}

void wrapper_set(Equipment* self, const variant& v) {
  // Only wrapper_data accepts writes; other native data, or none, leaves the value unchanged.
  if (auto* w = self ? dynamic_cast<wrapper_data*>(static_cast<wrapper*>(self->native_data())) : nullptr)
    w->assign(v);
}

variable* wrapper_resolve(Equipment* self, std::string_view name) {
  // Answers only "Value", and only on an instance with native data; each such lookup appends a new
  // property child.
  if (name != k_value_property || !self || !self->is_instance() || !self->native_data())
    return nullptr;
  auto* p = new value_property();
  self->append_child(p);
  return p;
}

// Deletes through the wrapper base, which runs ~wrapper_data through the overriding destructor and
// so destroys the holder.
void wrapper_release(void* native) { delete static_cast<wrapper*>(native); }

void* wrapper_copy(const void* native) {
  // The copy builds its own holder from the wrapped value, so each copy keeps the entity alive on
  // its own.
  return new wrapper_data(*static_cast<const wrapper*>(native));
}

variant& wrapper_equal_to(variant& out, Equipment* self, argument* args) {
  Equipment* inst = wrapper_instance(self);
  object* other = object_of(arg_value(args, 0));
  // Instances with different names are never equal, even with equal values, and a plain value
  // argument gives false.
  if (!inst || !other || other->name() != inst->name()) return out = variant(false);
  wrapper* a = wrapper_of(inst);
  wrapper* b = wrapper_of(other);
  return out = variant(a && b && variant(*a).equals(variant(*b)));
}

variant& wrapper_same_as(variant& out, Equipment* self, argument* args) {
  Equipment* inst = wrapper_instance(self);
  wrapper* mine = inst ? wrapper_of(inst) : nullptr;
  variant x = arg_value(args, 0);
  // An entity argument must be a wrapper, of any class, and is compared by its value; plain values
  // are compared as they are.
  if (object* o = object_of(x)) {
    wrapper* w = wrapper_of(o);
    if (!w) return out = variant(false);
    x = variant(*w);
  }
  return out = variant(mine && variant(*mine).equals(x));
}

// ---- member tables ----

#define ORV_WRAPPER_BASE                                                                   \
  {.name = "getValue", .call = get_value}, {.name = "setValue", .call = set_value},        \
      {.name = "equalTo", .call = wrapper_equal_to}, {.name = "sameAs", .call = wrapper_same_as}

// Each table ends with an empty row.
constexpr builtin k_variant_members[] = {ORV_WRAPPER_BASE, {}};
constexpr builtin k_integer_members[] = {
    ORV_WRAPPER_BASE,
    {.name = "parseInt", .call = parse_int},
    {.name = "BIT", .call = bit},
    {.name = "format", .call = format},
    {},
};
constexpr builtin k_real_members[] = {ORV_WRAPPER_BASE, {.name = "parseReal", .call = parse_real}, {}};
constexpr builtin k_number_members[] = {
    ORV_WRAPPER_BASE,
    {.name = "parseInt", .call = parse_int},
    {.name = "parseReal", .call = parse_real},
    {.name = "BIT", .call = bit},
    {},
};
constexpr builtin k_boolean_members[] = {ORV_WRAPPER_BASE, {}};
extern const builtin k_exception_members[] = {ORV_WRAPPER_BASE, {.name = "at", .call = at}, {}};
constexpr builtin k_string_members[] = {
    {.name = "parse", .call = parse},
    {.name = "match", .call = match},
    ORV_WRAPPER_BASE,
    {.name = "append", .call = join<false>},
    {.name = "remove", .call = cut<true>},
    {.name = "shift", .call = cut<false>},
    {.name = "unshift", .call = join<true>},
    {},
};

#undef ORV_WRAPPER_BASE

}  // namespace orv
