// Packing the front-end build folder: every file compressed with Brotli
// (22-bit window), its asset path, and the script-hash list.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velloran {

struct PackedFile {
  std::string path;    // "/" and the path inside the folder, "/"-separated
  std::string stored;  // one complete Brotli stream
  std::size_t file_size = 0;
};

struct PackedAssets {
  std::vector<PackedFile> files;           // by path, ascending byte order
  std::vector<std::string> script_hashes;  // one per ".js" file, same order
};

// Every regular file under `folder`, at any depth.
std::expected<PackedAssets, std::string> pack_folder(const std::filesystem::path& folder);

// Brotli at the highest quality; the stream's header declares a 22-bit
// window whatever the input's size.
std::string compress_asset(std::string_view bytes);

// "'sha256-" + base64 of the SHA-256 of `bytes` + "'".
std::string script_hash(std::string_view bytes);

// The C++ source that puts the packed set into the executable: a table over
// the data file `blob_path` (written beside it by `write_blob`) and the
// window icon's pixels.
std::string generated_source(const PackedAssets& packed, const std::filesystem::path& blob_path,
                             const std::string& icon_rgba, int icon_width, int icon_height);
std::string blob_bytes(const PackedAssets& packed);

}  // namespace velloran
