// The ghost's morph targets, materials, eyeballs and node tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>

#include "CharacterMeshes.h"
#include "scene/characters/GhostGeometry.h"

namespace larkspire {
namespace {

namespace ghost = GhostGeometry;

const ghost::BlendShapeDisplacement& entry(std::string_view name) {
  for (const auto& e : ghost::blendShapeDisplacements())
    if (e.name == name) return e;
  throw std::out_of_range(std::string(name));
}

TEST(GhostTargets, TableOrder) {
  const auto& table = ghost::blendShapeDisplacements();
  ASSERT_EQ(table.size(), 44u);
  const char* bases[] = {"mouthSmile", "mouthFrown",     "mouthDimple",  "mouthStretch",
                         "mouthPress", "mouthLowerDown", "mouthUpperUp", "jaw",
                         "mouth",      "browDown",       "browOuterUp",  "cheekSquint",
                         "noseSneer",  "eyeBlink",       "eyeSquint",    "eyeWide"};
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(table[i].name, std::string(bases[i]) + "Left");
    EXPECT_EQ(table[16 + i].name, std::string(bases[i]) + "Right");
  }
  const char* singles[] = {"jawOpen",        "jawForward",      "mouthClose",      "mouthPucker",
                           "mouthFunnel",    "mouthShrugLower", "mouthShrugUpper", "mouthRollLower",
                           "mouthRollUpper", "browInnerUp",     "cheekPuff",       "tongueOut"};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(table[32 + i].name, singles[i]);
}

TEST(GhostTargets, DisplacementValues) {
  const Point2 leftCorner{0.16f, -0.085f};
  const Point2 mouthCentre{0.0f, -0.1f};
  struct Case {
    const char* name;
    Point2 p;
    bool lower;
    Vec3f expected;
  };
  const Case cases[] = {
      // The slit opens 0.17 at its centre: the lower lip drops and pulls back, the upper lifts.
      {"jawOpen", mouthCentre, true, {0, -0.15f, -0.04f}},
      {"jawOpen", mouthCentre, false, {0, 0.02f, 0}},
      {"jawOpen", {0.16f, -0.085f}, true, {}},
      {"jawOpen", {-0.2f, -0.1f}, false, {}},
      {"mouthSmileLeft", leftCorner, false, {0.0557f, 0.0926f, 0.0207f}},
      {"mouthSmileRight", leftCorner, false, {-0.0013f, 0.0033f, 0.0002f}},
      // Radially outwards round the left hole, nothing near its centre or far from it.
      {"eyeWideLeft", {0.28f, 0.515f}, false, {0, 0.025f, 0}},
      {"eyeWideLeft", ghost::leftEyeCenter, false, {}},
      {"eyeWideLeft", {0.28f, 0.41f}, false, {}},
      {"eyeWideLeft", {0.28f, 0.72f}, false, {}},
      {"eyeBlinkLeft", {0.28f, 0.46f}, false, {0, -0.08f, 0.015f}},
      {"eyeBlinkLeft", {0.28f, 0.339f}, false, {}},
      {"eyeSquintLeft", {0.28f, 0.36f}, false, {}},
      {"cheekPuff", {0.36f, -0.05f}, false, {0.045f, 0, 0.085f}},
      {"cheekPuff", {-0.36f, -0.05f}, false, {-0.045f, 0, 0.085f}},
      // Each side takes half of the lower lip's middle.
      {"mouthLowerDownLeft", mouthCentre, true, {0, -0.03f, -0.004f}},
      {"mouthLowerDownRight", mouthCentre, true, {0, -0.03f, -0.004f}},
      {"mouthLowerDownLeft", mouthCentre, false, {}},
      {"tongueOut", mouthCentre, true, {0, -0.05f, 0.04f}},
      {"tongueOut", {0.13f, -0.1f}, true, {}},
      {"tongueOut", mouthCentre, false, {}},
      {"mouthClose", mouthCentre, true, {0, 0.006f, 0}},
      {"mouthClose", mouthCentre, false, {0, -0.006f, 0}},
  };
  for (const Case& c : cases) {
    const Vec3f d = entry(c.name).displacement(c.p, c.lower);
    EXPECT_NEAR(d.x, c.expected.x, 1e-4) << c.name << " at " << c.p.x << ", " << c.p.y;
    EXPECT_NEAR(d.y, c.expected.y, 1e-4) << c.name << " at " << c.p.x << ", " << c.p.y;
    EXPECT_NEAR(d.z, c.expected.z, 1e-4) << c.name << " at " << c.p.x << ", " << c.p.y;
  }
  // Nothing of the blink below y = 0.34.
  for (float y = 0.0f; y <= 0.34f; y += 0.01f)
    for (float x = -0.6f; x <= 0.6f; x += 0.05f)
      EXPECT_EQ(entry("eyeBlinkLeft").displacement({x, y}, false), Vec3f{});
}

TEST(GhostTargets, RightEntriesMirrorLeftExactly) {
  const auto& table = ghost::blendShapeDisplacements();
  for (int e = 0; e < 16; ++e)
    for (int i = -12; i <= 12; ++i)
      for (int j = -12; j <= 12; ++j)
        for (bool lower : {false, true}) {
          const float x = i * 0.05f, y = -0.1f + j * 0.05f;
          const Vec3f right = table[16 + e].displacement({x, y}, lower);
          const Vec3f left = table[e].displacement({-x, y}, lower);
          // Float equality: exact, except that +0 and -0 count as equal.
          ASSERT_TRUE(right.x == -left.x && right.y == left.y && right.z == left.z)
              << table[e].name << " at " << x << ", " << y;
        }
}

TEST(GhostTargets, ShellsFollowTheFrontAndKeepTheBodyBack) {
  const ghost::Topology& t = ghost::topology();
  const ghost::MeshData& mesh = ghostMeshData();
  const int n = t.frontCount(), start = t.bodyBackStart();
  ASSERT_EQ(mesh.targets.size(), 44u);
  for (size_t i = 0; i < mesh.targets.size(); ++i) {
    const auto& target = mesh.targets[i];
    EXPECT_EQ(target.name, ghost::blendShapeDisplacements()[i].name);
    ASSERT_EQ(target.positions.size(), 89064u);
    ASSERT_TRUE(
        std::equal(t.bodyBackPositions.begin(), t.bodyBackPositions.end(), target.positions.begin() + start))
        << target.name;
    // The build reuses neutral normals where nothing moved: exactly the full smooth normals.
    const std::vector<Vec3f> full = ghost::smoothNormals(target.positions, t.allIndices);
    ASSERT_EQ(std::memcmp(full.data(), target.normals.data(), full.size() * sizeof(Vec3f)), 0) << target.name;
  }
  // The back follows the displaced front along the fixed rest normals; the rim copies follow both.
  const auto& jaw = mesh.targets[32].positions;
  for (int k = 0; k < n; ++k) {
    const Vec3f nrm = t.restNormals[k];
    const float depth = t.shellScale[k] * 0.04f;
    ASSERT_EQ(jaw[n + k],
              (Vec3f{jaw[k].x - nrm.x * depth, jaw[k].y - nrm.y * depth, jaw[k].z - nrm.z * depth}));
  }
  for (int i = 0; i < t.rimCount(); ++i) ASSERT_EQ(jaw[2 * n + i], jaw[t.rimSource[i]]);
  // The slit opens at its centre: the copy drops 0.15, the grid vertex above it rises 0.02.
  const int copy = ghost::gridCount + 18, above = ghost::mouthRow * ghost::gridColumns + 80;
  const auto& base = mesh.neutral.positions;
  EXPECT_NEAR(jaw[copy].y - base[copy].y, -0.15f, 1e-5);
  EXPECT_NEAR(jaw[above].y - base[above].y, 0.02f, 1e-5);
}

TEST(GhostTargets, SameArraysForAnyThreadCount) {
  expectSameArrays(ghost::buildMeshData(1), ghostMeshData());
}

// Every node below and including `node`.
void collect(const std::shared_ptr<scene::Node>& node, std::vector<std::shared_ptr<scene::Node>>& out) {
  out.push_back(node);
  for (const auto& child : node->childNodes()) collect(child, out);
}

void expectAt(const scene::Node& node, scene::Vec3 expected) {
  EXPECT_NEAR(node.position.x, expected.x, 1e-6) << node.name;
  EXPECT_NEAR(node.position.y, expected.y, 1e-6) << node.name;
  EXPECT_NEAR(node.position.z, expected.z, 1e-6) << node.name;
}

// Largest distance of a primitive's vertices from its origin.
double radius(const scene::Geometry& g) {
  const auto& d = g.source(scene::Semantic::Vertex)->data;
  double r = 0;
  for (size_t i = 0; i < d.size(); i += 3)
    r = std::max(r, std::hypot(double{d[i]}, double{d[i + 1]}, double{d[i + 2]}));
  return r;
}

TEST(GhostNode, TreeShapeAndTransforms) {
  CharacterBuild build = ghost::createGhostNode();
  ASSERT_TRUE(build.node);
  EXPECT_EQ(build.node->name, "GhostRoot");
  EXPECT_FALSE(build.node->geometry);
  const auto& children = build.node->childNodes();
  ASSERT_EQ(children.size(), 4u);
  EXPECT_EQ(children[0]->name, "GhostBody");
  EXPECT_EQ(children[1]->name, "LeftEye");
  EXPECT_EQ(children[2]->name, "RightEye");
  EXPECT_EQ(children[3]->name, "MouthCavityBacking");
  expectAt(*children[0], {0, 0, 0});

  for (int side = 0; side < 2; ++side) {
    const scene::Node& eye = *children[1 + side];
    expectAt(eye, {side == 0 ? 0.28 : -0.28, 0.36, 0.285});
    EXPECT_EQ(eye.eulerAngles(), scene::Vec3{});
    EXPECT_EQ(eye.scale, (scene::Vec3{1, 1, 1}));
    ASSERT_EQ(eye.childNodes().size(), 2u);
    const scene::Node& sclera = *eye.childNodes()[0];
    ASSERT_TRUE(sclera.geometry);
    EXPECT_NEAR(radius(*sclera.geometry), 0.146, 1e-6);
    EXPECT_LT(radius(*sclera.geometry), ghost::eyeHoleRadius);  // the eyeball fits its hole
    const scene::Node& front = *eye.childNodes()[1];
    EXPECT_FALSE(front.geometry);
    expectAt(front, {0, 0, 0.14});
    ASSERT_EQ(front.childNodes().size(), 3u);
    const scene::Node& iris = *front.childNodes()[0];
    const scene::Node& pupil = *front.childNodes()[1];
    const scene::Node& catchLight = *front.childNodes()[2];
    expectAt(iris, {0, 0, 0.002});
    expectAt(pupil, {0, 0, 0.004});
    expectAt(catchLight, {0.02, 0.014, 0.008});  // the same side in both eyes
    for (const scene::Node* disc : {&iris, &pupil}) {
      // The cylinder's axis (+y) turned onto +z: the disc faces the camera.
      const scene::Vec3 axis = disc->rotationMatrix() * scene::Vec3{0, 1, 0};
      EXPECT_NEAR(axis.z, 1.0, 1e-6);
    }
    EXPECT_NEAR(radius(*iris.geometry), std::hypot(0.07, 0.003), 1e-6);
    EXPECT_NEAR(radius(*pupil.geometry), std::hypot(0.044, 0.004), 1e-6);
    EXPECT_NEAR(radius(*catchLight.geometry), 0.018, 1e-6);
  }

  const scene::Node& backing = *children[3];
  expectAt(backing, {0, -0.15, 0.25});
  EXPECT_EQ(backing.eulerAngles(), (scene::Vec3{0, 0, static_cast<double>(1.5707963f)}));
  // Lying along x: the capsule's full length of 0.52 runs across the mouth.
  const scene::Vec3 along = backing.rotationMatrix() * scene::Vec3{0, 1, 0};
  EXPECT_NEAR(std::fabs(along.x), 1.0, 1e-6);
  EXPECT_NEAR(radius(*backing.geometry), 0.26, 1e-6);

  EXPECT_EQ(build.node->childNode("LeftEye", true), children[1]);
  EXPECT_EQ(build.node->childNode("RightEye", true), children[2]);
}

TEST(GhostNode, BodyGeometryMaterialsAndMorpher) {
  CharacterBuild build = ghost::createGhostNode();
  const auto& bodyNode = build.node->childNodes()[0];
  ASSERT_TRUE(bodyNode->geometry);
  const scene::Geometry& body = *bodyNode->geometry;
  ASSERT_EQ(body.sources.size(), 4u);
  EXPECT_EQ(body.sources[0]->semantic, scene::Semantic::Vertex);
  EXPECT_EQ(body.sources[1]->semantic, scene::Semantic::Normal);
  EXPECT_EQ(body.sources[2]->semantic, scene::Semantic::TexCoord);
  EXPECT_EQ(body.sources[3]->semantic, scene::Semantic::Color);
  EXPECT_EQ(body.vertexCount(), 89064u);
  ASSERT_EQ(body.elements.size(), 4u);
  const size_t sizes[] = {53308, 1016, 46396, 57600};
  for (size_t e = 0; e < 4; ++e) {
    EXPECT_EQ(body.elements[e], ghost::elements()[e]);
    EXPECT_EQ(body.elements[e]->primitiveCount(), sizes[e]);
  }

  ASSERT_EQ(body.materials.size(), 4u);
  EXPECT_EQ(body.materials[0], body.materials[1]);
  EXPECT_NE(body.materials[3], body.materials[0]);
  for (size_t m = 0; m < 4; ++m) {
    EXPECT_EQ(body.materials[m]->isDoubleSided, m == 3) << m;
    EXPECT_EQ(body.materials[m]->lightingModel, scene::LightingModel::PhysicallyBased);
    EXPECT_EQ(body.materials[m]->metalness, 0.0);
  }
  for (size_t m : {0, 3}) {
    EXPECT_EQ(body.materials[m]->diffuse, scene::Color::white(0.96));
    EXPECT_EQ(body.materials[m]->roughness, 0.28);
  }
  EXPECT_EQ(body.materials[2]->diffuse, scene::Color::white(0.03));
  EXPECT_EQ(body.materials[2]->roughness, 0.9);

  auto materialOf = [&](const char* eye, int child, int grandchild = -1) {
    auto node = build.node->childNode(eye, true)->childNodes()[child];
    if (grandchild >= 0) node = node->childNodes()[grandchild];
    return node->geometry->materials.at(0);
  };
  struct Expected {
    std::shared_ptr<scene::Material> material;
    scene::LightingModel model;
    scene::Color diffuse;
    double roughness;
  };
  using LM = scene::LightingModel;
  const Expected expected[] = {
      {materialOf("LeftEye", 0), LM::PhysicallyBased, scene::Color::white(0.98), 0.15},
      {materialOf("LeftEye", 1, 0), LM::PhysicallyBased, scene::Color::rgb(0.22, 0.56, 0.08), 0.2},
      {materialOf("LeftEye", 1, 1), LM::PhysicallyBased, scene::Color::black(), 0.1},
      {materialOf("RightEye", 1, 2), LM::Constant, scene::Color::white(1), -1},
      {build.node->childNodes()[3]->geometry->materials.at(0), LM::Constant, scene::Color::white(0.01), -1},
  };
  for (const Expected& e : expected) {
    EXPECT_EQ(e.material->lightingModel, e.model) << e.material->name;
    EXPECT_EQ(e.material->diffuse, e.diffuse) << e.material->name;
    if (e.roughness >= 0) {
      EXPECT_EQ(e.material->roughness, e.roughness) << e.material->name;
    }
  }

  ASSERT_TRUE(build.morpher);
  EXPECT_EQ(bodyNode->morpher, build.morpher);
  EXPECT_EQ(build.morpher->calculationMode, scene::MorpherCalculationMode::Normalized);
  ASSERT_EQ(build.morpher->targets().size(), 44u);
  for (size_t i = 0; i < 44; ++i) {
    const scene::Geometry& target = *build.morpher->targets()[i];
    EXPECT_EQ(target.name, ghost::blendShapeDisplacements()[i].name);
    ASSERT_EQ(target.sources.size(), 2u);
    EXPECT_EQ(target.sources[0]->semantic, scene::Semantic::Vertex);
    EXPECT_EQ(target.sources[1]->semantic, scene::Semantic::Normal);
    EXPECT_EQ(target.elements, body.elements);
    EXPECT_EQ(build.morpher->weight(i), 0.0);
  }

  ASSERT_EQ(build.targetMap.size(), 44u);
  EXPECT_EQ(build.targetMap.at("mouthsmileleft"), 0);
  EXPECT_EQ(build.targetMap.at("jawopen"), 32);
  EXPECT_EQ(build.targetMap.at("tongueout"), 43);
  for (const auto& [name, index] : build.targetMap) {
    EXPECT_EQ(name.find("eyelook"), std::string::npos);
    std::string lower(build.morpher->targets()[index]->name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(name, lower);
  }

  // With every weight 0 the body shows the neutral shell; a weight moves it along its target.
  std::vector<Vec3f> positions, normals;
  build.morpher->evaluate(body, positions, normals);
  EXPECT_EQ(positions, ghostMeshData().neutral.positions);
  EXPECT_EQ(normals, ghostMeshData().neutral.normals);
  build.morpher->setWeight(1.0, 32);
  build.morpher->evaluate(body, positions, normals);
  const int copy = ghost::gridCount + 18;
  EXPECT_NEAR(positions[copy].y - ghostMeshData().neutral.positions[copy].y, -0.15f, 1e-5);
}

TEST(GhostNode, TwoBuildsShareNoSceneObject) {
  CharacterBuild a = ghost::createGhostNode();
  CharacterBuild b = ghost::createGhostNode();
  std::vector<std::shared_ptr<scene::Node>> nodesA, nodesB;
  collect(a.node, nodesA);
  collect(b.node, nodesB);
  ASSERT_EQ(nodesA.size(), 15u);  // root, body, two eyes of six nodes each, backing
  auto own = [&](const std::vector<std::shared_ptr<scene::Node>>& nodes, const CharacterBuild& build) {
    std::set<const void*> objects;
    for (const auto& node : nodes) {
      objects.insert(node.get());
      if (node->geometry) {
        objects.insert(node->geometry.get());
        for (const auto& m : node->geometry->materials) objects.insert(m.get());
      }
    }
    objects.insert(build.morpher.get());
    for (const auto& target : build.morpher->targets()) objects.insert(target.get());
    return objects;
  };
  const std::set<const void*> ownA = own(nodesA, a), ownB = own(nodesB, b);
  std::vector<const void*> common;
  std::set_intersection(ownA.begin(), ownA.end(), ownB.begin(), ownB.end(), std::back_inserter(common));
  EXPECT_TRUE(common.empty()) << common.size() << " shared objects";

  // A weight on one ghost leaves the other alone; the immutable data behind them is shared.
  a.morpher->setWeight(1.0, 32);
  EXPECT_EQ(b.morpher->weight(32), 0.0);
  const auto& bodyA = *a.node->childNodes()[0]->geometry;
  const auto& bodyB = *b.node->childNodes()[0]->geometry;
  EXPECT_EQ(bodyA.sources[0], bodyB.sources[0]);
  EXPECT_EQ(bodyA.elements, bodyB.elements);
}

}  // namespace
}  // namespace larkspire
