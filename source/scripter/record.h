// Records and named objects: the `record` / `struct` and `object NAME { … }` statements and the
// building of a record instance.
//
// A record instance is one object: the base records' fields, the included modules' fields and
// the record's own fields all land in it, base records first (there is no chain of base
// instances, so `super` of an instance is empty). Unlike a class body, a record body's plain
// `var` declarations are the instance's fields and survive construction.
#ifndef ORV_SCRIPTER_RECORD_H
#define ORV_SCRIPTER_RECORD_H

#include "scripter/class.h"

namespace orv {

// Runs `record`'s body (base records first) into `inst`, or into a new instance when `inst` is
// null. Null when an exception is pending (the half-built instance is destroyed). A new
// instance is parentless.
object* build_record_instance(Record* record, argument* args, object* inst);

// After `new R`: reads the initializer list at the cursor, if one follows, into the fresh
// parentless instance. False when it failed (the instance is then destroyed).
bool read_record_initializer(object* inst);

// Installs the record, struct and object statements.
void install_records();

}  // namespace orv

#endif
