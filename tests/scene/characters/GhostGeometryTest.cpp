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

// The shape's formulas written out again, in single precision and apart from the code under test,
// so that a wrong constant, sign or term in the code shows against them.
namespace reference {

float smoothstep(float e0, float e1, float v) {
  const float t = std::clamp((v - e0) / (e1 - e0), 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

float halfWidth(float y) {
  if (y > 0.35f) {
    const float t = std::min((y - 0.35f) / 0.6f, 1.0f);
    return 0.58f * std::sqrt(std::max(0.0f, 1.0f - t * t));
  }
  return 0.58f + 0.5f * std::pow((0.35f - y) / 1.15f, 1.6f);
}

float mouthLine(float x) {
  const float t = std::fabs(x) / 0.16f;
  if (t <= 1.0f) return 0.015f * t * t - 0.1f;
  const float s = t - 1.0f;
  return (2.0f * s + 1.0f) * 0.015f * std::exp(s * s / -0.03f) - 0.1f;
}

Point2 eyeOnTheSideOf(float x) {
  return {x >= 0.0f ? 0.28f : -0.28f, 0.36f};
}

float gaussian(float x, float y, float cx, float cy, float sx, float sy) {
  const float a = (x - cx) / sx, b = (y - cy) / sy;
  return std::exp(-0.5f * (a * a + b * b));
}

float height(Point2 p) {
  const float x = p.x, y = p.y;
  const float hw = halfWidth(y);
  const float u = std::fabs(x) / std::max(hw, 0.05f);
  const float k = std::min(hw / 0.58f, 1.0f);
  const Point2 eye = eyeOnTheSideOf(x);
  const float m = std::hypot(x - eye.x, y - eye.y) / 0.155f;
  const float uc = std::min(u, 1.0f);
  const float dome = 0.52f * k * std::sqrt(std::max(0.0f, 1.0f - uc * uc));
  const float socket = -0.28f * std::exp(-std::pow((m - 0.2f) / 0.45f, 2.0f));
  const float ridge = 0.045f * std::exp(-std::pow((m - 1.0f) / 0.22f, 2.0f));
  const float cheeks =
      0.05f * (gaussian(x, y, 0.36f, 0.14f, 0.18f, 0.14f) + gaussian(x, y, -0.36f, 0.14f, 0.18f, 0.14f));
  const float ripple =
      (0.045f * std::cos(12.0f * x) + 0.03f * std::cos(6.0f * x)) * smoothstep(0.1f, -0.6f, y);
  const float bevel = -0.15f * k * std::pow(smoothstep(0.85f, 1.02f, u), 2.0f);
  return ((((dome + socket + ridge) + cheeks) + ripple) + bevel);
}

// The rest point of a grid vertex off the mouth row and away from the eye holes.
Point2 gridPoint(int row, int column) {
  const float v = static_cast<float>(row) / 180.0f, u = static_cast<float>(column) / 160.0f;
  const float y0 = 0.945f - 1.745f * v;
  const float a = 2.0f * (u * 3.1415925f);
  const float waves = 0.08f * std::sin(5.0f * a) + 0.03f * std::sin(9.0f * a);
  return {halfWidth(y0) * (2.0f * u - 1.0f), y0 + smoothstep(-0.2f, -0.8f, y0) * waves};
}

Vec3f bodyBack(int row, int column) {
  const float y0 = 0.945f - 1.745f * (static_cast<float>(row) / 180.0f);
  const float edge = height(gridPoint(row, 0));
  const float k = std::min(halfWidth(y0) / 0.58f, 1.0f);
  const float w = smoothstep(0.1f, -0.6f, y0);
  const Point2 p = gridPoint(row, column);
  const float s = 2.0f * static_cast<float>(column) / 160.0f - 1.0f;
  const float q = std::sqrt(std::max(0.0f, 1.0f - s * s));
  return {p.x, p.y, edge - 0.4f * k * q - q * w * 0.03f * std::cos(10.0f * p.x)};
}

// The displacement of one morph-target entry at rest point p of a vertex on the lower lip or not.
Vec3f displacement(std::string_view name, Point2 p, bool lower) {
  float s = 0;
  std::string_view shape = name;
  if (name.ends_with("Left")) {
    s = 1;
    shape.remove_suffix(4);
  } else if (name.ends_with("Right")) {
    s = -1;
    shape.remove_suffix(5);
  }
  const float x = p.x, y = p.y;
  const float m = mouthLine(x);
  const float t = std::fabs(x) / 0.16f;
  auto across = [&](float gamma) { return t < 1.0f ? std::pow(1.0f - t * t, gamma) : 0.0f; };
  const float side = (std::tanh(s * x / 0.06f) + 1.0f) / 2.0f;
  auto below = [&](float sigma) { return m - y < 0.0f ? 1.0f : std::exp(-(m - y) / sigma); };
  auto above = [&](float sigma) { return y - m < 0.0f ? 1.0f : std::exp(-(y - m) / sigma); };
  auto G = [&](float cx, float cy, float sx, float sy) { return gaussian(x, y, cx, cy, sx, sy); };
  auto bell = [](float d, float sigma) { return std::exp(-(d / sigma) * (d / sigma)); };
  const float ex = 0.28f * s, ey = 0.36f;
  const Vec3f none{};

  if (shape == "mouthSmile") {
    const float a = bell(s * x - 0.168f, 0.12f), b = bell(s * x - 0.136f, 0.22f);
    const float w = bell(y - m, y - m >= 0.0f ? 0.11f : 0.09f);
    const float c = G(0.27f * s, 0.0f, 0.15f, 0.12f);
    return {s * (0.048f * a + 0.008f * b) * w, 0.022f * c + (0.062f * a + 0.018f * b) * w,
            0.018f * c + 0.01f * a * w};
  }
  if (shape == "mouthFrown") {
    const float aw = bell(s * x - 0.16f, 0.12f) * bell(y - m, 0.1f);
    return {0.0f, -0.06f * aw, -0.01f * aw};
  }
  if (shape == "mouthDimple") {
    const float g = G(0.16f * s, -0.085f, 0.08f, 0.06f);
    return {-0.02f * s * g, 0.0f, -0.02f * g};
  }
  if (shape == "mouthStretch") {
    const float g = G(0.16f * s, -0.085f, 0.1f, 0.08f);
    return {0.045f * s * g, -0.01f * g, 0.0f};
  }
  if (shape == "mouthPress") return {0.0f, 0.0f, -0.02f * G(0.16f * s, -0.085f, 0.08f, 0.06f)};
  if (shape == "mouthLowerDown") {
    if (!lower) return none;
    const float q = across(1.3f) * side * below(0.14f);
    return {0.0f, -0.06f * q, -0.008f * q};
  }
  if (shape == "mouthUpperUp")
    return lower ? none : Vec3f{0.0f, 0.04f * across(1.3f) * side * above(0.1f), 0.0f};
  if (shape == "jaw") return lower ? Vec3f{0.055f * s * bell(x, 0.28f) * below(0.18f), 0.0f, 0.0f} : none;
  if (shape == "mouth") return {0.05f * s * G(0.0f, -0.1f, 0.28f, 0.16f), 0.0f, 0.0f};
  if (shape == "browDown") {
    const float g = G(0.26f * s, 0.5f, 0.16f, 0.12f);
    return {-0.015f * s * g, -0.06f * g, 0.02f * g};
  }
  if (shape == "browOuterUp") return {0.0f, 0.06f * G(0.4f * s, 0.48f, 0.15f, 0.12f), 0.0f};
  if (shape == "cheekSquint") {
    const float g = G(0.32f * s, 0.12f, 0.15f, 0.12f);
    return {0.0f, 0.04f * g, 0.03f * g};
  }
  if (shape == "noseSneer") {
    const float g = G(0.12f * s, 0.18f, 0.1f, 0.12f);
    return {0.0f, 0.04f * g, 0.02f * g};
  }
  const float a = ((x - ex) / 0.16f) * ((x - ex) / 0.16f);
  auto lid = [&](float centre) {
    const float b = (y - centre) / 0.12f;
    return std::exp(-a) * std::exp(-0.5f * (a + b * b));
  };
  if (shape == "eyeBlink") {
    if (!(y - ey > -0.02f)) return none;
    const float g = lid(ey + 0.1f);
    return {0.0f, -0.08f * g, 0.015f * g};
  }
  if (shape == "eyeSquint") {
    const float gU = y > ey ? lid(ey + 0.1f) : 0.0f;
    const float gL = y < ey ? lid(ey - 0.1f) : 0.0f;
    return {0.0f, 0.035f * gL - 0.035f * gU, 0.015f * (gL + gU)};
  }
  if (shape == "eyeWide") {
    const float wx = x - ex, wy = y - ey, r = std::hypot(wx, wy);
    if (!(r > 0.05f && r < 0.35f)) return none;
    const float g = bell(r - 0.155f, 0.1f);
    return {0.025f * g * wx / r, 0.025f * g * wy / r, 0.0f};
  }
  const float pucker = bell(x, 0.24f) * bell(y - m, 0.12f);
  if (shape == "jawOpen") {
    if (!(t < 1.0f)) return none;
    if (lower) {
      const float q = across(0.8f) * below(0.16f);
      return {0.0f, -0.15f * q, -0.04f * q};
    }
    return {0.0f, 0.02f * across(1.2f) * above(0.1f), 0.0f};
  }
  if (shape == "jawForward") return lower ? Vec3f{0.0f, 0.0f, 0.045f * bell(x, 0.28f) * below(0.16f)} : none;
  if (shape == "mouthClose")
    return {0.0f, std::exp(-std::fabs(y - m) / 0.03f) * across(1.3f) * (lower ? 0.006f : -0.006f), 0.0f};
  if (shape == "mouthPucker") return {-0.3f * x * pucker, 0.0f, 0.012f * pucker};
  if (shape == "mouthFunnel")
    return {-0.22f * x * pucker, std::exp(-std::fabs(y - m) / 0.1f) * across(1.3f) * (lower ? -0.05f : 0.02f),
            0.01f * pucker};
  if (shape == "mouthShrugLower") return lower ? Vec3f{0.0f, 0.02f * across(1.3f) * below(0.1f), 0.0f} : none;
  if (shape == "mouthShrugUpper")
    return lower ? none : Vec3f{0.0f, 0.015f * across(1.3f) * above(0.1f), 0.0f};
  if (shape == "mouthRollLower") {
    if (!lower) return none;
    const float q = across(1.3f) * below(0.06f);
    return {0.0f, 0.008f * q, -0.008f * q};
  }
  if (shape == "mouthRollUpper") {
    if (lower) return none;
    const float q = across(1.3f) * above(0.06f);
    return {0.0f, -0.008f * q, -0.008f * q};
  }
  if (shape == "browInnerUp") {
    const float g = std::exp(
        -0.5f * (std::pow((y - 0.52f) / 0.12f, 2.0f) + std::pow((std::fabs(x) - 0.12f) / 0.14f, 2.0f)));
    return {0.0f, 0.065f * g, 0.015f * g};
  }
  if (shape == "cheekPuff") {
    const float g = G(0.36f, -0.05f, 0.16f, 0.18f) + G(-0.36f, -0.05f, 0.16f, 0.18f);
    return {x >= 0.0f ? 0.045f * g : -0.045f * g, 0.0f, 0.085f * g};
  }
  if (shape == "tongueOut") {
    if (!lower || !(t < 0.8f)) return none;
    const float q = std::cos((t / 0.8f) * 3.1415925f * 0.5f) * below(0.1f);
    return {0.0f, -0.05f * q, 0.04f * q};
  }
  ADD_FAILURE() << "no reference for " << name;
  return none;
}

}  // namespace reference

// Within single-precision rounding of the reference: a wrong formula is off by far more.
void expectNear(Vec3f got, Vec3f want, const std::string& where) {
  auto near = [](float a, float b) { return std::fabs(a - b) <= 2e-6f + 1e-5f * std::fabs(b); };
  EXPECT_TRUE(near(got.x, want.x) && near(got.y, want.y) && near(got.z, want.z))
      << where << ": (" << got.x << ", " << got.y << ", " << got.z << "), want (" << want.x << ", " << want.y
      << ", " << want.z << ")";
}

// Every displacement at the centre of its shape and at two points beside it, for a lower-lip vertex
// and another; the height off the axis (the sockets, the eye rims, the cheeks, the skirt, the edge) and
// the body back on the skirt.
TEST(GhostShape, FormulasAgreeWithAReferenceOffTheAxis) {
  const std::map<std::string_view, Point2> centres = {
      {"mouthSmile", {0.16f, -0.085f}},
      {"mouthFrown", {0.16f, -0.085f}},
      {"mouthDimple", {0.16f, -0.085f}},
      {"mouthStretch", {0.16f, -0.085f}},
      {"mouthPress", {0.16f, -0.085f}},
      {"mouthLowerDown", {0.05f, -0.13f}},
      {"mouthUpperUp", {0.05f, -0.07f}},
      {"jaw", {0.0f, -0.15f}},
      {"mouth", {0.0f, -0.1f}},
      {"browDown", {0.26f, 0.5f}},
      {"browOuterUp", {0.4f, 0.48f}},
      {"cheekSquint", {0.32f, 0.12f}},
      {"noseSneer", {0.12f, 0.18f}},
      {"eyeBlink", {0.28f, 0.46f}},
      {"eyeSquint", {0.28f, 0.27f}},
      {"eyeWide", {0.28f, 0.515f}},
      {"jawOpen", {0.0f, -0.1f}},
      {"jawForward", {0.0f, -0.12f}},
      {"mouthClose", {0.0f, -0.1f}},
      {"mouthPucker", {0.0f, -0.1f}},
      {"mouthFunnel", {0.0f, -0.1f}},
      {"mouthShrugLower", {0.0f, -0.12f}},
      {"mouthShrugUpper", {0.0f, -0.08f}},
      {"mouthRollLower", {0.0f, -0.12f}},
      {"mouthRollUpper", {0.0f, -0.08f}},
      {"browInnerUp", {0.12f, 0.52f}},
      {"cheekPuff", {0.36f, -0.05f}},
      {"tongueOut", {0.0f, -0.1f}},
  };
  const auto& table = ghost::blendShapeDisplacements();
  ASSERT_EQ(table.size(), 44u);
  for (const auto& entry : table) {
    std::string_view shape = entry.name;
    float s = 1;
    if (shape.ends_with("Left")) {
      shape.remove_suffix(4);
    } else if (shape.ends_with("Right")) {
      shape.remove_suffix(5);
      s = -1;
    }
    ASSERT_TRUE(centres.contains(shape)) << entry.name;
    const Point2 c = centres.at(shape);
    const Point2 centre{s * c.x, c.y};
    EXPECT_TRUE(reference::displacement(entry.name, centre, false) != Vec3f{} ||
                reference::displacement(entry.name, centre, true) != Vec3f{})
        << entry.name << " moves nothing at its centre";
    for (Point2 p :
         {centre, Point2{centre.x + 0.05f, centre.y - 0.04f}, Point2{centre.x - 0.03f, centre.y + 0.05f}})
      for (bool lower : {false, true}) {
        const Vec3f want = reference::displacement(entry.name, p, lower);
        expectNear(entry.displacement(p, lower), want,
                   std::string(entry.name) + " at " + std::to_string(p.x) + ", " + std::to_string(p.y) +
                       (lower ? " (lower lip)" : ""));
      }
  }

  const Point2 heights[] = {
      {0.30f, 0.40f},  {-0.26f, 0.33f},                    // in the sockets
      {0.40f, 0.47f},  {-0.16f, 0.30f},                    // either side of the eye rims
      {0.36f, 0.14f},  {-0.30f, 0.20f},                    // the cheeks
      {0.30f, -0.50f}, {-0.55f, -0.70f}, {0.10f, -0.35f},  // the skirt and its ripple
      {0.80f, -0.40f}, {-0.50f, 0.60f},                    // at the edge, where the bevel takes over
  };
  for (Point2 p : heights) EXPECT_NEAR(ghost::height(p), reference::height(p), 2e-6f) << p.x << ", " << p.y;

  const ghost::Topology& t = ghost::topology();
  for (auto [row, column] :
       {std::pair{120, 130}, std::pair{150, 40}, std::pair{170, 100}, std::pair{179, 75}}) {
    const int b = (row - 1) * (ghost::gridColumns - 2) + (column - 1);
    expectNear(t.bodyBackPositions[b], reference::bodyBack(row, column),
               "body back at row " + std::to_string(row) + ", column " + std::to_string(column));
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
