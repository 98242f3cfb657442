// StringBuffer: a string walked and edited through a cursor, one character at a time, where a
// Shift_JIS or EUC-JP double-byte character is one step.
#ifndef ORV_SCRIPTER_STRINGBUFFER_H
#define ORV_SCRIPTER_STRINGBUFFER_H

#include "scripter/incclass.h"

namespace orv {

void* stringbuffer_construct(Equipment* inst, argument* args);
void stringbuffer_set(Equipment* self, const variant& v);
void* stringbuffer_copy(const void* native);

extern const builtin k_stringbuffer_members[];

}  // namespace orv

#endif
