// The built-in registry: the class table, the built-in entity's operations, the cache of
// top-level entities and the start-up that wires the registry into the object model.
//
// The same record always yields the same top-level entity: the cache owns every entity made
// for a top-level name, and a member whose record is itself a top-level record (the classes
// under Preset, the functions under Util) resolves to that cached entity, so Preset.Object is
// Object and Util.print is print. Everything else a lookup makes is a child of the entity it
// was looked up on and is found there the next time.
#include "scripter/incclass.h"

#include <cstring>

#include "scripter/array.h"
#include "scripter/buffer.h"
#include "scripter/date.h"
#include "scripter/dbman.h"
#include "scripter/error.h"
#include "scripter/incfunc.h"
#include "scripter/objmethods.h"
#include "scripter/preset.h"
#include "scripter/report.h"
#include "scripter/socket.h"
#include "scripter/storage.h"
#include "scripter/stringbuffer.h"
#include "scripter/text_methods.h"
#include "scripter/thread.h"
#include "scripter/url.h"
#include "scripter/wrapper.h"
#include "scripter/zip.h"

namespace orv {

namespace {

// Object and Array instances carry no native data of their own; the object-methods module
// works on the entity.
void* construct_plain(Equipment*, argument*) { return nullptr; }

}  // namespace

// Classes of later modules are added as rows; resolution reads nothing but the table.
constexpr builtin k_class_table[] = {
    {.name = "Preset", .members = k_class_table},
    {.name = "Object", .members = k_object_members, .construct = construct_plain},
    {.name = "_Object", .members = k_object_base_members, .construct = construct_plain},
    {.name = "URL", .members = k_url_members, .construct = url_construct, .release = url_release,
     .copy = url_copy},
    {.name = "URI", .members = k_url_members, .construct = url_construct, .release = url_release,
     .copy = url_copy},
    {.name = "Buffer", .resolve = buffer_resolve, .members = k_buffer_members,
     .construct = buffer_construct, .release = buffer_release, .copy = buffer_copy},
    {.name = "DBMAN", .resolve = storage_resolve, .members = k_dbman_members,
     .construct = dbman_construct, .release = dbman_release},
    // A copy is closed: two instances never share one descriptor, its offset and its lock.
    {.name = "Storage", .resolve = storage_resolve, .members = k_storage_members,
     .construct = storage_construct, .release = storage_release},
    {.name = "Class", .members = k_class_members},
    {.name = "Record", .members = k_record_members},
    {.name = "Array", .members = k_object_members, .construct = construct_plain},
#define ORV_WRAPPER_ROW(n, table, make)                                                     \
  {.name = n, .resolve = wrapper_resolve, .members = table, .construct = make,               \
   .get = wrapper_get, .set = wrapper_set, .release = wrapper_release, .copy = wrapper_copy}
    ORV_WRAPPER_ROW("Variant", k_variant_members, variant_construct),
    ORV_WRAPPER_ROW("Wrapper", k_variant_members, variant_construct),
    ORV_WRAPPER_ROW("Integer", k_integer_members, integer_construct),
    ORV_WRAPPER_ROW("Real", k_real_members, real_construct),
    ORV_WRAPPER_ROW("Number", k_number_members, number_construct),
    ORV_WRAPPER_ROW("Boolean", k_boolean_members, boolean_construct),
    ORV_WRAPPER_ROW("Exception", k_exception_members, variant_construct),
    ORV_WRAPPER_ROW("String", k_string_members, string_construct),
#undef ORV_WRAPPER_ROW
    {.name = "StringBuffer", .members = k_stringbuffer_members, .construct = stringbuffer_construct,
     .get = wrapper_get, .set = stringbuffer_set, .release = wrapper_release,
     .copy = stringbuffer_copy},
    {.name = "Date", .members = k_date_members, .construct = date_construct,
     .release = date_release, .copy = date_copy},
    // A copy is closed: two instances never share one connection.
    {.name = "Socket", .members = k_socket_members, .construct = socket_construct,
     .release = socket_release},
    {.name = "Thread", .members = k_thread_members, .construct = thread_construct,
     .release = thread_release},
    {.name = "Zip", .resolve = zip_resolve, .members = k_zip_members, .construct = zip_construct,
     .release = zip_release},
    {},
};

namespace {

object* g_cache = nullptr;

bool in_table(const builtin* table, const builtin* r) {
  for (const builtin* t = table; t->name; ++t)
    if (t == r) return true;
  return false;
}

// Kind bits of the entity made for a record.
uint32_t kind_for(const builtin* r, bool from_class_table) {
  if (from_class_table) return k_kind_builtin_class;
  if (r->call) return k_kind_method;
  if (r->construct) return k_kind_builtin_class;
  return k_kind_data;
}

Equipment* make_entity(const builtin* r, bool from_class_table) {
  auto* e = new Equipment(text(r->name), kind_for(r, from_class_table), r);
  if (r->call) e->set_has_length(false);
  return e;
}

bool is_registered(const variable* e) {
  for (const pcbel* p = e; p; p = p->parent())
    if (p == g_cache) return true;
  return false;
}

// A member record that is also a top-level record stands for the top-level entity.
variable* member_entity(Equipment* owner, const builtin* r) {
  if (in_table(k_class_table, r) || in_table(k_global_functions, r))
    return builtin_search(r->name);
  Equipment* e = make_entity(r, false);
  owner->append_child(e);
  return e;
}

variant make_string_array(const std::vector<text>& items) {
  auto* a = new Array();
  for (size_t i = 0; i < items.size(); ++i) a->write(int32_t(i), variant(items[i]));
  return variant(static_cast<variable*>(a));
}

}  // namespace

// ---- the registry ----

object* builtin_cache() {
  if (!g_cache) g_cache = new object(text("$builtin"), k_kind_data);
  return g_cache;
}

const builtin* find_record(const builtin* table, std::string_view name) {
  if (!table) return nullptr;
  for (const builtin* r = table; r->name; ++r)
    if (name == r->name) return r;
  return nullptr;
}

variable* builtin_search(std::string_view name) {
  if (name.empty() || name[0] == '$') return nullptr;  // "$" names are the registry's own
  object* cache = builtin_cache();
  if (pcbel* hit = cache->find_child(name)) return hit->as_variable();
  const builtin* r = find_record(k_preset_objects, name);
  if (!r) r = find_record(k_global_functions, name);
  bool is_class = false;
  if (!r) is_class = (r = find_record(k_class_table, name)) != nullptr;
  if (!r) return nullptr;
  Equipment* e = make_entity(r, is_class);
  cache->append_child(e);
  return e;
}

bool is_builtin_name(std::string_view name) {
  return find_record(k_preset_objects, name) || find_record(k_global_functions, name) ||
         find_record(k_class_table, name);
}

void install_builtins() {
  g_builtin_search = builtin_search;
  g_is_registered_builtin = is_registered;
  g_string_methods = call_string_method;
  g_make_string_array = make_string_array;
  install_date();
  install_buffer();
  install_threads();
  if (g_watchdog.armed_ms == 0) watchdog_arm(g_watchdog.limit_seconds);
}

// ---- arguments ----

int32_t arg_count(const argument* args) { return args ? args->count() : 0; }

variant arg_value(const argument* args, int32_t i) {
  variable* e = args ? args->at(i) : nullptr;
  return e ? variant(e->value().referenced()) : variant();
}

bool arg_true(const argument* args, int32_t i) {
  variant v = arg_value(args, i);
  return v.is(vtype::boolean) && v.as_int() != 0;
}

bool arg_false(const argument* args, int32_t i) {
  variant v = arg_value(args, i);
  return v.is(vtype::boolean) && v.as_int() == 0;
}

// ---- Equipment ----

Equipment::~Equipment() {
  if (native_ && record_ && record_->release) record_->release(native_);
  native_ = nullptr;
}

void Equipment::get_value(variant& out) {
  if (record_ && record_->get) {
    variant v;
    out = record_->get(v, this);
  } else {
    out = value_;
  }
}

bool Equipment::reads_as_value() const { return record_ && record_->get; }

// Without a setter the assignment is dropped: the entity is shared by the whole run, and a
// stored value would change what every later use of the name means.
void Equipment::set_value(const variant& v) {
  if (record_ && record_->set) record_->set(this, v);
}

void Equipment::call(variant& out, argument* args, object* self) {
  if (!record_ || !record_->call) {
    object::call(out, args, self);
    return;
  }
  argument empty;
  variant result;
  out = record_->call(result, this, args ? args : &empty);
}

variable* Equipment::resolve(std::string_view name, bool climb, bool own_only) {
  if (pcbel* c = find_child(name)) return c->as_variable();
  if (const builtin* table = record_ ? record_->members : nullptr) {
    // A first record named like the owner is the base link, searched after the own records.
    const builtin* base = nullptr;
    if (table->name && record_->name && std::strcmp(table->name, record_->name) == 0) {
      base = table->members;
      ++table;
    }
    if (const builtin* r = find_record(table, name)) return member_entity(this, r);
    if (const builtin* r = find_record(base, name)) return member_entity(this, r);
  }
  if (has_length_ && name == "length" && g_array_method)
    if (variable* v = g_array_method(this, name)) return v;
  if (!climb || own_only)
    return record_ && record_->resolve ? record_->resolve(this, name) : nullptr;
  if (this != g_cache && g_cache)
    if (pcbel* c = g_cache->find_child(name)) return c->as_variable();
  if (g_root_object)
    if (pcbel* c = g_root_object->find_child(name)) return c->as_variable();
  return builtin_search(name);
}

bool Equipment::member_value(std::string_view name, variant& out) {
  if (name == "value") {
    get_value(out);
    return true;
  }
  return object::member_value(name, out);
}

// A copy of an instance copies its native data, or gets fresh data from its class's
// constructor when the class has no copy.
object* Equipment::clone_object() {
  auto* c = new Equipment(name(), kind(), record_);
  c->instance_ = instance_;
  c->has_length_ = has_length_;
  if (owner() && owner() != this) c->set_owner(owner());
  if (instance_ && record_ && record_->copy && native_) {
    c->native_ = record_->copy(native_);
  } else if (instance_ && record_ && record_->construct) {
    argument none;
    c->native_ = record_->construct(c, &none);
  }
  return c;
}

// Only a class-table entity whose record has a constructor makes instances; the rest report
// "Not a class" through the base operation.
object* Equipment::new_instance(argument* args) {
  if (instance_ || !(kind() & k_kind_builtin_class) || !record_ || !record_->construct)
    return object::new_instance(args);
  auto* inst = new Equipment(name(), k_kind_data, record_);
  inst->instance_ = true;
  inst->set_owner(this);
  argument empty;
  inst->native_ = record_->construct(inst, args ? args : &empty);
  return inst;
}

int32_t Equipment::length() {
  variable* m = resolve("$length", false, true);
  if (!m) return 0;
  variant v;
  if (object* o = m->as_object(); o && (o->kind() & k_kind_method))
    o->call(v, nullptr, this);
  else
    m->get_value(v);
  v.dereference();
  return v.is(vtype::integer) ? v.as_int() : 0;
}

variable* Equipment::element_at(int32_t index) {
  variable* m = resolve("$getElement", false, true);
  object* o = m ? m->as_object() : nullptr;
  if (!o || !(o->kind() & k_kind_method)) return nullptr;
  argument args;
  args.append(variant(index));
  variant v;
  o->call(v, &args, this);
  return v.entity();
}

text Equipment::description_text() const {
  return record_ && record_->name ? text(record_->name) : text();
}

}  // namespace orv
