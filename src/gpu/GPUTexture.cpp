#include "gpu/GPUTexture.h"

#include <GL/glcorearb.h>

#include <cstring>

#include "gpu/CompletionSignal.h"
#include "gpu/GPUDevice.h"

namespace larkspire::gpu {

Texture::Texture(std::shared_ptr<Device> device, const TextureDescriptor& d)
    : device_(std::move(device)),
      width_(d.width),
      height_(d.height),
      usage_(d.usage),
      storageMode_(d.storageMode),
      framebuffers_(static_cast<std::size_t>(device_->laneCount()), 0) {
  cpu_.assign(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 4, 0);
  device_->runGL(0, [this] {
    GLuint tex = 0;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width_, height_, 0, GL_RGBA, GL_UNSIGNED_BYTE, cpu_.data());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glBindTexture(GL_TEXTURE_2D, 0);
    if (glGetError() != GL_NO_ERROR) {
      glDeleteTextures(1, &tex);
      return;
    }
    glTexture_ = tex;
    if (glFramebuffer() == 0) {
      glDeleteTextures(1, &tex);
      glTexture_ = 0;
      return;
    }
    fenceWriteOnGLThread(Region{});  // the other lanes see the storage (all zero) only after this
  });
}

Texture::~Texture() {
  if (!glTexture_) return;
  // Framebuffers belong to their lanes; the texture and the fence to all of them.
  for (std::size_t lane = 0; lane < framebuffers_.size(); ++lane) {
    if (const GLuint fbo = framebuffers_[lane])
      device_->postGL(static_cast<int>(lane), [fbo] { glDeleteFramebuffers(1, &fbo); });
  }
  const GLuint tex = glTexture_;
  const auto fence = static_cast<GLsync>(writeFence_);
  device_->postGL(0, [tex, fence] {
    if (fence) glDeleteSync(fence);
    glDeleteTextures(1, &tex);
  });
}

unsigned Texture::glFramebuffer() {
  const int lane = device_->currentLane();
  if (lane < 0) return 0;
  std::lock_guard<std::mutex> lock(glMutex_);
  GLuint& fbo = framebuffers_[static_cast<std::size_t>(lane)];
  if (fbo) return fbo;
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, glTexture_, 0);
  const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (!complete) {
    glDeleteFramebuffers(1, &fbo);
    fbo = 0;
  }
  return fbo;
}

void Texture::waitForWritesOnGLThread() {
  GLsync fence = nullptr;
  {
    std::lock_guard<std::mutex> lock(glMutex_);
    if (!writeFence_ || writeLane_ == device_->currentLane()) return;
    fence = static_cast<GLsync>(writeFence_);
    // The wait happens outside the lock; the fence stays alive until a later write replaces it,
    // and a write while this lane reads is the caller's race, as on Metal.
  }
  glClientWaitSync(fence, GL_SYNC_FLUSH_COMMANDS_BIT, GL_TIMEOUT_IGNORED);
}

void Texture::fenceWriteOnGLThread(std::optional<Region> transparentOutside) {
  GLsync fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  glFlush();  // a fence another context waits for must have been flushed
  GLsync old = nullptr;
  {
    std::lock_guard<std::mutex> lock(glMutex_);
    old = static_cast<GLsync>(writeFence_);
    writeFence_ = fence;
    writeLane_ = device_->currentLane();
    transparentOutside_ = transparentOutside;
  }
  if (old) glDeleteSync(old);
}

std::optional<Region> Texture::transparentOutsideOnGLThread() {
  std::lock_guard<std::mutex> lock(glMutex_);
  return transparentOutside_;
}

namespace {
// Clips a region to the texture; false when nothing of it lies inside.
bool clipRegion(const Region& r, int width, int height) {
  return r.origin.x >= 0 && r.origin.y >= 0 && r.size.width > 0 && r.size.height > 0 &&
         r.origin.x <= width - r.size.width && r.origin.y <= height - r.size.height;
}
}  // namespace

