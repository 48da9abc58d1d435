/*
 * Sorts a GError from GDBus, GIO or libsecret into the entry store's error kinds and renders its
 * text for the user. classify tests the kinds in a fixed order (unreachable service, locked
 * collection, missing object) and gives anything else as a platform failure carrying error_text. A
 * locked collection or missing object is recognised both as a libsecret SECRET_ERROR and as the
 * Secret Service's own remote D-Bus error name.
 */
#include "vault/secret_service_errors.hpp"

// Defined before the libsecret include, which otherwise withholds its unstable API.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <fmt/format.h>
#include <libsecret/secret.h>

namespace velloran::secret_service {
namespace {

bool is_remote(const GError* error, std::string_view name) {
  // Null when the error carries no remote D-Bus error name; the handle frees the returned copy.
  glib::CharPtr remote(g_dbus_error_get_remote_error(error));
  return remote != nullptr && name == remote.get();
}

// Errors that say the Secret Service is not there (any more): the session
// bus is gone, nobody owns or can start the service's name, or it did not
// answer.
bool is_unreachable(const GError* error) {
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_NO_NETWORK:
      case G_DBUS_ERROR_BAD_ADDRESS:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
      case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY: return true;
      default: return false;
    }
  }
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CLOSED:
      case G_IO_ERROR_NOT_FOUND:
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_BROKEN_PIPE:
      case G_IO_ERROR_TIMED_OUT:
      case G_IO_ERROR_PERMISSION_DENIED:
      case G_IO_ERROR_HOST_UNREACHABLE: return true;
      default: return false;
    }
  }
  // Every other domain, SECRET_ERROR included, is left to the later checks of classify.
  return false;
}

// A Secret Service object that is not there: an alias without a collection,
// an item removed meanwhile.
bool is_missing_object(const GError* error) {
  // An unknown method or object means the path names nothing the service serves, which counts as
  // missing too.
  return g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
         is_remote(error, "org.freedesktop.Secret.Error.NoSuchObject");
}

bool is_locked(const GError* error) {
  return g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
         is_remote(error, "org.freedesktop.Secret.Error.IsLocked");
}

}  // namespace

std::string error_text(const GError* error) {
  // Stripping changes the error in place, so it works on a copy of the const argument.
  glib::ErrorPtr copy(g_error_copy(error));
  glib::CharPtr remote(g_dbus_error_get_remote_error(copy.get()));
  g_dbus_error_strip_remote_error(copy.get());
  std::string text = copy->message != nullptr ? copy->message : "";
  // For example "GDBus.Error:org.freedesktop.Secret.Error.IsLocked: Locked" becomes "Locked
  // (org.freedesktop.Secret.Error.IsLocked)".
  if (remote != nullptr) text = fmt::format("{} ({})", text, remote.get());
  return text;
}

EntryError no_access_until(std::string_view what, std::string_view step) {
  return no_storage_access(fmt::format("{}; {}", what, step));
}

EntryError unreachable(const glib::ErrorPtr& error) { return no_access_until(error_text(error.get()), kStartAKeyring); }

EntryError classify(const glib::ErrorPtr& error) {
  // The order decides the kind. A locked collection is reported with fixed text and the unlock
  // step, not the error's own message.
  if (is_unreachable(error.get())) return unreachable(error);
  if (is_locked(error.get())) return no_access_until(kCollectionLocked, kUnlockTheKeyring);
  if (is_missing_object(error.get())) return no_entry();
  return platform_failure(error_text(error.get()));
}

}  // namespace velloran::secret_service
