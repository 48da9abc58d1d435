// The packer and the asset set: round trips, the script-hash list, lookups
// and content types, and the set this build carries.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "asset_packer/pack.hpp"
#include "shell/assets.hpp"
#include "shell/shell_fixture.hpp"

namespace velloran::testing {
namespace {

// A packed folder as the executable would carry it.
struct PackedSet {
  // The packer's result; its files are in the same order as the entries built from them.
  PackedAssets packed;
  std::string data;
  std::vector<UiAssetEntry> entries;
  // The set points into this object's `data` buffer and does not copy it, so the PackedSet must
  // outlive every set made from it and `data` must not change meanwhile.
  UiAssetSet set() const { return UiAssetSet{reinterpret_cast<const unsigned char*>(data.data()), entries, {}, {}}; }
};

// Packs a folder and lays out the entries the way the executable's table would. Each entry's
// offset is the running total of the stored sizes before it, so stored sizes 10, 0 and 5 give
// offsets 0, 10 and 10. An empty stored file therefore shares its offset with the next one.
PackedSet pack(const std::filesystem::path& folder) {
  PackedSet s;
  auto packed = pack_folder(folder);
  EXPECT_TRUE(packed) << (packed ? "" : packed.error());
  s.packed = std::move(*packed);
  // The blob's byte order must match the file order used for the offsets below.
  s.data = blob_bytes(s.packed);
  std::uint32_t offset = 0;
  for (const PackedFile& f : s.packed.files) {
    s.entries.push_back(UiAssetEntry{f.path, offset, static_cast<std::uint32_t>(f.stored.size())});
    offset += static_cast<std::uint32_t>(f.stored.size());
  }
  return s;
}

// 70000 bytes that do not repeat in a short cycle. For example, i = 1 gives 131 and i = 7 gives
// (917 + 1) % 256 = 150.
std::string binary_bytes() {
  std::string b;
  for (std::size_t i = 0; i < 70000; ++i) b += static_cast<char>((i * 131 + i / 7) % 256);
  return b;
}

// Writes ten files covering nested folders, empty files, a binary file larger than one 64 KiB
// block, and a name with a space and a non-ASCII letter.
class Packer : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = {
        {"index.html", "<!doctype html><title>x</title>"},
        {"main-AB12CD34.js", "abc"},
        {"chunk-ZZ99.js", ""},
        {"polyfills-Q1.js", "console.log(1);\n"},
        {"styles-H1.css", "body{}"},
        {"media/icons-X.woff2", binary_bytes()},
        {"oauth/callback.html", "<p>callback</p>"},
        {"docs/index.html", "<p>docs</p>"},
        {"empty.txt", ""},
        {"name with space ü.svg", "<svg/>"},
    };
    for (const auto& [path, bytes] : files_) write_file(dir_.path() / path, bytes);
  }
  TempDir dir_;
  std::vector<std::pair<std::string, std::string>> files_;
};

TEST_F(Packer, EveryFileRoundTripsByteForByteInA22BitWindowStream) {
  const PackedSet s = pack(dir_.path());
  ASSERT_EQ(s.packed.files.size(), files_.size());
  for (const auto& [path, bytes] : files_) {
    // Lookups use the path with a leading slash, although the packer stores paths relative to the
    // folder.
    const auto stored = s.set().stored("/" + path);
    ASSERT_TRUE(stored) << path;
    // WBITS of the stream header: 22 bits is the nibble 1011.
    ASSERT_FALSE(stored->empty());
    EXPECT_EQ((*stored)[0] & 0x0f, 0x0b) << path;
    EXPECT_EQ(decompress_asset(*stored), bytes) << path;
  }
  // Sorted by byte order of the path.
  EXPECT_TRUE(std::is_sorted(s.packed.files.begin(), s.packed.files.end(),
                             [](const PackedFile& a, const PackedFile& b) { return a.path < b.path; }));
}

