// The offscreen output over fake publishers and a fake GPU: status lines and their refresh, the
// outputs following their switches, the routing of a frame, the ring of output textures and the
// shutdown order.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FakeOutputs.h"
#include "core/FaceTrackingState.h"
#include "outputs/OffscreenOutput.h"
#include "outputs/OffscreenOutputImpl.h"
#include "platform/Defaults.h"
#include "scene/MaskSceneManager.h"

namespace larkspire {
namespace {

using namespace larkspire::testing;
using Output = BasicOffscreenOutput<FakeBackend>;

TEST(OutputStatusText, FollowsTheTableInOrder) {
  const std::optional<std::string> none;
  const std::optional<std::string> missing =
      "Syphon.framework not found (looked in the app bundle, QLab and OBS)";
  EXPECT_EQ(syphonStatusText(false, true, true, missing), "Syphon: off");
  EXPECT_EQ(syphonStatusText(true, true, true, missing), "Syphon: sending to a client");
  EXPECT_EQ(syphonStatusText(true, true, false, none), "Syphon: ready, waiting for a client");
  EXPECT_EQ(syphonStatusText(true, false, false, missing),
            "Syphon: Syphon.framework not found (looked in the app bundle, QLab and OBS)");
  EXPECT_EQ(syphonStatusText(true, false, false, none), "Syphon: unavailable");

  EXPECT_EQ(ndiStatusText(false, true, 3, std::string("x")), "NDI: off");
  EXPECT_EQ(ndiStatusText(true, true, 1, none), "NDI: sending to 1 receiver");
  EXPECT_EQ(ndiStatusText(true, true, 3, none), "NDI: sending to 3 receivers");
  EXPECT_EQ(ndiStatusText(true, true, 0, none), "NDI: ready, waiting for a receiver");
  EXPECT_EQ(ndiStatusText(true, true, -1, none), "NDI: ready, waiting for a receiver");
  EXPECT_EQ(ndiStatusText(true, false, 0, std::string("NDI runtime not found")),
            "NDI: NDI runtime not found");
  EXPECT_EQ(ndiStatusText(true, false, 0, none), "NDI: unavailable");
}

CharacterBuild tinyCharacter() {
  CharacterBuild b;
  b.node = scene::Node::make("Character");
  b.morpher = scene::Morpher::make();
  return b;
}

class OffscreenOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device->log = log;
    state.isSyphonActive = false;
    state.isNDIActive = false;
  }

  std::unique_ptr<Output> make(std::shared_ptr<FakeDevice> withDevice) {
    return std::make_unique<Output>(
        manager, state, syphon, ndi, [withDevice] { return withDevice; }, [this] { return now; });
  }
  Output& output() {
    if (!output_) output_ = make(device);
    return *output_;
  }
  FakeRenderer& renderer() {
    output();
    return *device->renderer;
  }
  void tick(double at) {
    now = at;
    output().renderOffscreenFrame();
  }

  Defaults store;
  FaceTrackingState state{store, [] { return 0.0; }, [] { return std::string("127.0.0.1"); }};
  MaskSceneManager manager{LightingSettings::theatrical(),
                           1.2f,
                           CharacterModelType::theatricalMask,
                           MaskSceneManager::CharacterBuilders{&tinyCharacter, &tinyCharacter},
                           [](double) { return AnimationOutput{}; },
                           [] { return 0.0; }};
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  std::shared_ptr<FakeBackendSyphon> syphon = std::make_shared<FakeBackendSyphon>(log);
  std::shared_ptr<FakeBackendNDI> ndi = std::make_shared<FakeBackendNDI>(log);
  std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>(false);
  double now = 100;
  std::unique_ptr<Output> output_;
};

TEST_F(OffscreenOutputTest, StatusLinesRefreshAfterHalfASecondAndOnlyWhenChanged) {
  int syphonWrites = 0, ndiWrites = 0;
  auto s1 = state.syphonStatus.subscribe([&](const std::string&) { ++syphonWrites; });
  auto s2 = state.ndiStatus.subscribe([&](const std::string&) { ++ndiWrites; });

  tick(100.0);  // the first pass refreshes at once
  EXPECT_EQ(state.syphonStatus.get(), "Syphon: off");
  EXPECT_EQ(state.ndiStatus.get(), "NDI: off");
  EXPECT_EQ(syphonWrites, 1);
  EXPECT_EQ(ndiWrites, 0) << "\"NDI: off\" was already shown";

  state.isNDIActive = true;
  ndi->receivers = 1;
  tick(100.3);
  EXPECT_TRUE(ndi->running) << "the outputs follow their switches at every pass";
  EXPECT_EQ(state.ndiStatus.get(), "NDI: off") << "0.3 s later: no refresh";
  tick(100.6);
  EXPECT_EQ(state.ndiStatus.get(), "NDI: sending to 1 receiver");
  EXPECT_DOUBLE_EQ(output().lastStatusCheck(), 100.6);
  tick(101.0);
  EXPECT_EQ(state.ndiStatus.get(), "NDI: sending to 1 receiver") << "0.4 s after the refresh";
  tick(101.2);
  EXPECT_EQ(syphonWrites, 1);
  EXPECT_EQ(ndiWrites, 1) << "refreshes with unchanged texts write nothing";

  ndi->receivers = 3;
  tick(101.8);
  EXPECT_EQ(state.ndiStatus.get(), "NDI: sending to 3 receivers");
}

