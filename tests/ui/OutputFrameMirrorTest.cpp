// The output frame mirror: which views it serves, how a frame is framed for a view, and a frame of
// the device reaching a view's paint while the views of other scenes render themselves.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <vector>

#include "UITestSupport.h"
#include "gpu/GPUDevice.h"
#include "ui/OutputFrameMirror.h"
#include "ui/SceneView.h"
#include "ui/SceneViewScheduler.h"

namespace larkspire::ui {
namespace {

// Columns and rows told apart by their colour.
QImage gradientFrame(int width, int height) {
  QImage frame(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) frame.setPixel(x, y, qRgb(x * 8, y * 14, 100));
  return frame;
}

TEST(OutputFrameMirror, AFrameIsScaledToTheViewsHeightAndCentredAsItsOwnRenderWouldBe) {
  const QImage frame = gradientFrame(32, 18);
  EXPECT_EQ(OutputFrameMirror::imageForView(frame, {32, 18}).constBits(), frame.constBits())
      << "the same size shares the frame";

  struct Case {
    const char* what;
    QSize view;
    QPoint at;
    QColor expected;  // two frame columns and rows averaged, or black
  };
  const Case cases[] = {
      {"half size", {16, 9}, {0, 0}, QColor(4, 7, 100)},
      {"half size", {16, 9}, {15, 8}, QColor(244, 231, 100)},
      {"narrower: the middle, cut at the sides", {8, 9}, {0, 0}, QColor(68, 7, 100)},
      {"narrower: the middle, cut at the sides", {8, 9}, {7, 0}, QColor(180, 7, 100)},
      {"wider: black beside the frame", {24, 9}, {3, 4}, QColor(Qt::black)},
      {"wider: black beside the frame", {24, 9}, {4, 4}, QColor(4, 119, 100)},
      {"wider: black beside the frame", {24, 9}, {19, 4}, QColor(244, 119, 100)},
      {"wider: black beside the frame", {24, 9}, {20, 4}, QColor(Qt::black)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QImage image = OutputFrameMirror::imageForView(frame, c.view);
    ASSERT_EQ(image.size(), c.view);
    const QColor got = image.pixelColor(c.at);
    EXPECT_NEAR(got.red(), c.expected.red(), 2);
    EXPECT_NEAR(got.green(), c.expected.green(), 2);
    EXPECT_NEAR(got.blue(), c.expected.blue(), 2);
  }
}

class MirrorOnDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    device = gpu::Device::systemDefault();
    if (!device) GTEST_SKIP() << "no OpenGL 3.3 device";
    // The left half opaque red, the right half green at half coverage (premultiplied B,G,R,A).
    auto desc = gpu::TextureDescriptor::texture2DDescriptor(gpu::PixelFormat::BGRA8Unorm, 1920, 1080, false);
    texture = device->makeTexture(desc);
    std::vector<uint8_t> bytes(1920 * 1080 * 4);
    for (int y = 0; y < 1080; ++y)
      for (int x = 0; x < 1920; ++x) {
        uint8_t* p = &bytes[(static_cast<std::size_t>(y) * 1920 + x) * 4];
        if (x < 960) {
          p[2] = 255;
          p[3] = 255;
        } else {
          p[1] = 100;
          p[3] = 128;
        }
      }
    texture->replaceRegion(gpu::Region::make2D(0, 0, 1920, 1080), 0, bytes.data(), 1920 * 4);
    mirror = std::make_shared<OutputFrameMirror>(OutputFrameMirror::Source{
        outputScene, outputCamera, [this] { return rendering; }, [this] { return spare; }});
    scheduler.setOutputFrames(mirror);
  }

  // Lets the scheduler pass until `done` holds (at most 20 s).
  bool passUntil(const std::function<bool()>& done) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (!done() && elapsed.elapsed() < 20000) {
      scheduler.renderViews(monotonicSeconds() + 10.0);
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return done();
  }

  std::shared_ptr<gpu::Device> device;
  std::shared_ptr<gpu::Texture> texture;
  std::shared_ptr<scene::Scene> outputScene = scene::Scene::make();
  std::shared_ptr<scene::Node> outputCamera = scene::Node::make();
  bool rendering = true;
  bool spare = true;
  SceneViewScheduler scheduler;
  std::shared_ptr<OutputFrameMirror> mirror;
};

TEST_F(MirrorOnDevice, AViewOfTheOutputsSceneAndCameraPaintsTheFrameWhileTheOutputRenders) {
  SceneView preview(outputScene, outputCamera);
  SceneView otherCamera(outputScene, scene::Node::make());
  SceneView otherScene(scene::Scene::make(), outputCamera);
  for (SceneView* view : {&preview, &otherCamera, &otherScene}) {
    view->resize(480, 270);
    view->show();
    scheduler.add(view);
  }
  testing::settle();
  EXPECT_TRUE(mirror->serves(preview));
  EXPECT_FALSE(mirror->serves(otherCamera));
  EXPECT_FALSE(mirror->serves(otherScene));
  EXPECT_FALSE(mirror->wantsFrame()) << "no view asked yet";

  scheduler.renderViews(monotonicSeconds() + 10.0);
  ASSERT_TRUE(mirror->wantsFrame());
  mirror->frameCompleted(*texture, 7);
  mirror->waitUntilIdle();
  EXPECT_EQ(mirror->framesMirrored(), 1u);
  EXPECT_EQ(mirror->lastFrameNumber(), 7u);
  scheduler.renderViews(monotonicSeconds() + 10.0);
  testing::settle();
  const QImage shot = preview.grab().toImage().convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(shot.size(), QSize(480, 270));
  EXPECT_EQ(shot.pixelColor(100, 135), QColor(255, 0, 0));
  EXPECT_EQ(shot.pixelColor(380, 135), QColor(0, 100, 0)) << "half-covered green over black";

  // The views of anything else render themselves: their scenes are empty, so they stay black.
  ASSERT_TRUE(
      passUntil([&] { return otherCamera.framesPresented() > 0 && otherScene.framesPresented() > 0; }));
  for (SceneView* view : {&otherCamera, &otherScene})
    EXPECT_EQ(view->image().pixelColor(100, 135), QColor(Qt::black));

  // With the output off, the preview renders itself too.
  rendering = false;
  EXPECT_FALSE(mirror->serves(preview));
  const uint64_t shown = preview.framesPresented();
  ASSERT_TRUE(passUntil([&] { return preview.framesPresented() > shown; }));
  EXPECT_EQ(preview.image().pixelColor(100, 135), QColor(Qt::black));
  EXPECT_EQ(mirror->framesMirrored(), 1u);
}

TEST_F(MirrorOnDevice, ViewsThatRenderThemselvesWaitWhileTheOutputLeavesTheGPUNoRoom) {
  SceneView other(scene::Scene::make(), outputCamera);
  other.resize(160, 90);
  other.show();
  testing::settle();
  scheduler.add(&other);
  spare = false;
  for (int i = 0; i < 10; ++i) scheduler.renderViews(monotonicSeconds() + 10.0);
  EXPECT_EQ(scheduler.framesRendered(), 0u);
  EXPECT_EQ(scheduler.framesSkipped(), 10u);
  rendering = false;  // no output, no one to make room for
  EXPECT_TRUE(passUntil([&] { return other.framesPresented() > 0; }));
}

}  // namespace
}  // namespace larkspire::ui