void Texture::getBytes(void* bytes, std::size_t bytesPerRow, const Region& region, int mipmapLevel) const {
  if (!bytes || mipmapLevel != 0 || !clipRegion(region, width_, height_)) return;
  const std::size_t rowBytes = static_cast<std::size_t>(region.size.width) * 4;
  if (bytesPerRow < rowBytes) return;
  std::lock_guard<std::mutex> lock(cpuMutex_);
  auto* out = static_cast<uint8_t*>(bytes);
  for (int y = 0; y < region.size.height; ++y) {
    const std::size_t src =
        (static_cast<std::size_t>(region.origin.y + y) * static_cast<std::size_t>(width_) +
         static_cast<std::size_t>(region.origin.x)) *
        4;
    std::memcpy(out + static_cast<std::size_t>(y) * bytesPerRow, cpu_.data() + src, rowBytes);
  }
}

void Texture::replaceRegion(const Region& region, int mipmapLevel, const void* bytes,
                            std::size_t bytesPerRow) {
  if (!bytes || mipmapLevel != 0 || !clipRegion(region, width_, height_)) return;
  const std::size_t rowBytes = static_cast<std::size_t>(region.size.width) * 4;
  if (bytesPerRow < rowBytes) return;
  std::vector<uint8_t> packed(rowBytes * static_cast<std::size_t>(region.size.height));
  const auto* in = static_cast<const uint8_t*>(bytes);
  {
    std::lock_guard<std::mutex> lock(cpuMutex_);
    for (int y = 0; y < region.size.height; ++y) {
      const uint8_t* row = in + static_cast<std::size_t>(y) * bytesPerRow;
      std::memcpy(packed.data() + static_cast<std::size_t>(y) * rowBytes, row, rowBytes);
      const std::size_t dst =
          (static_cast<std::size_t>(region.origin.y + y) * static_cast<std::size_t>(width_) +
           static_cast<std::size_t>(region.origin.x)) *
          4;
      std::memcpy(cpu_.data() + dst, row, rowBytes);
    }
  }
  auto done = std::make_shared<CompletionSignal>();
  std::vector<std::shared_ptr<CompletionSignal>> waits;
  {
    std::lock_guard<std::mutex> lock(device_->encodingMutex());
    orderAccess(0, true, done, waits);
  }
  device_->runGL(0, [&] {
    for (const auto& w : waits) w->wait();
    waitForWritesOnGLThread();
    glBindTexture(GL_TEXTURE_2D, glTexture_);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexSubImage2D(GL_TEXTURE_2D, 0, region.origin.x, region.origin.y, region.size.width, region.size.height,
                    GL_RGBA, GL_UNSIGNED_BYTE, packed.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    fenceWriteOnGLThread();
    done->set();
  });
}

void Texture::orderAccess(int lane, bool writes, const std::shared_ptr<CompletionSignal>& done,
                          std::vector<std::shared_ptr<CompletionSignal>>& waits) {
  if (lastWrite_ && lastWrite_->lane != lane) waits.push_back(lastWrite_->done);
  if (!writes) {
    readsSinceWrite_.push_back({done, lane});
    return;
  }
  for (const Access& read : readsSinceWrite_)
    if (read.lane != lane) waits.push_back(read.done);
  readsSinceWrite_.clear();
  lastWrite_ = Access{done, lane};
}

void Texture::readBackOnGLThread() {
  waitForWritesOnGLThread();
  const GLuint fbo = glFramebuffer();
  if (!fbo) return;
  glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
  // Attached again so that another context's finished writes are seen here.
  glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, glTexture_, 0);
  glReadBuffer(GL_COLOR_ATTACHMENT0);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  std::lock_guard<std::mutex> lock(cpuMutex_);
  glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, cpu_.data());
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
}

void Texture::didWriteOnGLThread(std::optional<Region> transparentOutside) {
  fenceWriteOnGLThread(transparentOutside);
  if (storageMode_ == StorageMode::Shared) readBackOnGLThread();
}

}  // namespace larkspire::gpu
