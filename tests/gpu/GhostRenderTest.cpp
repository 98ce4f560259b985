// The cartoon ghost drawn on the GL device at the output size through the scene manager: coverage,
// the eyeballs in their holes, the mouth opening onto its dark backing, and a set of images of its
// shapes under two looks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "CharacterRender.h"

namespace larkspire {
namespace {

using namespace testing;
using GhostRender = CharacterRender<CharacterModelType::cartoonGhost>;

TEST_F(GhostRender, OpaqueSheetOverATransparentBackground) {
  ASSERT_EQ(manager_->maskNode, manager_->ghostRootNode);
  gpu::RenderedFrame f = render();
  ASSERT_FALSE(f.bgra.empty());
  for (auto xy :
       {std::pair{0, 0}, {imageWidth - 1, 0}, {0, imageHeight - 1}, {imageWidth - 1, imageHeight - 1}})
    EXPECT_EQ(at(f, xy).a, 0);
  // The sheet between the eyes and on the cheeks is opaque and lit.
  for (auto xy :
       {project(0, 0.2, 0.5), project(0.36, 0.0, 0.5), project(-0.36, 0.0, 0.5), project(0, -0.6, 0.3)}) {
    const Pixel p = at(f, xy);
    EXPECT_EQ(p.a, 255) << xy.first << ", " << xy.second;
    EXPECT_GT(p.brightest(), 20) << xy.first << ", " << xy.second;
  }
  // Nothing above the head or beside the skirt.
  EXPECT_EQ(at(f, project(0, 1.1, 0)).a, 0);
  EXPECT_EQ(at(f, project(1.3, -0.5, 0)).a, 0);
}

TEST_F(GhostRender, BothEyeballsShowInTheirHoles) {
  gpu::RenderedFrame f = render();
  for (double side : {1.0, -1.0}) {
    const double ex = 0.28 * side, ey = 0.36;
    const Pixel pupil = at(f, project(ex, ey, 0.433));
    const Pixel iris = at(f, project(ex, ey - 0.058, 0.42));
    const Pixel sclera = at(f, project(ex + 0.11 * side, ey, 0.38));
    for (const Pixel& p : {pupil, iris, sclera}) EXPECT_EQ(p.a, 255) << side;
    // A dark pupil in a green iris on a white eyeball.
    EXPECT_LT(pupil.brightest(), 20) << side;
    EXPECT_GT(iris.g, iris.r + 5) << side;
    EXPECT_GT(iris.g, iris.b + 5) << side;
    EXPECT_GT(sclera.brightest(), iris.brightest()) << side;
    EXPECT_LT(std::abs(sclera.r - sclera.b), 12) << side;
  }
}

TEST_F(GhostRender, JawOpenShowsTheDarkMouthBacking) {
  // The camera sees world (0, -0.165, 0.52) through this pixel: the sheet just below the mouth at
  // rest; with the jaw open, the dark constant capsule behind the slit.
  const auto xy = project(0, -0.165, 0.52);
  const Pixel closed = at(render(), xy);
  EXPECT_EQ(closed.a, 255);
  EXPECT_GT(closed.brightest(), 20);
  setShape("jawopen", 1);
  const Pixel open = at(render(), xy);
  EXPECT_EQ(open.a, 255);
  EXPECT_LE(open.brightest(), 5);
}

TEST_F(GhostRender, WritesImagesOfShapesUnderTwoLooks) {
  const LightingSettings looks[] = {LightingSettings::presets()[0], LightingSettings::presets()[1]};
  writeShapeImages("ghost", looks, {"neutral", "jawOpen", "eyeBlinkLeft", "mouthSmileLeft", "cheekPuff"},
                   [&](const gpu::RenderedFrame& f, const std::filesystem::path& file) {
                     EXPECT_EQ(at(f, project(0, 0.2, 0.5)).a, 255) << file;
                   });
}

}  // namespace
}  // namespace larkspire
