// The wireframe preview's scene, read back from the scene graph: landmark counts and order, the
// wireframe mesh and morpher against the mask's own, visibility per detail level, and how the
// show state moves the wireframe and the landmarks.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "core/FaceTrackingState.h"
#include "platform/Defaults.h"
#include "scene/WireframeTrackerScene.h"
#include "scene/characters/TheatricalMaskGeometry.h"
#include "scene/characters/TheatricalMaskWireframe.h"

namespace larkspire {
namespace {

namespace mask = TheatricalMaskGeometry;
using Landmark = WireframeTrackerScene::Landmark;
using scene::Vec3;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

bool isGrid(const Landmark& lm) {
  return lm.color == scene::Color::rgb(0.35, 0.9, 1.0);
}

int level(TrackingDetail d) {
  return trackingdetail::rawValue(d);
}

class WireframeTracker : public ::testing::Test {
 protected:
  void update(BlendshapeWeights weights, TrackingDetail detail = TrackingDetail::many) {
    state.trackingDetail = detail;
    state.blendshapes = std::move(weights);
    wire.update(state);
  }

  // Index of the first landmark at `p` with that radius.
  std::size_t find(Point2 p, double radius) const {
    for (std::size_t i = 0; i < wire.landmarks.size(); ++i)
      if (wire.landmarks[i].pos == p && wire.landmarks[i].radius == radius) return i;
    ADD_FAILURE() << "no landmark at " << p.x << ", " << p.y;
    return 0;
  }

  std::size_t target(std::string_view name) const {
    auto it = std::find(wire.wireframeShapeNames.begin(), wire.wireframeShapeNames.end(), name);
    EXPECT_NE(it, wire.wireframeShapeNames.end()) << name;
    return static_cast<std::size_t>(it - wire.wireframeShapeNames.begin());
  }

  Vec3 shift(std::size_t i) const { return wire.landmarkNodes[i]->position - wire.landmarkBase[i]; }

