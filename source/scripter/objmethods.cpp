// Object, class and record methods, and the member merge, import and re-class they rest on.
//
// A method finds its target once, before it changes anything; handlers that make a new
// parentless object hand it to the target's result link (array_methods.h) so it lives until
// the caller stores it. Walks over members take a snapshot of the member list first, since
// merging moves members and destroying one may run any destruction.
#include "scripter/objmethods.h"

#include <algorithm>
#include <vector>

#include "scripter/array.h"
#include "scripter/array_methods.h"
#include "scripter/report.h"

namespace orv {

namespace {

// ---- messages ----
constexpr std::string_view k_msg_too_few_arguments =
    "\x88\xf8\x90\x94\x82\xaa\x95s\x91\xab\x82\xb5\x82\xc4\x82\xa2\x82\xdc\x82\xb7";
// "引数が不足しています"
constexpr std::string_view k_msg_instance_takes_no_arguments =
    "instance method\x82\xc6\x82\xb5\x82\xc4\x8eg\x97p\x82\xb7\x82\xe9\x8f\xea\x8d\x87\x82\xcd"
    "\x88\xf8\x90\x94\x82\xf0\x8e\x9d\x82\xbf\x82\xdc\x82\xb9\x82\xf1";
// "instance methodとして使用する場合は引数を持ちません"
constexpr std::string_view k_msg_arguments_mismatch =
    "\x88\xf8\x90\x94\x82\xaa\x88\xea\x92v\x82\xb5\x82\xdc\x82\xb9\x82\xf1";
// "引数が一致しません"

constexpr std::string_view k_base_part = "_Object";

// Yields null when the node is null, is not a variable, or is a variable that is not an object.
object* as_obj(pcbel* node) {
  variable* v = node ? node->as_variable() : nullptr;
  return v ? v->as_object() : nullptr;
}

// The entity a value refers to, through references; null for a plain value.
object* object_of(const variant& v) {
  // Null also when the value has an entity but the last target of its reference chain is not an
  // object.
  return v.entity() ? v.entity()->last_target()->as_object() : nullptr;
}

// Yields a default variant when the list is null or `at` gives no element. This lets handlers read
// an optional argument, such as purge's flag, without checking the count first.
variant arg(argument* args, int32_t i) {
  variable* e = args ? args->at(i) : nullptr;
  return e ? e->value() : variant();
}

// A null argument list counts as zero arguments.
int32_t arg_count(argument* args) { return args ? args->count() : 0; }

bool is_callable(const object* o) { return o && (o->kind() & k_mask_callable); }

// A built-in class itself rather than an instance: Object.getName(o) is called on the class.
bool is_builtin_class(object* o) {
  // Once a registration hook is installed, it alone decides; the kind bit is used only when there
  // is no hook.
  if (g_is_registered_builtin) return g_is_registered_builtin(o);
  return o->kind() & k_kind_builtin_class;
}

// The instance a method was reached through: the nearest enclosing data object, taken at its
// outermost derived instance (o.getName() reaches getName through o's base part).
object* instance_receiver(Equipment* self) {
  // Climbs from the method's parent. A non-object or a built-in class on the way means the method
  // was reached through the class itself, so the null result makes find_target take the target
  // from the first argument.
  for (pcbel* p = self ? self->parent() : nullptr; p; p = p->parent()) {
    object* o = as_obj(p);
    if (!o || is_builtin_class(o)) return nullptr;
    if (o->kind() & k_kind_data) return o->outermost();
  }
  return nullptr;
}

// The class or record a Class or Record method was reached through.
object* class_receiver(Equipment* self) {
  // Same climb as instance_receiver, but it stops at the first class or record rather than at a
  // data object.
  for (pcbel* p = self ? self->parent() : nullptr; p; p = p->parent()) {
    object* o = as_obj(p);
    if (!o || is_builtin_class(o)) return nullptr;
    if (o->kind() & k_mask_class_or_record) return o;
  }
  return nullptr;
}

// The target of a call and the index of the first argument after it. Without a receiver and
// without arguments "引数が不足しています" is reported at a non-zero warning level; with both,
// a method that takes nothing warns and uses the receiver.
struct target_call {
  // Null when there is nothing to act on; every handler then leaves `out` as it was (o_length sets
  // it to 0).
  object* target = nullptr;
  // 0 when a receiver is the target, so all arguments remain; 1 when argument 0 was taken as the
  // target.
  int32_t next = 0;
};

// Two paths. `o.copy(src)` has receiver o and gives target o, next 0, so the source is argument 0.
// `Object.copy(o, src)` has no receiver and gives target o, next 1, so the source is argument 1. A
// plain first argument yields a null target with no report.
target_call find_target(object* receiver, argument* args, bool takes_arguments) {
  target_call t;
  int32_t n = arg_count(args);
  if (receiver) {
    if (n > 0 && !takes_arguments && g_warning_level) ORV_WARNING(k_msg_instance_takes_no_arguments);
    t.target = receiver;
    return t;
  }
  if (n == 0) {
    if (g_warning_level) ORV_ERROR(k_msg_too_few_arguments);
    return t;
  }
  t.target = object_of(arg(args, 0));
  t.next = 1;
  return t;
}

// The default `false` makes methods that need nothing, such as getName, warn when a receiver call
// also passes arguments.
target_call object_target(Equipment* self, argument* args, bool takes_arguments = false) {
  return find_target(instance_receiver(self), args, takes_arguments);
}

// Direct children in order, copied up front. Callers then check `parent()` on each entry, since an
// earlier step may have moved or destroyed a later one.
std::vector<pcbel*> members_of(const pcbel* o) {
  std::vector<pcbel*> out;
  for (pcbel* c = o->first_child(); c; c = c->next_sibling()) out.push_back(c);
  return out;
}

// A deep copy of `o` for a merge that must leave its source alone.
object* copy_object(object* o) {
  // Fills the clone through import_members, which brings in named, non-callable members
  // recursively.
  object* c = o->clone_object();
  import_members(c, o);
  return c;
}

void import_into(object* target, object* source, std::vector<object*>& visited);

// ---- Object handlers ----

variant& o_get_name(variant& out, Equipment* self, argument* args) {
  // With no target, `out` keeps whatever the caller passed in.
  if (object* t = object_target(self, args).target) out = variant(t->name());
  return out;
}

variant& o_get_class(variant& out, Equipment* self, argument* args) {
  if (object* t = object_target(self, args).target) out = variant(t->owner());
  return out;
}

variant& o_get_ident(variant& out, Equipment* self, argument* args) {
  // The serial is narrowed to int32_t for the script value.
  if (object* t = object_target(self, args).target) out = variant(int32_t(t->serial()));
  return out;
}

variant& o_duplicate(variant& out, Equipment* self, argument* args) {
  if (object* t = object_target(self, args).target) {
    // duplicate, clone and dupe all come here.
    object* c = t->clone_object();
    hold_result(t, c);
    out = variant(c);
  }
  return out;
}

variant& o_as_hash(variant& out, Equipment* self, argument* args) {
  if (object* t = object_target(self, args).target) {
    // Changes the flag on the target in place and returns that same object. The asHash and toHash
    // rows both map here; asInstance clears the flag.
    t->set_hash_flag(true);
    out = variant(t);
  }
  return out;
}

variant& o_as_instance(variant& out, Equipment* self, argument* args) {
  if (object* t = object_target(self, args).target) {
    t->set_hash_flag(false);
    out = variant(t);
  }
  return out;
}

variant& o_is_array(variant& out, Equipment* self, argument* args) {
  // Tests the held value's type, not `is_array()` as the merge code does.
  if (object* t = object_target(self, args).target) out = variant(t->value().is(vtype::array));
  return out;
}

variant& o_length(variant& out, Equipment* self, argument* args) {
  object* t = object_target(self, args).target;
  // Unlike the other handlers, a missing target still sets `out`, to 0.
  out = variant(t ? t->length() : 0);
  return out;
}

variant& o_get_member(variant& out, Equipment* self, argument* args) {
  object* t = object_target(self, args).target;
  if (!t) return out;
  // Indices stay consecutive because skipped children take no slot: children a, _Object,
  // (unnamed), b give ["a", "b"] at 0 and 1.
  auto* names = new Array;
  hold_result(t, names);
  int32_t i = 0;
  for (pcbel* c = t->first_child(); c; c = c->next_sibling())
    if (!c->name().empty() && c->name().view() != k_base_part) names->write(i++, variant(c->name()));
  out = variant(names);
  return out;
}

variant& o_purge(variant& out, Equipment* self, argument* args) {
  // Only a boolean true turns on de-duplication; the number 1 does not. Members valued 1, null, 1,
  // 2 keep 1 and 2 with the flag on, and 1, 1, 2 with it off. Elements are then handled by
  // purge_elements with the same flag.
  target_call t = object_target(self, args, true);
  if (!t.target) return out;
  variant unique = arg(args, t.next);
  bool only_once = unique.is(vtype::boolean) && unique.as_int();
  std::vector<variant> kept;
  for (pcbel* c : members_of(t.target)) {
    variable* m = c->as_variable();
    // Skips snapshot entries that an earlier destroy has already detached.
    if (!m || c->parent() != t.target) continue;
    const variant& v = m->value();
    bool drop = v.is_null() || (only_once && std::any_of(kept.begin(), kept.end(),
                                                          [&v](const variant& k) { return v.equals(k); }));
    if (drop)
      destroy(c);
    else if (only_once)
      kept.push_back(v);
  }
  purge_elements(t.target, only_once);
  out = variant(t.target);
  return out;
}

variant& o_copy(variant& out, Equipment* self, argument* args) {
  target_call t = object_target(self, args, true);
  if (!t.target) return out;
  // Copying an object onto itself is skipped. merge_members is called without move, so the source
  // keeps its members.
  if (object* source = object_of(arg(args, t.next)); source && source != t.target)
    merge_members(t.target, source, false);
  out = variant(t.target);
  return out;
}

variant& o_import(variant& out, Equipment* self, argument* args) {
  // With a receiver, exactly one argument (the source) is required. The mismatch is reported
  // whatever the warning level, unlike find_target's reports.
  object* receiver = instance_receiver(self);
  if (receiver && arg_count(args) != 1) {
    ORV_ERROR(k_msg_arguments_mismatch);
    return out;
  }
  target_call t = find_target(receiver, args, true);
  if (!t.target) return out;
  if (object* source = object_of(arg(args, t.next)); source && source != t.target)
    import_members(t.target, source);
  out = variant(t.target);
  return out;
}

variant& o_assign(variant& out, Equipment* self, argument* args) {
  target_call t = object_target(self, args, true);
  if (!t.target) return out;
  object* cls = object_of(arg(args, t.next));
  // When a class argument is given but is not a class or record, nothing happens. When it is
  // absent, the null `cls` makes assign_class look the class up by the object's name.
  bool given = arg_count(args) > t.next;  // absent: looked up by the object's name
  if (given && !(cls && (cls->kind() & k_mask_class_or_record))) return out;
  if (assign_class(t.target, cls)) out = variant(t.target);
  return out;
}

// ---- Class and Record handlers ----

// The class (the receiver or the first argument) and the index of the argument after it.
target_call class_target(Equipment* self, argument* args) {
  // `true` suppresses the receiver-plus-arguments warning, since every class method may take an
  // object argument.
  return find_target(class_receiver(self), args, true);
}

variant& c_get_super(variant& out, Equipment* self, argument* args) {
  object* c = class_target(self, args).target;
  // A non-class first argument leaves `out` untouched.
  if (c && (c->kind() & k_mask_class_or_record)) out = variant(c->super_instance());
  return out;
}

variant& c_assign(variant& out, Equipment* self, argument* args) {
  // `out` is set to the object, not the class, and only when assign_class finds a class.
  target_call t = class_target(self, args);
  object* o = object_of(arg(args, t.next));
  if (t.target && o && assign_class(o, t.target)) out = variant(o);
  return out;
}

variant& c_to_hash(variant& out, Equipment* self, argument* args) {
  object* c = class_target(self, args).target;
  if (!c) return out;
  // A new hash named like the class gets the class's data members; import skips callables, so
  // methods are not copied.
  auto* copy = new hash(c->name());
  hold_result(c, copy);
  import_members(copy, c);
  out = variant(copy);
  return out;
}

variant& c_to_instance(variant& out, Equipment* self, argument* args) {
  target_call t = class_target(self, args);
  object* o = object_of(arg(args, t.next));
  if (!t.target || !o) return out;
  // Unlike c_assign, this also resets owner and name and recurses into nested objects.
  reclass(o, t.target);
  out = variant(o);
  return out;
}

// Looks the class or record up by the object's own name.
object* class_named_like(object* o) {
  // Class lookup comes first, then module or record. The kind test rejects a module found by the
  // second lookup.
  object* c = o->find_class(o->name().view());
  if (!c) c = o->find_module_or_record(o->name().view());
  return c && (c->kind() & k_mask_class_or_record) ? c : nullptr;
}

void reclass_into(object* o, object* cls, std::vector<object*>& visited) {
  // `visited` stops cycles and repeat visits, since nested objects can share or refer back.
  if (std::find(visited.begin(), visited.end(), o) != visited.end()) return;
  visited.push_back(o);
  if (!cls) cls = class_named_like(o);
  // The warning level is zeroed while the temporary instance is built and merged, and restored
  // after. The merge moves the temporary's members into `o`, so destroying the temporary
  // afterwards drops only its shell. Owner and name change even if new_instance yields null.
  if (cls && (cls->kind() & k_mask_class_or_record) && o->owner() != cls) {
    int saved_level = g_warning_level;
    g_warning_level = 0;
    if (object* temporary = cls->new_instance(nullptr)) {
      merge_members(o, temporary, true);
      destroy(temporary);
    }
    g_warning_level = saved_level;
    o->set_owner(cls);
    o->set_name(cls->name());
  }
  // Recursion happens even when `o` already has the class as owner. Nested objects are reclassed
  // by their own names. Proxies, callables, the base part and objects whose value refers elsewhere
  // are left alone.
  for (pcbel* c : members_of(o)) {
    object* m = as_obj(c);
    if (m && c->parent() == o && !is_callable(m) && c->name().view() != k_base_part &&
        !(m->kind() & k_kind_proxy) && m->value().entity() == m)
      reclass_into(m, nullptr, visited);
  }
  // Element values that refer to objects are reclassed too, each by its own name.
  int32_t n = o->length();
  for (int32_t i = 0; i < n; ++i)
    if (variable* e = o->element_at(i))
      if (object* m = object_of(e->value()); m && !is_callable(m)) reclass_into(m, nullptr, visited);
}

void import_into(object* target, object* source, std::vector<object*>& visited) {
  // `visited` is keyed by source, so a source reached twice is imported only once.
  if (std::find(visited.begin(), visited.end(), source) != visited.end()) return;
  visited.push_back(source);
  for (pcbel* c : members_of(source)) {
    variable* m = c->as_variable();
    if (!m || c->name().empty() || c->name().view() == k_base_part) continue;
    object* mo = m->as_object();
    if (is_callable(mo)) continue;
    pcbel* x = target->find_child(c->name().view());
    object* xo = as_obj(x);
    if (mo) {
      // The target's member is reused only when it is an in-place object of the same array-ness as
      // the source member; otherwise it is replaced by a fresh Array or hash.
      if (!xo || xo->is_array() != mo->is_array() || xo->value().entity() != xo) {
        destroy(x);
        xo = mo->is_array() ? static_cast<object*>(new Array(c->name())) : new hash(c->name());
        target->append_child(xo);
      }
      import_into(xo, mo, visited);
      // Elements are copied by index after the named members.
      int32_t n = mo->length();
      for (int32_t i = 0; i < n; ++i)
        if (variant e; mo->element_value(i, e)) xo->put_element(i, e);
      continue;
    }
    variable* xv = x ? x->as_variable() : nullptr;
    // A target object under this name gives way to a plain variable, so the source's plain value
    // always ends up in the target.
    if (!xv || xo) {
      destroy(x);
      xv = new variable(c->name());
      target->append_child(xv);
    }
    xv->set_value(m->value());
  }
}

}  // namespace

// Callables always replace the target's member with a clone homed at the target. In-place objects
// present on both sides merge recursively, and the target's object then takes the source's kind,
// name and owner; a self-owned source makes the target own itself.
void merge_members(object* target, object* source, bool move) {
  for (pcbel* node : members_of(source)) {
    variable* m = node->as_variable();
    if (!m || node->parent() != source) continue;
    object* mo = m->as_object();
    pcbel* x = target->find_child(node->name().view());
    variable* xv = x ? x->as_variable() : nullptr;
    if (is_callable(mo)) {
      destroy(x);
      object* copy = mo->clone_object();
      copy->set_home(target->home());
      target->append_child(copy);
      continue;
    }
    bool in_place = mo && mo->value().entity() == mo;
    if (object* xo = xv ? xv->as_object() : nullptr;
        in_place && xo && xo->value().entity() == xo) {
      merge_members(xo, mo, move);
      xo->set_kind(mo->kind());
      xo->set_owner(mo->owner() != mo ? mo->owner() : xo);
      xo->set_name(mo->name());
      continue;
    }
    const variant& mv = m->value();
    bool m_holds_entity = mv.is(vtype::object) || mv.is(vtype::array);
    // An existing target member wins unless its value is null and the source holds an object or
    // array. Target x=5 with source x=7 keeps 5; target x=null with source x=7 also keeps null.
    if (xv && (!xv->value().is_null() || !m_holds_entity)) continue;
    if (xv && mv.is_null()) continue;
    // When the joining object is the source's super instance, the target's super instance points
    // to it after the join.
    bool base_part = mo && mo == source->super_instance();
    if (in_place) {
      destroy(x);
      // With `move`, source nodes are re-parented into the target; otherwise deep copies join.
      object* joining = move ? mo : copy_object(mo);
      target->append_child(joining);
      if (base_part) target->set_super_instance(joining);
    } else if (xv) {
      xv->set_value(mv);
    } else {
      target->append_child(move ? m : m->clone());
    }
  }
}

// Each call starts a fresh visited list, so separate imports never suppress each other.
void import_members(object* target, object* source) {
  std::vector<object*> visited;
  import_into(target, source, visited);
}

// False only when no class or record can be found. If `o` already has an object- or array-valued
// member named like the class, the call counts as done and nothing is merged. Unlike reclass,
// owner and name are not changed and warnings are not muted.
bool assign_class(object* o, object* cls) {
  if (!cls) cls = class_named_like(o);
  if (!cls || !(cls->kind() & k_mask_class_or_record)) return false;
  pcbel* same = o->find_child(cls->name().view());
  if (variable* v = same ? same->as_variable() : nullptr;
      v && (v->value().is(vtype::object) || v->value().is(vtype::array)))
    return true;
  if (object* temporary = cls->new_instance(nullptr)) {
    merge_members(o, temporary, true);
    destroy(temporary);
  }
  return true;
}

// Starts a fresh visited list; a null `cls` looks the class up by the object's name.
void reclass(object* o, object* cls) {
  std::vector<object*> visited;
  reclass_into(o, cls, visited);
}

// ---- tables ----

const builtin k_object_members[] = {
    {.name = "asHash", .call = o_as_hash},
    {.name = "asInstance", .call = o_as_instance},
    {.name = "duplicate", .call = o_duplicate},
    {.name = "clone", .call = o_duplicate},
    {.name = "getClass", .call = o_get_class},
    {.name = "getIdent", .call = o_get_ident},
    {.name = "getMember", .call = o_get_member},
    {.name = "getName", .call = o_get_name},
    {.name = "toHash", .call = o_as_hash},
    {.name = "isArray", .call = o_is_array},
    {.name = "import", .call = o_import},
    {.name = "purge", .call = o_purge},
    {.name = "length", .call = o_length},
    {.name = "dupe", .call = o_duplicate},
    {.name = "copy", .call = o_copy},
    {.name = "assign", .call = o_assign},
    {},
};

// The `_Object` row nests the full object table as a member, so the base part offers every method.
// Only a subset is listed directly. The empty row ends each table.
const builtin k_object_base_members[] = {
    {.name = "_Object", .members = k_object_members},
    {.name = "asHash", .call = o_as_hash},
    {.name = "asInstance", .call = o_as_instance},
    {.name = "duplicate", .call = o_duplicate},
    {.name = "clone", .call = o_duplicate},
    {.name = "import", .call = o_import},
    {.name = "getIdent", .call = o_get_ident},
    {.name = "getMember", .call = o_get_member},
    {.name = "getName", .call = o_get_name},
    {},
};

// Class rows, ended by an empty row that `call_on_class` stops at.
const builtin k_class_members[] = {
    {.name = "getSuper", .call = c_get_super},
    {.name = "assign", .call = c_assign},
    {.name = "toHash", .call = c_to_hash},
    {.name = "toInstance", .call = c_to_instance},
    {},
};

// Without getSuper; `call_on_class` finds it through the class table it searches second.
const builtin k_record_members[] = {
    {.name = "assign", .call = c_assign},
    {.name = "toHash", .call = c_to_hash},
    {.name = "toInstance", .call = c_to_instance},
    {},
};

}  // namespace orv

namespace orv {

// Null, non-class and built-in classes return false. For a plain class, the class table is
// searched twice, which is harmless because the first match returns.
bool call_on_class(object* klass, std::string_view name, argument* args, variant& out) {
  if (!klass || !(klass->kind() & k_mask_class_or_record) || (klass->kind() & k_kind_builtin_class))
    return false;
  // A record answers its own rows, and getSuper from the class rows.
  const builtin* tables[] = {klass->kind() & k_kind_record ? k_record_members : k_class_members,
                             k_class_members};
  for (const builtin* table : tables)
    for (const builtin* row = table; row->name; ++row) {
      if (name != row->name || !row->call) continue;
      // The class goes first and `self` is null, so class_receiver finds nothing and find_target
      // takes argument 0. For example, `call_on_class(C, "assign", [o])` builds [C, o]; c_assign
      // then gets target C and o at index 1.
      argument list;
      list.append(variant(static_cast<variable*>(klass)));
      for (int32_t i = 0; i < arg_count(args); ++i) list.append(arg(args, i));
      // `out` is reset first. True is returned for any matched row, even if the handler left `out`
      // empty.
      out = variant();
      row->call(out, nullptr, &list);
      return true;
    }
  return false;
}

}  // namespace orv
