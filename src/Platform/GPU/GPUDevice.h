#pragma once
// The GPU layer: a small stand-in for the Metal objects the program uses (device, command queue,
// command buffer, texture, blit encoder, render pass descriptor), backed by one OpenGL 3.3 core
// context on an EGL surfaceless display. Each Metal call of the program maps to one call here.
//
// Threading: GL contexts are bound to a thread, so the device owns one GL thread and every GL
// call runs there (Device::runGL blocks the caller until the work is done). Any thread, the main
// thread included, may encode and commit; encoding executes at once, so the state read while
// encoding (a scene, a texture) is captured before the call returns. Completion handlers run on
// one completion thread per device, in commit order, never on the caller's thread.
//
// Textures: BGRA8, premultiplied alpha as the renderer writes it. On the GPU a texture's row 0 is
// the top of the picture; its CPU copy is top-first too. The GL texture holds the bytes in memory
// order (its red channel is blue), so that read-back takes the driver's plain RGBA path; code
// that draws into these textures swaps red and blue (the scene renderer does). hasUnifiedMemory() is false: a
// texture with Managed storage reaches its CPU copy (getBytes) only through a blit's synchronizeResource; one
// with Shared storage is copied back after every GPU write to it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace larkspire::gpu {

class Device;
class CommandBuffer;
struct CompletionSignal;

enum class PixelFormat { BGRA8Unorm };

enum TextureUsage : unsigned {
  TextureUsageShaderRead = 1,
  TextureUsageShaderWrite = 2,
  TextureUsageRenderTarget = 4
};

enum class StorageMode { Shared, Managed, Private };

struct Origin {
  int x = 0, y = 0, z = 0;
};
struct Size {
  int width = 0, height = 0, depth = 1;
};
struct Region {
  Origin origin;
  Size size;
  static Region make2D(int x, int y, int width, int height) { return {{x, y, 0}, {width, height, 1}}; }
};

struct TextureDescriptor {
  PixelFormat pixelFormat = PixelFormat::BGRA8Unorm;
  int width = 0;
  int height = 0;
  bool mipmapped = false;
  unsigned usage = TextureUsageShaderRead;
  StorageMode storageMode = StorageMode::Managed;

  static TextureDescriptor texture2DDescriptor(PixelFormat format, int width, int height, bool mipmapped) {
    TextureDescriptor d;
    d.pixelFormat = format;
    d.width = width;
    d.height = height;
    d.mipmapped = mipmapped;
    return d;
  }
};

class Texture {
 public:
  ~Texture();
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  PixelFormat pixelFormat() const { return PixelFormat::BGRA8Unorm; }
  StorageMode storageMode() const { return storageMode_; }
  unsigned usage() const { return usage_; }
  const std::shared_ptr<Device>& device() const { return device_; }

  // Copies `region` of the CPU copy (B,G,R,A bytes, rows top-first) to `bytes`, rows
  // `bytesPerRow` apart. Any thread. A region outside the texture copies nothing.
  void getBytes(void* bytes, std::size_t bytesPerRow, const Region& region, int mipmapLevel) const;
  // Writes BGRA bytes (rows top-first) into `region`, on the GPU and in the CPU copy.
  void replaceRegion(const Region& region, int mipmapLevel, const void* bytes, std::size_t bytesPerRow);

  // GL names for code that runs on the GL thread (the scene renderer).
  unsigned glTexture() const { return glTexture_; }
  unsigned glFramebuffer() const { return glFramebuffer_; }
  // Reads the GPU image into the CPU copy. GL thread only.
  void readBackOnGLThread();
  // Called after GPU work wrote the texture: a Shared texture is read back at once.
  void didWriteOnGLThread();

 private:
  friend class Device;
  Texture(std::shared_ptr<Device> device, const TextureDescriptor& descriptor);

  std::shared_ptr<Device> device_;
  int width_ = 0;
  int height_ = 0;
  unsigned usage_ = 0;
  StorageMode storageMode_ = StorageMode::Managed;
  unsigned glTexture_ = 0;
  unsigned glFramebuffer_ = 0;
  unsigned glPixelBuffer_ = 0;
  mutable std::mutex cpuMutex_;
  std::vector<uint8_t> cpu_;  // width * height * 4, rows top-first
};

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

struct RenderPassDescriptor {
  RenderPassColorAttachment colorAttachments[1];
};

class BlitCommandEncoder {
 public:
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
  // One encoder per buffer; its commands execute as they are encoded.
  BlitCommandEncoder& blitCommandEncoder();
  // Runs once on the completion thread after the buffer's work; ignored after commit.
  void addCompletedHandler(Handler handler);
  // Runs once on the GL thread with the device's context current when the buffer executes, after
  // the work encoded before it and before the completion handlers (Syphon's copy of a published
  // frame). Ignored after commit.
  void addScheduledWork(std::function<void()> work);
  // Hands the buffer to the completion thread. A second commit is ignored.
  void commit();
  // Blocks until the buffer has completed and its handlers have run. Must not be called on
  // the completion thread; returns at once for a buffer never committed.
  void waitUntilCompleted();
  CommandBufferStatus status() const;

 private:
  friend class CommandQueue;
  friend class Device;
  explicit CommandBuffer(std::shared_ptr<Device> device);

  std::shared_ptr<Device> device_;
  std::unique_ptr<BlitCommandEncoder> blit_;
  mutable std::mutex mutex_;
  std::vector<Handler> handlers_;
  std::vector<std::function<void()>> scheduled_;
  CommandBufferStatus status_ = CommandBufferStatus::NotEnqueued;
  std::shared_ptr<CompletionSignal> done_;
};

class CommandQueue {
 public:
  const std::shared_ptr<Device>& device() const { return device_; }
  std::shared_ptr<CommandBuffer> makeCommandBuffer();

 private:
  friend class Device;
  explicit CommandQueue(std::shared_ptr<Device> device) : device_(std::move(device)) {}
  std::shared_ptr<Device> device_;
};

class Device : public std::enable_shared_from_this<Device> {
 public:
  // The process-wide device (the same object at every call), or nullptr when no OpenGL 3.3
  // core context can be had. Created on first use and never destroyed.
  static std::shared_ptr<Device> systemDefault();

  std::string name() const { return name_; }
  bool hasUnifiedMemory() const { return false; }
  std::shared_ptr<CommandQueue> makeCommandQueue();
  // nullptr for a size of 0 or beyond the GL limit.
  std::shared_ptr<Texture> makeTexture(const TextureDescriptor& descriptor);

  // Runs `work` on the GL thread with the context current and waits for it. Called from the
  // GL thread itself it runs inline.
  void runGL(const std::function<void()>& work);
  bool isGLThread() const;
  // Queues work for the completion thread (FIFO).
  void postCompletion(std::function<void()> work);
  bool isCompletionThread() const;

  int maxSamples() const { return maxSamples_; }
  int maxTextureSize() const { return maxTextureSize_; }

  ~Device();

 private:
  struct Impl;
  Device();
  bool start();

  std::unique_ptr<Impl> impl_;
  std::string name_;
  int maxSamples_ = 1;
  int maxTextureSize_ = 0;
};

}  // namespace larkspire::gpu