  Defaults store;
  FaceTrackingState state{store, [] { return 100.0; }, [] { return std::string("127.0.0.1"); }};
  WireframeTrackerScene wire;
};

TEST(WireframeLandmarks, CountsPerLevelAndOrder) {
  const auto landmarks = WireframeTrackerScene::buildLandmarks();
  ASSERT_EQ(landmarks.size(), 480u);
  std::map<int, int> perLevel;
  int grid = 0;
  for (const Landmark& lm : landmarks) {
    ++perLevel[level(lm.level)];
    grid += isGrid(lm) ? 1 : 0;
  }
  EXPECT_EQ(perLevel, (std::map<int, int>{{0, 8}, {1, 15}, {2, 30}, {3, 427}}));
  // The grid's rows are single-precision sums; a double loop or a wrong bound changes this count.
  EXPECT_EQ(grid, 315);

  // Side blocks of 22 (+x first), then the 9 centre points, then the densest level.
  EXPECT_EQ(landmarks[0].pos, (Point2{0.40f, 0.33f}));
  EXPECT_EQ(landmarks[22].pos, (Point2{-0.40f, 0.33f}));
  EXPECT_EQ(landmarks[44].pos, mask::noseTip);
  EXPECT_EQ(landmarks[45].pos, mask::chinPoint);
  for (std::size_t i = 53; i < landmarks.size(); ++i) EXPECT_EQ(landmarks[i].radius, 0.01) << i;
  std::vector<std::pair<std::size_t, float>> pupils;
  for (std::size_t i = 0; i < landmarks.size(); ++i)
    if (landmarks[i].gazeSide != 0) pupils.emplace_back(i, landmarks[i].gazeSide);
  EXPECT_EQ(pupils, (std::vector<std::pair<std::size_t, float>>{{13, 1.0f}, {35, -1.0f}}));
  // The eye outline starts at the outer end of the eye and is turned by the eye's tilt.
  EXPECT_NEAR(landmarks[53].pos.x, 0.40f + 0.175f * std::cos(0.034906585f), 1e-6);
  EXPECT_NEAR(landmarks[53].pos.y, 0.33f - 0.175f * std::sin(0.034906585f), 1e-6);
}

TEST_F(WireframeTracker, PointCountPerLevel) {
  EXPECT_EQ(wire.pointCount(TrackingDetail::simple), 8);
  EXPECT_EQ(wire.pointCount(TrackingDetail::standard), 23);
  EXPECT_EQ(wire.pointCount(TrackingDetail::detailed), 53);
  EXPECT_EQ(wire.pointCount(TrackingDetail::many), 480);
}

TEST_F(WireframeTracker, SceneSetUp) {
  ASSERT_TRUE(wire.scene->background);
  EXPECT_EQ(*wire.scene->background, scene::Color::rgb(0.05, 0.06, 0.08));
  ASSERT_TRUE(wire.cameraNode->camera);
  EXPECT_EQ(wire.cameraNode->camera->zNear, 0.1);
  EXPECT_EQ(wire.cameraNode->camera->zFar, 50);
  EXPECT_EQ(wire.cameraNode->camera->fieldOfView, 45);
  EXPECT_EQ(wire.cameraNode->position, (Vec3{0, 0, 3.2}));

  const auto& root = wire.scene->rootNode()->childNodes();
  ASSERT_EQ(root.size(), 3u);
  EXPECT_EQ(root[0], wire.cameraNode);
  ASSERT_TRUE(root[1]->light);
  EXPECT_EQ(root[1]->light->type, scene::LightType::Ambient);
  EXPECT_EQ(root[1]->light->color, scene::Color::white(0.6));
  EXPECT_EQ(root[2], wire.wireframeNode);

  const scene::Geometry& g = *wire.wireframeNode->geometry;
  EXPECT_EQ(g.vertexCount(), 30832u);
  ASSERT_EQ(g.elements.size(), 1u);
  EXPECT_EQ(g.elements[0]->primitiveCount(), 59726u);
  ASSERT_EQ(g.materials.size(), 1u);
  const scene::Material& m = *g.materials[0];
  EXPECT_EQ(m.fillMode, scene::FillMode::Lines);
  EXPECT_EQ(m.lightingModel, scene::LightingModel::Constant);
  EXPECT_EQ(m.diffuse, scene::Color::rgb(0, 0.88, 0.95, 0.55));
  EXPECT_TRUE(m.isDoubleSided);

  // One sphere per colour and radius; every landmark node is a child of the wireframe at its base.
  ASSERT_EQ(wire.landmarkNodes.size(), 480u);
  std::set<const scene::Geometry*> spheres;
  std::set<std::tuple<double, double, double, double>> kinds;
  for (std::size_t i = 0; i < 480; ++i) {
    const Landmark& lm = wire.landmarks[i];
    const scene::Node& node = *wire.landmarkNodes[i];
    EXPECT_EQ(node.parent(), wire.wireframeNode);
    EXPECT_EQ(node.position, (Vec3{lm.pos.x, lm.pos.y, mask::height(lm.pos) + 0.02f}));
    spheres.insert(node.geometry.get());
    kinds.insert({lm.color.r, lm.color.g, lm.color.b, lm.radius});
    EXPECT_EQ(node.geometry->firstMaterial()->diffuse, lm.color);
    EXPECT_EQ(node.geometry->firstMaterial()->emission, lm.color);
  }
  EXPECT_EQ(spheres.size(), kinds.size());
}

TEST(WireframeMesh, FollowsTheMaskFrontBitwise) {
  const auto geometry = mask::makeWireframeGeometry();
  const auto [morpher, names] = mask::makeWireframeMorpher();
  const CharacterBuild maskBuild = mask::createTheatricalMaskNode();
  const auto& table = mask::blendShapeDisplacements();
  ASSERT_EQ(names.size(), 43u);
  ASSERT_EQ(morpher->targets().size(), 43u);
  EXPECT_EQ(morpher->calculationMode, scene::MorpherCalculationMode::Normalized);

  const std::size_t n = 30832;
  auto same = [n](const scene::GeometrySource& a, const scene::GeometrySource& b) {
    for (std::size_t k = 0; k < 3 * n; ++k)
      if (std::bit_cast<uint32_t>(a.data[k]) != std::bit_cast<uint32_t>(b.data[k])) return false;
    return true;
  };
  // The mask's shell starts with its N front vertices: the wireframe is that sheet, at rest and
  // under every target.
  const scene::Geometry& shell = *maskBuild.node->geometry;
  ASSERT_EQ(geometry->source(scene::Semantic::Vertex)->vectorCount(), n);
  EXPECT_TRUE(same(*geometry->source(scene::Semantic::Vertex), *shell.source(scene::Semantic::Vertex)));
  for (std::size_t i = 0; i < 43; ++i) {
    EXPECT_EQ(names[i], table[i].name);
    const scene::Geometry& target = *morpher->targets()[i];
    EXPECT_TRUE(target.elements.empty()) << names[i];
    // The neutral normals, not recomputed.
    EXPECT_EQ(target.sourcePtr(scene::Semantic::Normal), geometry->sourcePtr(scene::Semantic::Normal));
    const scene::Geometry& maskTarget = *maskBuild.morpher->targets()[i];
    EXPECT_TRUE(same(*target.source(scene::Semantic::Vertex), *maskTarget.source(scene::Semantic::Vertex)))
        << names[i];
  }
}

TEST_F(WireframeTracker, VisibilityAppliedOnLevelChangeOnly) {
  update({}, TrackingDetail::standard);
  for (std::size_t i = 0; i < 480; ++i)
    EXPECT_EQ(wire.landmarkNodes[i]->isHidden, level(wire.landmarks[i].level) > 1) << i;

  // The same level again touches no flag.
  wire.landmarkNodes[0]->isHidden = true;
  update({}, TrackingDetail::standard);
  EXPECT_TRUE(wire.landmarkNodes[0]->isHidden);

  update({}, TrackingDetail::many);
  for (const auto& node : wire.landmarkNodes) EXPECT_FALSE(node->isHidden);
  update({}, TrackingDetail::simple);
  int shown = 0;
  for (const auto& node : wire.landmarkNodes) shown += node->isHidden ? 0 : 1;
  EXPECT_EQ(shown, 8);
}

TEST_F(WireframeTracker, WeightsUpToTheThresholdMoveNoLandmark) {
  for (float w : {0.0f, 0.004f}) {
    update({{"jawOpen", w}, {"browInnerUp", w}, {"mouthSmileLeft", w}});
    for (std::size_t i = 0; i < 480; ++i)
      EXPECT_EQ(wire.landmarkNodes[i]->position, wire.landmarkBase[i]) << i;
    // The mesh takes the weight all the same.
    EXPECT_EQ(wire.wireframeMorpher->weight(target("jawOpen")), static_cast<double>(w));
  }
  update({{"jawOpen", 0.0041f}});
  int moved = 0;
  for (std::size_t i = 0; i < 480; ++i)
    moved += wire.landmarkNodes[i]->position == wire.landmarkBase[i] ? 0 : 1;
  EXPECT_GT(moved, 0);
}

TEST_F(WireframeTracker, MorphWeightsByExactName) {
  update({{"JawOpen", 1.0f}, {"mouthFunnel", 0.75f}, {"eyeLookOutLeft", 1.0f}, {"notAShape", 1.0f}});
  for (std::size_t i = 0; i < wire.wireframeShapeNames.size(); ++i)
    EXPECT_EQ(wire.wireframeMorpher->weight(i), wire.wireframeShapeNames[i] == "mouthFunnel" ? 0.75 : 0.0)
        << wire.wireframeShapeNames[i];
}

TEST_F(WireframeTracker, PupilsFollowTheirOwnEyesGaze) {
  const std::size_t left = 13, right = 35;  // the pupils at +x and at -x
  struct Case {
    const char* name;
    Vec3 leftShift, rightShift;
  };
  const Case cases[] = {
      {"eyeLookOutLeft", {0.05, 0, 0}, {}},   {"eyeLookInLeft", {-0.05, 0, 0}, {}},
      {"eyeLookOutRight", {}, {-0.05, 0, 0}}, {"eyeLookInRight", {}, {0.05, 0, 0}},
      {"eyeLookUpRight", {}, {0, 0.035, 0}},  {"eyeLookDownLeft", {0, -0.035, 0}, {}},
  };
  for (const Case& c : cases) {
    update({{c.name, 1.0f}});
    for (auto [index, want] : {std::pair{left, c.leftShift}, std::pair{right, c.rightShift}}) {
      const Vec3 got = shift(index);
      EXPECT_NEAR(got.x, want.x, 1e-7) << c.name;
      EXPECT_NEAR(got.y, want.y, 1e-7) << c.name;
      EXPECT_EQ(got.z, 0) << c.name;
    }
    // Gaze has no mesh target; the other landmarks stay.
    for (double w : wire.wireframeMorpher->weights()) EXPECT_EQ(w, 0);
    EXPECT_EQ(wire.landmarkNodes[0]->position, wire.landmarkBase[0]);
  }
}

TEST_F(WireframeTracker, LandmarksBelowTheMouthLineFollowTheJaw) {
  // Lip points just above and just below the mouth line at x = 0.
  const std::size_t upper = find({0.0f, -0.41f + 0.012f}, 0.01);
  const std::size_t lower = find({0.0f, -0.41f - 0.016f}, 0.01);
  ASSERT_FALSE(mask::isLowerJaw(wire.landmarks[upper].pos));
  ASSERT_TRUE(mask::isLowerJaw(wire.landmarks[lower].pos));
  update({{"jawOpen", 1.0f}});
  EXPECT_LT(shift(lower).y, -0.1);
  EXPECT_GT(shift(upper).y, -0.01);
  // The chin follows too, the nose does not.
  EXPECT_LT(shift(45).y, -0.1);
  EXPECT_EQ(shift(44).y, 0);
}

TEST_F(WireframeTracker, DisplacementsOfActiveEntriesAdd) {
  const std::size_t chin = 45;
  update({{"jawOpen", 1.0f}});
  const Vec3 jaw = shift(chin);
  update({{"mouthFunnel", 1.0f}});
  const Vec3 funnel = shift(chin);
  update({{"jawOpen", 0.5f}, {"mouthFunnel", 1.0f}});
  const Vec3 both = shift(chin);
  EXPECT_NEAR(both.y, 0.5 * jaw.y + funnel.y, 1e-6);
  EXPECT_NEAR(both.z, 0.5 * jaw.z + funnel.z, 1e-6);
}

TEST_F(WireframeTracker, HiddenLandmarksKeepTheirLastPosition) {
  const std::size_t lower = find({0.0f, -0.41f - 0.016f}, 0.01);  // shown only at "many"
  update({{"jawOpen", 1.0f}}, TrackingDetail::many);
  const Vec3 moved = wire.landmarkNodes[lower]->position;
  update({}, TrackingDetail::simple);
  EXPECT_TRUE(wire.landmarkNodes[lower]->isHidden);
  EXPECT_EQ(wire.landmarkNodes[lower]->position, moved);
  EXPECT_EQ(wire.landmarkNodes[45]->position, wire.landmarkBase[45]);  // the chin is shown and back
}

TEST_F(WireframeTracker, HeadPose) {
  state.headRotation = Vec3f{0.3f, -0.5f, 0.1f};
  state.headPosition = Vec3f{0.1f, -0.2f, 0.4f};
  update({});
  EXPECT_EQ(wire.wireframeNode->eulerAngles(), (Vec3{0.3f, -0.5f, 0.1f}));
  EXPECT_EQ(wire.wireframeNode->position, (Vec3{1.5 * 0.1f, 1.5 * -0.2f, 1.5 * 0.4f}));
}

TEST_F(WireframeTracker, NonFiniteInputCountsAsZero) {
  state.headRotation = Vec3f{nan, 0.25f, inf};
  state.headPosition = Vec3f{-inf, nan, 0.0f};
  update({{"jawOpen", nan},
          {"mouthFunnel", inf},
          {"browInnerUp", -inf},
          {"eyeLookOutLeft", nan},
          {"eyeLookUpRight", inf}});
  EXPECT_EQ(wire.wireframeNode->eulerAngles(), (Vec3{0, 0.25, 0}));
  EXPECT_EQ(wire.wireframeNode->position, (Vec3{0, 0, 0}));
  for (double w : wire.wireframeMorpher->weights()) EXPECT_EQ(w, 0);
  for (std::size_t i = 0; i < 480; ++i) EXPECT_EQ(wire.landmarkNodes[i]->position, wire.landmarkBase[i]) << i;
}

}  // namespace
}  // namespace larkspire
