// The client library and its authentication methods, set up once for the
// process before the first connection:
// - the library itself, whose own set-up is not safe for two threads at once;
// - methods of our own: the TLS guard (mysql_tls_guard.hpp), and the two
//   methods that send the password as it is, mysql_clear_password and dialog
//   (MariaDB's PAM), which run only over TLS and otherwise fail before the
//   password goes out;
// - the library's other methods, loaded now: loaded on first use, two
//   connections that need one at once race, and the second fails ("Plugin
//   client_ed25519 could not be loaded: it is already loaded").
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace velloran {

// The reason the library could not be set up, if it could not; the same
// answer for every call.
std::expected<void, std::string> prepare_mysql_client();

// The failure's text when a server asks for the password as it is over a
// connection without TLS.
std::string mysql_password_needs_tls(std::string_view method);

}  // namespace velloran
