// The embedded user interface: every file of the front-end build, each one
// Brotli stream, in the executable's read-only data. The build's packer
// writes the table; nothing is read or decompressed until a page asks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velloran {

// One file: its asset path ("/" and the path inside the build folder) and
// where its Brotli stream lies in the set's data.
struct UiAssetEntry {
  std::string_view path;
  std::uint32_t offset;
  std::uint32_t size;
};

// Script hashes that apply to one page only.
struct PageHashes {
  std::string_view path;
  std::span<const std::string_view> hashes;
};

// A descriptor of the set: it points at data that lives as long as the
// process, so it is cheap to copy and safe to read from any thread.
struct UiAssetSet {
  const unsigned char* data = nullptr;
  // Sorted by path in ascending byte order.
  std::span<const UiAssetEntry> assets;
  // "'sha256-…'" of every ".js" file, in asset-path order.
  std::span<const std::string_view> script_hashes;
  std::span<const PageHashes> page_hashes;

  // The stored Brotli stream of the asset at exactly `path`.
  std::optional<std::span<const unsigned char>> stored(std::string_view path) const;

  // The asset a request for `url_path` is answered with: the exact path,
  // else the path with ".html", else the path and "/index.html", else the
  // entry page. `url_path` may carry a query or fragment; only the path
  // counts. Nothing when not even the entry page exists.
  std::optional<std::string_view> resolve(std::string_view url_path) const;
};

// The set the executable carries (defined by the packer's output).
UiAssetSet embedded_ui_assets();

// Decompresses one stored stream; nothing when it is not a complete, valid
// Brotli stream.
std::optional<std::string> decompress_asset(std::span<const unsigned char> stored);

// The content type a file is served with, by its extension.
std::string_view content_type_for(std::string_view path);

// The default window icon: 32 by 32 pixels, 8-bit RGBA, rows from the top.
struct WindowIcon {
  int width = 0;
  int height = 0;
  std::span<const unsigned char> rgba;
};
WindowIcon embedded_window_icon();

}  // namespace velloran
