#pragma once
// The GPU layer: a small stand-in for the Metal objects the program uses (device, command queue,
// command buffer, texture, blit encoder, render pass descriptor), backed by OpenGL 3.3 core contexts
// on one EGL surfaceless display. Each Metal call of the program maps to one call here.
//
// Lanes: GL contexts are bound to a thread, and a software rasteriser overlaps its work only across
// contexts, so the device holds laneCount() lanes, each a GL context with its own thread; the
// contexts share objects (textures, buffers, programs, syncs), not containers (framebuffers and
// vertex arrays are per lane). A command queue hands its buffers to the lanes in turn: buffer n of
// a queue goes to lane n mod laneCount(). LARKSPIRE_GPU_LANES (1…8) overrides the count of the
// system default device; Device::make gives a device of its own for tests and benchmarks.
//
// Device::runGL runs work on lane 0 and waits (inline on any lane thread).
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "gpu/GPUCommandBuffer.h"
#include "gpu/GPUTexture.h"

namespace larkspire::gpu {

class Device : public std::enable_shared_from_this<Device> {
 public:
  // The process-wide device (the same object at every call), or nullptr when no OpenGL 3.3
  // core context can be had. Created on first use and never destroyed. Its lane count is
  // LARKSPIRE_GPU_LANES when that is 1…8, else defaultLaneCount().
  static std::shared_ptr<Device> systemDefault();
  // A device of its own with `lanes` lanes (clamped to 1…8), for tests and benchmarks; nullptr
  // when no GL can be had. It shares the process's EGL display with every other device.
  static std::shared_ptr<Device> make(int lanes);
  // 4 on a machine with at least 8 processors, 3 with at least 6, else 1.
  static int defaultLaneCount();

  std::string name() const { return name_; }
  bool hasUnifiedMemory() const { return false; }
  std::shared_ptr<CommandQueue> makeCommandQueue();
  // nullptr for a size of 0 or beyond the GL limit.
  std::shared_ptr<Texture> makeTexture(const TextureDescriptor& descriptor);

  int laneCount() const;
  // Lets every lane finish the work in progress and then run nothing more (at process exit, so
  // that no GL work runs while the driver is torn down).
  void parkLanes();
  // Runs `work` on lane 0 with its context current and waits for it. Called from any lane thread
  // it runs inline there.
  void runGL(const std::function<void()>& work);
  // Runs `work` on lane `lane` and waits (inline when called on that lane).
  void runGL(int lane, const std::function<void()>& work);
  // Queues `work` on lane `lane` without waiting (FIFO per lane).
  void postGL(int lane, std::function<void()> work);
  // Whether the caller is one of this device's lane threads, and which (-1 when not).
  bool isGLThread() const;
  int currentLane() const;
  // Queues work for the completion thread (FIFO).
  void postCompletion(std::function<void()> work);
  bool isCompletionThread() const;

  int maxSamples() const { return maxSamples_; }

  ~Device();

 private:
  friend class CommandBuffer;
  friend class Texture;
  struct Impl;
  Device();
  bool start(int lanes);
  std::mutex& encodingMutex();

  std::unique_ptr<Impl> impl_;
  std::string name_;
  int maxSamples_ = 1;
  int maxTextureSize_ = 0;
};

}  // namespace larkspire::gpu
