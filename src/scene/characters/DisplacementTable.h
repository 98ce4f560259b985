#pragma once
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "scene/characters/GeometryTypes.h"

namespace larkspire::characters {

// A character's morph targets as a table of displacement functions of the rest point; `lower` is
// the vertex's lower-lip flag. The morph-target index is the position in the table.
using DisplacementFunction = Vec3f (*)(Point2 p, bool lower);
struct BlendShapeDisplacement {
  std::string_view name;
  DisplacementFunction displacement;
};
using DisplacementTable = std::vector<BlendShapeDisplacement>;

// The table order of both characters: the "Left" entries, the same shapes for "Right", then the
// entries without a side.
DisplacementTable sidedTable(DisplacementTable left, const DisplacementTable& right,
                             std::initializer_list<BlendShapeDisplacement> unsided);
std::vector<std::string_view> entryNames(const DisplacementTable& table);

// A target's front: every rest point moved by the displacement, its z the rest point's own height
// plus dz (the displacement is not fed back into the height field).
std::vector<Vec3f> displacedFront(std::span<const Point2> rest, const std::vector<bool>& isLowerLip,
                                  std::span<const float> heights, DisplacementFunction displacement);

}  // namespace larkspire::characters
