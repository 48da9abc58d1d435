// How the Secret Service's failures reach the vault: a GError of GDBus, GIO
// or libsecret sorted into the entry store's kinds. A service that cannot be
// reached or is locked is no storage access, an object that is not there is
// no entry, anything else the service's own failure.
#pragma once

#include <glib.h>

#include <string>
#include <string_view>

#include "glib/handles.hpp"
#include "vault/entry_store.hpp"

namespace velloran::secret_service {

inline constexpr std::string_view kCollectionLocked = "the Secret Service's default collection is locked";
inline constexpr std::string_view kNoDefaultCollection = "the Secret Service has no default collection";

// What the user can do about it, after what is wrong: start a keyring,
// unlock or make the default collection.
inline constexpr std::string_view kStartAKeyring =
    "start a keyring that offers the Secret Service, such as gnome-keyring or KeePassXC with its Secret Service "
    "integration on, then try again";
inline constexpr std::string_view kUnlockTheKeyring =
    "unlock it in the keyring (Seahorse, KeePassXC or the desktop's own), then try again";
inline constexpr std::string_view kMakeADefaultKeyring =
    "create a keyring and make it the default one (in Seahorse or KeePassXC), then try again";

// "{what}; {step}", the detail of a store that cannot be used.
EntryError no_access_until(std::string_view what, std::string_view step);

// Owns the error a GLib call handed back through its GError** argument.
inline glib::ErrorPtr take(GError* error) { return glib::ErrorPtr(error); }

// A GError's text without GDBus's "GDBus.Error:name: " prefix, with the
// remote error's name after it when there is one.
std::string error_text(const GError* error);

// A failure to reach the service at all (the bus, the service's name).
EntryError unreachable(const glib::ErrorPtr& error);

// A failed call to the service.
EntryError classify(const glib::ErrorPtr& error);

}  // namespace velloran::secret_service
