#include "scene/characters/TheatricalMaskWireframe.h"

#include "scene/characters/ParallelFor.h"
#include "scene/characters/TheatricalMaskGeometry.h"

namespace larkspire::TheatricalMaskGeometry {
namespace {

// The immutable arrays of the wireframe, made once per process; each build wraps them anew.
struct WireframeSources {
  std::shared_ptr<const scene::GeometrySource> positions;
  std::shared_ptr<const scene::GeometrySource> normals;
  std::shared_ptr<const scene::GeometryElement> triangles;
  std::vector<std::shared_ptr<const scene::GeometrySource>> targetPositions;
};

const WireframeSources& wireframeSources() {
  static const WireframeSources cached = [] {
    const Topology& topo = topology();
    const std::vector<Vec3f> front = neutralFront();
    WireframeSources out;
    out.positions = scene::GeometrySource::vertices(front);
    out.normals = scene::GeometrySource::normals(smoothNormals(front, topo.frontIndices));
    out.triangles = scene::GeometryElement::make(topo.frontIndices);
    // A target keeps the rest point's height, as the mask's targets do, so `front` serves as the
    // base of every displaced copy.
    const auto& table = blendShapeDisplacements();
    out.targetPositions.resize(table.size());
    characters::parallelFor(
        static_cast<int>(table.size()),
        [&](int entry) {
          std::vector<Vec3f> displaced(front.size());
          for (std::size_t k = 0; k < front.size(); ++k) {
            const Point2 p = topo.rest[k];
            const Vec3f d = table[entry].displacement(p, topo.isLowerLip[k]);
            displaced[k] = {p.x + d.x, p.y + d.y, front[k].z + d.z};
          }
          out.targetPositions[entry] = scene::GeometrySource::vertices(displaced);
        },
        1);
    return out;
  }();
  return cached;
}

}  // namespace

std::shared_ptr<scene::Geometry> makeWireframeGeometry() {
  const WireframeSources& s = wireframeSources();
  auto geometry = scene::Geometry::make({s.positions, s.normals}, {s.triangles});
  geometry->name = "Wireframe";
  return geometry;
}

WireframeMorpher makeWireframeMorpher() {
  const WireframeSources& s = wireframeSources();
  const auto& table = blendShapeDisplacements();
  WireframeMorpher out;
  std::vector<std::shared_ptr<const scene::Geometry>> targets;
  for (std::size_t i = 0; i < table.size(); ++i) {
    auto target = scene::Geometry::make({s.targetPositions[i], s.normals}, {});
    target->name = std::string(table[i].name);
    targets.push_back(std::move(target));
    out.names.emplace_back(table[i].name);
  }
  out.morpher = scene::Morpher::make();
  out.morpher->calculationMode = scene::MorpherCalculationMode::Normalized;
  out.morpher->setTargets(std::move(targets));
  return out;
}

}  // namespace larkspire::TheatricalMaskGeometry
