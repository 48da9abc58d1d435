#include "sql/mysql/mysql_auth_methods.hpp"

#include <errmsg.h>

#include <cstring>

#include <fmt/format.h>

#include "sql/mysql/mysql_plugin_abi.hpp"
#include "sql/mysql/mysql_tls_guard.hpp"

namespace velloran {
namespace {

constexpr const char* kClearPassword = "mysql_clear_password";
constexpr const char* kDialog = "dialog";

// Whether the password goes over TLS. A method that the server switches to
// runs after the login packet, when the session's cipher tells; one that the
// greeting names runs before it, and its first write brings TLS with the
// login when the server offers TLS and the connection asks for it.
bool password_goes_over_tls(MYSQL* m) {
  return session_is_encrypted(m) || ((m->server_capabilities & CLIENT_SSL) != 0 && m->options.use_ssl != 0);
}

int refuse(MYSQL* m, const std::string& text) {
  set_mysql_client_error(m, CR_AUTH_PLUGIN_ERR, text.c_str());
  return CR_ERROR;
}

int send_password(MYSQL_PLUGIN_VIO* vio, MYSQL* m) {
  const char* password = m->passwd != nullptr ? m->passwd : "";
  const auto* bytes = reinterpret_cast<const unsigned char*>(password);
  return vio->write_packet(vio, bytes, std::strlen(password) + 1) == 0 ? CR_OK : CR_ERROR;
}

int clear_password_authenticate(MYSQL_PLUGIN_VIO* vio, MYSQL* m) {
  if (!password_goes_over_tls(m)) return refuse(m, mysql_password_needs_tls(kClearPassword));
  return send_password(vio, m);
}

// The dialog's questions come one to a packet, the first byte saying what is
// asked: shifted right by one, 2 is the password. The password is answered
// once; any other question (which an interactive client would put to its
// user) cannot be answered here.
int dialog_authenticate(MYSQL_PLUGIN_VIO* vio, MYSQL* m) {
  if (!password_goes_over_tls(m)) return refuse(m, mysql_password_needs_tls(kDialog));
  unsigned char* packet = nullptr;
  const int length = vio->read_packet(vio, &packet);
  if (length < 0) return CR_ERROR;
  if (length == 0 || packet == nullptr) return refuse(m, "the server's dialog asked nothing");
  // An OK or a switch to another method in place of a question.
  if (packet[0] == 0x00 || packet[0] == 0xfe) return CR_OK_HANDSHAKE_COMPLETE;
  if ((packet[0] >> 1) != 2) {
    return refuse(m, "the server's dialog asks a question other than the password, which this client cannot answer");
  }
  return send_password(vio, m);
}

MysqlAuthenticationPlugin clear_password_plugin = mysql_authentication_plugin(kClearPassword,
                                                                              "The password as it is, over TLS only",
                                                                              clear_password_authenticate);
MysqlAuthenticationPlugin dialog_plugin =
    mysql_authentication_plugin(kDialog, "The password as it is in a dialog, over TLS only", dialog_authenticate);

// The library's methods that come as plugins of their own (those of its
// folder that a missing file leaves out).
constexpr const char* kLibraryMethods[] = {"caching_sha2_password", "sha256_password", "client_ed25519", "parsec",
                                           "auth_gssapi_client"};

std::string set_up() {
  if (mysql_library_init(0, nullptr, nullptr) != 0) return "the client library did not start";
  MYSQL* scratch = mysql_init(nullptr);
  if (scratch == nullptr) return "out of memory";
  std::string failure;
  // Ours first: the library uses a method already known before it looks in
  // its folder.
  for (MysqlAuthenticationPlugin* plugin : {&mysql_tls_guard_plugin(), &clear_password_plugin, &dialog_plugin}) {
    if (mysql_client_register_plugin(scratch, reinterpret_cast<st_mysql_client_plugin*>(plugin)) == nullptr) {
      failure = mysql_error(scratch);
      if (failure.empty()) failure = fmt::format("the authentication method {} could not be set up", plugin->name);
      break;
    }
  }
  // A method whose file is missing stays unknown, as it would be on first use.
  for (const char* name : kLibraryMethods) {
    if (!failure.empty()) break;
    mysql_client_find_plugin(scratch, name, kMysqlAuthenticationPlugin);
  }
  mysql_close(scratch);
  return failure;
}

}  // namespace

std::expected<void, std::string> prepare_mysql_client() {
  static const std::string failure = set_up();
  if (!failure.empty()) return std::unexpected(failure);
  return {};
}

std::string mysql_password_needs_tls(std::string_view method) {
  return fmt::format(
      "the server asks for the password as it is (authentication method {}), which this client sends only over "
      "TLS: set the sslMode to require or stricter",
      method);
}

}  // namespace velloran
