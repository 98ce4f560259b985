#include "scene/characters/CharacterPackaging.h"

#include <cstring>
#include <type_traits>

#include "platform/ASCII.h"
#include "scene/characters/MeshNormals.h"
#include "scene/characters/ParallelFor.h"

namespace larkspire::characters {
namespace {

std::vector<float> flatten(std::span<const Vec3f> v) {
  static_assert(sizeof(Vec3f) == 3 * sizeof(float) && std::is_trivially_copyable_v<Vec3f>);
  std::vector<float> out(v.size() * 3);
  if (!v.empty()) std::memcpy(out.data(), v.data(), v.size() * sizeof(Vec3f));
  return out;
}

}  // namespace

std::vector<MorphTargetArrays> buildMorphTargets(
    const ShellArrays& neutral, std::span<const int32_t> allIndices, float minNormalLength,
    std::span<const std::string_view> names, const std::function<std::vector<Vec3f>(int)>& targetPositions,
    int extraJobs, const std::function<void(int)>& extraJob, int threadLimit) {
  const VertexTriangles adjacency(allIndices, static_cast<int>(neutral.positions.size()));
  const int targetJobs = static_cast<int>(names.size());
  std::vector<MorphTargetArrays> targets(names.size());
  parallelFor(
      targetJobs + extraJobs,
      [&](int job) {
        if (job >= targetJobs) {
          extraJob(job - targetJobs);
          return;
        }
        std::vector<Vec3f> positions = targetPositions(job);
        std::vector<Vec3f> normals = morphedNormals(positions, neutral.positions, neutral.normals, allIndices,
                                                    adjacency, minNormalLength);
        targets[job] = {names[job], std::move(positions), std::move(normals)};
      },
      1, threadLimit);
  return targets;
}

SourceList vertexAndNormalSources(std::span<const Vec3f> positions, std::span<const Vec3f> normals) {
  return {scene::GeometrySource::make(scene::Semantic::Vertex, flatten(positions), 3),
          scene::GeometrySource::make(scene::Semantic::Normal, flatten(normals), 3)};
}

std::shared_ptr<const scene::GeometrySource> texcoordSource(std::span<const Point2> uvs) {
  std::vector<float> data;
  data.reserve(uvs.size() * 2);
  for (const Point2& p : uvs) data.insert(data.end(), {p.x, p.y});
  return scene::GeometrySource::make(scene::Semantic::TexCoord, std::move(data), 2);
}

std::shared_ptr<const scene::GeometrySource> colorSource(std::span<const Vec3f> colors) {
  return scene::GeometrySource::make(scene::Semantic::Color, flatten(colors), 3);
}

ElementList triangleElements(std::initializer_list<std::span<const int32_t>> lists) {
  ElementList out;
  for (std::span<const int32_t> list : lists)
    out.push_back(scene::GeometryElement::make(std::vector<int32_t>(list.begin(), list.end())));
  return out;
}

SharedSources shareSources(CharacterMeshData mesh) {
  SharedSources out;
  out.neutral = vertexAndNormalSources(mesh.neutral.positions, mesh.neutral.normals);
  out.neutral.push_back(texcoordSource(mesh.uvs));
  out.neutral.push_back(colorSource(mesh.colors));
  out.targets.resize(mesh.targets.size());
  parallelFor(
      static_cast<int>(mesh.targets.size()),
      [&](int i) {
        MorphTargetArrays& t = mesh.targets[i];
        out.targets[i] = {t.name, vertexAndNormalSources(t.positions, t.normals)};
        t.positions = {};
        t.normals = {};
      },
      1);
  return out;
}

MorphSet makeMorphSet(const SharedSources& shared, const ElementList& elements) {
  MorphSet set;
  std::vector<std::shared_ptr<const scene::Geometry>> targets;
  targets.reserve(shared.targets.size());
  for (size_t i = 0; i < shared.targets.size(); ++i) {
    auto target = scene::Geometry::make(shared.targets[i].sources, elements);
    target->name = std::string(shared.targets[i].name);
    targets.push_back(std::move(target));
    set.targetMap[asciiLowercase(shared.targets[i].name)] = static_cast<int>(i);
  }
  set.morpher = scene::Morpher::make();
  set.morpher->calculationMode = scene::MorpherCalculationMode::Normalized;
  set.morpher->setTargets(std::move(targets));
  return set;
}

}  // namespace larkspire::characters
