#pragma once
// What the offscreen output needs of the two video publishers. SyphonPublisher and NDIPublisher
// implement these; tests of the offscreen output pass fakes.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace larkspire::gpu {
class Device;
class Texture;
class CommandBuffer;
}  // namespace larkspire::gpu

namespace larkspire {

// Main thread only.
class SyphonOutput {
 public:
  virtual ~SyphonOutput() = default;
  // Makes sure a server runs; true when one runs afterwards.
  virtual bool start(const std::shared_ptr<gpu::Device>& device) = 0;
  // Stops and drops the server, if any.
  virtual void stop() = 0;
  // Whether a server exists.
  virtual bool isRunning() const = 0;
  // Whether at least one client is connected; false without a server.
  virtual bool hasClients() = 0;
  // The text of the last failure; cleared when a server starts.
  virtual std::optional<std::string> lastError() const = 0;
  // Encodes the publication of the whole texture (flipped) into the command buffer.
  virtual void publish(const std::shared_ptr<gpu::Texture>& texture, gpu::CommandBuffer& commandBuffer) = 0;
};

// start, stop, isRunning, connectionCount and lastError on the main thread; send from any thread.
class NDIOutput {
 public:
  virtual ~NDIOutput() = default;
  // Makes sure a sender runs; true when one runs afterwards.
  virtual bool start() = 0;
  // Destroys the sender, if any, waiting for the frame in flight.
  virtual void stop() = 0;
  // Whether a sender exists.
  virtual bool isRunning() const = 0;
  // Receivers connected (the runtime's count with a time-out of 0 ms); 0 without a sender.
  virtual int32_t connectionCount() = 0;
  // The text of the last failure; cleared when a sender is created.
  virtual std::optional<std::string> lastError() const = 0;
  // Schedules one frame of the texture for sending, or drops it while another is in flight.
  virtual void send(const std::shared_ptr<gpu::Texture>& texture) = 0;
};

}  // namespace larkspire
