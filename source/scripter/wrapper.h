// Value wrappers: Variant, Wrapper, Integer, Real, Number, Boolean, Exception and String hold
// one value as an object and give it a few methods; StringBuffer's native data derives from
// the same record.
//
// A wrapped object or Array is held by a counted link (a parentless holder variable that
// refers to it), so the entity lives as long as the wrapper does, however short-lived the
// value it was built from.
#ifndef ORV_SCRIPTER_WRAPPER_H
#define ORV_SCRIPTER_WRAPPER_H

#include "scripter/incclass.h"
#include "scripter/variant.h"

namespace orv {

// The native data of a wrapper instance: the wrapped value plus the link that keeps a wrapped
// entity alive.
class wrapper_data : public wrapper {
 public:
  explicit wrapper_data(const variant& v);
  ~wrapper_data() override;
  wrapper_data(const wrapper_data&) = delete;
  wrapper_data& operator=(const wrapper_data&) = delete;
  // Replaces the wrapped value (dereferenced) and relinks the held entity.
  void assign(const variant& v);

 private:
  variable* holder_;
};

// The wrapper instance an entity stands for: the innermost part of its base chain when that
// part carries wrapper data; null otherwise.
wrapper* wrapper_of(object* o);

// The shared handlers of the class table rows.
variant& wrapper_get(variant& out, Equipment* self);
void wrapper_set(Equipment* self, const variant& v);
variable* wrapper_resolve(Equipment* self, std::string_view name);
void wrapper_release(void* native);
void* wrapper_copy(const void* native);
void* variant_construct(Equipment* inst, argument* args);
void* integer_construct(Equipment* inst, argument* args);
void* real_construct(Equipment* inst, argument* args);
void* number_construct(Equipment* inst, argument* args);
void* boolean_construct(Equipment* inst, argument* args);
void* string_construct(Equipment* inst, argument* args);

// The construction rule shared by every wrapper class: reports a mismatch and gives null.
void* wrapper_construct(Equipment* inst, argument* args, std::string_view class_name,
                        bool typed, vtype required, const variant& fallback);

// The wrapper instance a method entity belongs to (its parent), or null.
Equipment* wrapper_instance(Equipment* method);

// The comparisons StringBuffer shares.
variant& wrapper_equal_to(variant& out, Equipment* self, argument* args);
variant& wrapper_same_as(variant& out, Equipment* self, argument* args);

extern const builtin k_variant_members[];
extern const builtin k_integer_members[];
extern const builtin k_real_members[];
extern const builtin k_number_members[];
extern const builtin k_boolean_members[];
extern const builtin k_string_members[];

}  // namespace orv

#endif
