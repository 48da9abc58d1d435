// What one SQL Server connection is made with: the server, the login and
// the transport security. Filled from single settings or parsed from an
// ADO.NET connection string (tds_connection_string.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velloran::tds {

enum class Encryption {
  mandatory,  // the whole connection over TLS; a server that cannot encrypt is refused
  // TLS for the whole connection when the server demands it (its certificate
  // checked unless trusted), else for the login alone, with the certificate
  // the server has, unchecked, as SqlClient does for Encrypt=false
  optional,
  // as mandatory, but the certificate is always checked, whatever the trust
  // setting; TDS 8's TLS before the first packet is not offered
  strict,
};

inline constexpr std::uint32_t kDefaultPacketSize = 4096;

struct TdsConfig {
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> instance;
  std::optional<std::string> database;
  std::optional<std::string> application_name;
  // The name the server shows for this client; the machine's own when unset.
  std::optional<std::string> workstation_id;
  // The language of the server's messages; the login's default when unset.
  std::optional<std::string> language;
  std::uint32_t packet_size = kDefaultPacketSize;  // asked for; the server's answer decides
  bool read_only_intent = false;
  std::string user;
  std::string password;
  Encryption encryption = Encryption::mandatory;
  bool trust_server_certificate = false;
  // The name the server certificate must carry, when it is not the host.
  std::optional<std::string> host_name_in_certificate;
  // PEM file of trusted roots; empty for OpenSSL's default locations.
  std::string root_certificates;
};

// The host connected to: the configured one, or the local machine for none
// or ".".
std::string config_host(const TdsConfig& config);
// The configured port; else 1434 with an instance name, else 1433.
std::uint16_t config_port(const TdsConfig& config);
// "host:port".
std::string config_address(const TdsConfig& config);

}  // namespace velloran::tds
