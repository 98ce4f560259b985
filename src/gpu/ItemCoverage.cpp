#include "gpu/ItemCoverage.h"

#include <algorithm>
#include <cmath>

#include "gpu/MeshCache.h"

namespace larkspire::gpu {

Viewport coverage(const std::vector<DrawItem>& items, const scene::Mat4& viewProjection, const Viewport& vp,
                  int margin) {
  double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
  // The projected vertices (those of a mesh the frame draws twice in one pose, once), or the
  // corners of the bounds of a mesh whose vertices are not at hand.
  const DrawItem* previous = nullptr;
  for (const DrawItem& item : items) {
    const bool samePose = previous && previous->mesh == item.mesh && previous->world.m == item.world.m;
    previous = &item;
    if (samePose) continue;
    const scene::Mat4 m = viewProjection * item.world;
    auto add = [&](double px, double py, double pz) {
      if (!std::isfinite(px + py + pz)) return true;  // drawn nowhere
      const double w = m.at(3, 0) * px + m.at(3, 1) * py + m.at(3, 2) * pz + m.at(3, 3);
      if (!(w > 1e-6)) return false;  // crosses the camera plane: no useful bound
      const double x = (m.at(0, 0) * px + m.at(0, 1) * py + m.at(0, 2) * pz + m.at(0, 3)) / w;
      const double y = (m.at(1, 0) * px + m.at(1, 1) * py + m.at(1, 2) * pz + m.at(1, 3)) / w;
      x0 = std::min(x0, x);
      x1 = std::max(x1, x);
      y0 = std::min(y0, y);
      y1 = std::max(y1, y);
      return true;
    };
    const std::vector<Vec3f>& vertices = item.mesh->cpuPositions;
    if (!vertices.empty()) {
      for (const Vec3f& v : vertices)
        if (!add(v.x, v.y, v.z)) return vp;
      continue;
    }
    const scene::Vec3& lo = item.mesh->lo;
    const scene::Vec3& hi = item.mesh->hi;
    for (int corner = 0; corner < 8; ++corner)
      if (!add(corner & 1 ? hi.x : lo.x, corner & 2 ? hi.y : lo.y, corner & 4 ? hi.z : lo.z)) return vp;
  }
  if (!(x0 <= x1) || !(y0 <= y1)) return {};
  auto px = [&](double ndc, int origin, int size) { return origin + (ndc + 1) / 2 * size; };
  const double left =
      std::clamp(std::floor(px(x0, vp.x, vp.width)) - margin, double(vp.x), double(vp.x + vp.width));
  const double right =
      std::clamp(std::ceil(px(x1, vp.x, vp.width)) + margin, double(vp.x), double(vp.x + vp.width));
  const double top =
      std::clamp(std::floor(px(y0, vp.y, vp.height)) - margin, double(vp.y), double(vp.y + vp.height));
  const double bottom =
      std::clamp(std::ceil(px(y1, vp.y, vp.height)) + margin, double(vp.y), double(vp.y + vp.height));
  if (right <= left || bottom <= top) return {};
  return {static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
          static_cast<int>(bottom - top)};
}

}  // namespace larkspire::gpu
