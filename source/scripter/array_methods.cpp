// Array methods: the tables, the per-array method cache, the length member and every handler.
//
// Handlers copy an element's value before they change the array: writing or removing an
// element can destroy the entity it referred to, and with it anything a reference still reads.
// Entities moved between slots are held by a local variable while they move.
#include "scripter/array_methods.h"

#include <algorithm>
#include <vector>

#include "scripter/array.h"
#include "scripter/report.h"
#include "scripter/scan.h"

namespace orv {

namespace {

// ---- messages ----
constexpr std::string_view k_msg_not_class_or_record = "Illegal argument: must be class or record";
constexpr std::string_view k_msg_syntax = "Syntax Error";

// ---- the cache in the auxiliary slot ----

// "length" read as a value: the length, and assigning a smaller integer truncates.
class length_variable : public ActiveVariable {
 public:
  explicit length_variable(object* owner)
      : ActiveVariable(text("length"), nullptr, nullptr), owner_(owner) {}
  void get_value(variant& out) override { out = variant(owner_->length()); }
  void set_value(const variant& v) override;
  bool held_by_container() const override { return true; }  // the method cache owns it

 private:
  object* owner_;  // owns the cache that owns this variable
};

// The bound methods of one object (its children, by name), its length variable and the last
// result a method returned.
class method_cache : public pcbel {
 public:
  ~method_cache() override { destroy(length_); }
  variable* length(object* owner) {
    if (!length_) length_ = new length_variable(owner);
    return length_;
  }
  void hold(variable* result) { result_.store(variant(result)); }

