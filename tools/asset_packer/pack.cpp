/*
 * Compresses every regular file under a folder into its own Brotli stream, at the highest quality
 * and with a fixed 22-bit window, and records each file's asset path and original size. For each
 * ".js" file it also keeps a SHA-256 hash, as quoted "sha256-" base64 text, of the uncompressed
 * bytes. pack_folder sorts the files by path and the hashes by their file's path. blob_bytes joins
 * the streams in that order. generated_source emits C++ that includes that data file whole, gives
 * each file an offset and a length inside it, and embeds the icon pixels as a byte array.
 */
#include "asset_packer/pack.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include <brotli/encode.h>
#include <fmt/format.h>
#include <sodium.h>

#include "util/base64.hpp"
#include "util/os_error.hpp"

namespace velloran {
namespace {

// Base-2 logarithm of the window size, so 2^22 = 4194304 bytes.
constexpr int kWindowBits = 22;

// A C++ string literal of any bytes: octal escapes never swallow what follows.
std::string literal(std::string_view bytes) {
  std::string out = "\"";
  for (const unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\{:03o}", c);
    }
  }
  return out + "\"";
}

std::string hex_digest(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string out;
  for (const unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

std::string compress_asset(std::string_view bytes) {
  BrotliEncoderState* state = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY, BROTLI_MAX_QUALITY);
  BrotliEncoderSetParameter(state, BROTLI_PARAM_LGWIN, kWindowBits);
  // No size hint: with one the encoder may shrink the window of small files,
  // and every stream declares the same 22-bit window.
  std::string out;
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t available_in = bytes.size();
  std::uint8_t buffer[64 * 1024];
  // The whole input is given at once with FINISH, and each round drains at most 64 KiB. For
  // example, 150 KiB of output takes three rounds, and the loop ends only when the encoder is
  // finished and has nothing left to hand out.
  for (;;) {
    std::uint8_t* next_out = buffer;
    std::size_t available_out = sizeof buffer;
    BrotliEncoderCompressStream(state, BROTLI_OPERATION_FINISH, &available_in, &next_in, &available_out, &next_out,
                                nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    if (BrotliEncoderIsFinished(state) && !BrotliEncoderHasMoreOutput(state)) break;
  }
  BrotliEncoderDestroyInstance(state);
  return out;
}

std::string script_hash(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return "'sha256-" + encode_base64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)) + "'";
}

std::expected<PackedAssets, std::string> pack_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    return std::unexpected(fmt::format("{} is not a folder", folder.string()));
  }
  PackedAssets packed;
  std::vector<std::string> scripts;
  auto it = std::filesystem::recursive_directory_iterator(folder,
                                                          std::filesystem::directory_options::follow_directory_symlink,
                                                          ec);
  // increment(ec) rather than ++ puts listing errors into ec, which ends the loop; ec is then
  // reported after the loop.
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that could not be opened has failbit set without eofbit, so it is reported rather
    // than packed as empty.
    if (!in.good() && !in.eof()) return std::unexpected(fmt::format("cannot read {}", it->path().string()));
    PackedFile file;
    // For example, folder "dist" and file "dist/js/app.js" give "/js/app.js".
    file.path = "/" + it->path().lexically_relative(folder).generic_string();
    file.file_size = bytes.size();
    file.stored = compress_asset(bytes);
    if (file.path.ends_with(".js")) scripts.push_back(file.path + '\n' + script_hash(bytes));
    packed.files.push_back(std::move(file));
  }
  if (ec) return std::unexpected(fmt::format("cannot list {}: {}", folder.string(), os_error_text(ec)));
  // The entry offsets come from this order, so blob_bytes and generated_source must both walk the
  // files after this sort.
  std::sort(packed.files.begin(), packed.files.end(),
            [](const PackedFile& a, const PackedFile& b) { return a.path < b.path; });
  // Ordered by asset path: "path\nhash" sorts by the path first.
  std::sort(scripts.begin(), scripts.end());
  // Keeps only the text after the first '\n', the hash itself.
  for (const std::string& s : scripts) packed.script_hashes.push_back(s.substr(s.find('\n') + 1));
  return packed;
}

