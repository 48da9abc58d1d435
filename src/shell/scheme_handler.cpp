/*
 * Serves the application's bundled UI assets to WebKit under the app scheme, and builds and
 * recognises addresses in that origin. register_app_scheme installs serve with the asset set as
 * user data, so the set must outlive the web context. serve resolves the path and decompresses the
 * stored asset. It then answers with the asset's content type and a no-cache header, or finishes
 * the request with a GIO error.
 */
#include "shell/scheme_handler.hpp"

#include <optional>

#include <fmt/format.h>

#include "glib/handles.hpp"

namespace velloran {
namespace {

void fail(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& message) {
  const glib::ErrorPtr error(g_error_new_literal(G_IO_ERROR, code, message.c_str()));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

// Answers with the asset the request's path names, unpacked, or with an
// error when the address is not the application's or names nothing in it.
void serve(WebKitURISchemeRequest* request, gpointer data) {
  const UiAssetSet& assets = *static_cast<const UiAssetSet*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const glib::UriPtr parsed(g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr));
  // A URI that fails to parse, or that has another host, is refused as not found.
  if (!parsed || g_strcmp0(g_uri_get_host(parsed.get()), kAppHost.data()) != 0) {
    return fail(request, G_IO_ERROR_NOT_FOUND, fmt::format("{} is not an address of the application", uri));
  }
  // The path is percent-decoded before lookup, so "%20" in the address matches a space in the
  // asset's name.
  const glib::CharPtr path(g_uri_unescape_string(g_uri_get_path(parsed.get()), nullptr));
  if (!path) return fail(request, G_IO_ERROR_INVALID_ARGUMENT, fmt::format("{} has an invalid path", uri));
  const std::optional<std::string_view> asset = assets.resolve(path.get());
  std::optional<std::string> bytes;
  if (asset) {
    if (const auto stored = assets.stored(*asset)) bytes = decompress_asset(*stored);
  }
  if (!bytes) return fail(request, G_IO_ERROR_NOT_FOUND, fmt::format("{} is not part of the application", uri));

  const std::size_t size = bytes->size();
  // The decompressed bytes move to the heap. The GBytes frees the string when its last reference
  // goes, so the stream may outlive this call.
  auto* owned = new std::string(std::move(*bytes));
  const glib::BytesPtr body(g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer s) { delete static_cast<std::string*>(s); }, owned));
  const glib::ObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(body.get()));
  const glib::ObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(),
                                                                                         static_cast<gint64>(size)));
  const std::string type(content_type_for(*asset));
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

std::string app_origin() { return fmt::format("{}://{}", kAppScheme, kAppHost); }

bool is_app_page(const char* uri) {
  // The prefix is built once, on the first call. It ends with a slash, so only addresses inside
  // the app origin match.
  static const std::string prefix = app_origin() + "/";  // asked on every call
  return uri != nullptr && std::string_view(uri).starts_with(prefix);
}

std::string app_page_url(std::string_view url) {
  // An address already in the app scheme is kept. Anything else becomes a path under the origin
  // with one leading slash dropped, so "/x.html" and "x.html" both give the origin plus "/x.html".
  if (url.starts_with(std::string(kAppScheme) + ":")) return std::string(url);
  return fmt::format("{}/{}", app_origin(), url.starts_with('/') ? url.substr(1) : url);
}

void register_app_scheme(WebKitWebContext* context, const UiAssetSet& assets) {
  webkit_web_context_register_uri_scheme(context, kAppScheme.data(), &serve, const_cast<UiAssetSet*>(&assets), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme.data());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme.data());
}

}  // namespace velloran
