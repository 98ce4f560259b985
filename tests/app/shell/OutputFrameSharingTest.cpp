// The offscreen output's frames on the views that show what it shows, on the real device: the
// character preview paints the output frame (scaled) while the output renders and its own render
// when the outputs are off; the wireframe view always renders itself; the views never make the
// output skip a frame.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <cstdlib>
#include <thread>

#include "FakeOutputs.h"
#include "app/OutputFrameSharing.h"
#include "core/FaceTrackingState.h"
#include "gpu/GPUDevice.h"
#include "gpu/SceneRenderer.h"
#include "outputs/OffscreenOutput.h"
#include "platform/Clock.h"
#include "platform/Defaults.h"
#include "scene/MaskSceneManager.h"
#include "scene/WireframeTrackerScene.h"
#include "ui/ProjectorWindowController.h"
#include "ui/SceneView.h"
#include "ui/SceneViewScheduler.h"
#include "ui/WireframeTrackerView.h"

using namespace larkspire;
using namespace larkspire::testing;

namespace {

constexpr int outputWidth = MaskSceneManager::outputWidth;
constexpr int outputHeight = MaskSceneManager::outputHeight;

// How far an image is from B,G,R,A bytes (premultiplied, over black) averaged down by `factor`
// in both directions: the mean and the largest difference of a colour channel.
struct Difference {
  double mean = 0;
  int largest = 0;
};
Difference differenceFromBoxAverage(const QImage& image, const std::vector<uint8_t>& bgra, int width,
                                    int factor) {
  Difference d;
  long total = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QRgb shown = image.pixel(x, y);
      const int channels[3] = {qBlue(shown), qGreen(shown), qRed(shown)};
      for (int c = 0; c < 3; ++c) {
        int sum = 0;
        for (int dy = 0; dy < factor; ++dy)
          for (int dx = 0; dx < factor; ++dx)
            sum += bgra[((static_cast<std::size_t>(y * factor + dy) * width) + x * factor + dx) * 4 + c];
        const int difference = std::abs(channels[c] - (sum + factor * factor / 2) / (factor * factor));
        total += difference;
        d.largest = std::max(d.largest, difference);
      }
    }
  d.mean = static_cast<double>(total) / (image.width() * image.height() * 3);
  return d;
}

class OutputFrameSharing : public ::testing::Test {
 protected:
  void SetUp() override {
    device = gpu::Device::systemDefault();
    if (!device) GTEST_SKIP() << "no OpenGL 3.3 device";
    state.isSyphonActive = true;
    state.isNDIActive = false;
    output = std::make_shared<OffscreenOutput>(manager, state, syphon, ndi, [this] { return device; });
    mirror = shareOutputFrames(output, scheduler);
    state.blendshapes = BlendshapeWeights{{"jawOpen", 0.7f}, {"browInnerUp", 0.5f}};
    state.headRotation = Vec3f{0.1f, 0.25f, 0.0f};
    manager.updateTracking(state);
  }

  void show(QWidget& widget, int width, int height) {
    widget.resize(width, height);
    widget.show();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }

  // One tick: the output's frame, then the views with the time left until the next deadline.
  void tick() {
    output->renderOffscreenFrame();
    scheduler.renderViews(monotonicSeconds() + 1.0 / 60);
    QCoreApplication::processEvents();
  }
  bool tickUntil(const std::function<bool()>& done) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (!done() && elapsed.elapsed() < 30000) {
      tick();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }
  // What a renderer of its own makes of the scene as it is now.
  std::vector<uint8_t> reference(int width, int height) {
    auto renderer = gpu::SceneRenderer::make(device);
    renderer->scene = manager.scene;
    renderer->pointOfView = manager.cameraNode;
    return renderer->snapshot(0, width, height, 4).bgra;
  }

  std::shared_ptr<gpu::Device> device;
  Defaults store;
  FaceTrackingState state{store, [] { return 0.0; }, [] { return std::string("127.0.0.1"); }};
  MaskSceneManager manager{state, MaskSceneManager::CharacterBuilders::production(),
                           [](double) { return AnimationOutput{}; }, [] { return 0.0; }};
  WireframeTrackerScene wireframe;
  std::shared_ptr<RecordingSyphonOutput> syphon = std::make_shared<RecordingSyphonOutput>();
  std::shared_ptr<RecordingNDIOutput> ndi = std::make_shared<RecordingNDIOutput>();
  std::shared_ptr<OffscreenOutput> output;
  ui::SceneViewScheduler scheduler;
  std::shared_ptr<ui::OutputFrameMirror> mirror;
};

