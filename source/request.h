// Request intake: the query text, URL decoding and the request prelude, the generated script
// that turns every request parameter into one assignment statement.
//
// The prelude is script text built from hostile input. A parameter name becomes a statement
// only when it is a plain identifier (or several joined by "."); every value is written as a
// quoted literal, except the raw values of agent calls (name:value), which must be serialised
// data values.
#ifndef ORV_REQUEST_H
#define ORV_REQUEST_H

#include <string>
#include <string_view>
#include <vector>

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

// One part of a multipart/form-data body.
struct form_part {
  text name;
  bool is_file = false;
  text file_name;
  std::string content;
};

// The parts of a multipart body under the boundary its content type names (none when it names
// none). A part ends before the line end in front of the next delimiter line, so content may
// hold any bytes, the boundary's own tail included. Parts without a name, and file parts with
// an empty file name, are left out; a later part of the same name replaces an earlier one.
std::vector<form_part> parse_multipart(std::string_view content_type, std::string_view body);

// The statements that hand the parts to the script: each part goes into the Query hash (a file
// as an object with `name` and `body`, a Buffer), each part whose name is a parameter name
// becomes a global as well, and the plain fields, URL-encoded, become the query text. Names
// and values only ever appear inside quoted literals.
text multipart_statements(const std::vector<form_part>& parts);

// For a multipart/form-data post: reads the body from standard input and returns its
// statements. Any other body stays on standard input for the script (empty text).
text multipart_prelude();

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
