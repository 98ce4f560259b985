#include <gtest/gtest.h>

#include <QDir>

#include "UITestSupport.h"
#include "core/FaceTrackingState.h"
#include "gpu/GPUDevice.h"
#include "ui/WireframeTrackerView.h"

namespace larkspire::ui {
namespace {

// The view draws the wireframe preview's own scene: its dark background fills the view and the
// cyan mesh crosses the middle.
TEST(WireframeTrackerView, ShowsThePreviewScene) {
  if (!gpu::Device::systemDefault()) GTEST_SKIP() << "no OpenGL 3.3 device";
  testing::TestShow show;
  WireframeTrackerScene wireframe;
  wireframe.update(show.state());
  WireframeTrackerView view(wireframe);
  EXPECT_EQ(view.scene(), wireframe.scene);
  EXPECT_EQ(view.cameraNode(), wireframe.cameraNode);
  view.resize(450, 500);
  view.show();
  testing::settle();
  ASSERT_TRUE(testing::renderUntilPresented(view));
  testing::settle();
  const QImage shot = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
  QDir().mkpath(LARKSPIRE_TEST_OUTPUT_DIR);
  shot.save(QStringLiteral(LARKSPIRE_TEST_OUTPUT_DIR "/wireframe_view.png"));
  EXPECT_EQ(shot.pixelColor(2, 2), QColor(13, 15, 20));
  const QColor middle = shot.pixelColor(shot.width() / 2, shot.height() * 2 / 3);
  EXPECT_GT(middle.green(), 60);
  EXPECT_GT(middle.blue(), 60);
  EXPECT_LT(middle.red(), middle.green() / 2);
}

}  // namespace
}  // namespace larkspire::ui
