#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "CharacterMeshes.h"
#include "scene/characters/TheatricalMaskGeometry.h"

namespace larkspire {
namespace {

namespace mask = TheatricalMaskGeometry;

bool sameBits(float a, float b) {
  return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

TEST(TheatricalMaskShape, HeightAtLandmarks) {
  struct Case {
    Point2 p;
    float expected;
  };
  const Case cases[] = {
      {{0.0f, -0.02f}, 0.8867f}, {{0.0f, 0.0f}, 0.8701f},   {{0.40f, 0.33f}, 0.4676f},
      {{0.0f, -0.41f}, 0.7220f}, {{0.0f, -0.75f}, 0.7100f}, {{0.0f, 0.8f}, 0.5320f},
      {{0.9f, 0.15f}, 0.0436f},
  };
  for (const Case& c : cases) EXPECT_NEAR(mask::height(c.p), c.expected, 5e-4) << c.p.x << ", " << c.p.y;
  // Far outside the mask the field stays finite.
  EXPECT_TRUE(std::isfinite(mask::height({5.0f, 5.0f})));
}

TEST(TheatricalMaskShape, HeightIsMirrorSymmetricBitwise) {
  for (int i = 0; i <= 60; ++i)
    for (int j = 0; j <= 50; ++j) {
      float x = -1.0f + static_cast<float>(i) / 30.0f;
      float y = -1.05f + static_cast<float>(j) * 0.043f;
      ASSERT_TRUE(sameBits(mask::height({x, y}), mask::height({-x, y}))) << x << ", " << y;
      // The concavity ring is visited in another order on the mirror side: equal up to rounding.
      if (i % 6 == 0 && j % 5 == 0) {
        ASSERT_NEAR(mask::occlusion({x, y}), mask::occlusion({-x, y}), 1e-5) << x << ", " << y;
      }
    }
}

TEST(TheatricalMaskShape, OcclusionTableAndRange) {
  EXPECT_NEAR(mask::occlusion({0.063f, -0.084f}), 0.76340f, 5e-4);  // nostril stays light
  EXPECT_NEAR(mask::occlusion({0.40f, 0.33f}), 0.30868f, 5e-4);
  EXPECT_NEAR(mask::occlusion({0.0f, -0.41f}), 0.21399f, 5e-4);
  EXPECT_NEAR(mask::occlusion({0.0f, 0.8f}), 0.99997f, 5e-4);
  float lo = 2, hi = -1;
  for (int i = 0; i <= 120; ++i)
    for (int j = 0; j <= 120; ++j) {
      float o = mask::occlusion({-1.0f + i / 60.0f, -1.05f + j * (2.15f / 120.0f)});
      lo = std::min(lo, o);
      hi = std::max(hi, o);
    }
  EXPECT_GE(lo, 0.12f);
  EXPECT_LE(hi, 1.0f);
}

TEST(TheatricalMaskShape, EyeDistanceSnapsAndJawLine) {
  EXPECT_EQ(mask::eyeRadialDistance(mask::eyeCenter).distance, 0.0f);
  EXPECT_EQ(mask::eyeRadialDistance(mask::eyeCenter).v, 0.0f);
  auto inside = mask::eyeRadialDistance({0.45f, 0.34f});
  EXPECT_EQ(inside.distance, 0.0f);
  EXPECT_NEAR(inside.v, 0.0117f, 2e-3);
  // Straight above the upper lid edge the distance is about the Euclidean gap.
  EXPECT_NEAR(mask::eyeRadialDistance({0.40f, 0.33f + 0.046f + 0.05f}).distance, 0.05f, 0.005f);

  EXPECT_EQ(mask::nostrilRadius({0.063f, -0.084f}), 0.0f);
  const Point2 eyePoints[] = {{0.6f, 0.4f},  {0.3f, 0.2f},  {0.41f, 0.36f},
                              {-0.6f, 0.4f}, {-0.3f, 0.2f}, {-0.45f, 0.31f}};
  for (Point2 p : eyePoints) {
    Point2 s = mask::snapToEye(p);
    EXPECT_NEAR(mask::eyeRadius(s), 1.0f, 1e-5) << p.x << ", " << p.y;
    EXPECT_EQ(s.x >= 0, p.x >= 0);
  }
  const Point2 nostrilPoints[] = {{0.1f, -0.07f}, {0.05f, -0.1f}, {-0.1f, -0.07f}, {-0.06f, -0.09f}};
  for (Point2 p : nostrilPoints) EXPECT_NEAR(mask::nostrilRadius(mask::snapToNostril(p)), 1.0f, 1e-5);
  EXPECT_EQ(mask::snapToEye(mask::eyeCenter), mask::eyeCenter);
  EXPECT_EQ(mask::snapToNostril({-0.063f, -0.084f}), (Point2{-0.063f, -0.084f}));

  for (float x : {0.0f, 0.1f, -0.25f, 0.33f}) {
    float m = 0.14f * x * x + (-0.41f);
    EXPECT_FALSE(mask::isLowerJaw({x, m}));
    EXPECT_TRUE(mask::isLowerJaw({x, m - 1e-4f}));
  }
  EXPECT_EQ(mask::outlineWidth(0.15f), 1.0f);
  EXPECT_EQ(mask::outlineWidth(1.05f), 0.0f);
  EXPECT_EQ(mask::outlineWidth(-1.0f), 0.0f);
  // Across the slit the mouth row follows the mouth line (the bend fades out towards |x| = 0.6).
  for (int j = 0; j < mask::gridColumns; ++j) {
    Point2 p = mask::gridPoint(mask::mouthRow, j);
    if (std::fabs(p.x) <= 0.33f) {
      EXPECT_NEAR(p.y, 0.14f * p.x * p.x - 0.41f, 2e-4) << j;
    }
  }
}

int nearestFrontVertex(const mask::Topology& t, Point2 p) {
  int best = 0;
  for (int k = 1; k < t.frontCount(); ++k) {
    auto dist = [&](int i) { return std::hypot(t.rest[i].x - p.x, t.rest[i].y - p.y); };
    if (dist(k) < dist(best)) best = k;
  }
  return best;
}

class TheatricalMaskMesh : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { topo_ = new mask::Topology(mask::buildTopology(&counts_)); }
  static void TearDownTestSuite() {
    delete topo_;
    topo_ = nullptr;
  }
  static inline mask::Topology* topo_ = nullptr;
  static inline mask::TopologyCounts counts_;
};

// Exact counts hold with glibc's single-precision functions; another libm may move a
// threshold case by one or two.
TEST_F(TheatricalMaskMesh, Counts) {
  const mask::Topology& t = *topo_;
  EXPECT_EQ(counts_.mouthCopies, 81);
  EXPECT_EQ(t.frontCount(), 30832);
  EXPECT_EQ(counts_.droppedTriangles, 1032);
  EXPECT_EQ(counts_.keptTriangles, 59768);
  EXPECT_EQ(counts_.eyeSnaps, 192);
  EXPECT_EQ(counts_.nostrilSnaps, 48);
  EXPECT_EQ(counts_.degenerateTriangles, 42);
  EXPECT_EQ(t.frontIndices.size(), 59726u * 3);
  EXPECT_EQ(t.backIndices.size(), 59726u * 3);
  EXPECT_EQ(counts_.boundaryEdges, 1066);
  EXPECT_EQ(t.rimCount(), 1066);
  EXPECT_EQ(t.rimIndices.size(), 2132u * 3);
  EXPECT_EQ(t.vertexCount(), 63796);
  EXPECT_EQ(t.allIndices.size(), 121584u * 3);
  EXPECT_EQ(std::count(t.isLowerLip.begin(), t.isLowerLip.end(), true), 8775);

  // Every snapped vertex lies on its ellipse afterwards.
  int onEye = 0, onNostril = 0;
  for (Point2 p : t.rest) {
    onEye += std::fabs(mask::eyeRadius(p) - 1.0f) < 1e-5f;
    onNostril += std::fabs(mask::nostrilRadius(p) - 1.0f) < 1e-5f;
  }
  EXPECT_EQ(onEye, 192);
  EXPECT_EQ(onNostril, 48);

  // The duplicates are columns 40...120 of the mouth row, in order.
  for (int j = 0; j < 81; ++j)
    EXPECT_EQ(t.rest[mask::gridCount + j], mask::gridPoint(mask::mouthRow, 40 + j));
  // The kept topology is the same object every time.
  EXPECT_EQ(&mask::topology(), &mask::topology());
  EXPECT_EQ(mask::topology().allIndices, t.allIndices);
}

TEST_F(TheatricalMaskMesh, BoundaryCompositionAndLoops) {
  const mask::Topology& t = *topo_;
  const int n = t.frontCount();
  const int outlineCount = 700;
  int eyes[2] = {0, 0}, nostrils[2] = {0, 0}, slitGrid = 0, slitDup = 0, other = 0, outline = 0;
  std::set<int> extras;
  for (int32_t v : t.rimSource) {
    Point2 p = t.rest[v];
    int row = v < mask::gridCount ? v / mask::gridColumns : -1;
    int col = v < mask::gridCount ? v % mask::gridColumns : -1;
    if (v >= mask::gridCount)
      ++slitDup;
    else if (row == mask::mouthRow && col >= 39 && col <= 121)
      ++slitGrid;
    else if (row == 0 || row == mask::gridRows - 1 || col == 0 || col == mask::gridColumns - 1)
      ++outline;
    else if (std::fabs(mask::eyeRadius(p) - 1.0f) < 1e-5f)
      ++eyes[p.x >= 0];
    else if (std::fabs(mask::nostrilRadius(p) - 1.0f) < 1e-5f)
      ++nostrils[p.x >= 0];
    else {
      ++other;
      extras.insert(v);
    }
  }
  EXPECT_EQ(outline, outlineCount);
  EXPECT_EQ(eyes[0], 80);
  EXPECT_EQ(eyes[1], 80);
  EXPECT_EQ(nostrils[0], 20);
  EXPECT_EQ(nostrils[1], 20);
  EXPECT_EQ(slitGrid, 83);
  EXPECT_EQ(slitDup, 81);
  EXPECT_EQ(extras, (std::set<int>{68 * 161 + 54, 68 * 161 + 106}));
  EXPECT_EQ(other, 2);

  // Every boundary vertex has one incoming and one outgoing boundary edge: closed, oriented loops.
  std::map<int32_t, int> out, in;
  for (size_t i = 0; i < t.rimIndices.size(); i += 6) {
    int32_t a = t.rimSource[t.rimIndices[i] - 2 * n];
    int32_t b = t.rimSource[t.rimIndices[i + 2] - 2 * n];
    ++out[a];
    ++in[b];
  }
  EXPECT_EQ(out.size(), 1066u);
  for (int32_t v : t.rimSource) {
    EXPECT_EQ(out[v], 1) << v;
    EXPECT_EQ(in[v], 1) << v;
  }
}

TEST_F(TheatricalMaskMesh, WindingSlitAndNormals) {
  const mask::Topology& t = *topo_;
  const int n = t.frontCount();
  for (size_t i = 0; i < t.frontIndices.size(); i += 3) {
    Point2 p0 = t.rest[t.frontIndices[i]], p1 = t.rest[t.frontIndices[i + 1]],
           p2 = t.rest[t.frontIndices[i + 2]];
    ASSERT_GT((p1.x - p0.x) * (p2.y - p0.y) - (p1.y - p0.y) * (p2.x - p0.x), 3.494414e-06f);
    ASSERT_EQ(t.backIndices[i], n + t.frontIndices[i]);
    ASSERT_EQ(t.backIndices[i + 1], n + t.frontIndices[i + 2]);
    ASSERT_EQ(t.backIndices[i + 2], n + t.frontIndices[i + 1]);
  }
  // The end cells of the slit join a mouth-row grid vertex and a duplicate, closing the corners.
  // The end cells of the slit each have one triangle joining a mouth-row grid vertex and a
  // duplicate, which closes the slit at its corners.
  const int32_t row = mask::mouthRow * mask::gridColumns;
  for (int col : {39, 120}) {
    int32_t a = col == 39 ? row + 39 : mask::gridCount + 80;
    int32_t b = col == 39 ? mask::gridCount + 0 : row + 121;
    int found = 0;
    for (size_t i = 0; i < t.frontIndices.size(); i += 3) {
      std::set<int32_t> tri{t.frontIndices[i], t.frontIndices[i + 1], t.frontIndices[i + 2]};
      if (tri.count(a) && tri.count(b)) ++found;
    }
    EXPECT_EQ(found, 1) << col;
  }
  // Rest normals face the camera on the face (here above the chin), and are unit length.
  const int centre = nearestFrontVertex(t, {0.0f, -0.6f});
  EXPECT_GT(t.restNormals[centre].z, 0.95f);
  for (const Vec3f& nv : t.restNormals) ASSERT_NEAR(nv.x * nv.x + nv.y * nv.y + nv.z * nv.z, 1.0f, 1e-5f);
}

TEST_F(TheatricalMaskMesh, ShellNormalsAndColours) {
  const mask::Topology& t = *topo_;
  const mask::MeshData& mesh = maskMeshData();
  const int n = t.frontCount(), r = t.rimCount();
  ASSERT_EQ(mesh.neutral.positions.size(), 63796u);
  ASSERT_EQ(mesh.uvs.size(), 63796u);
  ASSERT_EQ(mesh.colors.size(), 63796u);

  const auto& pos = mesh.neutral.positions;
  for (int k = 0; k < n; ++k) {
    ASSERT_EQ(pos[k], (Vec3f{t.rest[k].x, t.rest[k].y, mask::height(t.rest[k])}));
    const Vec3f nrm = t.restNormals[k];
    ASSERT_EQ(pos[n + k],
              (Vec3f{pos[k].x - 0.045f * nrm.x, pos[k].y - 0.045f * nrm.y, pos[k].z - 0.045f * nrm.z}));
  }
  for (int i = 0; i < r; ++i) {
    ASSERT_EQ(pos[2 * n + i], pos[t.rimSource[i]]);
    ASSERT_EQ(pos[2 * n + r + i], pos[n + t.rimSource[i]]);
    ASSERT_EQ(mesh.uvs[2 * n + i], t.uvs[t.rimSource[i]]);
  }
  // Front bounding box.
  float minX = 9, maxX = -9, minY = 9, maxY = -9, minZ = 9, maxZ = -9;
  for (int k = 0; k < n; ++k) {
    minX = std::min(minX, pos[k].x), maxX = std::max(maxX, pos[k].x);
    minY = std::min(minY, pos[k].y), maxY = std::max(maxY, pos[k].y);
    minZ = std::min(minZ, pos[k].z), maxZ = std::max(maxZ, pos[k].z);
  }
  EXPECT_NEAR(minX, -0.93f, 1e-4);
  EXPECT_NEAR(maxX, 0.93f, 1e-4);
  EXPECT_NEAR(minY, -0.99425f, 1e-4);
  EXPECT_NEAR(maxY, 1.04735f, 1e-4);
  EXPECT_NEAR(minZ, -0.0731f, 1e-3);
  EXPECT_NEAR(maxZ, 0.8874f, 1e-3);

  const int centre = nearestFrontVertex(t, {0.0f, -0.6f});
  EXPECT_GT(mesh.neutral.normals[centre].z, 0.95f);
  EXPECT_LT(mesh.neutral.normals[n + centre].z, -0.95f);
  // Vertices inside the holes are used by no triangle and keep the fallback normal.
  std::vector<bool> used(pos.size());
  for (int32_t i : t.allIndices) used[i] = true;
  int unused = 0;
  for (size_t i = 0; i < pos.size(); ++i)
    if (!used[i]) {
      ++unused;
      ASSERT_EQ(mesh.neutral.normals[i], (Vec3f{0, 0, 1}));
    }
  EXPECT_GT(unused, 0);

  for (int k = 0; k < n; k += 37) {
    float g = std::pow(mask::occlusion(t.rest[k]), 2.2f);
    ASSERT_EQ(mesh.colors[k], (Vec3f{g, g, g}));
  }
  for (int k = 0; k < n; ++k) ASSERT_EQ(mesh.colors[n + k], (Vec3f{0.12f, 0.12f, 0.12f}));
  std::map<float, int> rimClasses;
  for (int i = 0; i < r; ++i) {
    float g = mesh.colors[2 * n + i].x;
    ++rimClasses[g];
    ASSERT_EQ(mesh.colors[2 * n + r + i].x, 0.5f * g);
    int32_t src = t.rimSource[i];
    if (src >= mask::gridCount) {
      ASSERT_EQ(g, 0.02f);
    }
    if (std::fabs(mask::eyeRadius(t.rest[src]) - 1.0f) < 1e-5f) {
      ASSERT_EQ(g, 0.06f);
    }
  }
  EXPECT_EQ(rimClasses.size(), 3u);
  EXPECT_EQ(rimClasses[0.06f], 160);
  EXPECT_EQ(rimClasses[0.02f], 164);
  EXPECT_EQ(rimClasses[0.65f], 742);

  auto materials = mask::materialData();
  EXPECT_EQ(materials[0].diffuse, (Vec3f{0.82f, 0.84f, 0.83f}));
  EXPECT_EQ(materials[0].roughness, 0.4f);
  EXPECT_EQ(materials[1].roughness, 0.4f);
  EXPECT_EQ(materials[2].diffuse, (Vec3f{0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(materials[2].roughness, 0.9f);
  for (const auto& m : materials) {
    EXPECT_EQ(m.metalness, 0.0f);
    EXPECT_FALSE(m.doubleSided);
  }
}

TEST(TheatricalMaskTargets, TableOrderAndNames) {
  const auto& table = mask::blendShapeDisplacements();
  ASSERT_EQ(table.size(), 43u);
  const char* bases[] = {"eyeBlink",     "eyeWide",     "eyeSquint",      "browDown",
                         "browOuterUp",  "cheekSquint", "noseSneer",      "jaw",
                         "mouth",        "mouthSmile",  "mouthFrown",     "mouthDimple",
                         "mouthStretch", "mouthPress",  "mouthLowerDown", "mouthUpperUp"};
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(table[i].name, std::string(bases[i]) + "Left");
    EXPECT_EQ(table[16 + i].name, std::string(bases[i]) + "Right");
  }
  const char* singles[] = {"browInnerUp",    "cheekPuff",       "jawOpen",        "jawForward",
                           "mouthClose",     "mouthFunnel",     "mouthPucker",    "mouthRollLower",
                           "mouthRollUpper", "mouthShrugLower", "mouthShrugUpper"};
  for (int i = 0; i < 11; ++i) EXPECT_EQ(table[32 + i].name, singles[i]);
  EXPECT_EQ(table[34].name, "jawOpen");
}

TEST(TheatricalMaskTargets, RightEntriesMirrorLeftExactly) {
  const auto& table = mask::blendShapeDisplacements();
  for (int e = 0; e < 16; ++e)
    for (int i = -12; i <= 12; ++i)
      for (int j = -12; j <= 12; ++j)
        for (bool lower : {false, true}) {
          float x = i * 0.075f, y = 0.1f + j * 0.08f;
          Vec3f right = table[16 + e].displacement({x, y}, lower);
          Vec3f left = table[e].displacement({-x, y}, lower);
          // Float equality: exact, except that +0 and -0 count as equal.
          ASSERT_TRUE(right.x == -left.x && right.y == left.y && right.z == left.z)
              << table[e].name << " at " << x << ", " << y;
        }
}

TEST(TheatricalMaskTargets, TargetsShareLayoutAndKeepTheShell) {
  const mask::Topology& t = mask::topology();
  const mask::MeshData& mesh = maskMeshData();
  const int n = t.frontCount();
  ASSERT_EQ(mesh.targets.size(), 43u);
  for (size_t i = 0; i < mesh.targets.size(); ++i) {
    EXPECT_EQ(mesh.targets[i].name, mask::blendShapeDisplacements()[i].name);
    ASSERT_EQ(mesh.targets[i].positions.size(), 63796u);
    ASSERT_EQ(mesh.targets[i].normals.size(), 63796u);
  }
  // Each target's normals are exactly the smooth normals of its own positions (the build reuses
  // neutral normals where nothing moved).
  for (const auto& target : mesh.targets) {
    std::vector<Vec3f> full = mask::smoothNormals(target.positions, t.allIndices);
    ASSERT_EQ(std::memcmp(full.data(), target.normals.data(), full.size() * sizeof(Vec3f)), 0) << target.name;
  }
  const auto& pos = mesh.targets[9].positions;  // mouthSmileLeft
  for (int k = 0; k < n; ++k) {
    const Vec3f nrm = t.restNormals[k];
    ASSERT_EQ(pos[n + k],
              (Vec3f{pos[k].x - 0.045f * nrm.x, pos[k].y - 0.045f * nrm.y, pos[k].z - 0.045f * nrm.z}));
  }
}

TEST(TheatricalMaskTargets, JawOpenMovesOnlyTheLowerLipAndJaw) {
  const mask::Topology& t = mask::topology();
  const mask::MeshData& mesh = maskMeshData();
  const int n = t.frontCount();
  const auto& jaw = mesh.targets[34].positions;
  const auto& base = mesh.neutral.positions;
  for (int k = 0; k < n; ++k)
    if (!t.isLowerLip[k]) {
      ASSERT_EQ(jaw[k], base[k]) << k;
    }
  const int middleDup = mask::gridCount + 40;  // column 80, x = 0
  EXPECT_NEAR(jaw[middleDup].x - base[middleDup].x, 0.0f, 1e-6);
  EXPECT_NEAR(jaw[middleDup].y - base[middleDup].y, -0.24f, 1e-4);
  EXPECT_NEAR(jaw[middleDup].z - base[middleDup].z, -0.06f, 1e-4);
  // Beyond the mouth corners on the mouth line nothing moves.
  for (float x : {0.33f, -0.33f, 0.5f}) {
    Point2 p{x, 0.14f * x * x + (-0.41f)};
    Vec3f d = mask::blendShapeDisplacements()[34].displacement(p, true);
    EXPECT_EQ(d, (Vec3f{0, 0, 0})) << x;
  }
}

TEST(TheatricalMaskTargets, EyeBlinkLeftClosesOnlyTheLeftEye) {
  const mask::Topology& t = mask::topology();
  const mask::MeshData& mesh = maskMeshData();
  const int n = t.frontCount();
  const auto& blink = mesh.targets[0].positions;
  const auto& base = mesh.neutral.positions;
  // The lid rim vertices nearest the middle of the eye, above and below.
  int upper = -1, lower = -1;
  for (int k = 0; k < n; ++k) {
    Point2 p = t.rest[k];
    if (std::fabs(mask::eyeRadius(p) - 1.0f) > 1e-5f || p.x < 0) continue;
    int& slot = p.y > 0.33f ? upper : lower;
    if (slot < 0 || std::fabs(p.x - 0.40f) < std::fabs(t.rest[slot].x - 0.40f)) slot = k;
  }
  ASSERT_GE(upper, 0);
  ASSERT_GE(lower, 0);
  const float meet = 0.33f - 0.75f * 0.056f;
  EXPECT_NEAR(blink[upper].y, meet, 1.5e-3);
  EXPECT_NEAR(blink[lower].y, meet, 1.5e-3);
  for (int k = 0; k < n; ++k) {
    Point2 p = t.rest[k];
    if (p.x < -0.2f && std::fabs(p.y - 0.33f) < 0.15f) {
      ASSERT_NEAR(blink[k].x, base[k].x, 1e-6);
      ASSERT_NEAR(blink[k].y, base[k].y, 1e-6);
      ASSERT_NEAR(blink[k].z, base[k].z, 1e-6);
    }
  }
}

TEST(TheatricalMaskTargets, SameArraysForAnyThreadCount) {
  expectSameArrays(mask::buildMeshData(1), maskMeshData());
}

}  // namespace
}  // namespace larkspire

namespace larkspire {
namespace {

namespace mask = TheatricalMaskGeometry;

TEST(TheatricalMaskNode, BuildResultIsNewAndWellFormed) {
  CharacterBuild a = mask::createTheatricalMaskNode();
  CharacterBuild b = mask::createTheatricalMaskNode();
  ASSERT_TRUE(a.node && a.morpher && b.node && b.morpher);
  EXPECT_EQ(a.node->name, "TheatricalMask");
  EXPECT_NE(a.node, b.node);
  EXPECT_NE(a.node->geometry, b.node->geometry);
  EXPECT_NE(a.morpher, b.morpher);
  EXPECT_EQ(a.node->morpher, a.morpher);
  EXPECT_NE(a.node->geometry->materials[0], b.node->geometry->materials[0]);

  const scene::Geometry& g = *a.node->geometry;
  ASSERT_EQ(g.sources.size(), 4u);
  EXPECT_EQ(g.sources[0]->semantic, scene::Semantic::Vertex);
  EXPECT_EQ(g.sources[1]->semantic, scene::Semantic::Normal);
  EXPECT_EQ(g.sources[2]->semantic, scene::Semantic::TexCoord);
  EXPECT_EQ(g.sources[3]->semantic, scene::Semantic::Color);
  EXPECT_EQ(g.vertexCount(), 63796u);
  EXPECT_EQ(g.sources[0]->data, b.node->geometry->sources[0]->data);
  ASSERT_EQ(g.elements.size(), 3u);
  EXPECT_EQ(g.elements[0]->primitiveCount(), 59726u);
  EXPECT_EQ(g.elements[1]->primitiveCount(), 2132u);
  EXPECT_EQ(g.elements[2]->primitiveCount(), 59726u);
  ASSERT_EQ(g.materials.size(), 3u);
  EXPECT_EQ(g.materials[0]->lightingModel, scene::LightingModel::PhysicallyBased);
  EXPECT_EQ(g.materials[0]->diffuse, scene::Color::rgb(0.82f, 0.84f, 0.83f));
  EXPECT_EQ(g.materials[2]->diffuse, scene::Color::white(0.5f));
  EXPECT_DOUBLE_EQ(g.materials[2]->roughness, 0.9f);

  EXPECT_EQ(a.morpher->calculationMode, scene::MorpherCalculationMode::Normalized);
  ASSERT_EQ(a.morpher->targets().size(), 43u);
  for (size_t i = 0; i < 43; ++i) {
    const scene::Geometry& t = *a.morpher->targets()[i];
    EXPECT_EQ(t.name, mask::blendShapeDisplacements()[i].name);
    ASSERT_EQ(t.sources.size(), 2u);
    EXPECT_EQ(t.sources[0]->semantic, scene::Semantic::Vertex);
    EXPECT_EQ(t.sources[1]->semantic, scene::Semantic::Normal);
    EXPECT_EQ(t.vertexCount(), 63796u);
    for (size_t e = 0; e < 3; ++e) EXPECT_EQ(t.elements[e], g.elements[e]);
    EXPECT_EQ(a.morpher->weight(i), 0.0);
  }

  EXPECT_EQ(a.targetMap.size(), 43u);
  EXPECT_EQ(a.targetMap.at("jawopen"), 34);
  EXPECT_EQ(a.targetMap.at("eyeblinkleft"), 0);
  EXPECT_EQ(a.targetMap.at("mouthshrugupper"), 42);
  EXPECT_FALSE(a.targetMap.contains("tongueout"));
  for (const auto& [name, index] : a.targetMap) {
    EXPECT_EQ(name.find("eyelook"), std::string::npos);
    EXPECT_EQ(name, [&] {
      std::string lower(mask::blendShapeDisplacements()[index].name);
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return lower;
    }());
  }

  a.morpher->setWeight(1.0, 34);
  EXPECT_EQ(b.morpher->weight(34), 0.0);
}

TEST(TheatricalMaskNode, JawOpenWeightOpensTheSlitThroughTheMorpher) {
  CharacterBuild build = mask::createTheatricalMaskNode();
  const int dup = mask::gridCount + 40;
  std::vector<Vec3f> positions, normals;
  build.morpher->setWeight(0.5, static_cast<size_t>(build.targetMap.at("jawopen")));
  build.morpher->evaluate(*build.node->geometry, positions, normals);
  const auto& base = maskMeshData().neutral.positions;
  EXPECT_NEAR(positions[dup].y - base[dup].y, -0.12f, 1e-4);
  EXPECT_EQ(positions[0].y, base[0].y);
}

}  // namespace
}  // namespace larkspire