TEST_F(OffscreenOutputTest, OutputsFollowTheirSwitchesAndFailedStartsAreRetried) {
  state.isSyphonActive = true;
  syphon->startSucceeds = false;
  syphon->failure = "Syphon.framework not found (looked in the app bundle, QLab and OBS)";
  tick(100);
  tick(100.1);
  EXPECT_EQ(syphon->starts, 2) << "retried at every pass";
  EXPECT_EQ(syphon->startedWith, device);
  EXPECT_EQ(state.syphonStatus.get(),
            "Syphon: Syphon.framework not found (looked in the app bundle, QLab and OBS)");
  EXPECT_TRUE(renderer().renders.empty());

  syphon->startSucceeds = true;
  state.isNDIActive = true;
  tick(100.7);
  EXPECT_TRUE(syphon->running && ndi->running);
  EXPECT_EQ(state.syphonStatus.get(), "Syphon: ready, waiting for a client") << "texts after the starts";
  EXPECT_EQ(state.ndiStatus.get(), "NDI: ready, waiting for a receiver");
  EXPECT_EQ(renderer().renders.size(), 1u);

  state.isSyphonActive = false;
  tick(101.3);
  EXPECT_FALSE(syphon->running);
  EXPECT_TRUE(ndi->running);
  EXPECT_EQ(state.syphonStatus.get(), "Syphon: off");
  EXPECT_EQ(renderer().renders.size(), 2u) << "NDI keeps receiving frames";
  EXPECT_EQ(syphon->published.size(), 1u);

  state.isNDIActive = false;
  tick(101.4);
  EXPECT_FALSE(ndi->running);
  EXPECT_EQ(renderer().renders.size(), 2u);
  EXPECT_EQ(syphon->starts, 3);
  EXPECT_EQ(ndi->starts, 1);
}

TEST_F(OffscreenOutputTest, NothingRendersWhileNoOutputTakesFrames) {
  tick(100);
  tick(101);
  EXPECT_EQ(device->texturesMade, 0);
  EXPECT_TRUE(renderer().renders.empty());
  EXPECT_TRUE(device->pending.empty());
  EXPECT_EQ(state.syphonStatus.get(), "Syphon: off");
}

TEST_F(OffscreenOutputTest, WithoutADeviceNothingHappensAtAll) {
  state.isSyphonActive = true;
  state.isNDIActive = true;
  output_ = make(nullptr);
  tick(100);
  tick(101);
  EXPECT_EQ(output().device(), nullptr);
  EXPECT_EQ(syphon->starts + ndi->starts, 0);
  EXPECT_EQ(state.syphonStatus.get(), "Syphon: starting\u2026");
  EXPECT_EQ(state.ndiStatus.get(), "NDI: off");
  output().shutdownOutputs();
  EXPECT_EQ(log->take(), (std::vector<std::string>{"syphon stop", "ndi stop"}));
}

