// The trusted root certificates of every TLS client of the back end.
#pragma once

#include <string>

namespace velloran {

// The file of trusted root certificates that OpenSSL itself uses (the
// SSL_CERT_FILE variable, else the system's bundle): what a verifying TLS
// client trusts when nothing names roots of its own.
std::string system_root_certificates();

}  // namespace velloran
