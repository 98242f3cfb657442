// Request intake: the query text, URL decoding and the request prelude, the generated script
// that turns every request parameter into one assignment statement.
//
// The prelude is script text built from hostile input. A parameter name becomes a statement
// only when it is a plain identifier (or several joined by "."); every value is written as a
// quoted literal, except the raw values of agent calls (name:value), which must be serialised
// data values.
#ifndef ORV_REQUEST_H
#define ORV_REQUEST_H

#include <string_view>

#include "scripter/text.h"

namespace orv::request {

// Appends the URL-decoded bytes of [begin, end): "+" is a space, "%HH" a byte, "%uHHHH" a
// UTF-16 unit in code page 932 (a space when it has no form there, nothing for a byte-order
// mark). Never reads past end.
void url_decode(text& out, const char* begin, const char* end);

// True when the decoded name is identifiers joined by single dots and the first of them is
// neither a word of the language nor a built-in name.
bool is_parameter_name(std::string_view name);

// Builds the prelude statements from a query text; sets agent when a parameter used ":".
text build_prelude(std::string_view query, bool& agent);

// The merged query text, readable and replaceable through Query.
const text& query();
void set_query(const text& q);

// The form body length of a post that is not urlencoded (its body stays on standard input).
long form_body_length();
bool agent_mode();

// The ORV text that reads a multipart body from standard input into globals.
std::string_view multipart_handler();

// Appended to the prelude in CGI mode: development settings on the loopback host, the log
// file everywhere else.
std::string_view prelude_suffix(const char* server_name);

// Fills the process-wide request state from the environment and the command line and returns
// the prelude; `script_path` receives the script path (empty when there is none).
text intake(int argc, char** argv, text& script_path);

// Leading and trailing double quotes removed; ".orv" appended when there is no "." at all.
text normalise_script_path(std::string_view raw);

}  // namespace orv::request

#endif
