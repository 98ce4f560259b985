// The character scene drawn on the GL device at the output size: coverage, the mouth slit,
// master level, opacity, and a set of images of the mask under every built-in look.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "CharacterRender.h"
#include "scene/characters/TheatricalMaskGeometry.h"

namespace larkspire {
namespace {

using namespace testing;
using MaskSceneRender = CharacterRender<CharacterModelType::theatricalMask>;

TEST_F(MaskSceneRender, NeutralMaskIsOpaqueOverATransparentBackground) {
  gpu::RenderedFrame f = render();
  ASSERT_FALSE(f.bgra.empty());
  for (auto [x, y] :
       {std::pair{0, 0}, {imageWidth - 1, 0}, {0, imageHeight - 1}, {imageWidth - 1, imageHeight - 1}})
    EXPECT_EQ(at(f, x, y).a, 0);
  Pixel centre = at(f, imageWidth / 2, imageHeight / 2);
  EXPECT_EQ(centre.a, 255);
  EXPECT_GT(centre.r + centre.g + centre.b, 0);

  int minX = imageWidth, maxX = -1, minY = imageHeight, maxY = -1;
  for (int y = 0; y < imageHeight; ++y)
    for (int x = 0; x < imageWidth; ++x)
      if (at(f, x, y).a > 0) {
        minX = std::min(minX, x), maxX = std::max(maxX, x);
        minY = std::min(minY, y), maxY = std::max(maxY, y);
      }
  // The covered box is that of the front vertices projected through the camera (0, 0, 3.2),
  // vertical field of view 45 degrees. The chin bulges forward, so the box reaches lower than
  // the outline alone would.
  double pMinX = imageWidth, pMaxX = 0, pMinY = imageHeight, pMaxY = 0;
  const double focal = (imageHeight / 2.0) / std::tan(22.5 * std::acos(-1.0) / 180);
  for (const Vec3f& v : TheatricalMaskGeometry::neutralFront()) {
    double depth = 3.2 - v.z;
    double px = imageWidth / 2.0 + v.x / depth * focal, py = imageHeight / 2.0 - v.y / depth * focal;
    pMinX = std::min(pMinX, px), pMaxX = std::max(pMaxX, px);
    pMinY = std::min(pMinY, py), pMaxY = std::max(pMaxY, py);
  }
  EXPECT_NEAR(minX, pMinX, 2);
  EXPECT_NEAR(maxX, pMaxX, 2);
  EXPECT_NEAR(minY, pMinY, 2);
  EXPECT_NEAR(maxY, pMaxY, 2);
}

TEST_F(MaskSceneRender, JawOpenOpensTheMouthSlit) {
  // The camera sees world (0, -0.53, 0.72) through this pixel: the lower lip at rest, nothing
  // once the jaw has dropped by 0.24.
  constexpr int x = imageWidth / 2, y = 819;
  EXPECT_EQ(at(render(), x, y).a, 255);
  setShape("jawopen", 1);
  EXPECT_EQ(at(render(), x, y).a, 0);
}

TEST_F(MaskSceneRender, MasterZeroIsBlack) {
  manager_->applyLighting(LightingSettings::theatrical(), 0.0f);
  gpu::RenderedFrame f = render();
  int covered = 0;
  for (int y = 0; y < imageHeight; y += 7)
    for (int x = 0; x < imageWidth; x += 7) {
      Pixel p = at(f, x, y);
      if (p.a == 0) continue;
      ++covered;
      ASSERT_LE(std::max({p.r, p.g, p.b}), 1) << x << ", " << y;
    }
  EXPECT_GT(covered, 1000);
}

TEST_F(MaskSceneRender, HalfOpacityGivesHalfAlpha) {
  manager_->maskNode->opacity = 0.5;
  Pixel centre = at(render(), imageWidth / 2, imageHeight / 2);
  EXPECT_NEAR(centre.a, 128, 3);
}

// Mean encoded luma of the covered pixels of a rectangle of the output image.
double meanLuma(const gpu::RenderedFrame& f, int x0, int y0, int x1, int y1) {
  double sum = 0;
  int count = 0;
  for (int y = y0; y < y1; y += 2)
    for (int x = x0; x < x1; x += 2) {
      const uint8_t* p = &f.bgra[(static_cast<size_t>(y) * f.width + x) * 4];
      if (p[3] != 255) continue;
      sum += 0.0722 * p[0] + 0.7152 * p[1] + 0.2126 * p[2];
      ++count;
    }
  return count ? sum / count : 0;
}

LightingSettings look(const char* name) {
  return *LightingSettings::presetMatching(name);
}

// Bands of the neutral mask in the output image: forehead, chin, and the two cheeks (screen left is
// the character's right, the side a negative keySide lights).
struct Bands {
  double high, low, screenLeft, screenRight;
};

// A look reads as its name when the side its key light comes from is clearly brighter: by 30 of 255
// levels of the encoded image (with the key fourteen times too weak, the fill, rim and sky
// flattened every look to within about 20).
TEST_F(MaskSceneRender, EachLookReadsAsItsName) {
  auto bands = [&](const LightingSettings& l) {
    manager_->applyLighting(l, 1.2f);
    const gpu::RenderedFrame f = render();
    return Bands{meanLuma(f, 820, 150, 1100, 300), meanLuma(f, 820, 800, 1100, 930),
                 meanLuma(f, 660, 380, 900, 700), meanLuma(f, 1020, 380, 1260, 700)};
  };
  const Bands under = bands(look("Under Light"));
  EXPECT_GT(under.low, under.high + 30) << "Under Light: chin " << under.low << ", forehead " << under.high;
  const Bands top = bands(look("Top Light"));
  EXPECT_GT(top.high, top.low + 30) << "Top Light: forehead " << top.high << ", chin " << top.low;
  const Bands side = bands(look("Side Light"));
  EXPECT_GT(side.screenLeft, side.screenRight + 30)
      << "Side Light: key's side " << side.screenLeft << ", other side " << side.screenRight;
}

TEST_F(MaskSceneRender, TheKeyCastsTheNoseShadow) {
  // The Side Light key sits low at the character's right (screen left), so the nose throws a
  // crescent of shadow onto the cheek at its other side.
  LightingSettings shadowed = look("Side Light");
  shadowed.shadow = 0.9;
  LightingSettings unshadowed = shadowed;
  unshadowed.shadow = 0;
  manager_->applyLighting(unshadowed, 1.2f);
  const gpu::RenderedFrame lit = render();
  manager_->applyLighting(shadowed, 1.2f);
  const gpu::RenderedFrame dark = render();
  const int x0 = 1058, y0 = 555, x1 = 1092, y1 = 605;
  const double before = meanLuma(lit, x0, y0, x1, y1), after = meanLuma(dark, x0, y0, x1, y1);
  EXPECT_LT(after, before - 20) << "beside the nose: " << before << " without shadow, " << after << " with";
  // Away from the nose the shadow changes nothing.
  EXPECT_NEAR(meanLuma(dark, 1150, 700, 1250, 780), meanLuma(lit, 1150, 700, 1250, 780), 0.5);
}

TEST_F(MaskSceneRender, TheSameFrameComesOutTheSameOnEveryLane) {
  // Strong shadows from below, read per vertex: a lane that samples its shadow map before the map
  // is drawn shows a torn shadow in some frames.
  manager_->applyLighting(look("Under Light"), 1.2f);
  setShape("jawopen", 1);
  const gpu::RenderedFrame first = render();
  for (int i = 0; i < 11; ++i) {
    const gpu::RenderedFrame again = render();
    ASSERT_TRUE(again.bgra == first.bgra) << "frame " << i + 1 << " differs";
  }
}

TEST_F(MaskSceneRender, WritesImagesOfShapesUnderEveryLook) {
  writeShapeImages("mask", LightingSettings::presets(),
                   {"neutral", "jawOpen", "eyeBlinkLeft", "mouthSmileLeft", "browInnerUp"},
                   [&](const gpu::RenderedFrame& f, const std::filesystem::path& file) {
                     // Every look lights the nose ridge evenly: no black speck where shading failed
                     // (a key light beside the camera once gave NaN pixels here).
                     int darkest = 255;
                     for (int y = imageHeight / 2 - 20; y <= imageHeight / 2 + 20; ++y)
                       for (int x = imageWidth / 2 - 20; x <= imageWidth / 2 + 20; ++x) {
                         Pixel p = at(f, x, y);
                         EXPECT_EQ(p.a, 255) << file;
                         darkest = std::min(darkest, std::max({p.r, p.g, p.b}));
                       }
                     EXPECT_GT(darkest, 8) << file;
                   });
}

}  // namespace
}  // namespace larkspire
