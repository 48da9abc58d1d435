/*
 * Resolves where a TdsConfig connects: host, default port by instance, and the joined host:port
 * address.
 */
#include "sql/mssql/tds_config.hpp"

#include <fmt/format.h>

namespace velloran::tds {

std::string config_host(const TdsConfig& config) {
  // An empty host counts as unset, so an empty name never reaches the address.
  if (!config.host || config.host->empty() || *config.host == ".") return "localhost";
  return *config.host;
}

std::uint16_t config_port(const TdsConfig& config) {
  if (config.port) return *config.port;
  return config.instance ? 1434 : 1433;
}

std::string config_address(const TdsConfig& config) {
  return fmt::format("{}:{}", config_host(config), config_port(config));
}

}  // namespace velloran::tds
