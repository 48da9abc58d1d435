/*
 * Serves the page's files from one packed byte block described by a table of entries kept sorted
 * by path. resolve turns a request URL into the stored path of an entry, stored gives that entry's
 * Brotli-compressed bytes, decompress_asset expands them, and content_type_for names the media
 * type from the extension. Lookups go through find_entry, so each relies on the sorted order of
 * `assets`.
 */
#include "shell/assets.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <brotli/decode.h>

namespace velloran {
namespace {

constexpr std::string_view kEntryPage = "/index.html";

// Binary search, so `assets` must be sorted ascending by path; among equal paths the first is
// found, and a missing path gives null.
const UiAssetEntry* find_entry(std::span<const UiAssetEntry> assets, std::string_view path) {
  const auto it = std::lower_bound(assets.begin(), assets.end(), path,
                                   [](const UiAssetEntry& e, std::string_view p) { return e.path < p; });
  if (it == assets.end() || it->path != path) return nullptr;
  return &*it;
}

std::string_view path_only(std::string_view url_path) {
  // Cuts at the first "?" or "#": "/a.js?v=2#x" becomes "/a.js".
  const auto cut = url_path.find_first_of("?#");
  if (cut != std::string_view::npos) url_path = url_path.substr(0, cut);
  return url_path;
}

}  // namespace

std::optional<std::span<const unsigned char>> UiAssetSet::stored(std::string_view path) const {
  const UiAssetEntry* e = find_entry(assets, path);
  if (e == nullptr) return std::nullopt;
  // The entry's offset and size index into the shared `data` block; the span is a view into it,
  // not a copy.
  return std::span<const unsigned char>(data + e->offset, e->size);
}

std::optional<std::string_view> UiAssetSet::resolve(std::string_view url_path) const {
  const std::string path(path_only(url_path));
  // The bare root of the origin is the entry page.
  if (path.empty() || path == "/") {
    if (const UiAssetEntry* e = find_entry(assets, kEntryPage)) return e->path;
    return std::nullopt;
  }
  const std::string with_html = path + ".html";
  // A trailing slash is dropped first, so "/docs" and "/docs/" both try "/docs/index.html".
  const std::string with_index = (path.ends_with('/') ? path.substr(0, path.size() - 1) : path) + "/index.html";
  // Tried in order; the entry page comes last, so any path that matches nothing else resolves to
  // it when it is stored.
  for (const std::string_view candidate :
       {std::string_view(path), std::string_view(with_html), std::string_view(with_index), kEntryPage}) {
    if (const UiAssetEntry* e = find_entry(assets, candidate)) return e->path;
  }
  return std::nullopt;
}

std::optional<std::string> decompress_asset(std::span<const unsigned char> stored) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, 64 * 1024> chunk{};
  const std::uint8_t* next_in = stored.data();
  std::size_t available_in = stored.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // All input is given at once, so each pass only drains up to 64 KiB of output; a result of
  // NEEDS_MORE_INPUT ends the loop and fails below as a truncated stream.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = chunk.data();
    std::size_t available_out = chunk.size();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // A stream that ends early or carries bytes after its end is not a file.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kTypes = {{
      {".html", "text/html"},        {".htm", "text/html"},
      {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"},
      {".map", "application/json"},  {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".webp", "image/webp"},
      {".ico", "image/x-icon"},      {".woff2", "font/woff2"},
      {".woff", "font/woff"},        {".ttf", "font/ttf"},
      {".otf", "font/otf"},          {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  }};
  const std::string_view p = path_only(path);
  const auto slash = p.rfind('/');
  const auto dot = p.rfind('.');
  // The dot must follow the last slash: "/v1.2/readme" has no extension.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string_view ext = p.substr(dot);
    for (const auto& [suffix, type] : kTypes) {
      // Only the request's letters are lowered, so "/App.JS" matches ".js"; the table must stay
      // lowercase.
      if (std::equal(ext.begin(), ext.end(), suffix.begin(), suffix.end(),
                     [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; })) {
        return type;
      }
    }
  }
  return "application/octet-stream";
}

}  // namespace velloran
