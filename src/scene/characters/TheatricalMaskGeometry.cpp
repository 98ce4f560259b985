#include "scene/characters/TheatricalMaskGeometry.h"

#include <algorithm>

#include "scene/characters/CharacterPackaging.h"
#include "scene/characters/TheatricalMaskShell.h"

namespace larkspire::TheatricalMaskGeometry {

MeshData buildMeshData(int threadLimit) {
  const Topology& topo = topology();
  const int n = topo.frontCount();
  // The target front takes the rest point's height, so one height array serves every target.
  const std::vector<float> heights = shell::frontHeights(topo);

  MeshData mesh;
  std::vector<Vec3f> front(n);
  for (int k = 0; k < n; ++k) front[k] = {topo.rest[k].x, topo.rest[k].y, heights[k]};
  mesh.neutral = assemble(front);
  mesh.uvs = makeUVs();
  mesh.colors.resize(topo.vertexCount());
  shell::fillFixedColors(topo, mesh.colors);

  // One pool for the two costly parts: the 43 targets first, then the front colours in slices.
  const auto& table = blendShapeDisplacements();
  constexpr int colorSlice = 256;
  const int colorJobs = (n + colorSlice - 1) / colorSlice;
  mesh.targets = characters::buildMorphTargets(
      mesh.neutral, topo.allIndices, normalFallbackLength, characters::entryNames(table),
      [&](int target) {
        return shell::assemblePositions(
            characters::displacedFront(topo.rest, topo.isLowerLip, heights, table[target].displacement));
      },
      colorJobs,
      [&](int slice) {
        const int begin = slice * colorSlice;
        for (int k = begin; k < std::min(begin + colorSlice, n); ++k)
          mesh.colors[k] = shell::frontColor(topo.rest[k], heights[k]);
      },
      threadLimit);
  return mesh;
}

namespace {

const characters::SharedSources& sharedSources() {
  static const characters::SharedSources cached = characters::shareSources(buildMeshData());
  return cached;
}

std::shared_ptr<scene::Material> materialFrom(const MaterialData& m, const char* name) {
  auto mat = scene::Material::make();
  mat->name = name;
  mat->lightingModel = scene::LightingModel::PhysicallyBased;
  mat->diffuse = scene::Color::rgb(m.diffuse.x, m.diffuse.y, m.diffuse.z, m.alpha);
  mat->roughness = m.roughness;
  mat->metalness = m.metalness;
  mat->isDoubleSided = m.doubleSided;
  return mat;
}

}  // namespace

const std::vector<std::shared_ptr<const scene::GeometryElement>>& elements() {
  static const characters::ElementList cached = [] {
    const Topology& topo = topology();
    return characters::triangleElements({topo.frontIndices, topo.rimIndices, topo.backIndices});
  }();
  return cached;
}

std::array<MaterialData, 3> materialData() {
  MaterialData plaster{{0.82f, 0.84f, 0.83f}, 1.0f, 0.4f, 0.0f, false};
  MaterialData back = plaster;
  back.diffuse = {0.5f, 0.5f, 0.5f};
  back.roughness = 0.9f;
  return {plaster, plaster, back};
}

std::vector<std::shared_ptr<scene::Material>> makeMaterials() {
  auto data = materialData();
  return {materialFrom(data[0], "plaster"), materialFrom(data[1], "plaster"),
          materialFrom(data[2], "plaster back")};
}

CharacterBuild createTheatricalMaskNode() {
  const characters::SharedSources& shared = sharedSources();
  auto geometry = scene::Geometry::make(shared.neutral, elements());
  geometry->name = "TheatricalMask";
  geometry->materials = makeMaterials();

  characters::MorphSet morphs = characters::makeMorphSet(shared, elements());
  CharacterBuild build;
  build.morpher = std::move(morphs.morpher);
  build.targetMap = std::move(morphs.targetMap);
  build.node = scene::Node::make(geometry, "TheatricalMask");
  build.node->morpher = build.morpher;
  return build;
}

}  // namespace larkspire::TheatricalMaskGeometry
