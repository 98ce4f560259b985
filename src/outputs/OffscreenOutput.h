#pragma once
// The offscreen renderer of the character scene and the two video outputs it feeds: keeps Syphon
// and NDI in line with their switches, refreshes their status lines, renders each frame into an
// output texture, publishes it to Syphon inside the frame's command buffer and hands it to NDI
// when the GPU has finished it. The scene manager forwards its renderOffscreenFrame() and
// shutdownOutputs() here.
//
// Output textures: a small ring (one more than the frames the device renders at once). A frame's
// texture stays taken for as long as anything still holds the handle given out for it (the render
// pass, Syphon's copy, the completion handler, the NDI read-back on the NDI queue); a frame renders
// only into a free texture, so no read of a frame ever meets the render of a later one. A texture is
// made when every one made so far is taken; with the ring full and every texture taken the frame
// is skipped: the main thread never waits for the GPU.
//
// Frame observers: views that show what the output shows reuse its frames instead of rendering
// the scene again. An observer is asked on the main thread, as a frame is encoded, whether it takes
// that frame, and is handed the completed texture on the completion thread, to copy what it needs
// before the handler returns: it never holds an output texture, so it cannot run the ring dry.
// A frame NDI reads is synchronised for the processor anyway; one only Syphon takes is
// synchronised only when an observer takes it.
//
// The frame code is written once over a backend (device, queue, command buffer, texture, renderer
// and the two publishers): GpuOutputBackend is the production one over the gpu:: classes; tests
// pass fakes.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/FaceTrackingState.h"
#include "gpu/GPUDevice.h"
#include "gpu/SceneRenderer.h"
#include "outputs/OutputPublishers.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "scene/MaskSceneManager.h"

namespace larkspire {

// The output panel's status lines, by the conditions in the order given: the switch, then the
// running output and its peers, then the failure text.
std::string syphonStatusText(bool switchOn, bool serverRunning, bool hasClients,
                             const std::optional<std::string>& lastError);
std::string ndiStatusText(bool switchOn, bool senderRunning, int32_t receivers,
                          const std::optional<std::string>& lastError);

// The production backend: the GPU layer and the scene renderer, and the publishers' interfaces.
struct GpuOutputBackend {
  using Device = gpu::Device;
  using CommandQueue = gpu::CommandQueue;
  using CommandBuffer = gpu::CommandBuffer;
  using Texture = gpu::Texture;
  using RenderPassDescriptor = gpu::RenderPassDescriptor;
  using Renderer = gpu::SceneRenderer;
  using Syphon = SyphonOutput;
  using NDI = NDIOutput;

  static std::shared_ptr<Device> systemDefault() { return gpu::Device::systemDefault(); }
  static std::shared_ptr<Renderer> makeRenderer(const std::shared_ptr<Device>& device) {
    return gpu::SceneRenderer::make(device);
  }
  // Returns once every buffer committed so far has completed and its handlers have run: they run
  // in commit order, so waiting for one more, empty buffer waits for them all.
  static void drain(CommandQueue& queue) {
    auto marker = queue.makeCommandBuffer();
    if (!marker) return;
    marker->commit();
    marker->waitUntilCompleted();
  }
};

template <class Backend>
class BasicOffscreenOutput final : public MaskSceneManager::OutputHook {
 public:
  using Device = typename Backend::Device;
  using CommandQueue = typename Backend::CommandQueue;
  using CommandBuffer = typename Backend::CommandBuffer;
  using Texture = typename Backend::Texture;
  using RenderPassDescriptor = typename Backend::RenderPassDescriptor;
  using Renderer = typename Backend::Renderer;
  using Syphon = typename Backend::Syphon;
  using NDI = typename Backend::NDI;
  using DeviceFactory = std::function<std::shared_ptr<Device>()>;

  struct FrameObserver {
    // Main thread, as a frame is encoded: whether the observer takes this frame.
    std::function<bool()> wantsFrame;
    // Completion thread, once a frame it took has completed: the texture's bytes are readable
    // (getBytes) for the length of the call, and the texture goes back to the ring afterwards.
    // Frame numbers count the frames committed, from 1.
    std::function<void(const Texture& texture, uint64_t frameNumber)> frameCompleted;
  };

  static constexpr double statusRefreshInterval = 0.5;