TEST_F(OffscreenOutputTest, FramesAreRoutedToSyphonInTheBufferAndToNDIOnCompletion) {
  struct Case {
    const char* what;
    bool syphonOn, ndiOn, unified;
    bool published, synchronized, sent;
  };
  const Case cases[] = {
      {"Syphon only", true, false, false, true, false, false},
      {"NDI on managed memory", false, true, false, false, true, true},
      {"NDI on unified memory", false, true, true, false, false, true},
      {"both on managed memory", true, true, false, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    device = std::make_shared<FakeDevice>(c.unified);
    syphon = std::make_shared<FakeBackendSyphon>(log);
    ndi = std::make_shared<FakeBackendNDI>(log);
    output_ = make(device);
    state.isSyphonActive = c.syphonOn;
    state.isNDIActive = c.ndiOn;
    tick(200);

    ASSERT_EQ(renderer().renders.size(), 1u);
    const FakeRenderer::Render& r = renderer().renders[0];
    ASSERT_EQ(device->texturesMade, 1);
    const FakeTexture* texture = r.texture;
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->width(), 1920);
    EXPECT_EQ(texture->height(), 1080);
    EXPECT_EQ(texture->descriptor.pixelFormat, gpu::PixelFormat::BGRA8Unorm);
    EXPECT_FALSE(texture->descriptor.mipmapped);
    EXPECT_EQ(texture->descriptor.usage,
              unsigned(gpu::TextureUsageRenderTarget | gpu::TextureUsageShaderRead));
    EXPECT_EQ(texture->storageMode(), c.unified ? gpu::StorageMode::Shared : gpu::StorageMode::Managed);
    EXPECT_EQ(r.time, 200);
    EXPECT_EQ(r.viewport.width, 1920);
    EXPECT_EQ(r.viewport.height, 1080);
    EXPECT_EQ(r.loadAction, gpu::LoadAction::Clear);
    EXPECT_EQ(r.storeAction, gpu::StoreAction::Store);
    EXPECT_EQ(r.clearColor.red + r.clearColor.green + r.clearColor.blue + r.clearColor.alpha, 0);
    EXPECT_EQ(r.commandBuffer, device->lastBuffer.get());
    EXPECT_EQ(renderer().scene, manager.scene);
    EXPECT_EQ(renderer().pointOfView, manager.cameraNode);

    EXPECT_TRUE(device->lastBuffer->committed);
    if (c.published) {
      ASSERT_EQ(syphon->published.size(), 1u);
      EXPECT_EQ(syphon->published[0].first, texture);
      EXPECT_EQ(syphon->published[0].second, device->lastBuffer.get()) << "encoded into the frame's buffer";
    } else {
      EXPECT_TRUE(syphon->published.empty());
    }
    EXPECT_EQ(device->lastBuffer->synchronized,
              c.synchronized ? std::vector<const FakeTexture*>{texture} : std::vector<const FakeTexture*>{});
    EXPECT_TRUE(ndi->sent().empty()) << "nothing is sent before the GPU has finished";
    device->completeAll();
    EXPECT_EQ(ndi->sent(),
              c.sent ? std::vector<const FakeTexture*>{texture} : std::vector<const FakeTexture*>{});
  }
}

TEST_F(OffscreenOutputTest, AFrameNeverRendersIntoATextureStillBeingRead) {
  state.isNDIActive = true;
  device = std::make_shared<FakeDevice>(false, 2);
  output_ = make(device);
  EXPECT_EQ(output().ringCapacity(), 3u) << "one per lane, and one for the NDI read-back";
  std::vector<std::shared_ptr<FakeTexture>> reading;  // what the NDI queue still reads
  ndi->onSend = [&](const std::shared_ptr<FakeTexture>& t) { reading.push_back(t); };

  // Frames that complete before the next one reuse the one texture once its read-back is done.
  for (double t : {100.0, 100.1, 100.2}) {
    tick(t);
    device->completeAll();
    reading.clear();
  }
  EXPECT_EQ(device->texturesMade, 1);
  const FakeTexture* first = renderer().renders[0].texture;
  EXPECT_EQ(renderer().renders[2].texture, first);

  // Two frames in flight on the lanes and one still read by NDI: three textures, then no fourth.
  tick(101.0);
  device->completeAll();  // NDI now holds this frame's texture
  tick(101.1);
  tick(101.2);
  EXPECT_EQ(device->texturesMade, 3);
  const auto& renders = renderer().renders;
  EXPECT_NE(renders[4].texture, renders[3].texture);
  EXPECT_NE(renders[5].texture, renders[3].texture);
  EXPECT_NE(renders[5].texture, renders[4].texture);
  tick(101.3);
  EXPECT_EQ(renders.size(), 6u) << "every texture taken: the frame is skipped, nothing waits";
  EXPECT_EQ(output().framesSkipped(), 1u);
  EXPECT_EQ(device->texturesMade, 3);

  // The read-back ends: its texture is free again; the buffers in flight still hold theirs.
  reading.clear();
  tick(101.4);
  ASSERT_EQ(renders.size(), 7u);
  EXPECT_EQ(renders[6].texture, renders[3].texture);
  device->completeAll();
  reading.clear();
  tick(101.5);
  EXPECT_EQ(output().framesCommitted(), 8u);
  EXPECT_EQ(device->texturesMade, 3);
}

