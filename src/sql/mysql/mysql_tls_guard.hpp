// TLS that a connection requires, kept before the login goes out.
//
// Connector/C 3.3 takes MYSQL_OPT_SSL_ENFORCE as a wish: against a server
// that offers no TLS it carries on in the clear unless the server's
// certificate is verified as well, and the login (user name, password proof,
// database) then crosses the network unencrypted. The guard closes that gap.
#pragma once

#include <mysql.h>

#include <expected>
#include <string>

#include "sql/mysql/mysql_plugin_abi.hpp"

namespace velloran {

// The text of a refusal, for the connect failure.
inline constexpr const char* kMysqlServerOffersNoTls =
    "TLS is required by the sslMode, but the server does not offer it";
inline constexpr const char* kMysqlSessionNotEncrypted =
    "TLS is required by the sslMode, but the session is not encrypted";

// The guard's plugin, which prepare_mysql_client() registers.
MysqlAuthenticationPlugin& mysql_tls_guard_plugin();

// Makes `m` refuse to log in to a server that does not offer TLS: the
// connection then fails with kMysqlServerOffersNoTls before anything but the
// TCP handshake has been sent. The error is the reason the guard could not be
// set up; the connection must not be tried then.
std::expected<void, std::string> guard_login_with_tls(MYSQL* m);

// After connecting: whether the session really runs over TLS.
bool session_is_encrypted(MYSQL* m);

}  // namespace velloran
