#pragma once
// Textures of the GPU layer (Metal's MTLTexture).
//
// Textures: BGRA8, premultiplied alpha as the renderer writes it. On the GPU a texture's row 0 is
// the top of the picture; its CPU copy is top-first too. The GL texture holds the bytes in memory
// order (its red channel is blue), so that read-back takes the driver's plain RGBA path; code
// that draws into these textures swaps red and blue (the scene renderer does). hasUnifiedMemory()
// is false: a texture with Managed storage reaches its CPU copy (getBytes) only through a blit's
// synchronizeResource; one with Shared storage is copied back after every GPU write to it.
//
// Textures across lanes: every GPU write to a texture (render, blit, replaceRegion, creation)
// ends with a GL fence kept in the texture; GL work that touches the texture on another lane
// (a read-back, a blit, a render into or from it) first waits for that fence
// (waitForWritesOnGLThread). So getBytes after a completed synchronizeResource, readBackOnGLThread
// through runGL after completion, and scheduled work (which runs on the lane that rendered) all see
// the finished frame. As on Metal, reading a texture while a buffer that writes it is still in
// flight is the caller's race: the offscreen output keeps a ring of textures for that.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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
  // lanes; a Shared texture is read back at once. A writer that knows every pixel outside a region
  // to be transparent black says so (the scene renderer, which then clears only what lies outside
  // its next frame's region and inside this one); any other write forgets it.
  void didWriteOnGLThread(std::optional<Region> transparentOutside = std::nullopt);
  // What the last write said of the pixels outside a region, if anything. Lane threads only.
  std::optional<Region> transparentOutsideOnGLThread();

 private:
  friend class Device;
  Texture(std::shared_ptr<Device> device, const TextureDescriptor& descriptor);

  friend class CommandBuffer;
  void fenceWriteOnGLThread(std::optional<Region> transparentOutside = std::nullopt);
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
  std::optional<Region> transparentOutside_;
  // Encoding-time record, guarded by the device's encoding lock.
  std::optional<Access> lastWrite_;
  std::vector<Access> readsSinceWrite_;
};

}  // namespace larkspire::gpu
