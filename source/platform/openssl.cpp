#include "platform/openssl.h"

#include <dlfcn.h>

#include <string>

namespace orv::platform {

namespace {

#define ORV_TEXT_OF(x) #x
#define ORV_TEXT(x) ORV_TEXT_OF(x)
// The run-time name of the library the headers describe.
constexpr const char* k_library = "libssl.so." ORV_TEXT(OPENSSL_SHLIB_VERSION);
constexpr const char* k_msg_not_loaded = "TLS library not available: ";

struct loaded {
  openssl_api api{};
  bool ok = false;
  std::string error;
};

loaded load() {
  loaded l;
  // libssl brings libcrypto with it; a symbol is looked up in both through its handle.
  void* handle = dlopen(k_library, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    l.error = std::string(k_msg_not_loaded) + (why ? why : k_library);
    return l;
  }
#define ORV_OPENSSL_RESOLVE(name)                                                  \
  l.api.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));          \
  if (!l.api.name) {                                                               \
    l.error = std::string(k_msg_not_loaded) + #name;                               \
    return l;                                                                      \
  }
  ORV_OPENSSL_FUNCTIONS(ORV_OPENSSL_RESOLVE)
#undef ORV_OPENSSL_RESOLVE
  l.ok = true;
  return l;
}

}  // namespace

const openssl_api* openssl(const char** error) {
  static const loaded library = load();
  if (error) *error = library.error.c_str();
  return library.ok ? &library.api : nullptr;
}

}  // namespace orv::platform
