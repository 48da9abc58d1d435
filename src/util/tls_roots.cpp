/*
 * Picks the trusted root file: the one OpenSSL's certificate-file variable names, else OpenSSL's
 * compiled-in default.
 */
#include "util/tls_roots.hpp"

#include <cstdlib>

#include <openssl/x509.h>

namespace velloran {

std::optional<std::string> root_certificates_from_environment() {
  const char* file = std::getenv(X509_get_default_cert_file_env());
  // An empty value counts as unset.
  if (file == nullptr || *file == '\0') return std::nullopt;
  return file;
}

std::string system_root_certificates() {
  return root_certificates_from_environment().value_or(X509_get_default_cert_file());
}

}  // namespace velloran
