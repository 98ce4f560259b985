#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace larkspire::testing {

// A PNG file read as 8-bit R,G,B,A pixels, rows top-first.
struct PngImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
  const uint8_t* pixel(int x, int y) const { return &rgba[(static_cast<std::size_t>(y) * width + x) * 4]; }
};

std::optional<PngImage> readPng(const std::string& path);

// Columns covered on row `y` by anything but the background grey (within 2 of it in each channel),
// from the first such column to the last.
int coveredWidth(const PngImage& image, int y, uint8_t backgroundGrey);

}  // namespace larkspire::testing
