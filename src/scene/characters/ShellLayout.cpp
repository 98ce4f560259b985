#include "scene/characters/ShellLayout.h"

namespace larkspire::characters {

void copyRimBlocks(std::vector<Vec3f>& positions, int frontCount, std::span<const int32_t> rimSource) {
  const size_t n = static_cast<size_t>(frontCount), r = rimSource.size();
  for (size_t i = 0; i < r; ++i) {
    positions[2 * n + i] = positions[rimSource[i]];
    positions[2 * n + r + i] = positions[n + rimSource[i]];
  }
}

std::vector<Point2> shellUVs(std::span<const Point2> uvs, std::span<const int32_t> rimSource) {
  std::vector<Point2> out;
  out.reserve(2 * (uvs.size() + rimSource.size()));
  out.insert(out.end(), uvs.begin(), uvs.end());
  out.insert(out.end(), uvs.begin(), uvs.end());
  for (int pass = 0; pass < 2; ++pass)
    for (int32_t s : rimSource) out.push_back(uvs[s]);
  return out;
}

}  // namespace larkspire::characters
