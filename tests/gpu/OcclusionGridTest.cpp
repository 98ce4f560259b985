// Which triangles the renderer may leave out as wholly hidden behind the frame's other surfaces: only
// those it can prove hidden, never one that a sliver between occluders could show.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/OcclusionGrid.h"

namespace larkspire::gpu {
namespace {

constexpr int size = 128;  // pixels, square
const scene::Vec3 camera{0, 0, 5};

scene::Mat4 viewProjection() {
  return scene::Mat4::perspective(40, 1, 0.1, 100) * scene::Mat4::translation({0, 0, -5});
}

struct Mesh {
  std::vector<Vec3f> positions;
  std::vector<uint32_t> indices;

  // A grid of n × n quads over [x0, x1] × [y0, y1] in the plane z, its own vertices, wound to face
  // +z (the camera) or away.
  void addSheet(float x0, float x1, float y0, float y1, float z, bool facingCamera = true, int n = 16) {
    const auto base = static_cast<uint32_t>(positions.size());
    for (int j = 0; j <= n; ++j)
      for (int i = 0; i <= n; ++i)
        positions.push_back({x0 + (x1 - x0) * static_cast<float>(i) / static_cast<float>(n),
                             y0 + (y1 - y0) * static_cast<float>(j) / static_cast<float>(n), z});
    auto at = [&](int i, int j) { return base + static_cast<uint32_t>(j * (n + 1) + i); };
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        const uint32_t a = at(i, j), b = at(i + 1, j), c = at(i + 1, j + 1), d = at(i, j + 1);
        if (facingCamera)
          indices.insert(indices.end(), {a, b, c, a, c, d});
        else
          indices.insert(indices.end(), {a, c, b, a, d, c});
      }
  }
};

// Whether one triangle (facing away from the camera, as a double-sided back face is) is hidden
// behind `occluders`.
bool hidden(const Mesh& occluders, std::vector<Vec3f> triangle, OcclusionGrid& grid) {
  grid.begin(size, size, viewProjection());
  const OcclusionGrid::Surface surface{occluders.indices};
  grid.addOccluders({std::span(&surface, 1), occluders.positions, {}, camera});
  const std::vector<uint32_t> indices{0, 1, 2};
  std::vector<uint8_t> out;
  grid.markHidden(indices, triangle, {}, out);
  return out.size() == 1 && out[0];
}

std::vector<Vec3f> smallTriangle(float x, float y, float z) {
  return {{x - 0.1f, y - 0.1f, z}, {x, y + 0.1f, z}, {x + 0.1f, y - 0.1f, z}};
}

TEST(OcclusionGrid, OnlyWhatTheOccludersProvablyCoverIsHidden) {
  Mesh sheet;
  sheet.addSheet(-1, 1, -1, 1, 0);
  // Two halves apart by a sliver far narrower than a pixel (about 0.02 px), each with its own
  // vertices: a few samples see through it.
  Mesh split;
  split.addSheet(-1, -0.0003f, -1, 1, 0, true, 8);
  split.addSheet(0.0003f, 1, -1, 1, 0, true, 8);
  Mesh away;
  away.addSheet(-1, 1, -1, 1, 0, false);
  Mesh beyondFar;
  beyondFar.addSheet(-30, 30, -30, 30, -200);
  struct Case {
    std::string name;
    const Mesh& occluders;
    std::vector<Vec3f> triangle;
    bool hidden;
  } cases[] = {
      {"behind the middle", sheet, smallTriangle(0.2f, 0.1f, -0.5f), true},
      {"just behind", sheet, smallTriangle(0.2f, 0.1f, -0.01f), true},
      {"in front", sheet, smallTriangle(0.2f, 0.1f, 0.5f), false},
      {"across the outline", sheet, smallTriangle(0.95f, 0.1f, -0.5f), false},
      {"outside the outline", sheet, smallTriangle(1.5f, 0.1f, -0.5f), false},
      {"behind a sliver between two halves", split, smallTriangle(0.0f, 0.1f, -0.5f), false},
      {"behind one half, away from the sliver", split, smallTriangle(-0.5f, 0.1f, -0.5f), true},
      {"behind a sheet facing away (culled)", away, smallTriangle(0.2f, 0.1f, -0.5f), false},
      {"behind a sheet beyond the far plane", beyondFar, smallTriangle(0.2f, 0.1f, -300), false},
      {"partly behind the camera", sheet, {{0, 0, -0.5f}, {0, 0.1f, 10}, {0.1f, 0, -0.5f}}, false},
  };
  OcclusionGrid grid;
  for (const Case& c : cases) EXPECT_EQ(hidden(c.occluders, c.triangle, grid), c.hidden) << c.name;
}

TEST(OcclusionGrid, EachFrameJudgesByItsOwnPositionsAndIndices) {
  OcclusionGrid grid;
  const auto behindCentre = smallTriangle(0.0f, 0.0f, -0.5f);
  Mesh sheet;
  sheet.addSheet(-1, 1, -1, 1, 0);
  EXPECT_TRUE(hidden(sheet, behindCentre, grid));
  // Two quads taken out of the middle: a hole.
  Mesh holed = sheet;
  holed.indices.erase(holed.indices.begin() + (8 * 16 + 8) * 6, holed.indices.begin() + (8 * 16 + 10) * 6);
  EXPECT_FALSE(hidden(holed, behindCentre, grid));
  // The same triangles (their edges found once) moved aside, then back.
  for (Vec3f& p : sheet.positions) p.x += 3;
  EXPECT_FALSE(hidden(sheet, behindCentre, grid));
  for (Vec3f& p : sheet.positions) p.x -= 3;
  EXPECT_TRUE(hidden(sheet, behindCentre, grid));
}

}  // namespace
}  // namespace larkspire::gpu