// Only .js files get a hash. Sorted by path, chunk comes before main and main before polyfills,
// which fixes the three positions checked below.
TEST_F(Packer, HashesEveryScriptInPathOrder) {
  const PackedSet s = pack(dir_.path());
  // SHA-256 of "" (chunk), "abc" (main) and the polyfills, in path order.
  ASSERT_EQ(s.packed.script_hashes.size(), 3u);
  EXPECT_EQ(s.packed.script_hashes[0], "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(s.packed.script_hashes[1], "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  EXPECT_EQ(s.packed.script_hashes[2], script_hash("console.log(1);\n"));
  // Each hash is 8 characters of quote and prefix, 44 base64 characters for 32 digest bytes, and a
  // closing quote: 53 in all.
  for (const std::string& h : s.packed.script_hashes) EXPECT_EQ(h.size(), 53u);
}

// A query or fragment is cut off, an extensionless path also tries ".html", a folder tries its
// index.html, and any other path that is not found gets the entry page.
TEST_F(Packer, LookupsFollowThePathRules) {
  const PackedSet s = pack(dir_.path());
  const UiAssetSet set = s.set();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/index.html", "/index.html"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/main-AB12CD34.js", "/main-AB12CD34.js"},
      {"/media/icons-X.woff2?v=1.2.3", "/media/icons-X.woff2"},
      {"/media/icons-X.woff2?", "/media/icons-X.woff2"},
      {"/media/icons-X.woff2#top", "/media/icons-X.woff2"},
      {"/oauth/callback", "/oauth/callback.html"},
      {"/oauth/callback?code=1&state=2", "/oauth/callback.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/chunk-STALE123.js", "/index.html"},
      {"/name with space ü.svg", "/name with space ü.svg"},
      {"/INDEX.HTML", "/index.html"},
  };
  for (const auto& [request, expected] : cases) {
    const auto found = set.resolve(request);
    ASSERT_TRUE(found) << request;
    EXPECT_EQ(*found, expected) << request;
  }
  // Without an entry page an unknown path finds nothing.
  TempDir other;
  write_file(other.path() / "a.js", "x");
  const PackedSet bare = pack(other.path());
  EXPECT_FALSE(bare.set().resolve("/b.js"));
  EXPECT_EQ(bare.set().resolve("/a.js"), "/a.js");
}

