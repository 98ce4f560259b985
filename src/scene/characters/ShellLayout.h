#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "scene/characters/GeometryTypes.h"

namespace larkspire::characters {

// The vertex layout both characters' shells begin with: front N | back N | rim front R | rim back R,
// rim vertex r copying front vertex rimSource[r] and its back vertex. (The ghost adds its body back
// after these blocks.)

// Fills the two rim blocks of `positions` from its front and back blocks.
void copyRimBlocks(std::vector<Vec3f>& positions, int frontCount, std::span<const int32_t> rimSource);
// The texture coordinates of the four blocks: the front's twice, then the rim vertices' twice.
std::vector<Point2> shellUVs(std::span<const Point2> uvs, std::span<const int32_t> rimSource);
// The rim blocks' greys: `shade` of each rim vertex's rest point, half of it on the back copy.
template <typename Shade>
void fillRimColors(std::vector<Vec3f>& colors, std::span<const Point2> rest,
                   std::span<const int32_t> rimSource, const Shade& shade) {
  const size_t n = rest.size(), r = rimSource.size();
  for (size_t i = 0; i < r; ++i) {
    const float g = shade(rest[rimSource[i]]);
    const float b = 0.5f * g;
    colors[2 * n + i] = {g, g, g};
    colors[2 * n + r + i] = {b, b, b};
  }
}

}  // namespace larkspire::characters
