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
// Execution: encoding queues work on the buffer's lane and returns at once, in encoding order;
// whoever encodes must hand the lane everything the work reads (the scene renderer takes a
// snapshot of the scene). commit() queues the buffer's scheduled work after it on the same lane.
// Completion handlers run on one completion thread per device, in commit order across all lanes,
// each after its buffer's work and scheduled work; never on the caller's thread.
//
// Textures across lanes: every GPU write to a texture (render, blit, replaceRegion, creation)
// ends with a GL fence kept in the texture; GL work that touches the texture on another lane
// (a read-back, a blit, a render into or from it) first waits for that fence
// (waitForWritesOnGLThread). So getBytes after a completed synchronizeResource, readBackOnGLThread
// through runGL after completion, and scheduled work (which runs on the lane that rendered) all see
// the finished frame. As on Metal, reading a texture while a buffer that writes it is still in
// flight is the caller's race: the offscreen output keeps a ring of textures for that.
//
// Device::runGL runs work on lane 0 and waits (inline on any lane thread).
//
// Textures: BGRA8, premultiplied alpha as the renderer writes it. On the GPU a texture's row 0 is
// the top of the picture; its CPU copy is top-first too. The GL texture holds the bytes in memory
// order (its red channel is blue), so that read-back takes the driver's plain RGBA path; code
// that draws into these textures swaps red and blue (the scene renderer does). hasUnifiedMemory()
// is false: a texture with Managed storage reaches its CPU copy (getBytes) only through a blit's
// synchronizeResource; one with Shared storage is copied back after every GPU write to it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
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

  // GL names for code that runs on a lane (the scene renderer). The texture name is shared by all
  // lanes; the framebuffer (colour attachment 0 = this texture) is the calling lane's own, made on
  // first use.
  unsigned glTexture() const { return glTexture_; }
  unsigned glFramebuffer();
  // Waits until the GPU writes of other lanes to this texture are done. Lane threads only; call it
  // before GL work that reads or writes the texture.
  void waitForWritesOnGLThread();
  // Reads the GPU image into the CPU copy (waiting for other lanes' writes first). Lane threads only.
  void readBackOnGLThread();
  // Called after GPU work on the calling lane wrote the texture: fences the write for the other
  // lanes; a Shared texture is read back at once.
  void didWriteOnGLThread();

 private:
  friend class Device;
  Texture(std::shared_ptr<Device> device, const TextureDescriptor& descriptor);

  friend class CommandBuffer;
  void fenceWriteOnGLThread();
  // Orders GL work that touches this texture across lanes, in encoding order: work on `lane` waits
  // for the last write encoded on another lane and, when it writes, for the reads encoded on other
  // lanes since that write. Appends what to wait for to `waits`; `done` is set once the work ran.
  // Under the device's encoding lock.
  void orderAccess(int lane, bool writes, const std::shared_ptr<CompletionSignal>& done,
                   std::vector<std::shared_ptr<CompletionSignal>>& waits);

  struct Access {
    std::shared_ptr<CompletionSignal> done;
    int lane = 0;
  };

  std::shared_ptr<Device> device_;
  int width_ = 0;
  int height_ = 0;
  unsigned usage_ = 0;
  StorageMode storageMode_ = StorageMode::Managed;
  unsigned glTexture_ = 0;
  mutable std::mutex cpuMutex_;
  std::vector<uint8_t> cpu_;  // width * height * 4, rows top-first
  // Guards the per-lane framebuffers and the last write's fence, which lanes touch concurrently.
  std::mutex glMutex_;
  std::vector<unsigned> framebuffers_;  // per lane, 0 until made
  void* writeFence_ = nullptr;          // GLsync of the last GPU write
  int writeLane_ = -1;
  // Encoding-time record, guarded by the device's encoding lock.
  std::optional<Access> lastWrite_;
  std::vector<Access> readsSinceWrite_;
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

class Device : public std::enable_shared_from_this<Device> {
 public:
  // The process-wide device (the same object at every call), or nullptr when no OpenGL 3.3
  // core context can be had. Created on first use and never destroyed. Its lane count is
  // LARKSPIRE_GPU_LANES when that is 1…8, else defaultLaneCount().
  static std::shared_ptr<Device> systemDefault();
  // A device of its own with `lanes` lanes (clamped to 1…8), for tests and benchmarks; nullptr
  // when no GL can be had. It shares the process's EGL display with every other device.
  static std::shared_ptr<Device> make(int lanes);
  // 3 on a machine with at least 6 processors, else 1.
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
  int maxTextureSize() const { return maxTextureSize_; }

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
