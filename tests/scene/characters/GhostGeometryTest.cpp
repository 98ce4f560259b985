// The ghost's outline, height field, shading and mesh: the exact counts of the construction, the
// stitch between the front and the body back, the shell assembly and the vertex colours.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <map>
#include <set>
#include <string>

#include "CharacterMeshes.h"
#include "scene/characters/GhostGeometry.h"

namespace larkspire {
namespace {

namespace ghost = GhostGeometry;

bool sameBits(float a, float b) {
  return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

float cross(Point2 o, Point2 a, Point2 b) {
  return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

TEST(GhostShape, HalfWidthMouthLineAndHeights) {
  EXPECT_NEAR(ghost::halfWidth(0.945f), 0.07472149f, 1e-7);  // the top row is a short segment
  EXPECT_EQ(ghost::halfWidth(0.93f), 0.1485021f);
  // Printed by the verification suite in its shortest round-trip form.
  char text[32];
  auto end = std::to_chars(text, text + sizeof text, ghost::halfWidth(0.93f)).ptr;
  EXPECT_EQ(std::string(text, end), "0.1485021");
  EXPECT_EQ(ghost::halfWidth(0.35f), 0.58f);
  EXPECT_NEAR(ghost::halfWidth(-0.8f), 1.08f, 1e-6);
  EXPECT_EQ(ghost::halfWidth(0.95f), 0.0f);
  EXPECT_EQ(ghost::halfWidth(1.5f), 0.0f);

  EXPECT_EQ(ghost::mouthCenterCurve(0.0f), -0.1f);
  for (float x : {0.16f, -0.16f}) EXPECT_NEAR(ghost::mouthCenterCurve(x), -0.085f, 1e-7);
  for (float x : {0.3f, -0.3f}) EXPECT_NEAR(ghost::mouthCenterCurve(x), -0.1f, 1e-3);
  // The fade beyond the corners starts with the corner's value and slope (0.1875).
  const float inside = (ghost::mouthCenterCurve(0.16f) - ghost::mouthCenterCurve(0.1599f)) / 1e-4f;
  const float outside = (ghost::mouthCenterCurve(0.1601f) - ghost::mouthCenterCurve(0.16f)) / 1e-4f;
  EXPECT_NEAR(inside, 0.1875f, 3e-3);
  EXPECT_NEAR(outside, 0.1875f, 3e-3);

  EXPECT_NEAR(ghost::height({0.0f, 0.0f}), 0.5324f, 5e-4);
  EXPECT_NEAR(ghost::height({0.0f, -0.1f}), 0.5380f, 5e-4);
  EXPECT_NEAR(ghost::height({0.0f, 0.945f}), 0.0670f, 5e-4);
  EXPECT_EQ(ghost::eyeMetric(ghost::leftEyeCenter), 0.0f);
  EXPECT_NEAR(ghost::eyeMetric({-0.28f, 0.36f + 0.155f}), 1.0f, 1e-6);  // the right eye on its side

  for (int i = 0; i <= 48; ++i)
    for (int j = 0; j <= 40; ++j) {
      const float x = -1.2f + i * 0.05f, y = -1.0f + j * 0.05f;
      ASSERT_TRUE(sameBits(ghost::height({x, y}), ghost::height({-x, y}))) << x << ", " << y;
      ASSERT_TRUE(sameBits(ghost::occlusion({x, y}), ghost::occlusion({-x, y}))) << x << ", " << y;
    }
}

TEST(GhostShape, OcclusionShadesSocketsMouthAndDimples) {
  EXPECT_NEAR(ghost::occlusion(ghost::leftEyeCenter), 0.35f, 1e-5);  // darkest in the socket
  EXPECT_NEAR(ghost::occlusion({0.0f, -0.1f}), 0.593f, 1e-3);        // the mouth line
  EXPECT_NEAR(ghost::occlusion({0.32f, -0.05f}), 0.85f, 1e-4);       // a cheek dimple
  EXPECT_NEAR(ghost::occlusion({0.0f, 0.8f}), 1.0f, 1e-5);
  for (int i = 0; i <= 100; ++i)
    for (int j = 0; j <= 100; ++j) {
      const float o = ghost::occlusion({-1.2f + i * 0.024f, -1.0f + j * 0.02f});
      ASSERT_GE(o, 0.05f);
      ASSERT_LE(o, 1.0f);
    }
}

// The grid point a front vertex was made from, before the eye-rim snap.
Point2 unsnapped(int v) {
  constexpr int firstCopyColumn = 62;
  return v < ghost::gridCount ? ghost::gridPoint(v / ghost::gridColumns, v % ghost::gridColumns)
                              : ghost::gridPoint(ghost::mouthRow, firstCopyColumn + (v - ghost::gridCount));
}

class GhostMesh : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { topo_ = new ghost::Topology(ghost::buildTopology(&counts_)); }
  static void TearDownTestSuite() {
    delete topo_;
    topo_ = nullptr;
  }
  static inline ghost::Topology* topo_ = nullptr;
  static inline ghost::TopologyCounts counts_;
};

// Exact counts hold with glibc's single-precision functions; another libm may move a threshold
// case by one or two.
TEST_F(GhostMesh, Counts) {
  const ghost::Topology& t = *topo_;
  EXPECT_EQ(counts_.mouthCopies, 37);
  EXPECT_EQ(t.frontCount(), 29178);
  EXPECT_EQ(counts_.droppedTriangles, 4292);
  EXPECT_EQ(counts_.keptTriangles, 53308);
  EXPECT_EQ(counts_.snappedVertices, 288);
  EXPECT_EQ(counts_.boundaryEdges, 1044);
  EXPECT_EQ(t.rimCount(), 1044);
  EXPECT_EQ(counts_.rimEdges, 508);
  EXPECT_EQ(t.bodyBackCount(), 28620);
  EXPECT_EQ(t.vertexCount(), 89064);
  EXPECT_EQ(t.frontIndices.size(), 53308u * 3);
  EXPECT_EQ(t.rimIndices.size(), 1016u * 3);
  EXPECT_EQ(t.backIndices.size(), 46396u * 3);
  EXPECT_EQ(t.bodyBackIndices.size(), 57600u * 3);
  EXPECT_EQ(t.allIndices.size(), 158320u * 3);
  EXPECT_EQ(t.bodyBackUVs.size(), 28620u);
  EXPECT_EQ(t.shellScale.size(), 29178u);

  // The copies are columns 62...98 of the mouth row, in order; they and the rows below it are the
  // lower lip.
  for (int j = 0; j < 37; ++j) {
    EXPECT_EQ(t.rest[ghost::gridCount + j], ghost::gridPoint(ghost::mouthRow, 62 + j));
    EXPECT_EQ(t.uvs[ghost::gridCount + j], ghost::gridUV(ghost::mouthRow, 62 + j));
  }
  EXPECT_GE(std::fabs(ghost::gridPoint(ghost::mouthRow, 61).x), ghost::mouthHalfWidth);
  EXPECT_GE(std::fabs(ghost::gridPoint(ghost::mouthRow, 99).x), ghost::mouthHalfWidth);
  const int row = ghost::mouthRow * ghost::gridColumns;
  EXPECT_FALSE(t.isLowerLip[row + 80]);
  EXPECT_TRUE(t.isLowerLip[row + ghost::gridColumns]);
  EXPECT_TRUE(t.isLowerLip[ghost::gridCount]);
  EXPECT_EQ(std::count(t.isLowerLip.begin(), t.isLowerLip.end(), true), 72 * 161 + 37);
  for (int j = 0; j < ghost::gridColumns; ++j) {
    const Point2 p = t.rest[row + j];
    EXPECT_EQ(p.y, ghost::mouthCenterCurve(p.x)) << j;
  }

  // Exactly the snapped vertices moved, each onto its hole's circle.
  int moved = 0;
  for (int k = 0; k < t.frontCount(); ++k)
    if (!(t.rest[k] == unsnapped(k))) {
      ++moved;
      ASSERT_NEAR(ghost::eyeMetric(t.rest[k]), 1.0f, 1e-6) << k;
    }
  EXPECT_EQ(moved, 288);
  EXPECT_EQ(&ghost::topology(), &ghost::topology());
  EXPECT_EQ(ghost::topology().allIndices, t.allIndices);
}

TEST_F(GhostMesh, FrontWindingBackSheetAndRimStrips) {
  const ghost::Topology& t = *topo_;
  const int n = t.frontCount(), r = t.rimCount();
  // Classified on the grid points every kept triangle is counter-clockwise; the snap turns 24 of
  // them clockwise and moves the centroids of 32 into a hole, and they stay as they are.
  int clockwiseAfterSnap = 0, centroidInHole = 0;
  std::vector<std::array<int32_t, 3>> innerFront;
  auto inner = [&](int32_t v) { return std::fabs(2 * t.uvs[v].x - 1) <= 0.9f && t.uvs[v].y >= 0.02f; };
  for (size_t i = 0; i < t.frontIndices.size(); i += 3) {
    const int32_t a = t.frontIndices[i], b = t.frontIndices[i + 1], c = t.frontIndices[i + 2];
    ASSERT_GT(cross(unsnapped(a), unsnapped(b), unsnapped(c)), 0.0f) << i / 3;
    clockwiseAfterSnap += cross(t.rest[a], t.rest[b], t.rest[c]) < 0;
    const Point2 centroid{(t.rest[a].x + t.rest[b].x + t.rest[c].x) / 3,
                          (t.rest[a].y + t.rest[b].y + t.rest[c].y) / 3};
    centroidInHole += ghost::eyeMetric(centroid) < 1;
    if (inner(a) && inner(b) && inner(c)) innerFront.push_back({a, b, c});
  }
  EXPECT_EQ(clockwiseAfterSnap, 24);
  EXPECT_EQ(centroidInHole, 32);

  // The back sheet is the inner front with its winding reversed.
  ASSERT_EQ(t.backIndices.size(), innerFront.size() * 3);
  for (size_t i = 0; i < innerFront.size(); ++i) {
    ASSERT_EQ(t.backIndices[3 * i], n + innerFront[i][0]);
    ASSERT_EQ(t.backIndices[3 * i + 1], n + innerFront[i][2]);
    ASSERT_EQ(t.backIndices[3 * i + 2], n + innerFront[i][1]);
  }

  // Strips close the shell along the eye holes, both lips of the slit and the inner hem.
  int eyes = 0, slit = 0, hem = 0;
  for (size_t i = 0; i < t.rimIndices.size(); i += 6) {
    const int32_t ra = t.rimIndices[i], rb = t.rimIndices[i + 2];
    ASSERT_EQ(t.rimIndices[i + 1], ra + r);
    ASSERT_EQ(t.rimIndices[i + 3], rb);
    ASSERT_EQ(t.rimIndices[i + 4], ra + r);
    ASSERT_EQ(t.rimIndices[i + 5], rb + r);
    const int32_t a = t.rimSource[ra - 2 * n], b = t.rimSource[rb - 2 * n];
    ASSERT_TRUE(inner(a) && inner(b));
    if (std::fabs(ghost::eyeMetric(t.rest[a]) - 1) < 1e-5f)
      ++eyes;
    else if (a >= ghost::gridCount || a / ghost::gridColumns == ghost::mouthRow)
      ++slit;
    else if (a / ghost::gridColumns == ghost::gridRows - 1)
      ++hem;
  }
  EXPECT_EQ(eyes, 288);
  EXPECT_EQ(slit, 76);
  EXPECT_EQ(hem, 144);
}

TEST_F(GhostMesh, BoundaryFoundAfreshMatchesTheRim) {
  const ghost::Topology& t = *topo_;
  std::map<std::pair<int32_t, int32_t>, int> uses;
  std::map<std::pair<int32_t, int32_t>, std::pair<int32_t, int32_t>> direction;
  for (size_t i = 0; i < t.frontIndices.size(); i += 3)
    for (int e = 0; e < 3; ++e) {
      const int32_t a = t.frontIndices[i + e], b = t.frontIndices[i + (e + 1) % 3];
      const auto key = std::minmax(a, b);
      ++uses[key];
      direction[key] = {a, b};
    }
  std::vector<int32_t> walk;
  std::set<int32_t> seen;
  std::map<int32_t, int> degree, out, in;
  for (const auto& [key, count] : uses) {
    if (count != 1) continue;
    const auto [a, b] = direction[key];
    ++degree[a], ++degree[b], ++out[a], ++in[b];
    for (int32_t v : {a, b})
      if (seen.insert(v).second) walk.push_back(v);
  }
  EXPECT_EQ(walk, t.rimSource);
  ASSERT_EQ(degree.size(), 1044u);
  int inconsistent = 0;
  for (const auto& [v, d] : degree) {
    EXPECT_EQ(d, 2) << v;
    inconsistent += out[v] != 1;
  }
  // The front folds over near the mouth corners and the lower left hem, where six boundary vertices
  // end up with two outgoing or two incoming edges.
  EXPECT_EQ(inconsistent, 6);
}

TEST_F(GhostMesh, BodyBackIsStitchedToTheOutlineAndFacesBack) {
  const ghost::Topology& t = *topo_;
  const int n = t.frontCount();
  const int start = t.bodyBackStart();
  auto xy = [&](int32_t v) {
    if (v < n) return t.rest[v];
    const Vec3f p = t.bodyBackPositions[v - start];
    return Point2{p.x, p.y};
  };
  std::set<int32_t> stitched;
  for (size_t i = 0; i < t.bodyBackIndices.size(); i += 3) {
    for (int e = 0; e < 3; ++e) {
      const int32_t v = t.bodyBackIndices[i + e];
      if (v >= start) continue;
      // Shared front vertices lie on the top row or the side columns of the grid.
      ASSERT_LT(v, ghost::gridCount);
      const int row = v / ghost::gridColumns, col = v % ghost::gridColumns;
      ASSERT_TRUE(row == 0 || col == 0 || col == ghost::gridColumns - 1) << v;
      stitched.insert(v);
    }
    ASSERT_LT(cross(xy(t.bodyBackIndices[i]), xy(t.bodyBackIndices[i + 1]), xy(t.bodyBackIndices[i + 2])),
              0.0f)
        << i / 3;
  }
  // The bottom row between the corners has vertices of its own, so the hem stays open below.
  EXPECT_EQ(stitched.size(), 161u + 2 * 180u);
  // Rows 1...180 by columns 1...159, on the grid points, behind the front in the middle.
  for (int row = 1, b = 0; row < ghost::gridRows; ++row)
    for (int col = 1; col < ghost::gridColumns - 1; ++col, ++b) {
      const int g = row * ghost::gridColumns + col;
      ASSERT_EQ(t.bodyBackPositions[b].x, t.rest[g].x);
      ASSERT_EQ(t.bodyBackPositions[b].y, t.rest[g].y);
      ASSERT_EQ(t.bodyBackUVs[b], t.uvs[g]);
      if (col >= 40 && col <= 120) {
        ASSERT_LT(t.bodyBackPositions[b].z, ghost::height(t.rest[g]) - 0.2f) << row << ", " << col;
      }
    }
}

TEST(GhostShell, NeutralAssemblyNormalsAndColours) {
  const ghost::Topology& t = ghost::topology();
  const ghost::MeshData& mesh = ghostMeshData();
  const int n = t.frontCount(), r = t.rimCount(), start = t.bodyBackStart();
  const auto& pos = mesh.neutral.positions;
  ASSERT_EQ(pos.size(), 89064u);
  ASSERT_EQ(mesh.uvs.size(), 89064u);
  ASSERT_EQ(mesh.colors.size(), 89064u);
  EXPECT_EQ(ghost::assemble(ghost::neutralFront()).positions, pos);

  int flush = 0;
  for (int k = 0; k < n; ++k) {
    ASSERT_EQ(pos[k], (Vec3f{t.rest[k].x, t.rest[k].y, ghost::height(t.rest[k])}));
    const Vec3f nrm = t.restNormals[k];
    const float depth = t.shellScale[k] * 0.04f;
    ASSERT_EQ(pos[n + k],
              (Vec3f{pos[k].x - nrm.x * depth, pos[k].y - nrm.y * depth, pos[k].z - nrm.z * depth}));
    if (t.shellScale[k] == 0) {
      ++flush;
      ASSERT_EQ(pos[n + k], pos[k]);
    }
  }
  EXPECT_GT(flush, 0);
  // Full thickness in the middle, none at the sides and the top.
  EXPECT_EQ(t.shellScale[100 * ghost::gridColumns + 80], 1.0f);
  EXPECT_EQ(t.shellScale[100 * ghost::gridColumns], 0.0f);
  EXPECT_EQ(t.shellScale[80], 0.0f);
  for (int i = 0; i < r; ++i) {
    ASSERT_EQ(pos[2 * n + i], pos[t.rimSource[i]]);
    ASSERT_EQ(pos[2 * n + r + i], pos[n + t.rimSource[i]]);
    ASSERT_EQ(mesh.uvs[2 * n + i], t.uvs[t.rimSource[i]]);
    ASSERT_EQ(mesh.uvs[2 * n + r + i], t.uvs[t.rimSource[i]]);
  }
  for (int b = 0; b < t.bodyBackCount(); ++b) {
    ASSERT_EQ(pos[start + b], t.bodyBackPositions[b]);
    ASSERT_EQ(mesh.uvs[start + b], t.bodyBackUVs[b]);
  }

  // Vertices no triangle uses (hole interiors, outer back-block and outline rim copies) keep
  // (0, 0, 1); the face looks at the camera.
  std::vector<bool> used(pos.size());
  for (int32_t i : t.allIndices) used[i] = true;
  int unused = 0;
  for (size_t i = 0; i < pos.size(); ++i)
    if (!used[i]) {
      ++unused;
      ASSERT_EQ(mesh.neutral.normals[i], (Vec3f{0, 0, 1}));
    }
  EXPECT_GT(unused, 0);
  const int centre = 60 * ghost::gridColumns + 80;  // (0, 0.36)
  EXPECT_GT(mesh.neutral.normals[centre].z, 0.99f);
  EXPECT_LT(mesh.neutral.normals[n + centre].z, -0.99f);

  for (int k = 0; k < n; ++k) {
    const float g = std::pow(ghost::occlusion(t.rest[k]), 2.2f);
    ASSERT_EQ(mesh.colors[k], (Vec3f{g, g, g}));
    ASSERT_EQ(mesh.colors[n + k], (Vec3f{0.03f, 0.03f, 0.03f}));
  }
  std::map<float, int> rimClasses;
  for (int i = 0; i < r; ++i) {
    const float g = mesh.colors[2 * n + i].x;
    ++rimClasses[g];
    ASSERT_EQ(mesh.colors[2 * n + r + i].x, 0.5f * g);
    const Point2 p = t.rest[t.rimSource[i]];
    if (std::fabs(ghost::eyeMetric(p) - 1) < 1e-5f) {
      ASSERT_EQ(g, 0.05f);
    }
    if (t.rimSource[i] >= ghost::gridCount) {
      ASSERT_EQ(g, 0.02f);
    }
  }
  EXPECT_EQ(rimClasses, (std::map<float, int>{{0.02f, 76}, {0.05f, 288}, {0.8f, 680}}));
  for (int b = 0; b < t.bodyBackCount(); ++b) ASSERT_EQ(mesh.colors[start + b], (Vec3f{1, 1, 1}));
  EXPECT_EQ(ghost::rimShade({0.179f, -0.1f}), 0.02f);  // the mouth bound is 0.16 + 0.02
  EXPECT_EQ(ghost::rimShade({0.18f, -0.1f}), 0.8f);
}

}  // namespace
}  // namespace larkspire
