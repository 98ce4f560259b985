// The offscreen output on the real GPU device: the mask rendered into the output texture reaches
// the NDI send whole, frame after frame, even when the read-back of each frame on a queue of its
// own runs only after the next frame has been rendered.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeOutputs.h"
#include "LoaderFakes.h"
#include "NDIStandIn.h"
#include "core/FaceTrackingState.h"
#include "gpu/GPUDevice.h"
#include "gpu/PngWriter.h"
#include "gpu/SceneRenderer.h"
#include "outputs/NDIPublisher.h"
#include "outputs/OffscreenOutput.h"
#include "outputs/SyphonPublisher.h"
#include "platform/Defaults.h"
#include "platform/Dispatch.h"
#include "platform/NeverDestroyed.h"
#include "scene/MaskSceneManager.h"

namespace larkspire {
namespace {

using namespace larkspire::testing;

constexpr int width = MaskSceneManager::outputWidth;
constexpr int height = MaskSceneManager::outputHeight;
constexpr std::size_t frameBytes = static_cast<std::size_t>(width) * height * 4;

// Stands in for the NDI queue: reads each sent frame back on its own thread, but only once the
// test allows it, so that a read can be held until the next frame has been rendered.
class ReadBackQueue {
 public:
  void read(const std::shared_ptr<gpu::Texture>& texture) {
    queue_.async([this, texture] {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        const std::size_t index = started_++;
        allowed_.wait(lock, [&] { return index < allowedCount_; });
      }
      std::vector<uint8_t> bytes(frameBytes);
      texture->getBytes(bytes.data(), static_cast<std::size_t>(width) * 4,
                        gpu::Region::make2D(0, 0, width, height), 0);
      std::lock_guard<std::mutex> lock(mutex_);
      frames_.push_back({texture.get(), std::move(bytes)});
    });
  }
  void allowReads(std::size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    allowedCount_ = std::max(allowedCount_, count);
    allowed_.notify_all();
  }
  void wait() {
    allowReads(SIZE_MAX);
    queue_.sync([] {});
  }
  struct Frame {
    const gpu::Texture* texture;
    std::vector<uint8_t> bytes;
  };
  std::vector<Frame> frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable allowed_;
  std::size_t started_ = 0;
  std::size_t allowedCount_ = 0;
  std::vector<Frame> frames_;
  SerialQueue queue_{"test.ndi-readback"};
};

// The mask with NDI switched on, and a second renderer that draws the same scene apart: what
// each output frame must look like.
class OffscreenOutputOnDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    device = gpu::Device::systemDefault();
    if (!device) GTEST_SKIP() << "no OpenGL 3.3 device on this machine";
    state.isSyphonActive = false;
    state.isNDIActive = true;
    reference = gpu::SceneRenderer::make(device);
    reference->scene = manager.scene;
    reference->pointOfView = manager.cameraNode;
  }

  void install(std::shared_ptr<NDIOutput> ndi) {
    output = std::make_shared<OffscreenOutput>(
        manager, state, std::make_shared<RecordingSyphonOutput>(), std::move(ndi), [this] { return device; },
        [this] { return now; });
    manager.setOutputHook(output);
  }

  std::vector<uint8_t> referenceFrame() { return reference->snapshot(0, width, height, 4).bgra; }

  std::shared_ptr<gpu::Device> device;
  Defaults store;
  FaceTrackingState state{store, [] { return 0.0; }, [] { return std::string("127.0.0.1"); }};
  MaskSceneManager manager{state, MaskSceneManager::CharacterBuilders::production(),
                           [](double) { return AnimationOutput{}; }, [] { return 0.0; }};
  std::shared_ptr<gpu::SceneRenderer> reference;
  std::shared_ptr<OffscreenOutput> output;
  double now = 1000;
};

