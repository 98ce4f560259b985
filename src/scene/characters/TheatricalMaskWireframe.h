#pragma once
#include <memory>
#include <string>
#include <vector>

#include "scene/graph/Scene.h"

namespace larkspire::TheatricalMaskGeometry {

// The mask's front sheet alone, for the wireframe preview: the N front vertices at rest with their
// smooth normals and one triangle element of the front indices. No material.
std::shared_ptr<scene::Geometry> makeWireframeGeometry();

struct WireframeMorpher {
  std::shared_ptr<scene::Morpher> morpher;
  std::vector<std::string> names;  // the blendshape name of each target, in target order
};

// A normalized morpher with one target per entry of blendShapeDisplacements(), in table order:
// the front vertices displaced as the mask's targets displace them, with the neutral normals.
WireframeMorpher makeWireframeMorpher();

}  // namespace larkspire::TheatricalMaskGeometry
