// Enums and their elements.
//
// An Enum (level 3, const) holds its EnumElement children (level 4, const) in declaration
// order. An element's stored value is its constant; reading the element yields the element
// itself, so comparisons and dumps see which element it is. A scope's named enums live in its
// "enum" holder (an Array child), where name resolution finds both the enums and their
// elements. Definitions and the navigation pseudo-members belong to the enum layer.
#ifndef ORV_SCRIPTER_ENUM_H
#define ORV_SCRIPTER_ENUM_H

#include "scripter/rootobj.h"

namespace orv {

class Enum : public object {
 public:
  explicit Enum(text name);
};

class EnumElement : public object {
 public:
  EnumElement(text name, const variant& constant);
  void get_value(variant& out) override { out = variant(this); }
  bool trait_query_c() const override { return true; }
  // toString(), value, ident, prev, next, top, last, group; then the object's own.
  bool member_value(std::string_view name, variant& out) override;
};

// Installs the enum statement and the anonymous enum term.
void install_enums();

}  // namespace orv

#endif
