// Extern calls: the `extern` declaration binds a name to a function, remote object or document
// behind a URL, and calling the name sends the arguments as an HTTP request and turns the
// reply back into a value.
//
// A reply is data, not code: the value in it is read back only when it passes the same data
// check as raw request parameters, so a remote server cannot run code in the calling script.
// The protocol word LIB marks a remote the author trusts to send definitions; its replies are
// read back whole.
#ifndef ORV_SCRIPTER_EXTERN_H
#define ORV_SCRIPTER_EXTERN_H

#include <string>
#include <string_view>

#include "scripter/rootobj.h"

namespace orv {

// The value of a reply body, in the order of preference of its three forms: between
// "<!-- %%ORV:" and "%% -->", after "%%ORV:" up to "%%", between "<VALUE>" and "</VALUE".
// False when the body holds none; `label` names the form found.
bool find_reply_value(std::string_view body, std::string_view& value, std::string_view& label);

// Installs the extern statement.
void install_externs();

}  // namespace orv

#endif
