#include "sql/mssql/mssql_config.hpp"

#include "sql/engine.hpp"
#include "sql/mssql/tds_connection_string.hpp"
#include "util/tls_roots.hpp"

namespace velloran {
namespace {

constexpr std::string_view kInvalidConnectionString =
    "The stored connection string is not a valid SQL Server connection string.";
constexpr std::string_view kNoLoginName =
    "This SQL Server connection declares no login name. Set the connection's user, or store a dsn secret.";

// Exactly the four letters of "true", in any letter case.
bool is_true(const std::optional<std::string>& value) {
  if (!value || value->size() != 4) return false;
  constexpr std::string_view kTrue = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = (*value)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTrue[i]) return false;
  }
  return true;
}

}  // namespace

std::expected<tds::TdsConfig, CommandError> mssql_connection_config(const SqlSettings& settings,
                                                                    const ConnectionSecrets& secrets) {
  tds::TdsConfig config;
  auto stored = connection_string_secret(secrets, kInvalidConnectionString);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored) {
    // The parser's reason is dropped: the message never quotes the string.
    auto parsed = tds::parse_connection_string(**stored);
    if (!parsed) return std::unexpected(config_error_text(kInvalidConnectionString));
    config = std::move(*parsed);
  } else {
    // Host, then port; the port is always set, so an instance name never
    // changes the address (no SQL Server Browser query is made).
    auto discrete = read_discrete_connection(settings, secrets, kMssqlDefaultPort);
    if (!discrete) return std::unexpected(std::move(discrete.error()));
    config.host = discrete->host;
    config.port = discrete->port;
    config.database = discrete->database;
    auto instance = connection_setting(settings, "instance", "instance");
    if (!instance) return std::unexpected(std::move(instance.error()));
    config.instance = std::move(*instance);
    if (!discrete->user) return std::unexpected(config_error_text(kNoLoginName));
    config.user = *discrete->user;
    config.password = discrete->password.value_or("");
  }
  config.application_name = std::string(kSqlApplicationName);
  if (is_true(sql_setting(settings, "trustServerCertificate"))) config.trust_server_certificate = true;
  config.root_certificates = system_root_certificates();
  return config;
}

}  // namespace velloran
