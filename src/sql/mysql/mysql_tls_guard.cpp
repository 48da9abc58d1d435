#include "sql/mysql/mysql_tls_guard.hpp"

#include <errmsg.h>
#include <mysql/plugin_auth.h>

#include <cstdio>

// Debian's mysql/client_plugin.h includes a header that its package does not
// ship (ma_compress.h), so the little used of it is declared here, as it
// stands there: an authentication plugin's layout and the registration call.
extern "C" {
struct st_mysql_client_plugin;
struct st_mysql_client_plugin* STDCALL mysql_client_register_plugin(struct st_mysql* mysql,
                                                                    struct st_mysql_client_plugin* plugin);
}

namespace velloran {
namespace {

constexpr int kAuthenticationPlugin = 2;               // MYSQL_CLIENT_AUTHENTICATION_PLUGIN
constexpr unsigned kAuthenticationInterface = 0x0100;  // ..._PLUGIN_INTERFACE_VERSION

struct AuthenticationPlugin {
  int type;
  unsigned int interface_version;
  const char* name;
  const char* author;
  const char* desc;
  unsigned int version[3];
  const char* license;
  void* mysql_api;
  int (*init)(char*, size_t, int, va_list);
  int (*deinit)();
  int (*options)(const char* option, const void*);
  int (*authenticate_user)(MYSQL_PLUGIN_VIO* vio, MYSQL* mysql);
};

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
    // Set as the library's own errors are, so that mysql_error() shows it.
    m->net.last_errno = CR_SSL_CONNECTION_ERROR;
    std::snprintf(m->net.last_error, sizeof m->net.last_error, "%s", kMysqlServerOffersNoTls);
    std::snprintf(m->net.sqlstate, sizeof m->net.sqlstate, "%s", "HY000");
    return CR_ERROR;
  }
  if (vio->write_packet(vio, nullptr, 0) != 0) return CR_ERROR;
  return CR_OK;
}

AuthenticationPlugin guard_plugin = {
    kAuthenticationPlugin,
    kAuthenticationInterface,
    kGuardName,
    "Corvek Velloran",
    "Refuses to log in without TLS",
    {1, 0, 0},
    "none",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    guard_authenticate,
};

}  // namespace

std::expected<void, std::string> guard_login_with_tls(MYSQL* m) {
  // Registered once for the process; the library keeps a copy. Called after
  // the library has been set up.
  static const std::string registration_failure = [] {
    MYSQL* scratch = mysql_init(nullptr);
    if (scratch == nullptr) return std::string("out of memory");
    std::string failure;
    if (mysql_client_register_plugin(scratch, reinterpret_cast<st_mysql_client_plugin*>(&guard_plugin)) == nullptr) {
      failure = mysql_error(scratch);
      if (failure.empty()) failure = "the TLS check could not be set up";
    }
    mysql_close(scratch);
    return failure;
  }();
  if (!registration_failure.empty()) return std::unexpected(registration_failure);
  if (mysql_optionsv(m, MYSQL_DEFAULT_AUTH, kGuardName) != 0) return std::unexpected(std::string(mysql_error(m)));
  return {};
}

bool session_is_encrypted(MYSQL* m) {
  const char* cipher = mysql_get_ssl_cipher(m);
  return cipher != nullptr && *cipher != '\0';
}

}  // namespace velloran
