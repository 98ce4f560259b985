#include "gpu/PngWriter.h"

#include <png.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace larkspire {

bool writePngFromBGRA(const std::string& path, int width, int height, const uint8_t* bgra,
                      std::size_t stride) {
  if (width <= 0 || height <= 0 || !bgra) return false;
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!file) return false;
  return writePngFromBGRA(file.get(), width, height, bgra, stride);
}

bool writePngFromBGRA(std::FILE* file, int width, int height, const uint8_t* bgra, std::size_t stride) {
  if (width <= 0 || height <= 0 || !bgra || !file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  std::vector<uint8_t> row(static_cast<std::size_t>(width) * 4);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) {
    const uint8_t* src = bgra + static_cast<std::size_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      const uint8_t b = src[x * 4], g = src[x * 4 + 1], r = src[x * 4 + 2], a = src[x * 4 + 3];
      // Un-premultiply so that viewers show the colour the scene had.
      auto straight = [a](uint8_t c) -> uint8_t {
        if (a == 0) return 0;
        unsigned v = (static_cast<unsigned>(c) * 255u + a / 2u) / a;
        return static_cast<uint8_t>(v > 255u ? 255u : v);
      };
      row[x * 4] = straight(r);
      row[x * 4 + 1] = straight(g);
      row[x * 4 + 2] = straight(b);
      row[x * 4 + 3] = a;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fflush(file) == 0 && !std::ferror(file);
}

}  // namespace larkspire
