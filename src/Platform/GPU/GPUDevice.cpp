#include "Platform/GPU/GPUDevice.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/glcorearb.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>

#include "Platform/Console.h"
#include "Platform/GPU/ShaderProgram.h"

namespace larkspire::gpu {

namespace {

// A thread that runs queued tasks in order until stopped.
class WorkerThread {
 public:
  // The id is stored here, on the starting thread, before any task can be posted: the mutex of
  // post() orders it before every read on the worker or on a caller.
  void start() {
    thread_ = std::thread([this] { loop(); });
    id_ = thread_.get_id();
  }

  void post(std::function<void()> work) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(work));
    }
    cv_.notify_one();
  }

  void stop() {
    post({});
    if (thread_.joinable()) thread_.join();
  }

  bool isCurrent() const { return std::this_thread::get_id() == id_; }

 private:
  void loop() {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return !tasks_.empty(); });
        work = std::move(tasks_.front());
        tasks_.pop_front();
      }
      if (!work) return;
      work();
    }
  }

  std::thread thread_;
  std::thread::id id_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
};

}  // namespace

struct CompletionSignal {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

struct Device::Impl {
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLContext context = EGL_NO_CONTEXT;
  EGLSurface surface = EGL_NO_SURFACE;
  WorkerThread gl;
  WorkerThread completion;
};

// ---------------------------------------------------------------------------------------------
// Device

Device::Device() : impl_(std::make_unique<Impl>()) {}

Device::~Device() {
  runGL([this] {
    if (impl_->display != EGL_NO_DISPLAY) {
      eglMakeCurrent(impl_->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      if (impl_->context != EGL_NO_CONTEXT) eglDestroyContext(impl_->display, impl_->context);
      if (impl_->surface != EGL_NO_SURFACE) eglDestroySurface(impl_->display, impl_->surface);
      eglTerminate(impl_->display);
    }
  });
  impl_->gl.stop();
  impl_->completion.stop();
}

namespace {

EGLDisplay openDisplay() {
  // The surfaceless platform needs neither a window system nor a GPU node.
  using GetPlatformDisplay = EGLDisplay (*)(EGLenum, void*, const EGLAttrib*);
  using GetPlatformDisplayEXT = EGLDisplay (*)(EGLenum, void*, const EGLint*);
  const char* clientExtensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  const bool surfaceless = clientExtensions && std::strstr(clientExtensions, "EGL_MESA_platform_surfaceless");
  if (surfaceless) {
    if (auto get = reinterpret_cast<GetPlatformDisplay>(eglGetProcAddress("eglGetPlatformDisplay"))) {
      EGLDisplay d = get(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
      if (d != EGL_NO_DISPLAY && eglInitialize(d, nullptr, nullptr)) return d;
    }
    if (auto get = reinterpret_cast<GetPlatformDisplayEXT>(eglGetProcAddress("eglGetPlatformDisplayEXT"))) {
      EGLDisplay d = get(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
      if (d != EGL_NO_DISPLAY && eglInitialize(d, nullptr, nullptr)) return d;
    }
  }
  EGLDisplay d = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  if (d != EGL_NO_DISPLAY && eglInitialize(d, nullptr, nullptr)) return d;
  return EGL_NO_DISPLAY;
}

}  // namespace

bool Device::start() {
  impl_->gl.start();
  impl_->completion.start();
  bool ok = false;
  runGL([&] {
    Impl& im = *impl_;
    // Says why no device can be had: the program then runs without its outputs.
    auto fail = [](const char* what) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%04X", static_cast<unsigned>(eglGetError()));
      consoleLine(std::string("[GPU] No OpenGL 3.3 core device: ") + what + " (EGL error " + code + ")");
    };
    im.display = openDisplay();
    if (im.display == EGL_NO_DISPLAY) return fail("no EGL display could be initialised");
    if (!eglBindAPI(EGL_OPENGL_API)) return fail("EGL offers no desktop OpenGL");
    const EGLint contextAttributes[] = {EGL_CONTEXT_MAJOR_VERSION,
                                        3,
                                        EGL_CONTEXT_MINOR_VERSION,
                                        3,
                                        EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                        EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                        EGL_NONE};
    const char* ext = eglQueryString(im.display, EGL_EXTENSIONS);
    const bool noConfig = ext && std::strstr(ext, "EGL_KHR_no_config_context");
    const bool surfaceless = ext && std::strstr(ext, "EGL_KHR_surfaceless_context");
    EGLConfig config = nullptr;
    if (!noConfig || !surfaceless) {
      const EGLint configAttributes[] = {EGL_SURFACE_TYPE,
                                         EGL_PBUFFER_BIT,
                                         EGL_RENDERABLE_TYPE,
                                         EGL_OPENGL_BIT,
                                         EGL_RED_SIZE,
                                         8,
                                         EGL_GREEN_SIZE,
                                         8,
                                         EGL_BLUE_SIZE,
                                         8,
                                         EGL_NONE};
      EGLint count = 0;
      if (!eglChooseConfig(im.display, configAttributes, &config, 1, &count) || count < 1)
        return fail("no EGL configuration for an offscreen context");
    }
    im.context = eglCreateContext(im.display, noConfig && surfaceless ? EGL_NO_CONFIG_KHR : config,
                                  EGL_NO_CONTEXT, contextAttributes);
    if (im.context == EGL_NO_CONTEXT) return fail("the driver refused an OpenGL 3.3 core context");
    if (!surfaceless) {
      const EGLint pbufferAttributes[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
      im.surface = eglCreatePbufferSurface(im.display, config, pbufferAttributes);
      if (im.surface == EGL_NO_SURFACE) return fail("no offscreen surface");
    }
    if (!eglMakeCurrent(im.display, im.surface, im.surface, im.context))
      return fail("the context could not be made current");
    GLint major = 0, minor = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    if (major * 10 + minor < 33) return fail("the driver's OpenGL is older than 3.3");
    const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    name_ = renderer ? renderer : "OpenGL";
    glGetIntegerv(GL_MAX_SAMPLES, &maxSamples_);
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTextureSize_);
    gpu::reportGLErrors("the device's set-up");
    ok = true;
  });
  return ok;
}

std::shared_ptr<Device> Device::systemDefault() {
  // Intentionally never destroyed: its threads must outlive every static destructor.
  static std::shared_ptr<Device>* device = [] {
    std::shared_ptr<Device> d(new Device());
    if (!d->start()) {
      // Keep the failed device's threads alive but unused; nothing refers to it.
      new std::shared_ptr<Device>(d);
      return new std::shared_ptr<Device>();
    }
    return new std::shared_ptr<Device>(d);
  }();
  return *device;
}

void Device::runGL(const std::function<void()>& work) {
  if (impl_->gl.isCurrent()) {
    work();
    return;
  }
  CompletionSignal signal;
  impl_->gl.post([&] {
    work();
    std::lock_guard<std::mutex> lock(signal.mutex);
    signal.done = true;
    signal.cv.notify_one();
  });
  std::unique_lock<std::mutex> lock(signal.mutex);
  signal.cv.wait(lock, [&] { return signal.done; });
}

bool Device::isGLThread() const {
  return impl_->gl.isCurrent();
}

void Device::postCompletion(std::function<void()> work) {
  impl_->completion.post(std::move(work));
}

bool Device::isCompletionThread() const {
  return impl_->completion.isCurrent();
}

std::shared_ptr<CommandQueue> Device::makeCommandQueue() {
  return std::shared_ptr<CommandQueue>(new CommandQueue(shared_from_this()));
}

std::shared_ptr<Texture> Device::makeTexture(const TextureDescriptor& descriptor) {
  if (descriptor.width <= 0 || descriptor.height <= 0 || descriptor.width > maxTextureSize_ ||
      descriptor.height > maxTextureSize_)
    return nullptr;
  std::shared_ptr<Texture> texture(new Texture(shared_from_this(), descriptor));
  if (texture->glTexture_ == 0 || texture->glFramebuffer_ == 0) return nullptr;
  return texture;
}

// ---------------------------------------------------------------------------------------------
// Texture

Texture::Texture(std::shared_ptr<Device> device, const TextureDescriptor& d)
    : device_(std::move(device)),
      width_(d.width),
      height_(d.height),
      usage_(d.usage),
      storageMode_(d.storageMode) {
  cpu_.assign(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 4, 0);
  device_->runGL([this] {
    GLuint tex = 0, fbo = 0;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width_, height_, 0, GL_RGBA, GL_UNSIGNED_BYTE, cpu_.data());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glBindTexture(GL_TEXTURE_2D, 0);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (!complete || glGetError() != GL_NO_ERROR) {
      glDeleteFramebuffers(1, &fbo);
      glDeleteTextures(1, &tex);
      return;
    }
    glTexture_ = tex;
    glFramebuffer_ = fbo;
  });
}

Texture::~Texture() {
  const GLuint tex = glTexture_, fbo = glFramebuffer_, pbo = glPixelBuffer_;
  if (!tex && !fbo && !pbo) return;
  device_->runGL([tex, fbo, pbo] {
    if (fbo) glDeleteFramebuffers(1, &fbo);
    if (tex) glDeleteTextures(1, &tex);
    if (pbo) glDeleteBuffers(1, &pbo);
  });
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
  device_->runGL([&] {
    glBindTexture(GL_TEXTURE_2D, glTexture_);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexSubImage2D(GL_TEXTURE_2D, 0, region.origin.x, region.origin.y, region.size.width, region.size.height,
                    GL_RGBA, GL_UNSIGNED_BYTE, packed.data());
    glBindTexture(GL_TEXTURE_2D, 0);
  });
}

void Texture::readBackOnGLThread() {
  glBindFramebuffer(GL_READ_FRAMEBUFFER, glFramebuffer_);
  glReadBuffer(GL_COLOR_ATTACHMENT0);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  std::lock_guard<std::mutex> lock(cpuMutex_);
  glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, cpu_.data());
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
}

void Texture::didWriteOnGLThread() {
  if (storageMode_ == StorageMode::Shared) readBackOnGLThread();
}

// ---------------------------------------------------------------------------------------------
// Blits, command buffers, queues

void BlitCommandEncoder::synchronizeResource(const std::shared_ptr<Texture>& texture) {
  if (!texture) return;
  texture->device()->runGL([&] { texture->readBackOnGLThread(); });
}

void BlitCommandEncoder::copy(const std::shared_ptr<Texture>& source,
                              const std::shared_ptr<Texture>& destination) {
  if (!source || !destination || source == destination) return;
  const int w = std::min(source->width(), destination->width());
  const int h = std::min(source->height(), destination->height());
  source->device()->runGL([&] {
    glBindFramebuffer(GL_READ_FRAMEBUFFER, source->glFramebuffer());
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, destination->glFramebuffer());
    glBlitFramebuffer(0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    destination->didWriteOnGLThread();
  });
}

void BlitCommandEncoder::endEncoding() {}

CommandBuffer::CommandBuffer(std::shared_ptr<Device> device)
    : device_(std::move(device)), done_(std::make_shared<CompletionSignal>()) {}

CommandBuffer::~CommandBuffer() = default;

BlitCommandEncoder& CommandBuffer::blitCommandEncoder() {
  if (!blit_) blit_.reset(new BlitCommandEncoder(*this));
  return *blit_;
}

void CommandBuffer::addCompletedHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (status_ != CommandBufferStatus::NotEnqueued || !handler) return;
  handlers_.push_back(std::move(handler));
}

