// import: names declared to live in a zip library, read lazily when scope resolution cannot
// find a name any other way; and the library archive that includes also fall back on.
//
// A library member is read only when a name that one of its patterns mentions is first
// missing; it runs in a temporary body, its definitions move to the importing scope, and its
// text stays with the include texts for the rest of the process.
#ifndef ORV_SCRIPTER_IMPORT_H
#define ORV_SCRIPTER_IMPORT_H

#include <string>
#include <string_view>

#include "scripter/rootobj.h"
#include "scripter/report.h"

namespace orv {

inline constexpr std::string_view k_default_library = "orvlib";

// The library archive's name: the path set by #library or #archive, else "orvlib".
std::string library_name();
void set_library_path(std::string_view path);

// Member `member` of the library archive (its name as given, then with ".zip"); false when the
// archive or the member is missing or unreadable.
bool read_library_member(std::string_view member, std::string& out);

// import name-path [":" expression] [";"], the cursor after the keyword.
[[nodiscard]] result import_statement(object* body, uint32_t flags);
// Reads the library member that defines `name` and gives what it defined, or null.
variable* import_search(std::string_view name);

}  // namespace orv

#endif
