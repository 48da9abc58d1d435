// velloran-pack-assets: runs at build time. Packs the front-end build folder
// into a data file and the C++ table over it, and turns the window icon's PNG
// into raw pixels, so that the executable carries both ready to use.
//
//   velloran-pack-assets INPUT_DIR ICON_PNG OUT_DATA OUT_SOURCE
#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sodium.h>

#include "asset_packer/pack.hpp"

namespace {

bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return out.good();
}

// RGBA rows from the top, without the padding a pixbuf may add per row.
bool icon_pixels(const char* png, std::string& rgba, int& width, int& height) {
  GError* error = nullptr;
  GdkPixbuf* loaded = gdk_pixbuf_new_from_file(png, &error);
  if (loaded == nullptr) {
    std::fprintf(stderr, "cannot read the icon %s: %s\n", png, error->message);
    g_error_free(error);
    return false;
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
  g_object_unref(loaded);
  width = gdk_pixbuf_get_width(pixbuf);
  height = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  for (int y = 0; y < height; ++y) {
    rgba.append(reinterpret_cast<const char*>(pixels + static_cast<std::ptrdiff_t>(y) * stride),
                static_cast<std::size_t>(width) * 4);
  }
  g_object_unref(pixbuf);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: velloran-pack-assets INPUT_DIR ICON_PNG OUT_DATA OUT_SOURCE\n", stderr);
    return 2;
  }
  if (sodium_init() < 0) return 1;
  auto packed = velloran::pack_folder(argv[1]);
  if (!packed) {
    std::fprintf(stderr, "velloran-pack-assets: %s\n", packed.error().c_str());
    return 1;
  }
  std::string rgba;
  int width = 0;
  int height = 0;
  if (!icon_pixels(argv[2], rgba, width, height)) return 1;
  if (!write_file(argv[3], velloran::blob_bytes(*packed)) ||
      !write_file(argv[4], velloran::generated_source(*packed, argv[3], rgba, width, height))) {
    std::fprintf(stderr, "velloran-pack-assets: cannot write the output\n");
    return 1;
  }
  return 0;
}