  // Sets up the device, its queue and the renderer at once; with no device (none can be had)
  // renderOffscreenFrame() does nothing, ever. The publishers are shared with the completion
  // handlers, which may outlive this object.
  BasicOffscreenOutput(MaskSceneManager& manager, FaceTrackingState& state, std::shared_ptr<Syphon> syphon,
                       std::shared_ptr<NDI> ndi, DeviceFactory deviceFactory = &Backend::systemDefault,
                       Clock clock = monotonicSeconds)
      : manager_(manager),
        state_(state),
        syphon_(std::move(syphon)),
        ndi_(std::move(ndi)),
        clock_(std::move(clock)) {
    setupOffscreenRenderer(deviceFactory);
  }
  BasicOffscreenOutput(const BasicOffscreenOutput&) = delete;
  BasicOffscreenOutput& operator=(const BasicOffscreenOutput&) = delete;

  // One pass: brings the outputs in line with their switches, refreshes the status lines when
  // due and, while an output takes frames, renders and hands off one frame. Main thread.
  void renderOffscreenFrame() override;
  // Stops Syphon, lets every frame still in flight finish (so that no completion handler runs
  // afterwards), then stops NDI, which waits for its send in flight. Main thread.
  void shutdownOutputs() override;

  const std::shared_ptr<Device>& device() const { return device_; }
  double lastStatusCheck() const { return lastStatusCheck_; }
  // Output textures the ring may hold, and those made so far (on the frames that needed them).
  std::size_t ringCapacity() const { return ringCapacity_; }
  std::size_t texturesMade() const { return ring_.size(); }
  // Frames rendered and committed; frames skipped because every texture was taken.
  uint64_t framesCommitted() const { return framesCommitted_; }
  uint64_t framesSkipped() const { return framesSkipped_; }
  // Whether an output took frames at the last pass (even when that frame had to be skipped).
  bool isRendering() const { return rendering_; }
  // Whether the GPU has room for other work beside the output's frames: the last pass skipped no
  // frame and a texture of the ring is still free (or may still be made). Main thread.
  bool hasSpareCapacity() const;
  // What the output renders: the manager's scene through its camera node.
  const std::shared_ptr<scene::Scene>& scene() const { return manager_.scene; }
  const std::shared_ptr<scene::Node>& pointOfView() const { return manager_.cameraNode; }

  // Main thread. An observer added twice is offered each frame once.
  void addFrameObserver(std::shared_ptr<const FrameObserver> observer);
  void removeFrameObserver(const std::shared_ptr<const FrameObserver>& observer);

 private:
  struct Slot {
    std::shared_ptr<Texture> texture;
    std::atomic<bool> taken{false};
  };

  void setupOffscreenRenderer(const DeviceFactory& deviceFactory);
  void syncOutputs(FaceTrackingState& state, const std::shared_ptr<Device>& device);
  // The texture for the next frame as a handle whose last copy gives the texture back, or none
  // when every texture of the ring is still taken (or a new one cannot be made).
  std::shared_ptr<Texture> takeTexture();
  std::shared_ptr<Texture> makeOutputTexture();

  MaskSceneManager& manager_;
  FaceTrackingState& state_;
  std::shared_ptr<Syphon> syphon_;
  std::shared_ptr<NDI> ndi_;
  Clock clock_;
  std::shared_ptr<Device> device_;
  std::shared_ptr<CommandQueue> commandQueue_;
  std::shared_ptr<Renderer> renderer_;
  double lastStatusCheck_ = 0;
  std::size_t ringCapacity_ = 2;
  std::vector<std::shared_ptr<Slot>> ring_;
  uint64_t framesCommitted_ = 0;
  uint64_t framesSkipped_ = 0;
  bool rendering_ = false;
  bool lastPassSkipped_ = false;
  std::vector<std::shared_ptr<const FrameObserver>> observers_;
};

// The member functions are in OffscreenOutputImpl.h, for the files that instantiate the template:
// OffscreenOutput.cpp for the production backend, the tests for their fakes.
extern template class BasicOffscreenOutput<GpuOutputBackend>;
using OffscreenOutput = BasicOffscreenOutput<GpuOutputBackend>;

// Builds the offscreen output of `manager` over `state` and the two publishers on the system's
// device, and installs it as the manager's output hook. Returns it (it lives as long as the hook).
std::shared_ptr<OffscreenOutput> installOffscreenOutput(MaskSceneManager& manager, FaceTrackingState& state,
                                                        std::shared_ptr<SyphonOutput> syphon,
                                                        std::shared_ptr<NDIOutput> ndi);

}  // namespace larkspire
