#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace larkspire {

// Writes a BGRA8 image (rows top-first, `stride` bytes apart, premultiplied alpha) as an RGBA PNG
// with straight alpha. Returns false when the file cannot be written.
bool writePngFromBGRA(const std::string& path, int width, int height, const uint8_t* bgra,
                      std::size_t stride);
// The same into an open file, which stays open; false when it cannot be written.
bool writePngFromBGRA(std::FILE* file, int width, int height, const uint8_t* bgra, std::size_t stride);

}  // namespace larkspire
