// Enum entities.
#include "scripter/enum.h"

namespace orv {

Enum::Enum(text name) : object(std::move(name), k_kind_data, k_level_enum) {
  set_flags(k_flag_const);
}

EnumElement::EnumElement(text name, const variant& constant)
    : object(std::move(name), k_kind_enum_element, k_level_enum_element) {
  set_flags(k_flag_const);
  store(constant);
}

}  // namespace orv
