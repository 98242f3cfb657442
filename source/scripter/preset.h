// Preset objects: Math, System, SYSTEM, Type, Util, document/Document, Head, Query, STDIN,
// STDOUT and ABORT, and the member tables the ones of this module answer.
#ifndef ORV_SCRIPTER_PRESET_H
#define ORV_SCRIPTER_PRESET_H

#include <string_view>

#include "scripter/incclass.h"

namespace orv {

extern const builtin k_preset_objects[];

// The decoded value of the first request parameter called `name` in the query text; false
// when there is none.
bool query_parameter(const text& query, std::string_view name, text& value);

// Math.prime: 1, 2, 3, then every prime p with 5 <= p < n, or an empty list outside
// 3..10,000,000.
std::vector<int32_t> prime_list(int32_t n);

}  // namespace orv

#endif