 private:
  length_variable* length_ = nullptr;
  variable result_;
};

// The cache of `self`, made on first use; null when the auxiliary slot holds something else.
method_cache* cache_of(object* self) {
  pcbel* aux = self->auxiliary();
  if (!aux) {
    auto* cache = new method_cache;
    self->set_auxiliary(cache);
    return cache;
  }
  return dynamic_cast<method_cache*>(aux);
}

// ---- arguments and storage ----

object* self_of(const variant& context) {
  variable* e = context.entity();
  return e ? e->as_object() : nullptr;
}

variant arg(argument* args, int32_t i) {
  variable* e = args ? args->at(i) : nullptr;
  if (!e) return variant();
  variant v = e->value();
  v.dereference();
  return v;
}

// Only a value tagged int counts; anything else is an absent integer argument.
bool int_arg(argument* args, int32_t i, int32_t& out) {
  variant v = arg(args, i);
  if (!v.is(vtype::integer)) return false;
  out = v.as_int();
  return true;
}

bool true_arg(argument* args, int32_t i) {
  variant v = arg(args, i);
  return v.is(vtype::boolean) && v.as_int();
}

text string_arg(argument* args, int32_t i) {
  variant v = arg(args, i);
  return v.is(vtype::string) ? v.as_string() : text();
}

// A function or method value (kind bits 0x30), else null.
object* callable(const variant& v) {
  object* o = v.entity() ? v.entity()->as_object() : nullptr;
  return o && (o->kind() & k_mask_callable) ? o : nullptr;
}

Array* storage(object* a) { return a && a->is_array() ? static_cast<Array*>(a) : nullptr; }

// False when the array would pass its bound (reported; nothing moved).
bool open_slots(object* a, int32_t at, int32_t count) {
  Array* s = storage(a);
  return !s || s->insert_range(at, count);
}

void close_slots(object* a, int32_t at, int32_t count) {
  if (Array* s = storage(a)) s->remove_range(at, count);
}

// Element writing, except that an undefined value empties the slot (the exchange rule).
void write_or_erase(object* a, int32_t at, const variant& v) {
  if (!v.is_null())
    a->put_element(at, v);
  else if (Array* s = storage(a))
    s->erase(at);
  else if (variable* e = a->element_at(at))
    e->set_value(v);
}

// A new parentless Array for a method's result, kept alive by `self`'s cache.
Array* new_result(object* self) {
  auto* r = new Array;
  hold_result(self, r);
  return r;
}

// Copies the elements [start, end) of `a` to the front of `to`; absent ones stay absent.
void copy_range(object* a, int64_t start, int64_t end, Array* to) {
  end = std::min<int64_t>(end, a->length());
  for (int64_t i = start; i < end; ++i)
    if (variant v; a->element_value(int32_t(i), v)) to->write(int32_t(i - start), v);
}

// A negative index counts from the end once.
int32_t from_end(int32_t i, int32_t length) { return i < 0 ? i + length : i; }

// Calls `fn` with the given values as its arguments.
variant call_with(object* fn, std::initializer_list<variant> values) {
  argument list(fn);
  for (const variant& v : values) list.append(v);
  variant out;
  fn->call(out, &list, nullptr);
  return out;
}

// ---- handlers ----

void m_append(variant& out, const variant& context, argument* args) {
  object* a = self_of(context);
  out = arg(args, 0);
  if (a && !out.is_null()) a->put_element(a->length(), out);
}

void m_remove(variant& out, const variant& context, argument* args) {
  object* a = self_of(context);
  if (!a) return;
  int32_t n = a->length(), i = n - 1;
  if (int_arg(args, 0, i)) i = from_end(i, n);
  if (i < 0 || i >= n) return;
  if (variant v; a->element_value(i, v)) out = v;
  close_slots(a, i, 1);
}

void m_push(variant& out, const variant& context, argument* args) {
  object* a = self_of(context);
  if (!a) return;
  int32_t at = 0;
  if (int_arg(args, 1, at) && at < 0) at = std::max(0, at + a->length());
  variant v = arg(args, 0);
  object* many = v.is(vtype::array) ? self_of(v) : nullptr;
  if (many) {
    // Copy first: the source may be the array itself.
    std::vector<std::pair<int32_t, variant>> items;
    int32_t m = many->length();
    for (int32_t i = 0; i < m; ++i)
      if (variant e; many->element_value(i, e)) items.emplace_back(i, e);
    if (!open_slots(a, at, m)) return;
    for (const auto& [i, item] : items) a->put_element(at + i, item);
  } else {
    if (!open_slots(a, at, 1)) return;
    a->put_element(at, v);
  }
  out = variant(a->length());
}

void m_pop(variant& out, const variant& context, argument* args) {
  object* a = self_of(context);
  if (!a) return;
  int32_t n = a->length(), start = 0, count = 0;
  int_arg(args, 0, start);
  start = from_end(start, n);
  if (start < 0) return;
  if (!int_arg(args, 1, count) || count < 1) count = std::max(0, n - start);
  int64_t end = std::min<int64_t>(int64_t(start) + count, n);
  Array* r = new_result(a);
  copy_range(a, start, end, r);
  if (!true_arg(args, 2) && end > start) close_slots(a, start, int32_t(end - start));
  out = variant(r);
}

void m_purge(variant& out, const variant& context, argument* args) {
  object* a = self_of(context);
  out = context;
  if (a) purge_elements(a, true_arg(args, 0));
}

// The search shared by find, indexOf and lastIndexOf: a value, or a predicate called with
// each element, optionally on the value of a key path.
struct search {
  variant target;
  object* predicate = nullptr;
  text key;

