// The trusted root certificates of every TLS client of the back end.
#pragma once

#include <optional>
#include <string>

namespace velloran {

// The file of trusted root certificates that OpenSSL itself uses (the
// SSL_CERT_FILE variable, else the system's bundle): what a verifying TLS
// client trusts when nothing names roots of its own.
std::string system_root_certificates();

// The file the SSL_CERT_FILE variable names, when it is set and not empty:
// for a client whose own default roots are the system's already (libcurl's
// compiled-in bundle), so that it follows only what the user chose.
std::optional<std::string> root_certificates_from_environment();

}  // namespace velloran