void CommandBuffer::addScheduledWork(std::function<void()> work) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (status_ != CommandBufferStatus::NotEnqueued || !work) return;
  scheduled_.push_back(std::move(work));
}

void CommandBuffer::commit() {
  std::vector<Handler> handlers;
  std::vector<std::function<void()>> scheduled;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_ != CommandBufferStatus::NotEnqueued) return;
    status_ = CommandBufferStatus::Committed;
    handlers.swap(handlers_);
    scheduled.swap(scheduled_);
  }
  // Encoded GL work is already queued in order on the GL thread; a marker task after it
  // means "the GPU work of this buffer is done" before the handlers run.
  auto self = shared_from_this();
  device_->runGL([&scheduled] {
    for (const auto& work : scheduled) work();
    glFlush();
  });
  device_->postCompletion([self, handlers = std::move(handlers)] {
    for (const Handler& h : handlers) h(*self);
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->status_ = CommandBufferStatus::Completed;
    }
    std::lock_guard<std::mutex> lock(self->done_->mutex);
    self->done_->done = true;
    self->done_->cv.notify_all();
  });
}

void CommandBuffer::waitUntilCompleted() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_ == CommandBufferStatus::NotEnqueued) return;
  }
  if (device_->isCompletionThread()) return;  // would wait for itself
  std::unique_lock<std::mutex> lock(done_->mutex);
  done_->cv.wait(lock, [this] { return done_->done; });
}

CommandBufferStatus CommandBuffer::status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

std::shared_ptr<CommandBuffer> CommandQueue::makeCommandBuffer() {
  return std::shared_ptr<CommandBuffer>(new CommandBuffer(device_));
}

}  // namespace larkspire::gpu