  bool matches(variant v) const {
    if (target.is_null()) return true;
    if (!key.empty() && !key_path_value(v, key, v)) return false;
    if (predicate) return call_with(predicate, {v}).int_field() != 0;
    return v.equals(target);
  }
};

search make_search(argument* args) {
  search s;
  s.target = arg(args, 0);
  s.predicate = callable(s.target);
  s.key = string_arg(args, 2);
  return s;
}

void m_index_of(variant& out, const variant& context, argument* args) {
  out = variant(-1);
  object* a = self_of(context);
  if (!a) return;
  search s = make_search(args);
  int32_t n = a->length(), start = 0;
  int_arg(args, 1, start);
  for (int32_t i = std::max(0, from_end(start, n)); i < n; ++i)
    if (variant e; a->element_value(i, e) && s.matches(e)) {
      out = variant(i);
      return;
    }
}

void m_last_index_of(variant& out, const variant& context, argument* args) {
  out = variant(-1);
  object* a = self_of(context);
  if (!a) return;
  search s = make_search(args);
  int32_t n = a->length(), end = 0;
  int_arg(args, 1, end);
  if (end < 1) end += n;  // 0 means the whole array
  for (int32_t i = std::min(end, n) - 1; i >= 0; --i)
    if (variant e; a->element_value(i, e) && s.matches(e)) {
      out = variant(i);
      return;
    }
}

void m_match_of(variant& out, const variant& context, argument* args) {
  out = variant(-1);
  object* a = self_of(context);
  text pattern = string_arg(args, 0);
  if (!a || pattern.empty()) return;
  text key = string_arg(args, 2);
  int32_t n = a->length(), start = 0;
  int_arg(args, 1, start);
  for (int32_t i = std::max(0, start); i < n; ++i) {
    variant v;
    if (!a->element_value(i, v)) continue;
    if (!key.empty() && !key_path_value(v, key, v)) continue;
    if (v.to_text().find(pattern.c_str(), pattern.length()) >= 0) {
      out = variant(i);
      return;
    }
  }
}

// An object's own toString when it has one that gives a string, else the value's text.
void append_element_text(text& out, const variant& value) {
  variant v = value;
  v.dereference();
  if (object* o = self_of(v)) {
    variable* m = o->resolve("toString", false, false);
    if (object* fn = m ? callable(variant(m)) : nullptr) {
      argument none(o);
      variant r;
      fn->call(r, &none, o);
      if (r.is(vtype::string)) {
        out.append(r.as_string());
        return;
      }
    }
  }
  v.append_text(out);
}

void m_join(variant& out, const variant& context, argument* args) {
  object* a = self_of(context);
  text joined;
  if (a) {
    text separator = string_arg(args, 0);
    int32_t n = a->length();
    // Strings and separators alone decide most refusals, before anything is built.
    uint64_t size = 0;
    for (int32_t i = 0; i < n; ++i)
      if (variant v; a->element_value(i, v)) {
        size += i > 0 ? separator.length() : 0;
        if (v.is(vtype::string)) size += v.as_string().length();
      }
    if (!text_fits(size)) {
      report_error(k_msg_text_too_long);
      return;
    }
    for (int32_t i = 0; i < n; ++i) {
      variant v;
      if (!a->element_value(i, v)) continue;
      if (i > 0) joined.append(separator);
      append_element_text(joined, v);
    }
  }
  out = variant(std::move(joined));
}

void m_assign(variant& out, const variant& context, argument* args) {
  object* a = self_of(context);
  object* cls = self_of(arg(args, 0));
  if (!cls || !(cls->kind() & k_mask_class_or_record)) {
    ORV_ERROR(k_msg_not_class_or_record);
    return;
  }
  object* instance = cls->new_instance(nullptr);
  if (!a || !instance) return;
  hold_result(a, instance);
  int32_t n = a->length(), i = 0;
  for (pcbel* c = instance->first_child(); c && i < n; c = c->next_sibling()) {
    variable* field = c->as_variable();
    if (!field || field->level() >= k_level_object || c->name() == "_Object") continue;
    variant v;
    a->element_value(i++, v);
    field->set_value(v);
  }
  out = variant(instance);
}

void m_slice(variant& out, const variant& context, argument* args) {
  object* a = self_of(context);
  if (!a) return;
  int32_t n = a->length(), start = 0, end = n;
  int_arg(args, 0, start);
  int_arg(args, 1, end);
  start = from_end(start, n);
  end = from_end(end, n);
  Array* r = new_result(a);
  if (end > start && start >= 0) copy_range(a, start, end, r);
  out = variant(r);
}

void m_subset(variant& out, const variant& context, argument* args) {
  object* a = self_of(context);
  if (!a) return;
  int32_t n = a->length(), start = 0, count = n;
  int_arg(args, 0, start);
  int_arg(args, 1, count);
  start = from_end(start, n);
  count = std::min(count, n - start);
  Array* r = new_result(a);
  if (start >= 0 && count > 0) copy_range(a, start, int64_t(start) + count, r);
  out = variant(r);
}

void m_splice(variant& out, const variant& context, argument* args) {
  object* a = self_of(context);
  if (!a) return;
  int32_t n = a->length(), start = 0, end = n;
  int_arg(args, 0, start);
  int_arg(args, 1, end);
  start = from_end(start, n);
  end = std::min(from_end(end, n), n);
  Array* r = new_result(a);
  if (end > start && start >= 0) {
    copy_range(a, start, end, r);
    close_slots(a, start, end - start);
  }
  int32_t extra = args ? args->count() - 2 : 0;
  if (extra > 0 && start >= 0) {
    std::vector<variant> values;
    for (int32_t i = 0; i < extra; ++i) values.push_back(arg(args, i + 2));
    if (!open_slots(a, start, extra)) return;
    for (int32_t i = 0; i < extra; ++i) a->put_element(start + i, values[size_t(i)]);
  }
  out = variant(r);
}

void m_shift(variant& out, const variant& context, argument*) {
  object* a = self_of(context);
  if (!a || a->length() == 0) return;
  if (variant v; a->element_value(0, v)) out = v;
  close_slots(a, 0, 1);
}

void m_unshift(variant& out, const variant& context, argument* args) {
  object* a = self_of(context);
  out = context;
  int32_t count = args ? args->count() : 0;
  if (!a || count == 0) return;
  std::vector<variant> values;
  for (int32_t i = 0; i < count; ++i) values.push_back(arg(args, i));
  if (!open_slots(a, 0, count)) return;
  for (int32_t i = 0; i < count; ++i) a->put_element(i, values[size_t(i)]);
}

// Exchanges the values at i and j. Both are copied first; an entity on the move is held so
// that dropping its last slot cannot destroy it midway.
void exchange(object* a, int32_t i, int32_t j) {
  variant vi, vj;
  a->element_value(i, vi);
  a->element_value(j, vj);
  variable hold_i, hold_j;
  if (vi.entity()) hold_i.store(vi);
  if (vj.entity()) hold_j.store(vj);
  write_or_erase(a, j, vi);
  write_or_erase(a, i, vj);
}

void m_reverse(variant& out, const variant& context, argument*) {
  object* a = self_of(context);
  out = context;
  if (!a) return;
  int32_t n = a->length();
  for (int32_t i = 0; i < n - 1 - i; ++i) exchange(a, i, n - 1 - i);
}

void m_swap(variant& out, const variant& context, argument* args) {
  object* a = self_of(context);
  out = context;
  int32_t i, j;
  if (!a || !int_arg(args, 0, i) || !int_arg(args, 1, j)) return;
  int32_t n = a->length();
  i = from_end(i, n);
  j = from_end(j, n);
  if (i != j && i >= 0 && j >= 0) exchange(a, i, j);
}

// Shell sort with gaps n/2, n/4 ... 1. Out-of-order pairs exchange values by element
// writing, so the elements themselves keep their slots.
class sorter {
 public:
  sorter(object* a, argument* args) : a_(a) {
    variant first = arg(args, 0);
    comparator_ = callable(first);
    descending_ = first.is(vtype::boolean) && !first.as_int();
    key_ = string_arg(args, 1);
    n_ = a->length();
    // A comparator or a key path may run script that changes the array: then every access
    // looks the element up again instead of trusting a gathered pointer.
    live_ = comparator_ || !key_.empty();
    if (!live_ && storage(a) && storage(a)->sort_plain(n_, descending_)) {
      n_ = 0;  // sorted in place
      return;
    }
    if (!live_) {
      elements_.resize(size_t(n_));
      for (int32_t i = 0; i < n_; ++i) elements_[size_t(i)] = a->element_at(i);
    }
  }

