// include: source texts pulled in by name (a local file, the library archive, or a URL once
// the HTTP client plugs its fetch in), each run once in a body of its own under the root.
//
// Every loaded text is owned by this module for the rest of the process: functions defined in
// an included text keep pointing into it, and a reload adds a text rather than replacing one,
// so no position anything holds ever dangles.
#ifndef ORV_SCRIPTER_INCLUDES_H
#define ORV_SCRIPTER_INCLUDES_H

#include <string>
#include <string_view>

#include "scripter/rootobj.h"
#include "scripter/report.h"

namespace orv {

// The network fetch of sources named "http://…" or "https://…": fills `out` with the response
// after its header and answers true. Unset until the HTTP client installs it; an unset hook
// makes such names fail to load like a missing file.
inline bool (*g_fetch_source)(std::string_view url, std::string& out) = nullptr;

// Reads the source a name stands for: a URL through g_fetch_source, else a local file, else a
// member of the library archive. A scrambled text is unscrambled; a ".htm" name becomes page
// text. False when nothing could be read, or when the source passes 64 MiB.
bool load_source(std::string_view name, std::string& out);

// A text that lives for the rest of the process, zero-terminated; its first byte.
const char* keep_source_text(std::string&& bytes);

// include ["reload"] ["?"] expression [":" code] [";"], the cursor after the keyword.
[[nodiscard]] result include_statement(object* body, uint32_t flags);
// What an include defined under that name, or null.
variable* include_search(std::string_view name);

// Installs the include and import statements, the "#" directives that lead to them and the
// searches of scope resolution.
void install_includes();

}  // namespace orv

#endif
