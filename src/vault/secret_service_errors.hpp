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