  void run() {
    int32_t n = n_;
    for (int32_t gap = n / 2; gap > 0; gap /= 2)
      for (int32_t i = gap; i < n; ++i)
        for (int32_t j = i - gap; j >= 0 && !in_order(j, j + gap); j -= gap) swap(j, j + gap);
  }

 private:
  variable* element(int32_t i) const { return live_ ? a_->element_at(i) : elements_[size_t(i)]; }

  const variant& value(int32_t i) const {
    static const variant k_undefined;
    variable* e = element(i);
    return e ? e->value() : k_undefined;
  }

  variant operand(int32_t i) const {
    variant v = value(i);
    if (!key_.empty() && !key_path_value(v, key_, v)) v = variant();
    return v;
  }

  bool in_order(int32_t earlier, int32_t later) const {
    if (descending_) std::swap(earlier, later);
    if (comparator_) {
      variant r = call_with(comparator_, {operand(earlier), operand(later)});
      return r.is(vtype::boolean) ? !r.as_int() : r.less_equal(variant(0));
    }
    if (key_.empty()) return value(earlier).less_equal(value(later));
    return operand(earlier).less_equal(operand(later));
  }

  void swap(int32_t i, int32_t j) {
    variant vi = value(i), vj = value(j);
    variable hold;
    if (vi.entity()) hold.store(vi);
    put(i, vj);
    put(j, vi);
  }

