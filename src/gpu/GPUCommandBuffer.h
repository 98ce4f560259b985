#pragma once
// Command buffers, blit encoders, render pass descriptors and command queues of the GPU layer.
//
// Execution: encoding queues work on the buffer's lane and returns at once, in encoding order;
// whoever encodes must hand the lane everything the work reads (the scene renderer takes a
// snapshot of the scene). commit() queues the buffer's scheduled work after it on the same lane.
// Completion handlers run on one completion thread per device, in commit order across all lanes,
// each after its buffer's work and scheduled work; never on the caller's thread.
#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "gpu/GPUTexture.h"

namespace larkspire::gpu {

class Device;

enum class LoadAction { DontCare, Load, Clear };
enum class StoreAction { DontCare, Store };

struct ClearColor {
  double red = 0, green = 0, blue = 0, alpha = 0;
};

struct RenderPassColorAttachment {
  std::shared_ptr<Texture> texture;
  LoadAction loadAction = LoadAction::DontCare;
  StoreAction storeAction = StoreAction::Store;
  ClearColor clearColor;
};

// A pass that clears its texture to transparent black and stores what is drawn: the one every
// output frame, view frame and snapshot is drawn with. A template so that the offscreen output's
// backends (a test's fakes among them) share it.
template <class Descriptor, class TexturePointer>
Descriptor clearingPass(TexturePointer texture) {
  Descriptor pass;
  auto& color = pass.colorAttachments[0];
  color.texture = std::move(texture);
  color.loadAction = LoadAction::Clear;
  color.storeAction = StoreAction::Store;
  color.clearColor = {0, 0, 0, 0};
  return pass;
}

struct RenderPassDescriptor {
  RenderPassColorAttachment colorAttachments[1];

  static RenderPassDescriptor clearing(std::shared_ptr<Texture> texture) {
    return clearingPass<RenderPassDescriptor>(std::move(texture));
  }
};

class BlitCommandEncoder {
 public:
  // Both queue their work on the buffer's lane.
  // Makes the GPU image of a Managed texture visible to getBytes.
  void synchronizeResource(const std::shared_ptr<Texture>& texture);
  // Copies the whole of `source` to `destination` (the overlapping size when they differ).
  void copy(const std::shared_ptr<Texture>& source, const std::shared_ptr<Texture>& destination);
  void endEncoding();

 private:
  friend class CommandBuffer;
  explicit BlitCommandEncoder(CommandBuffer& buffer) : buffer_(buffer) {}
  CommandBuffer& buffer_;
};

enum class CommandBufferStatus { NotEnqueued, Committed, Completed };

class CommandBuffer : public std::enable_shared_from_this<CommandBuffer> {
 public:
  using Handler = std::function<void(CommandBuffer&)>;
  ~CommandBuffer();

  const std::shared_ptr<Device>& device() const { return device_; }
  // The lane that executes this buffer's work.
  int lane() const { return lane_; }
  // Queues GL work on the buffer's lane, after the work encoded before it (renderers and encoders
  // use it). `work` must own or copy everything it reads. The textures it reads and writes are
  // named, so that work on other lanes touching them runs in encoding order, as a Metal queue
  // orders dependent buffers. Ignored after commit.
  void encode(std::function<void()> work, std::initializer_list<Texture*> reads = {},
              std::initializer_list<Texture*> writes = {});
  // One encoder per buffer; its commands are queued on the buffer's lane as they are encoded.
  BlitCommandEncoder& blitCommandEncoder();
  // Runs once on the completion thread after the buffer's work; ignored after commit.
  void addCompletedHandler(Handler handler);
  // Runs once on the buffer's lane with its context current when the buffer executes, after the
  // work encoded before it and before the completion handlers (Syphon's copy of a published frame).
  // Ignored after commit.
  void addScheduledWork(std::function<void()> work);
  // Queues the scheduled work on the lane and hands the buffer to the completion thread, which runs
  // the handlers once the lane has done the buffer's work. A second commit is ignored.
  void commit();
  // Blocks until the buffer has completed and its handlers have run. Must not be called on
  // the completion thread; returns at once for a buffer never committed.
  void waitUntilCompleted();
  CommandBufferStatus status() const;

 private:
  friend class CommandQueue;
  friend class Device;
  CommandBuffer(std::shared_ptr<Device> device, int lane);

  std::shared_ptr<Device> device_;
  int lane_ = 0;
  std::unique_ptr<BlitCommandEncoder> blit_;
  mutable std::mutex mutex_;
  std::vector<Handler> handlers_;
  std::vector<std::function<void()>> scheduled_;
  CommandBufferStatus status_ = CommandBufferStatus::NotEnqueued;
  std::shared_ptr<CompletionSignal> executed_;  // the lane has run the work and scheduled work
  std::shared_ptr<CompletionSignal> done_;      // the handlers have run
};

class CommandQueue {
 public:
  const std::shared_ptr<Device>& device() const { return device_; }
  // Buffer n of this queue executes on lane n mod laneCount(). Any thread.
  std::shared_ptr<CommandBuffer> makeCommandBuffer();

 private:
  friend class Device;
  explicit CommandQueue(std::shared_ptr<Device> device) : device_(std::move(device)) {}
  std::shared_ptr<Device> device_;
  std::atomic<unsigned> next_{0};
};

}  // namespace larkspire::gpu
