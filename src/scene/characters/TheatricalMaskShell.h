#pragma once
// Shell steps of the theatrical mask that its build needs besides the public functions of
// TheatricalMaskGeometry.h. Internal to the mask's sources.
#include <span>
#include <vector>

#include "scene/characters/TheatricalMaskGeometry.h"

namespace larkspire::TheatricalMaskGeometry::shell {

// height() of every rest point, in front-vertex order.
std::vector<float> frontHeights(const Topology& topo);
// The assembled positions of the shell for `front` (no normals).
std::vector<Vec3f> assemblePositions(std::span<const Vec3f> front);
// Front colour of a rest point whose height is known.
Vec3f frontColor(Point2 rest, float restHeight);
// Back and rim colours; the front block is left to the caller.
void fillFixedColors(const Topology& topo, std::vector<Vec3f>& colors);

}  // namespace larkspire::TheatricalMaskGeometry::shell
