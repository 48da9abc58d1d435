#include "sql/engine.hpp"

#include <openssl/x509.h>

#include <cstdlib>

#include <fmt/format.h>

#include "commands/redaction.hpp"
#include "util/json.hpp"
#include "util/quoted_value.hpp"
#include "vault/connection_secrets.hpp"

namespace velloran {

CommandError naming(CommandError error, std::string_view value, const ConnectionSecrets& secrets) {
  const std::string shown = quoted_value(redact_secrets(value, redaction_list(secrets)));
  error.message += fmt::format(" {}", write_json(Json(shown)));
  return error;
}

CommandError abandoned_execution() {
  return CommandError{ErrorKind::aborted, "The statement was abandoned when its time limit ran out."};
}

std::string server_time_limit_statement(std::string_view prefix, std::uint64_t timeout_ms) {
  return fmt::format("{} = {}", prefix, timeout_ms);
}

std::string system_root_certificates() {
  const char* file = std::getenv(X509_get_default_cert_file_env());
  return file != nullptr ? file : X509_get_default_cert_file();
}

}  // namespace velloran