  void put(int32_t i, const variant& v) {
    if (variable* e = element(i)) {
      e->set_value(v);
      return;
    }
    a_->put_element(i, v);
    if (!live_) elements_[size_t(i)] = a_->element_at(i);
  }

  object* a_;
  object* comparator_ = nullptr;
  bool descending_ = false;
  text key_;
  int32_t n_ = 0;
  bool live_ = false;
  std::vector<variable*> elements_;  // gathered once when no script runs during the sort
};

void m_sort(variant& out, const variant& context, argument* args) {
  object* a = self_of(context);
  out = context;
  if (!a || a->length() < 2) return;
  sorter(a, args).run();
}

void m_sum_total(variant& out, const variant& context, argument* args) {
  object* a = self_of(context);
  out = arg(args, 0);
  if (!out.is_number()) out = variant(0.0);
  if (!a) return;
  int32_t n = a->length();
  for (int32_t i = 0; i < n; ++i)
    if (variant v; a->element_value(i, v)) {
      v.dereference();
      if (v.is_number()) out.add(v);
    }
}

void m_get_member(variant& out, const variant& context, argument*) {
  object* a = self_of(context);
  if (!a) return;
  Array* r = new_result(a);
  int32_t i = 0;
  for (pcbel* c = a->first_child(); c; c = c->next_sibling())
    if (!c->name().empty()) r->write(i++, variant(c->name()));
  out = variant(r);
}

void m_get_value(variant& out, const variant& context, argument* args) {
  object* a = self_of(context);
  if (!args || args->count() == 0) {
    out = context;
    return;
  }
  int32_t i;
  if (!int_arg(args, 0, i)) {
    ORV_ERROR(k_msg_syntax);
    return;
  }
  if (!a) return;
  if (variant v; a->element_value(from_end(i, a->length()), v)) out = v;
}

void m_set_value(variant& out, const variant& context, argument* args) {
  object* a = self_of(context);
  int32_t i;
  if (!int_arg(args, 0, i)) {
    ORV_ERROR(k_msg_syntax);
    return;
  }
  out = arg(args, 1);
  if (!a) return;
  i = from_end(i, a->length());
  if (i >= 0) a->put_element(i, out);
}

// "length(n)": truncates to n when n is a smaller integer, then yields the length.
void truncate_to(object* a, const variant& v) {
  if (!v.is(vtype::integer)) return;
  int32_t n = a->length(), keep = v.as_int();
  if (keep >= 0 && keep < n) close_slots(a, keep, n - keep);
}

void m_length(variant& out, const variant& context, argument* args) {
  object* a = self_of(context);
  if (!a) return;
  truncate_to(a, arg(args, 0));
  out = variant(a->length());
}

constexpr array_method k_array_members[] = {
    {"getMember", m_get_member},   {"append", m_append},       {"remove", m_remove},
    {"sort", m_sort},              {"push", m_push},           {"pop", m_pop},
    {"purge", m_purge},            {"find", m_index_of},       {"indexOf", m_index_of},
    {"lastIndexOf", m_last_index_of}, {"matchOf", m_match_of}, {"join", m_join},
    {"assign", m_assign},          {"slice", m_slice},         {"shift", m_shift},
    {"unshift", m_unshift},        {"reverse", m_reverse},     {"swap", m_swap},
    {"getValue", m_get_value},     {"setValue", m_set_value},  {"subset", m_subset},
    {"splice", m_splice},          {"sumTotal", m_sum_total},
};

constexpr array_method k_object_array_methods[] = {
    {"append", m_append},       {"remove", m_remove},           {"sort", m_sort},
    {"push", m_push},           {"pop", m_pop},                 {"purge", m_purge},
    {"find", m_index_of},       {"indexOf", m_index_of},        {"lastIndexOf", m_last_index_of},
    {"matchOf", m_match_of},    {"join", m_join},               {"assign", m_assign},
    {"slice", m_slice},         {"shift", m_shift},             {"unshift", m_unshift},
    {"reverse", m_reverse},     {"swap", m_swap},               {"subset", m_subset},
    {"splice", m_splice},       {"sumTotal", m_sum_total},
};

const array_method* find_method(std::span<const array_method> table, std::string_view name) {
  for (const auto& row : table)
    if (row.name == name) return &row;
  return nullptr;
}

// Whether "(" comes next in the source (blanks aside): "a.length(2)" rather than "a.length".
bool call_follows() {
  const char* p = g_scan.cursor;
  if (!p) return false;
  while (*p == ' ' || *p == '\t') ++p;
  return *p == '(';
}

// The method bound to `self`, made once per name and object.
variable* bound_method(object* self, std::string_view name, PresetMethod::handler_fn call) {
  method_cache* cache = cache_of(self);
  if (!cache) return nullptr;
  if (pcbel* m = cache->find_child(name)) return m->as_variable();
  auto* m = new PresetMethod(text(name), call, variant(self));
  m->set_home(self);
  cache->append_child(m);
  return m;
}

}  // namespace

void length_variable::set_value(const variant& v) { truncate_to(owner_, v); }

std::span<const array_method> array_member_table() { return k_array_members; }
std::span<const array_method> object_array_table() { return k_object_array_methods; }

variable* array_member(object* self, std::string_view name) {
  if (!self) return nullptr;
  if (name == "length") {
    if (call_follows()) return bound_method(self, name, m_length);
    method_cache* cache = cache_of(self);
    return cache ? cache->length(self) : nullptr;
  }
  auto table = self->is_array() ? array_member_table() : object_array_table();
  const array_method* row = find_method(table, name);
  return row ? bound_method(self, name, row->call) : nullptr;
}

void install_array_methods() { g_array_method = array_member; }

void hold_result(object* self, variable* result) {
  if (method_cache* cache = cache_of(self))
    cache->hold(result);
}

bool key_path_value(const variant& on, const text& path, variant& out) {
  int saved_level = g_warning_level;
  g_warning_level = 0;
  bool found = false;
  if (g_eval_key_path) {
    found = g_eval_key_path(on, path, out);
  } else {
    variant at = on;
    std::string_view rest = path.view();
    found = true;
    while (found && !rest.empty()) {
      size_t dot = rest.find('.');
      std::string_view name = rest.substr(0, dot);
      rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
      if (name.empty()) continue;
      variable* e = at.entity() ? at.entity()->last_target() : nullptr;
      object* o = e ? e->as_object() : nullptr;
      variable* member = nullptr;
      if (o && name.find_first_not_of("0123456789") == std::string_view::npos)
        member = o->element_at(text_to_int(name));
      else if (o)
        member = o->resolve(name, false, true);
      found = member != nullptr;
      if (found) member->get_value(at);
    }
    if (found) out = at;
  }
  g_warning_level = saved_level;
  return found;
}

void purge_elements(object* a, bool unique) {
  auto defined = [a](int32_t i) {
    variable* e = a->element_at(i);
    return e && !e->value().is_null();
  };
  if (unique) {
    std::vector<variant> kept;
    int32_t n = a->length();
    for (int32_t i = 0; i < n; ++i) {
      variable* e = a->element_at(i);
      if (!e || e->value().is_null()) continue;
      bool seen = std::any_of(kept.begin(), kept.end(),
                              [e](const variant& k) { return e->value().equals(k); });
      if (seen)
        e->set_value(variant());
      else
        kept.push_back(e->value());
    }
  }
  // From the end, so the indexes still to visit stay put; each gap closes in one removal.
  for (int32_t i = a->length() - 1; i >= 0;) {
    if (defined(i)) {
      --i;
      continue;
    }
    int32_t last = i;
    while (i >= 0 && !defined(i)) --i;
    close_slots(a, i + 1, last - i);
  }
}

}  // namespace orv
