#include "scene/characters/DisplacementTable.h"

namespace larkspire::characters {

DisplacementTable sidedTable(DisplacementTable left, const DisplacementTable& right,
                             std::initializer_list<BlendShapeDisplacement> unsided) {
  left.insert(left.end(), right.begin(), right.end());
  left.insert(left.end(), unsided);
  return left;
}

std::vector<std::string_view> entryNames(const DisplacementTable& table) {
  std::vector<std::string_view> names;
  names.reserve(table.size());
  for (const BlendShapeDisplacement& entry : table) names.push_back(entry.name);
  return names;
}

std::vector<Vec3f> displacedFront(std::span<const Point2> rest, const std::vector<bool>& isLowerLip,
                                  std::span<const float> heights, DisplacementFunction displacement) {
  std::vector<Vec3f> front(rest.size());
  for (size_t k = 0; k < rest.size(); ++k) {
    const Point2 p = rest[k];
    const Vec3f d = displacement(p, isLowerLip[k]);
    front[k] = {p.x + d.x, p.y + d.y, heights[k] + d.z};
  }
  return front;
}

}  // namespace larkspire::characters
