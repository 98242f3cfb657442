// URL (also registered as URI): an address split into protocol, host, port, path and query,
// the part methods that read and replace them, and the form encoding of HTML forms and query
// strings, which the multipart reader of the request intake also uses.
#ifndef ORV_SCRIPTER_URL_H
#define ORV_SCRIPTER_URL_H

#include <cstdint>
#include <string_view>

#include "scripter/incclass.h"

namespace orv {

// The native data of a URL instance. The port is -1 when the address names none.
struct url_data {
  text protocol;
  text host;
  int32_t port = -1;
  text path;
  text query;
};

// Splits an address: protocol before "://", host up to ":" (then the port) or "/", path from
// "/", query after "?" in the path. Parts that are not there stay empty.
url_data parse_url(std::string_view address);
// protocol "://" host [":" port] path ["?" query]
text url_text(const url_data& u);

// Blanks become "+"; letters, digits and "@-*_" stay; every other byte becomes %XX.
text form_encode(std::string_view s);
// "+" is a blank, %XX a byte (either case; "%00" keeps its zero byte), %uXXXX a UTF-16 unit
// in the process kanji code; anything else, an incomplete escape included, is copied.
text form_decode(std::string_view s);

extern const builtin k_url_members[];
void* url_construct(Equipment* instance, argument* args);
void url_release(void* native);
void* url_copy(const void* native);

}  // namespace orv

#endif
