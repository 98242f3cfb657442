// OpenSSL, loaded on first use: a run that never hashes or speaks TLS does not pay for loading
// and relocating the two libraries (most of the start-up of a short script when linked).
#ifndef ORV_PLATFORM_OPENSSL_H
#define ORV_PLATFORM_OPENSSL_H

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace orv::platform {

#define ORV_OPENSSL_FUNCTIONS(X)                                                               \
  X(EVP_Digest) X(EVP_md5) X(ERR_get_error) X(ERR_peek_error) X(ERR_clear_error)              \
  X(ERR_error_string_n) X(X509_verify_cert_error_string) X(X509_VERIFY_PARAM_set1_ip_asc)      \
  X(TLS_client_method) X(SSL_CTX_new) X(SSL_CTX_ctrl) X(SSL_CTX_set_verify)                   \
  X(SSL_CTX_load_verify_locations) X(SSL_CTX_set_default_verify_paths) X(SSL_CTX_free)        \
  X(SSL_new) X(SSL_free) X(SSL_ctrl) X(SSL_get0_param) X(SSL_set1_host) X(SSL_set_fd)          \
  X(SSL_connect) X(SSL_get_error) X(SSL_get_verify_result) X(SSL_read_ex) X(SSL_write_ex)     \
  X(SSL_shutdown)

// The entry points the system uses, typed as the headers declare them.
struct openssl_api {
#define ORV_OPENSSL_MEMBER(name) decltype(&::name) name;
  ORV_OPENSSL_FUNCTIONS(ORV_OPENSSL_MEMBER)
#undef ORV_OPENSSL_MEMBER
};

// The loaded library; null (and `error` says why) when it cannot be loaded.
const openssl_api* openssl(const char** error = nullptr);

}  // namespace orv::platform

#endif