std::string blob_bytes(const PackedAssets& packed) {
  std::string blob;
  for (const PackedFile& f : packed.files) blob += f.stored;
  return blob;
}

std::string generated_source(const PackedAssets& packed, const std::filesystem::path& blob_path,
                             const std::string& icon_rgba, int icon_width, int icon_height) {
  const std::string blob = blob_bytes(packed);
  std::string out;
  out += "// Made by the asset packer at build time; not to be edited.\n";
  // The digest makes this source change whenever the data file does, so that
  // a compiler cache never serves an object with stale data.
  out += fmt::format("// Data: {} bytes, SHA-256 {}.\n", blob.size(), hex_digest(blob));
  out += "#include <array>\n#include <string_view>\n\n#include \"shell/assets.hpp\"\n\n";
  // The data file goes into read-only data as it is, under one symbol.
  std::string gas_path;
  // Backslash and double quote are escaped for the assembler's string syntax, so a"b becomes a\"b.
  for (const char c : blob_path.string()) {
    if (c == '\\' || c == '"') gas_path += '\\';
    gas_path += c;
  }
  // The "a" flag makes the section allocatable but not writable, and .previous switches back to
  // the compiler's own section for the code that follows.
  const std::string assembly =
      ".section .rodata.velloran_ui,\"a\"\n.balign 16\n.globl velloran_ui_data\n"
      "velloran_ui_data:\n.incbin \"" +
      gas_path + "\"\n.byte 0\n.previous\n";
  out += "asm(" + literal(assembly) + ");\n\n";
  out += "extern \"C\" const unsigned char velloran_ui_data[];\n\n";
  out += "namespace velloran {\nnamespace {\n\n";
  // In fmt, "{{{{" prints "{{", the double braces of a std::array aggregate.
  out += fmt::format("constexpr std::array<UiAssetEntry, {}> kAssets = {{{{\n", packed.files.size());
  std::size_t offset = 0;
  for (const PackedFile& f : packed.files) {
    // Offsets are running sums of the stored sizes: sizes 100 and 40 give {offset 0, length 100}
    // and {offset 100, length 40}.
    out += fmt::format("    {{{}, {}, {}}},\n", literal(f.path), offset, f.stored.size());
    offset += f.stored.size();
  }
  out += "}};\n\n";
  out += fmt::format("constexpr std::array<std::string_view, {}> kScriptHashes = {{{{\n", packed.script_hashes.size());
  for (const std::string& h : packed.script_hashes) out += fmt::format("    {},\n", literal(h));
  out += "}};\n\n";
  // A zero-length array is not valid C++, so an empty icon still gets one byte; the span below
  // uses the true size, 0.
  out += fmt::format("alignas(16) constexpr unsigned char kIconRgba[{}] = {{",
                     std::max<std::size_t>(icon_rgba.size(), 1));
  for (std::size_t i = 0; i < icon_rgba.size(); ++i) {
    // Sixteen byte values per output line.
    out += (i % 16 == 0 ? "\n    " : " ") + fmt::format("{},", static_cast<unsigned char>(icon_rgba[i]));
  }
  out += "\n};\n\n}  // namespace\n\n";
  out += "UiAssetSet embedded_ui_assets() { return {velloran_ui_data, kAssets, kScriptHashes, {}}; }\n\n";
  out += fmt::format(
      "WindowIcon embedded_window_icon() {{ return {{{}, {}, std::span<const unsigned char>(kIconRgba, {})}}; }}\n\n",
      icon_width, icon_height, icon_rgba.size());
  out += "}  // namespace velloran\n";
  return out;
}

}  // namespace velloran
