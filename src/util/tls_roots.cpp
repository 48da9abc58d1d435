#include "util/tls_roots.hpp"

#include <cstdlib>

#include <openssl/x509.h>

namespace velloran {

std::string system_root_certificates() {
  const char* file = std::getenv(X509_get_default_cert_file_env());
  return file != nullptr && *file != '\0' ? file : X509_get_default_cert_file();
}

}  // namespace velloran
