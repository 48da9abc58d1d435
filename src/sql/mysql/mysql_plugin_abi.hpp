// The little of MariaDB Connector/C's plugin interface that the client's own
// authentication methods use. Debian's mysql/client_plugin.h includes a
// header that its package does not ship (ma_compress.h), so this is declared
// here, as it stands there: an authentication plugin's layout and the calls
// that register and find plugins.
#pragma once

#include <mysql.h>
#include <mysql/plugin_auth.h>

#include <cstdarg>
#include <cstddef>

extern "C" {
struct st_mysql_client_plugin;
struct st_mysql_client_plugin* STDCALL mysql_client_register_plugin(struct st_mysql* mysql,
                                                                    struct st_mysql_client_plugin* plugin);
// Finds a loaded plugin, or loads it from the plugin folder.
struct st_mysql_client_plugin* STDCALL mysql_client_find_plugin(struct st_mysql* mysql, const char* name, int type);
}

namespace velloran {

inline constexpr int kMysqlAuthenticationPlugin = 2;               // MYSQL_CLIENT_AUTHENTICATION_PLUGIN
inline constexpr unsigned kMysqlAuthenticationInterface = 0x0100;  // ..._PLUGIN_INTERFACE_VERSION

struct MysqlAuthenticationPlugin {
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

// A plugin of ours described by its name and its authentication step.
constexpr MysqlAuthenticationPlugin mysql_authentication_plugin(const char* name, const char* description,
                                                                int (*authenticate)(MYSQL_PLUGIN_VIO*, MYSQL*)) {
  return MysqlAuthenticationPlugin{kMysqlAuthenticationPlugin,
                                   kMysqlAuthenticationInterface,
                                   name,
                                   "Corvek Velloran",
                                   description,
                                   {1, 0, 0},
                                   "none",
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   authenticate};
}

// Sets the connection's error as the library's own errors are set, so that
// mysql_error() shows it once the method fails.
void set_mysql_client_error(MYSQL* m, unsigned error, const char* text);

}  // namespace velloran
