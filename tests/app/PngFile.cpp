/*
 * Decodes a PNG into packed RGBA bytes through libpng's simplified read API, and measures how far
 * the non-background pixels reach across one row.
 */
#include "PngFile.h"

#include <png.h>

#include <cstdlib>
#include <cstring>

namespace larkspire::testing {

std::optional<PngImage> readPng(const std::string& path) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  // Set between the two read calls, because PNG_IMAGE_SIZE depends on it: RGBA gives width *
  // height * 4 bytes whatever the file's own format.
  image.format = PNG_FORMAT_RGBA;
  PngImage out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

int coveredWidth(const PngImage& image, int y, uint8_t backgroundGrey) {
  int first = -1, last = -1;
  for (int x = 0; x < image.width; ++x) {
    const uint8_t* p = image.pixel(x, y);
    bool background = true;
    for (int c = 0; c < 3; ++c) background = background && std::abs(p[c] - backgroundGrey) <= 2;
    if (!background) {
      if (first < 0) first = x;
      last = x;
    }
  }
  // Both ends count, and so do gaps between them: first 10 and last 14 give 5.
  return first < 0 ? 0 : last - first + 1;
}

}  // namespace larkspire::testing
