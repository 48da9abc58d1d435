// Owning handles for GLib and GObject values, so that every early return
// frees what it holds. Header only; whoever includes it links velloran_glib.
#pragma once

#include <glib-object.h>

#include <memory>

namespace velloran::glib {

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <typename T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

// Makes a floating reference (a new GtkWidget or other GInitiallyUnowned)
// ours: whoever takes the object later adds a reference of its own.
template <typename T>
ObjectPtr<T> sink(T* object) {
  return ObjectPtr<T>(static_cast<T*>(g_object_ref_sink(object)));
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct CharFree {
  void operator()(gchar* s) const { g_free(s); }
};
using CharPtr = std::unique_ptr<gchar, CharFree>;

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct BytesUnref {
  void operator()(GBytes* b) const { g_bytes_unref(b); }
};
using BytesPtr = std::unique_ptr<GBytes, BytesUnref>;

struct HashUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using HashPtr = std::unique_ptr<GHashTable, HashUnref>;

// A source attached to a context: destroyed (detached) and released.
struct SourceDestroy {
  void operator()(GSource* s) const {
    g_source_destroy(s);
    g_source_unref(s);
  }
};
using SourcePtr = std::unique_ptr<GSource, SourceDestroy>;

// A value that its own library's function frees (boxed types and the like):
// FreePtr<GUri, g_uri_unref>.
template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
template <typename T, auto Free>
using FreePtr = std::unique_ptr<T, FreeWith<Free>>;

using UriPtr = FreePtr<GUri, g_uri_unref>;

}  // namespace velloran::glib