TEST_F(OutputFrameSharing, ThePreviewPaintsTheOutputFrameWhileItRendersAndItsOwnRenderWhenTheOutputsAreOff) {
  ui::SceneView preview(manager.scene, manager.cameraNode);
  wireframe.update(state);
  ui::WireframeTrackerView wireframeView(wireframe);
  show(preview, outputWidth / 4, outputHeight / 4);
  show(wireframeView, 240, 270);
  scheduler.add(&preview);
  scheduler.add(&wireframeView);

  // Syphon alone takes the frames: the frame reaches the preview only through the read-back that
  // the preview asked for.
  ASSERT_TRUE(
      tickUntil([&] { return mirror->framesMirrored() >= 2 && wireframeView.framesPresented() > 0; }));
  mirror->waitUntilIdle();
  scheduler.renderViews(monotonicSeconds() + 1.0);
  EXPECT_FALSE(preview.isRendererReady()) << "the preview never rendered itself";
  const Difference scaled =
      differenceFromBoxAverage(preview.image(), reference(outputWidth, outputHeight), outputWidth, 4);
  EXPECT_LT(scaled.mean, 1.0) << "the output's frame, scaled to a quarter (largest " << scaled.largest << ")";
  EXPECT_LT(scaled.largest, 40);
  // The wireframe view shows its own scene: its dark background, not the output's black.
  EXPECT_EQ(wireframeView.image().pixelColor(2, 2), QColor(13, 15, 20));

  // The outputs off: the preview renders itself, as its own renderer sees the scene.
  state.isSyphonActive = false;
  const uint64_t mirrored = mirror->framesMirrored();
  const uint64_t shown = preview.framesPresented();
  const uint64_t rendered = scheduler.framesRendered();
  ASSERT_TRUE(tickUntil(
      [&] { return preview.framesPresented() > shown && scheduler.framesRendered() > rendered + 2; }));
  mirror->waitUntilIdle();
  scheduler.renderViews(monotonicSeconds() + 1.0);
  EXPECT_FALSE(output->isRendering());
  EXPECT_EQ(mirror->framesMirrored(), mirrored);
  const Difference own = differenceFromBoxAverage(
      preview.image(), reference(outputWidth / 4, outputHeight / 4), outputWidth / 4, 1);
  EXPECT_LT(own.mean, 1.0) << "the preview's own render (largest " << own.largest << ")";
  EXPECT_LT(own.largest, 40);
  QDir().mkpath(LARKSPIRE_TEST_OUTPUT_DIR);
  preview.image().save(QStringLiteral(LARKSPIRE_TEST_OUTPUT_DIR "/preview_own_render.png"));
}

TEST_F(OutputFrameSharing, NoOutputFrameIsSkippedBecauseOfTheViews) {
  state.isNDIActive = true;
  ui::SceneView preview(manager.scene, manager.cameraNode);
  ui::WireframeTrackerView wireframeView(wireframe);
  ui::ProjectorWindowController::Window projector =
      ui::ProjectorWindowController::makeSceneWindow(manager.scene, manager.cameraNode);
  auto* projectorView = static_cast<ui::SceneView*>(projector.view);
  show(preview, 640, 575);
  show(wireframeView, 640, 575);
  show(*projector.window, outputWidth, outputHeight);
  for (ui::SceneView* view : {&preview, static_cast<ui::SceneView*>(&wireframeView), projectorView})
    scheduler.add(view);

  // A device that keeps up with the output (each frame done before the next tick): whatever the
  // views do, the ring must always have a texture for the output's next frame.
  for (int k = 0; k < 40; ++k) {
    state.blendshapes = BlendshapeWeights{{"jawOpen", static_cast<float>(k % 10) / 10}};
    manager.updateTracking(state);
    wireframe.update(state);
    tick();
    QElapsedTimer waited;
    waited.start();
    while (ndi->sent().size() < output->framesCommitted() && waited.elapsed() < 5000)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  mirror->waitUntilIdle();
  scheduler.renderViews(monotonicSeconds() + 1.0);
  EXPECT_EQ(output->framesCommitted(), 40u);
  EXPECT_EQ(output->framesSkipped(), 0u);
  EXPECT_LE(output->texturesMade(), output->ringCapacity());
  EXPECT_GT(mirror->framesMirrored(), 0u);
  EXPECT_GT(preview.framesPresented(), 0u);
  EXPECT_GT(projectorView->framesPresented(), 0u);
  EXPECT_EQ(projectorView->image().size(), QSize(outputWidth, outputHeight));
  EXPECT_GT(wireframeView.framesPresented(), 0u);
  QDir().mkpath(LARKSPIRE_TEST_OUTPUT_DIR);
  projectorView->image().save(QStringLiteral(LARKSPIRE_TEST_OUTPUT_DIR "/projector_output_frame.png"));
  preview.image().save(QStringLiteral(LARKSPIRE_TEST_OUTPUT_DIR "/preview_output_frame.png"));
  output->shutdownOutputs();
}

}  // namespace
