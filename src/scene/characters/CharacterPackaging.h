#pragma once
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "scene/characters/GeometryTypes.h"
#include "scene/graph/Scene.h"

namespace larkspire::characters {

// What both characters share between their arrays and their scene objects: the kept mesh data,
// the target shells built on one pool, the sources made once per process, and new morphers over
// them for every build.

struct ShellArrays {
  std::vector<Vec3f> positions;  // the character's whole assembled vertex layout
  std::vector<Vec3f> normals;
};

struct MorphTargetArrays {
  std::string_view name;
  std::vector<Vec3f> positions;
  std::vector<Vec3f> normals;
};

// Every immutable array of a character build. The scene objects wrap these; they never change.
struct CharacterMeshData {
  ShellArrays neutral;
  std::vector<Point2> uvs;
  std::vector<Vec3f> colors;
  std::vector<MorphTargetArrays> targets;
};

// The target shells, one per name: `targetPositions(i)` assembles target i, whose normals then
// reuse the neutral ones wherever nothing moved (bit-identical to smoothNormals with
// `minNormalLength`). `extraJobs` more pure jobs (slices of the colours, say) run on the same
// pool after the targets. Results do not depend on `threadLimit` (0: the machine's threads).
std::vector<MorphTargetArrays> buildMorphTargets(
    const ShellArrays& neutral, std::span<const int32_t> allIndices, float minNormalLength,
    std::span<const std::string_view> names, const std::function<std::vector<Vec3f>(int)>& targetPositions,
    int extraJobs = 0, const std::function<void(int)>& extraJob = {}, int threadLimit = 0);

using SourceList = std::vector<std::shared_ptr<const scene::GeometrySource>>;
using ElementList = std::vector<std::shared_ptr<const scene::GeometryElement>>;

// [vertex, normal] sources of an assembled shell.
SourceList vertexAndNormalSources(std::span<const Vec3f> positions, std::span<const Vec3f> normals);
std::shared_ptr<const scene::GeometrySource> texcoordSource(std::span<const Point2> uvs);
std::shared_ptr<const scene::GeometrySource> colorSource(std::span<const Vec3f> colors);
// One triangle element per index list, in the given order.
ElementList triangleElements(std::initializer_list<std::span<const int32_t>> lists);

// The sources of every build of one character, made once per process from its mesh data (which
// they consume): a rebuild then costs only new wrapper objects, so switching characters back and
// forth stays cheap.
struct SharedSources {
  SourceList neutral;  // vertex, normal, texcoord, colour
  struct Target {
    std::string_view name;
    SourceList sources;  // vertex, normal
  };
  std::vector<Target> targets;
};
SharedSources shareSources(CharacterMeshData mesh);

// New target geometries over the shared sources and `elements`, named as their table entries, a
// new morpher in normalized mode holding them in table order (every weight 0), and the map from
// each lower-cased name to its index.
struct MorphSet {
  std::shared_ptr<scene::Morpher> morpher;
  std::unordered_map<std::string, int> targetMap;
};
MorphSet makeMorphSet(const SharedSources& shared, const ElementList& elements);

}  // namespace larkspire::characters
