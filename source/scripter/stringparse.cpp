#include "scripter/stringparse.h"
namespace orv {
parse_outcome string_parse_run(std::string_view, std::string_view) { return {}; }
text string_parse_match(const text&, const text&) { return text(); }
variant string_parse_new(argument*) { return variant(); }
}