// An uppercase extension matches the same type, a query suffix is ignored, and a dot in a folder
// name does not count as an extension.
TEST(Assets, ContentTypesByExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/index.html", "text/html"},
      {"/main-X.js", "text/javascript"},
      {"/m.mjs", "text/javascript"},
      {"/styles-X.css", "text/css"},
      {"/media/f.woff2?v=1", "font/woff2"},
      {"/media/f.woff?", "font/woff"},
      {"/media/f.ttf", "font/ttf"},
      {"/logo.png", "image/png"},
      {"/logo.svg", "image/svg+xml"},
      {"/favicon.ico", "image/x-icon"},
      {"/LOGO.PNG", "image/png"},
      {"/data.json", "application/json"},
      {"/noext", "application/octet-stream"},
      {"/dir.v1/file", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(Assets, BrokenStreamsAreRefused) {
  // The stream is compressed here rather than packed, so the test does not depend on the packer.
  const std::string stored = compress_asset(binary_bytes());
  const auto* p = reinterpret_cast<const unsigned char*>(stored.data());
  // Half of a stream and a whole stream followed by extra bytes are both refused. Only the exact
  // stream decodes.
  EXPECT_FALSE(decompress_asset({p, stored.size() / 2}));
  std::string trailing = stored + "garbage";
  EXPECT_FALSE(decompress_asset({reinterpret_cast<const unsigned char*>(trailing.data()), trailing.size()}));
  EXPECT_EQ(decompress_asset({p, stored.size()}), binary_bytes());
}

std::filesystem::path frontend_dir() {
  // The front-end build folder is reached from the folder named by VELLORAN_TEST_DATA, one level
  // up.
  return std::filesystem::path(std::getenv("VELLORAN_TEST_DATA")) / ".." / "frontend" / "dist" / "corvek" / "browser";
}

// The set this build carries is the whole front-end build folder.
TEST(EmbeddedAssets, HoldTheFrontEndBuildFolderExactly) {
  const UiAssetSet set = embedded_ui_assets();
  std::vector<std::string> on_disk;
  for (const auto& e : std::filesystem::recursive_directory_iterator(frontend_dir())) {
    if (e.is_regular_file()) on_disk.push_back("/" + e.path().lexically_relative(frontend_dir()).generic_string());
  }
  // The embedded entries come back in byte order of their paths, so the disk listing is sorted the
  // same way before the lists are compared.
  std::sort(on_disk.begin(), on_disk.end());
  std::vector<std::string> embedded;
  for (const UiAssetEntry& e : set.assets) embedded.emplace_back(e.path);
  EXPECT_EQ(embedded, on_disk);
  for (const std::string& path : on_disk) {
    EXPECT_EQ(decompress_asset(*set.stored(path)), read_file(frontend_dir() / path.substr(1))) << path;
  }
  for (const char* required : {"/index.html", "/oauth/callback.html", "/favicon.ico", "/logo.png", "/logo.svg"}) {
    EXPECT_TRUE(set.stored(required)) << required;
  }
  // Each .js file on disk must have exactly one script hash.
  EXPECT_EQ(set.script_hashes.size(),
            static_cast<std::size_t>(std::count_if(on_disk.begin(), on_disk.end(),
                                                   [](const std::string& p) { return p.ends_with(".js"); })));
  EXPECT_TRUE(set.page_hashes.empty());

  const WindowIcon icon = embedded_window_icon();
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  // 32 × 32 pixels × 4 bytes (RGBA) = 4096.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Transparent corners, an opaque middle.
  EXPECT_EQ(icon.rgba[3], 0);
  // (16 × 32 + 16) × 4 + 3 = 2115, the alpha byte of the pixel at row 16, column 16.
  EXPECT_EQ(icon.rgba[(16 * 32 + 16) * 4 + 3], 255);
}

// Served through the application's scheme to a real web view: module
// scripts run, fonts are found with their query suffixes, stale paths get the
// entry page.
TEST(Scheme, ServesTheSetToThePage) {
  TempDir dir;
  write_file(dir.path() / "index.html",
             "<!doctype html><html><head><title>t</title></head><body>"
             "<script type=\"module\" src=\"main-T1.js\"></script></body></html>");
  write_file(dir.path() / "main-T1.js", "import { value } from './chunk-T2.js'; window.moduleValue = value;");
  write_file(dir.path() / "chunk-T2.js", "export const value = 42;");
  write_file(dir.path() / "media/font-X.woff2", binary_bytes());
  write_file(dir.path() / "oauth/callback.html", "<p>callback</p>");
  // Declared before the fixture so that the buffer the set points into outlives the shell.
  const PackedSet packed = pack(dir.path());
  FixtureOptions options;
  options.adjust_context = [&](AppContext& c) { c.assets = packed.set(); };
  ShellFixture f(std::move(options));
  ASSERT_TRUE(f.wait_loaded());
  // 42 appears only after main-T1.js has run and imported chunk-T2.js through the scheme, which
  // shows that module loading works.
  ASSERT_TRUE(f.wait_until([&] { return f.js("return window.moduleValue ?? null;") == 42; }));
  const Json served = f.js(R"(
    const get = async (p) => { const r = await fetch(p); return [r.status, r.headers.get('content-type'), (await r.arrayBuffer()).byteLength]; };
    return {
      font: await get('/media/font-X.woff2?v=4.7.0'),
      bare: await get('/media/font-X.woff2?'),
      stale: await get('/chunk-STALE.js'),
      callback: await get('/oauth/callback'),
      script: await get('/main-T1.js'),
    };
  )");
  EXPECT_EQ(served["font"], Json::array({200, "font/woff2", 70000}));
  EXPECT_EQ(served["bare"], Json::array({200, "font/woff2", 70000}));
  EXPECT_EQ(served["stale"][1], "text/html");
  // 15 is the length of "<p>callback</p>", so the extensionless path was served the callback page
  // and not the entry page.
  EXPECT_EQ(served["callback"], Json::array({200, "text/html", 15}));
  EXPECT_EQ(served["script"][1], "text/javascript");
}

}  // namespace
}  // namespace velloran::testing
