#pragma once
// Fakes for the offscreen output: publishers that record what they are asked (usable over the real
// GPU types through the publisher interfaces, or over the fake GPU below), and a fake GPU backend
// with a unified/managed memory switch whose command buffers complete when the test says so.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gpu/GPUDevice.h"
#include "gpu/SceneRenderer.h"
#include "outputs/OffscreenOutput.h"
#include "outputs/OutputPublishers.h"

namespace larkspire::testing {

// What the fakes were asked, in order, across all of them (any thread).
class EventLog {
 public:
  void add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

struct NoInterface {};

// A Syphon publisher whose start succeeds or fails as told.
template <class Interface, class Device, class Texture, class CommandBuffer>
class FakeSyphon : public Interface {
 public:
  explicit FakeSyphon(std::shared_ptr<EventLog> events = std::make_shared<EventLog>())
      : log(std::move(events)) {}

  bool start(const std::shared_ptr<Device>& device) {
    ++starts;
    startedWith = device;
    if (!startSucceeds) {
      error = failure;
      return false;
    }
    running = true;
    error.reset();
    return true;
  }
  void stop() {
    log->add("syphon stop");
    running = false;
  }
  bool isRunning() const { return running; }
  bool hasClients() { return running && clients; }
  std::optional<std::string> lastError() const { return error; }
  void publish(const std::shared_ptr<Texture>& texture, CommandBuffer& commandBuffer) {
    published.push_back({texture.get(), &commandBuffer});
  }

  std::shared_ptr<EventLog> log;
  bool startSucceeds = true;
  std::optional<std::string> failure;
  bool running = false;
  bool clients = false;
  std::optional<std::string> error;
  int starts = 0;
  std::shared_ptr<Device> startedWith;
  std::vector<std::pair<const Texture*, const CommandBuffer*>> published;
};

// An NDI publisher; send may come from any thread. `onSend` stands in for the read-back (it may
// keep the texture, as the NDI queue does while it reads).
template <class Interface, class Texture>
class FakeNDI : public Interface {
 public:
  explicit FakeNDI(std::shared_ptr<EventLog> events = std::make_shared<EventLog>())
      : log(std::move(events)) {}

  bool start() {
    ++starts;
    if (!startSucceeds) {
      error = failure;
      return false;
    }
    running = true;
    error.reset();
    return true;
  }
  void stop() {
    log->add("ndi stop");
    running = false;
  }
  bool isRunning() const { return running; }
  int32_t connectionCount() { return receivers; }
  std::optional<std::string> lastError() const { return error; }
  void send(const std::shared_ptr<Texture>& texture) {
    std::function<void(const std::shared_ptr<Texture>&)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sent_.push_back(texture.get());
      hook = onSend;
    }
    if (hook) hook(texture);
  }
  std::vector<const Texture*> sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

  std::shared_ptr<EventLog> log;
  bool startSucceeds = true;
  std::optional<std::string> failure;
  bool running = false;
  int32_t receivers = 0;
  std::optional<std::string> error;
  int starts = 0;
  std::function<void(const std::shared_ptr<Texture>&)> onSend;  // set before frames run

 private:
  std::mutex mutex_;
  std::vector<const Texture*> sent_;
};

// ---------------------------------------------------------------------------------------------
// A fake GPU: nothing is drawn; every call is recorded.

class FakeDevice;
class FakeCommandBuffer;

class FakeTexture {
 public:
  explicit FakeTexture(const gpu::TextureDescriptor& d) : descriptor(d) {}
  int width() const { return descriptor.width; }
  int height() const { return descriptor.height; }
  gpu::StorageMode storageMode() const { return descriptor.storageMode; }
  gpu::TextureDescriptor descriptor;
};

struct FakeRenderPassDescriptor {
  struct Attachment {
    std::shared_ptr<FakeTexture> texture;
    gpu::LoadAction loadAction = gpu::LoadAction::DontCare;
    gpu::StoreAction storeAction = gpu::StoreAction::DontCare;
    gpu::ClearColor clearColor{1, 1, 1, 1};
  } colorAttachments[1];
};

class FakeCommandBuffer {
 public:
  using Handler = std::function<void(FakeCommandBuffer&)>;
  struct Blit {
    FakeCommandBuffer& owner;
    void synchronizeResource(const std::shared_ptr<FakeTexture>& texture) {
      owner.synchronized.push_back(texture.get());
    }
    void endEncoding() {}
  };

