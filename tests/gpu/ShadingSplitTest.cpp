// Which triangles the renderer draws with the per-vertex shading and which per pixel.
#include <gtest/gtest.h>

#include <vector>

#include "gpu/ShadingSplit.h"

namespace larkspire::gpu {
namespace {

// A 4 × 4-quad sheet in the plane z = 0, wound counter-clockwise seen from +z, normals +z; the eye
// on the +z axis.
struct Sheet {
  static constexpr int n = 4;
  std::vector<Vec3f> positions, normals;
  std::vector<uint32_t> indices;
  std::vector<float> visibility;

  Sheet() {
    for (int y = 0; y <= n; ++y)
      for (int x = 0; x <= n; ++x) {
        positions.push_back({static_cast<float>(x) - 2, static_cast<float>(y) - 2, 0});
        normals.push_back({0, 0, 1});
      }
    auto at = [](int x, int y) { return static_cast<uint32_t>(y * (n + 1) + x); };
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x)
        indices.insert(indices.end(),
                       {at(x, y), at(x + 1, y), at(x + 1, y + 1), at(x, y), at(x + 1, y + 1), at(x, y + 1)});
    visibility.assign(positions.size(), 1.0f);
  }

  ShadingSplit split(scene::Vec3 eye, bool doubleSided = false, bool withBack = false) const {
    ShadingSplitInput in{indices, positions, normals, {visibility, {}}, {}, {}, eye, doubleSided};
    if (withBack) in.visibility[1] = visibility;
    ShadingSplit out;
    splitShading(in, out);
    return out;
  }
};

std::size_t triangles(const std::vector<uint32_t>& list) {
  return list.size() / 3;
}

TEST(ShadingSplit, ASheetInFullLightFacingTheEyeIsAllSmooth) {
  const ShadingSplit s = Sheet().split({0, 0, 10});
  EXPECT_EQ(triangles(s.smooth[0]), 32u);
  EXPECT_TRUE(s.detail[0].empty() && s.smooth[1].empty() && s.detail[1].empty() && s.edgeOn.empty());
}

TEST(ShadingSplit, AShadowEdgeMakesItsTrianglesAndTheRingAroundThemDetail) {
  Sheet sheet;
  sheet.visibility[2 * 5 + 2] = 0.3f;  // the centre vertex lies in shadow
  const ShadingSplit s = sheet.split({0, 0, 10});
  // The 6 triangles around the centre, and every triangle touching one of their corners.
  EXPECT_EQ(triangles(s.detail[0]) + triangles(s.smooth[0]), 32u);
  EXPECT_GT(triangles(s.detail[0]), 6u);
  EXPECT_LT(triangles(s.detail[0]), 32u);
  // A change below the spread that counts as one edge leaves it smooth.
  sheet.visibility[2 * 5 + 2] = 0.995f;
  EXPECT_TRUE(sheet.split({0, 0, 10}).detail[0].empty());
}

TEST(ShadingSplit, BentNormalsAndGrazingViewsAreDetail) {
  Sheet bent;
  bent.normals[2 * 5 + 2] = {0.7071f, 0, 0.7071f};
  EXPECT_FALSE(bent.split({0, 0, 10}).detail[0].empty());
  // The eye far off to the side sees every vertex nearly edge-on.
  const ShadingSplit grazing = Sheet().split({100, 0, 5});
  EXPECT_TRUE(grazing.smooth[0].empty());
  EXPECT_EQ(triangles(grazing.detail[0]), 32u);
}

TEST(ShadingSplit, FacingDecidesWhatIsDrawnAndHow) {
  Sheet sheet;
  // Seen from behind: culled faces are dropped; double-sided ones are the back faces' parts.
  ShadingSplit behind = sheet.split({0, 0, -10});
  EXPECT_TRUE(behind.smooth[0].empty() && behind.detail[0].empty() && behind.smooth[1].empty() &&
              behind.detail[1].empty());
  behind = sheet.split({0, 0, -10}, true, true);
  EXPECT_EQ(triangles(behind.smooth[1]), 32u);
  // Seen in its own plane the rasteriser decides: per pixel, culled by the material's rule or not.
  const ShadingSplit inPlane = sheet.split({100, 0, 0});
  EXPECT_EQ(triangles(inPlane.detail[0]), 32u);
  EXPECT_EQ(triangles(sheet.split({100, 0, 0}, true).edgeOn), 32u);
  // A mirroring pose mirrors the winding and the front-face rule alike: still the front faces.
  ShadingSplitInput in{
      sheet.indices, sheet.positions, sheet.normals, {sheet.visibility, {}}, {}, {}, {0, 0, 10}, false};
  in.world = scene::Mat4::scaling({-1, 1, 1});
  ShadingSplit mirrored;
  splitShading(in, mirrored);
  EXPECT_EQ(triangles(mirrored.smooth[0]), 32u);
}

TEST(ShadingSplit, InputsThatDoNotMatchAreDrawnPerPixel) {
  Sheet sheet;
  sheet.visibility.pop_back();
  EXPECT_EQ(triangles(sheet.split({0, 0, 10}).detail[0]), 32u);
  EXPECT_EQ(triangles(sheet.split({0, 0, 10}, true).edgeOn), 32u);
}

}  // namespace
}  // namespace larkspire::gpu