TEST_F(OffscreenOutputOnDevice, EveryFrameReachesTheNDISendWhole) {
  auto ndi = std::make_shared<RecordingNDIOutput>();
  auto readBack = std::make_shared<ReadBackQueue>();
  ndi->onSend = [readBack](const std::shared_ptr<gpu::Texture>& t) { readBack->read(t); };
  install(ndi);

  const float jaw[] = {0, 1, 0.5f, 0.25f};
  std::vector<std::vector<uint8_t>> expected;
  for (float w : jaw) {
    state.blendshapes = BlendshapeWeights{{"jawOpen", w}};
    manager.updateTracking(state);
    // A frame finds every texture taken only while the read-backs lag behind; the next tick
    // renders it then.
    const uint64_t before = output->framesCommitted();
    for (int tries = 0; output->framesCommitted() == before && tries < 200; ++tries) {
      if (tries) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      manager.renderOffscreenFrame();
      now += 1.0 / 60;
    }
    expected.push_back(referenceFrame());
    // The frame before this one may be read now: after this frame was rendered.
    readBack->allowReads(expected.size() - 1);
  }
  EXPECT_EQ(output->framesCommitted(), 4u);
  EXPECT_LE(output->texturesMade(), output->ringCapacity());

  manager.shutdownOutputs();  // lets every frame in flight reach the send
  readBack->wait();
  const auto frames = readBack->frames();
  ASSERT_EQ(frames.size(), 4u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const std::vector<uint8_t>& got = frames[i].bytes;
    ASSERT_EQ(got.size(), frameBytes);
    EXPECT_TRUE(got == expected[i]) << "the frame read back is the frame rendered, whole";
    EXPECT_EQ(got[0] | got[1] | got[2] | got[3], 0) << "transparent corner";
    const std::size_t centre = (static_cast<std::size_t>(height / 2) * width + width / 2) * 4;
    EXPECT_EQ(got[centre + 3], 255) << "opaque mask in the middle";
  }
  EXPECT_NE(expected[0], expected[1]) << "the jaw moved the picture";

  // The last texture still holds the last frame: the bytes sent are the texture's.
  std::vector<uint8_t> last(frameBytes);
  frames.back().texture->getBytes(last.data(), static_cast<std::size_t>(width) * 4,
                                  gpu::Region::make2D(0, 0, width, height), 0);
  EXPECT_TRUE(last == frames.back().bytes);

  const auto dir = std::filesystem::path(LARKSPIRE_TEST_OUTPUT_DIR) / "offscreen";
  std::filesystem::create_directories(dir);
  EXPECT_TRUE(writePngFromBGRA((dir / "ndi_frame_jaw_open.png").string(), width, height,
                               frames[1].bytes.data(), static_cast<std::size_t>(width) * 4));
  EXPECT_TRUE(writePngFromBGRA((dir / "ndi_frame_neutral.png").string(), width, height,
                               frames[0].bytes.data(), static_cast<std::size_t>(width) * 4));
}

TEST_F(OffscreenOutputOnDevice, TheMaskReachesTheNDIStandInRuntime) {
  const std::string standIns = LARKSPIRE_NDI_STANDINS;
  ConfinedFileProbe probe{{standIns}};
  auto ndi = std::make_shared<NDIPublisher>(DynamicLoader::system(), probe,
                                            fakeEnvironment({{"NDI_RUNTIME_DIR_V6", standIns + "/ok"}}));
  install(ndi);
  state.blendshapes = BlendshapeWeights{{"jawOpen", 0.6f}};
  manager.updateTracking(state);
  manager.renderOffscreenFrame();
  ASSERT_TRUE(ndi->isRunning()) << ndi->lastError().value_or("");
  const std::vector<uint8_t> expected = referenceFrame();
  manager.shutdownOutputs();  // the frame reaches the sender, which finishes sending it, then stops

  auto symbol = [&](const char* name) { return DynamicLoader::system().symbol(ndi->handle(), name); };
  NDIlib_video_frame_v2_t frame{};
  std::vector<uint8_t> received(frameBytes);
  ASSERT_EQ(functionFromSymbol<NdiStandInLastFrameFn>(symbol("ndi_standin_last_frame"))(
                &frame, received.data(), received.size()),
            frameBytes);
  EXPECT_EQ(frame.xres, width);
  EXPECT_EQ(frame.yres, height);
  EXPECT_EQ(frame.line_stride_in_bytes, width * 4);
  EXPECT_EQ(frame.FourCC, 0x41524742u) << "BGRA";
  EXPECT_TRUE(received == expected) << "the rendered frame, row 0 first";
}

// The output as the program installs it: on the shared scene manager, show state and publishers.
TEST(SharedOffscreenOutput, ServesTheSharedManagerOnTheSystemDevice) {
  if (!gpu::Device::systemDefault()) GTEST_SKIP() << "no OpenGL 3.3 device on this machine";
  const std::shared_ptr<OffscreenOutput> output = installOffscreenOutput(
      MaskSceneManager::shared(), FaceTrackingState::shared(), neverDestroyed(SyphonPublisher::shared()),
      neverDestroyed(NDIPublisher::shared()));
  EXPECT_EQ(output->device(), gpu::Device::systemDefault());
  MaskSceneManager::shared().renderOffscreenFrame();
  EXPECT_GT(output->lastStatusCheck(), 0) << "the manager's frame reached the output";
  MaskSceneManager::shared().shutdownOutputs();
}

}  // namespace
}  // namespace larkspire