  explicit FakeCommandBuffer(FakeDevice& device) : device_(device) {}
  Blit& blitCommandEncoder() { return blit_; }
  void addCompletedHandler(Handler handler) { handlers_.push_back(std::move(handler)); }
  void commit();
  // The GPU has finished: runs the handlers once and lets go of them.
  void complete() {
    auto handlers = std::exchange(handlers_, {});
    for (auto& handler : handlers) handler(*this);
  }

  bool committed = false;
  std::vector<const FakeTexture*> synchronized;

 private:
  FakeDevice& device_;
  Blit blit_{*this};
  std::vector<Handler> handlers_;
};

class FakeRenderer {
 public:
  struct Render {
    double time;
    gpu::Viewport viewport;
    const FakeTexture* texture;
    gpu::LoadAction loadAction;
    gpu::StoreAction storeAction;
    gpu::ClearColor clearColor;
    const FakeCommandBuffer* commandBuffer;
  };
  void render(double time, const gpu::Viewport& viewport, FakeCommandBuffer& commandBuffer,
              const FakeRenderPassDescriptor& pass) {
    const auto& a = pass.colorAttachments[0];
    renders.push_back(
        {time, viewport, a.texture.get(), a.loadAction, a.storeAction, a.clearColor, &commandBuffer});
  }

  std::shared_ptr<scene::Scene> scene;
  std::shared_ptr<scene::Node> pointOfView;
  std::vector<Render> renders;
};

class FakeCommandQueue {
 public:
  explicit FakeCommandQueue(FakeDevice& device) : device_(device) {}
  std::shared_ptr<FakeCommandBuffer> makeCommandBuffer();
  FakeDevice& device() { return device_; }

 private:
  FakeDevice& device_;
};

class FakeDevice {
 public:
  explicit FakeDevice(bool unifiedMemory, int renderLanes = 1) : unified(unifiedMemory), lanes(renderLanes) {}
  bool hasUnifiedMemory() const { return unified; }
  int laneCount() const { return lanes; }
  std::shared_ptr<FakeCommandQueue> makeCommandQueue() { return std::make_shared<FakeCommandQueue>(*this); }
  std::shared_ptr<FakeTexture> makeTexture(const gpu::TextureDescriptor& descriptor) {
    if (failTextures) return nullptr;
    ++texturesMade;
    return std::make_shared<FakeTexture>(descriptor);
  }
  // Completes every committed buffer not completed yet, in commit order.
  void completeAll() {
    auto buffers = std::exchange(pending, {});
    for (auto& buffer : buffers) buffer->complete();
  }

  bool unified;
  int lanes;
  bool failTextures = false;
  bool failCommandBuffers = false;
  int texturesMade = 0;
  std::shared_ptr<FakeCommandBuffer> lastBuffer;
  std::shared_ptr<FakeRenderer> renderer;  // the one the output made
  std::vector<std::shared_ptr<FakeCommandBuffer>> pending;
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
};

inline void FakeCommandBuffer::commit() {
  committed = true;
  device_.pending.push_back(device_.lastBuffer);
}

inline std::shared_ptr<FakeCommandBuffer> FakeCommandQueue::makeCommandBuffer() {
  if (device_.failCommandBuffers) return nullptr;
  device_.lastBuffer = std::make_shared<FakeCommandBuffer>(device_);
  return device_.lastBuffer;
}

using FakeBackendSyphon = FakeSyphon<NoInterface, FakeDevice, FakeTexture, FakeCommandBuffer>;
using FakeBackendNDI = FakeNDI<NoInterface, FakeTexture>;

struct FakeBackend {
  using Device = FakeDevice;
  using CommandQueue = FakeCommandQueue;
  using CommandBuffer = FakeCommandBuffer;
  using Texture = FakeTexture;
  using RenderPassDescriptor = FakeRenderPassDescriptor;
  using Renderer = FakeRenderer;
  using Syphon = FakeBackendSyphon;
  using NDI = FakeBackendNDI;

  static std::shared_ptr<FakeDevice> systemDefault() { return nullptr; }
  static std::shared_ptr<FakeRenderer> makeRenderer(const std::shared_ptr<FakeDevice>& device) {
    device->renderer = std::make_shared<FakeRenderer>();
    return device->renderer;
  }
  static void drain(FakeCommandQueue& queue) {
    queue.device().log->add("drain");
    queue.device().completeAll();
  }
};

// The publishers over the real GPU types, through their interfaces.
using RecordingSyphonOutput = FakeSyphon<SyphonOutput, gpu::Device, gpu::Texture, gpu::CommandBuffer>;
using RecordingNDIOutput = FakeNDI<NDIOutput, gpu::Texture>;

}  // namespace larkspire::testing