TEST_F(OffscreenOutputTest, ObserversTakeCompletedFramesAndASyphonOnlyFrameIsSynchronisedOnlyForThem) {
  struct Case {
    const char* what;
    bool ndiOn, wants;
    bool synchronized, offered;
  };
  const Case cases[] = {
      {"Syphon only, no observer takes it", false, false, false, false},
      {"Syphon only, an observer takes it", false, true, true, true},
      {"NDI reads it anyway: one read-back serves both", true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    device = std::make_shared<FakeDevice>(false);
    output_ = make(device);
    state.isSyphonActive = true;
    state.isNDIActive = c.ndiOn;
    std::vector<std::pair<const FakeTexture*, uint64_t>> offered;
    auto observer = std::make_shared<Output::FrameObserver>();
    observer->wantsFrame = [&] { return c.wants; };
    observer->frameCompleted = [&](const FakeTexture& t, uint64_t n) { offered.push_back({&t, n}); };
    output().addFrameObserver(observer);
    output().addFrameObserver(observer);

    for (double t : {200.0, 200.1, 200.2}) {
      tick(t);
      EXPECT_EQ(device->lastBuffer->synchronized.size(), c.synchronized ? 1u : 0u);
      EXPECT_EQ(offered.size(), c.offered ? static_cast<std::size_t>(output().framesCommitted() - 1) : 0u)
          << "offered only once the GPU has finished";
      device->completeAll();
    }
    EXPECT_EQ(device->texturesMade, 1) << "the observer holds no texture: every frame reuses the first";
    EXPECT_EQ(output().framesSkipped(), 0u);
    if (c.offered) {
      const FakeTexture* texture = renderer().renders[0].texture;
      EXPECT_EQ(offered, (std::vector<std::pair<const FakeTexture*, uint64_t>>{
                             {texture, 1}, {texture, 2}, {texture, 3}}));
    }
    output().removeFrameObserver(observer);
    tick(201);
    device->completeAll();
    EXPECT_EQ(offered.size(), c.offered ? 3u : 0u) << "a removed observer is offered nothing";
  }
}

TEST_F(OffscreenOutputTest, SpareCapacityEndsWhenTheRingIsTakenOrAFrameWasSkipped) {
  EXPECT_TRUE(output().hasSpareCapacity()) << "no output renders";
  EXPECT_FALSE(output().isRendering());
  state.isNDIActive = true;
  tick(100);  // the one lane renders a frame; the ring holds two textures
  EXPECT_TRUE(output().isRendering());
  EXPECT_TRUE(output().hasSpareCapacity());
  tick(100.1);
  EXPECT_FALSE(output().hasSpareCapacity()) << "both textures taken";
  tick(100.2);
  EXPECT_EQ(output().framesSkipped(), 1u);
  device->completeAll();
  EXPECT_FALSE(output().hasSpareCapacity()) << "the last pass skipped a frame";
  tick(100.3);
  EXPECT_TRUE(output().hasSpareCapacity());
  state.isNDIActive = false;
  tick(100.4);
  EXPECT_FALSE(output().isRendering());
}

TEST_F(OffscreenOutputTest, AFrameWithoutTextureOrCommandBufferIsSkippedAndRetried) {
  state.isSyphonActive = true;
  device->failTextures = true;
  tick(100);
  EXPECT_TRUE(renderer().renders.empty());
  device->failTextures = false;
  device->failCommandBuffers = true;
  tick(100.1);
  EXPECT_TRUE(renderer().renders.empty());
  device->failCommandBuffers = false;
  tick(100.2);
  EXPECT_EQ(renderer().renders.size(), 1u);
  EXPECT_EQ(device->texturesMade, 1) << "the texture of the frame without a buffer was given back";
}

TEST_F(OffscreenOutputTest, ShutdownStopsSyphonThenFinishesFramesThenStopsNDI) {
  state.isSyphonActive = true;
  state.isNDIActive = true;
  tick(100);
  log->take();
  output().shutdownOutputs();
  EXPECT_EQ(log->take(), (std::vector<std::string>{"syphon stop", "drain", "ndi stop"}));
  EXPECT_EQ(ndi->sent().size(), 1u) << "the frame in flight was handed over before NDI stopped";
}

TEST_F(OffscreenOutputTest, CompletionHandlersOwnWhatTheyTouch) {
  state.isNDIActive = true;
  tick(100);
  std::weak_ptr<FakeBackendNDI> watched = ndi;
  output_.reset();
  ndi.reset();
  ASSERT_FALSE(watched.expired()) << "the pending handler keeps the publisher";
  device->completeAll();
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace larkspire
