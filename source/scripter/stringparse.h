// StringParse: the pattern matcher behind String.parse and String.match.
//
// A pattern is a sequence of elements matched one after another from the start of the text;
// the element language is described in docs/stringparse.md. Matching never reads outside the
// text or the pattern and ends in time bounded by a product of their lengths: there is no
// backtracking beyond the ".." element's scan for the element after it.
#ifndef ORV_SCRIPTER_STRINGPARSE_H
#define ORV_SCRIPTER_STRINGPARSE_H

#include <string_view>
#include <vector>

#include "scripter/incclass.h"
#include "scripter/text.h"

namespace orv {

// One named capture of a run.
struct parse_capture {
  text name;
  text piece;
};

// The outcome of running a pattern over a text.
struct parse_outcome {
  text parsed;     // the captured pieces, joined
  text remain;     // the text the run did not consume
  text specify;    // the pattern the run did not reach
  bool result = false;  // every element of the pattern matched
  std::vector<parse_capture> captures;
};

// Runs `pattern` over `subject` from its start.
parse_outcome string_parse_run(std::string_view subject, std::string_view pattern);

// The text matched by `pattern` at the first position of `subject` where the whole pattern
// matches (only at the start when the pattern begins with "^"); empty when none does.
text string_parse_match(const text& subject, const text& pattern);

// String.parse: a new StringParse parser over arguments 0 and 1, run at once when both are
// given. The result refers to the parser.
variant string_parse_new(argument* args);

}  // namespace orv

#endif
