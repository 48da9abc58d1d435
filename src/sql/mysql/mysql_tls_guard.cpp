#include "sql/mysql/mysql_tls_guard.hpp"

#include <errmsg.h>

namespace velloran {
namespace {

// The guard is a client authentication plugin named as the connection's
// first plugin. The library runs it once the server's greeting has been read
// and before it sends anything: the greeting tells whether the server offers
// TLS. When it does, the plugin's first write makes the library switch to
// TLS (it must, as TLS is enforced) and then send the login with an empty
// answer; the server, which does not know this plugin, asks for the
// account's own (an authentication switch), and the login proper runs as
// usual, encrypted. That costs one round trip.
constexpr const char* kGuardName = "velloran_tls_before_login";

int guard_authenticate(MYSQL_PLUGIN_VIO* vio, MYSQL* m) {
  if ((m->server_capabilities & CLIENT_SSL) == 0) {
    set_mysql_client_error(m, CR_SSL_CONNECTION_ERROR, kMysqlServerOffersNoTls);
    return CR_ERROR;
  }
  if (vio->write_packet(vio, nullptr, 0) != 0) return CR_ERROR;
  return CR_OK;
}

MysqlAuthenticationPlugin guard_plugin = mysql_authentication_plugin(kGuardName, "Refuses to log in without TLS",
                                                                     guard_authenticate);

}  // namespace

MysqlAuthenticationPlugin& mysql_tls_guard_plugin() { return guard_plugin; }

std::expected<void, std::string> guard_login_with_tls(MYSQL* m) {
  if (mysql_optionsv(m, MYSQL_DEFAULT_AUTH, kGuardName) != 0) return std::unexpected(std::string(mysql_error(m)));
  return {};
}

bool session_is_encrypted(MYSQL* m) {
  const char* cipher = mysql_get_ssl_cipher(m);
  return cipher != nullptr && *cipher != '\0';
}

}  // namespace velloran
