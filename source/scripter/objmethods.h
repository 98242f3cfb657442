// The members every object inherits (the built-in classes Object and _Object) and the members
// of the built-in classes Class and Record, as built-in record tables for the registry.
//
// An Object method works on a target: the instance it was reached through (o.getName()) or,
// called on the class, its first argument (Object.getName(o)); the arguments after the target
// follow. The merge, import and re-class operations the tables use are exported for the class
// layer, which applies the same rules to `assign(C)`, `toInstance(C)` and restored objects.
#ifndef ORV_SCRIPTER_OBJMETHODS_H
#define ORV_SCRIPTER_OBJMETHODS_H

#include "scripter/incclass.h"

namespace orv {

// Object: asHash, asInstance, duplicate, clone, getClass, getIdent, getMember, getName,
// toHash, isArray, import, purge, length, dupe, copy, assign.
extern const builtin k_object_members[];
// _Object: a base link to k_object_members, then asHash, asInstance, duplicate, clone, import,
// getIdent, getMember, getName.
extern const builtin k_object_base_members[];
// Class: getSuper, assign, toHash, toInstance.
extern const builtin k_class_members[];
// Record: assign, toHash, toInstance.
extern const builtin k_record_members[];

// The member merge: each member of `source` in order joins `target` — methods as copies
// homed at the target, objects defined in place merged into the target's object of that name,
// values where the target has none. With `move`, members are moved out of `source` (a
// temporary instance); otherwise copies join and `source` stays as it was.
void merge_members(object* target, object* source, bool move);

// Copies the data members of `source` into `target`, recursing into member objects and
// arrays (each source object once, so cycles end); functions and methods are not copied.
void import_members(object* target, object* source);

// Gives `o` the members of class or record `cls` (looked up by o's name when null) through a
// temporary instance, unless o already has a member named like the class holding an object.
// False when there is no such class or record.
bool assign_class(object* o, object* cls);

// `C.name(args)` on a script class or record: the Class or Record member `name` called with C
// as its first argument. False when the class has no such member.
bool call_on_class(object* klass, std::string_view name, argument* args, variant& out);

// Makes `o` an instance of `cls` (looked up by o's name when null): members o lacks come from a
// temporary instance, o joins the class's instances and takes its name; member objects and
// elements are re-classed by their own names, each object once.
void reclass(object* o, object* cls);

}  // namespace orv

#endif
