// Which triangles the renderer draws with the colour shaded per vertex and which per pixel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "gpu/ShadingSplit.h"

namespace larkspire::gpu {
namespace {

// A 4 × 4-quad sheet in the plane z = 0, wound counter-clockwise seen from +z, normals +z, shaded by
// a function of the position (the same grey in red, green and blue), and lit by the shadowed light
// by another.
struct Sheet {
  static constexpr int n = 4;
  std::vector<Vec3f> positions, normals;
  std::vector<uint32_t> indices;
  std::function<float(const Vec3f&)> shade = [](const Vec3f& p) { return 0.3f + 0.05f * p.x; };
  std::function<float(const Vec3f&)> visibility = [](const Vec3f&) { return 1.0f; };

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
  }

  std::vector<float> colours(const std::vector<Vec3f>& points) const {
    std::vector<float> out;
    for (const Vec3f& p : points) out.insert(out.end(), {shade(p), shade(p), shade(p), visibility(p)});
    return out;
  }

  // Both steps, shading the vertices and the centres as the renderer's capture would.
  ShadingSplit split(scene::Vec3 eye, bool doubleSided = false, scene::Mat4 world = {},
                     bool shadeCentres = true, std::span<const uint8_t> hidden = {}) const {
    const std::vector<float> vertices = colours(positions);
    ShadingSplitInput in{indices, positions, normals, {}, {}, world, {}, eye, doubleSided, hidden};
    ShadingSplit out;
    out.classify(in);
    for (std::size_t f = 0; f < 2; ++f)
      if (out.candidatesFacing[f]) in.shaded[f] = vertices;
    const std::vector<float> centres = colours(out.centrePositions);
    out.finish(in, shadeCentres ? std::span<const float>(centres) : std::span<const float>());
    return out;
  }
};

std::size_t triangles(const std::vector<uint32_t>& list) {
  return list.size() / 3;
}

TEST(ShadingSplit, ShadingThatInterpolatesExactlyIsAllSmooth) {
  const ShadingSplit s = Sheet().split({0, 0, 10});
  EXPECT_EQ(triangles(s.smooth[0]), 32u);
  EXPECT_TRUE(s.detail[0].empty() && s.smooth[1].empty() && s.detail[1].empty() && s.edgeOn.empty());
}

TEST(ShadingSplit, ABrightSpotBetweenCornersIsDetailAndTheRestSmooth) {
  Sheet sheet;
  sheet.shade = [](const Vec3f& p) { return 0.3f + 0.5f * std::exp(-(p.x * p.x + p.y * p.y) / 0.5f); };
  const ShadingSplit s = sheet.split({0, 0, 10});
  EXPECT_GE(triangles(s.detail[0]), 6u);  // those around the spot's centre
  EXPECT_LT(triangles(s.detail[0]), 32u);
  EXPECT_EQ(triangles(s.detail[0]) + triangles(s.smooth[0]), 32u);
  // Not shaded at their centres, the candidates are detail.
  EXPECT_EQ(triangles(Sheet().split({0, 0, 10}, false, {}, false).detail[0]), 32u);
}

TEST(ShadingSplit, AShadowEdgeAcrossCornersIsDetailWhateverTheCentresShow) {
  Sheet sheet;
  sheet.visibility = [](const Vec3f& p) { return p.x > 0.5f ? 0.3f : 1.0f; };
  const ShadingSplit s = sheet.split({0, 0, 10});
  // The column of quads the edge crosses, and the ring around them.
  EXPECT_GE(triangles(s.detail[0]), 8u);
  EXPECT_LT(triangles(s.detail[0]), 32u);
}

TEST(ShadingSplit, AGrazingViewOrBentNormalsAreDetail) {
  Sheet bent;
  bent.normals[2 * 5 + 2] = {0.7071f, 0, 0.7071f};
  EXPECT_FALSE(bent.split({0, 0, 10}).detail[0].empty());
  const ShadingSplit grazing = Sheet().split({100, 0, 5});
  EXPECT_TRUE(grazing.smooth[0].empty());
  EXPECT_EQ(triangles(grazing.detail[0]), 32u);
}

TEST(ShadingSplit, FacingDecidesWhatIsDrawnAndHow) {
  const Sheet sheet;
  // Seen from behind: culled faces are dropped; double-sided ones are the back faces' parts, their
  // centres shaded with the normal turned.
  const ShadingSplit culled = sheet.split({0, 0, -10});
  EXPECT_TRUE(culled.smooth[0].empty() && culled.detail[0].empty() && culled.smooth[1].empty() &&
              culled.detail[1].empty());
  const ShadingSplit behind = sheet.split({0, 0, -10}, true);
  EXPECT_EQ(triangles(behind.smooth[1]), 32u);
  ASSERT_FALSE(behind.centreNormals.empty());
  EXPECT_LT(behind.centreNormals[0].z, 0);
  // Only the candidates' vertices are to be shaded, for the facing they are drawn with.
  EXPECT_TRUE(behind.candidateVertices[0].empty());
  EXPECT_EQ(behind.candidateVertices[1].size(), 25u);
  // Triangles that other surfaces hide are dropped, whichever way they face: with the bottom row
  // hidden, its five lowest vertices are not shaded either.
  std::vector<uint8_t> hidden(32, 0);
  std::fill(hidden.begin(), hidden.begin() + 8, 1);
  const ShadingSplit rowHidden = sheet.split({0, 0, -10}, true, {}, true, hidden);
  EXPECT_EQ(triangles(rowHidden.smooth[1]), 24u);
  ASSERT_EQ(rowHidden.candidateVertices[1].size(), 20u);
  EXPECT_EQ(rowHidden.candidateVertices[1].front(), 5u);
  EXPECT_EQ(triangles(sheet.split({0, 0, 10}, false, {}, true, hidden).smooth[0]), 24u);
  // Seen in its own plane the rasteriser decides: per pixel, culled by the material's rule or not.
  EXPECT_EQ(triangles(sheet.split({100, 0, 0}).detail[0]), 32u);
  EXPECT_EQ(triangles(sheet.split({100, 0, 0}, true).edgeOn), 32u);
  // A mirroring pose mirrors the winding and the front-face rule alike: still the front faces.
  EXPECT_EQ(triangles(sheet.split({0, 0, 10}, false, scene::Mat4::scaling({-1, 1, 1})).smooth[0]), 32u);
}

TEST(ShadingSplit, InputsThatDoNotMatchAreDrawnPerPixel) {
  Sheet sheet;
  sheet.normals.pop_back();
  EXPECT_EQ(triangles(sheet.split({0, 0, 10}).detail[0]), 32u);
  EXPECT_EQ(triangles(sheet.split({0, 0, 10}, true).edgeOn), 32u);
}

}  // namespace
}  // namespace larkspire::gpu
