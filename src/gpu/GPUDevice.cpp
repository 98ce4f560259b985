#include "gpu/GPUDevice.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/glcorearb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>

#include "gpu/ShaderProgram.h"
#include "platform/Console.h"

namespace larkspire::gpu {

namespace {

constexpr int maxLanes = 8;

class WorkerThread;
// The worker the calling thread runs, if any; each thread writes only its own.
thread_local const WorkerThread* currentWorker = nullptr;

// A thread that runs queued tasks in order until stopped.
class WorkerThread {
 public:
  // `onStart` runs first on the new thread (a lane makes its context current there).
  void start(std::function<void()> onStart = {}) {
    // The thread shares the queue rather than borrowing it, so that a worker whose owner is
    // destroyed from one of its own tasks can still finish its queue.
    thread_ = std::thread([this, queue = queue_, onStart = std::move(onStart)] {
      currentWorker = this;
      if (onStart) onStart();
      queue->run();
    });
  }

  void post(std::function<void()> work) { queue_->post(std::move(work)); }

  // Runs what is queued, then ends the thread. From the worker itself (its device dropped there)
  // the thread cannot join itself and is left to end on its own.
  void stop() {
    post({});
    if (!thread_.joinable()) return;
    if (isCurrent())
      thread_.detach();
    else
      thread_.join();
  }

  bool isCurrent() const { return currentWorker == this; }

  // Lets the task in progress finish (waiting at most `seconds`), then runs nothing more.
  void park(double seconds) { queue_->park(seconds); }

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    bool busy = false;
    bool parked = false;

    void park(double seconds) {
      std::unique_lock<std::mutex> lock(mutex);
      parked = true;
      cv.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return !busy; });
    }

    void post(std::function<void()> work) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        tasks.push_back(std::move(work));
      }
      cv.notify_one();
    }
    void run() {
      for (;;) {
        std::function<void()> work;
        {
          std::unique_lock<std::mutex> lock(mutex);
          busy = false;
          cv.notify_all();
          cv.wait(lock, [this] { return !parked && !tasks.empty(); });
          work = std::move(tasks.front());
          tasks.pop_front();
          busy = true;
        }
        if (!work) return;
        work();
      }
    }
  };

  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  std::thread thread_;
};

}  // namespace

struct CompletionSignal {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;

  void set() {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [this] { return done; });
  }
};

struct Device::Impl {
  struct Lane {
    EGLContext context = EGL_NO_CONTEXT;
    EGLSurface surface = EGL_NO_SURFACE;
    WorkerThread thread;
  };
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLConfig config = nullptr;
  bool surfaceless = false;
  std::vector<std::unique_ptr<Lane>> lanes;
  WorkerThread completion;
  // Held while one piece of GL work records the textures it touches, so that two threads encoding
  // at once cannot order two textures' accesses in opposite ways.
  std::mutex encoding;

  int laneOfCaller() const {
    for (std::size_t i = 0; i < lanes.size(); ++i)
      if (lanes[i]->thread.isCurrent()) return static_cast<int>(i);
    return -1;
  }
};

// ---------------------------------------------------------------------------------------------
// Device

Device::Device() : impl_(std::make_unique<Impl>()) {}

Device::~Device() {
  // The display is the process's and stays initialised: other devices may use it.
  for (auto& lane : impl_->lanes) {
    lane->thread.post([display = impl_->display, context = lane->context, surface = lane->surface] {
      eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      if (context != EGL_NO_CONTEXT) eglDestroyContext(display, context);
      if (surface != EGL_NO_SURFACE) eglDestroySurface(display, surface);
    });
    lane->thread.stop();
  }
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

// Says why no device can be had: the program then runs without its outputs.
void reportFailure(const char* what) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%04X", static_cast<unsigned>(eglGetError()));
  consoleLine(std::string("[GPU] No OpenGL 3.3 core device: ") + what + " (EGL error " + code + ")");
}

}  // namespace

bool Device::start(int laneCount) {
  Impl& im = *impl_;
  im.completion.start();
  for (int i = 0; i < laneCount; ++i) im.lanes.push_back(std::make_unique<Impl::Lane>());
  im.lanes[0]->thread.start();

  // Lane 0 opens the display and makes every context; the others share its objects.
  bool ok = false;
  runGL(0, [&] {
    im.display = openDisplay();
    if (im.display == EGL_NO_DISPLAY) return reportFailure("no EGL display could be initialised");
    if (!eglBindAPI(EGL_OPENGL_API)) return reportFailure("EGL offers no desktop OpenGL");
    const EGLint contextAttributes[] = {EGL_CONTEXT_MAJOR_VERSION,
                                        3,
                                        EGL_CONTEXT_MINOR_VERSION,
                                        3,
                                        EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                        EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                        EGL_NONE};
    const char* ext = eglQueryString(im.display, EGL_EXTENSIONS);
    const bool noConfig = ext && std::strstr(ext, "EGL_KHR_no_config_context");
    im.surfaceless = ext && std::strstr(ext, "EGL_KHR_surfaceless_context");
    if (!noConfig || !im.surfaceless) {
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
      if (!eglChooseConfig(im.display, configAttributes, &im.config, 1, &count) || count < 1)
        return reportFailure("no EGL configuration for an offscreen context");
    }
    const EGLConfig config = noConfig && im.surfaceless ? EGL_NO_CONFIG_KHR : im.config;
    for (auto& lane : im.lanes) {
      const EGLContext share = lane == im.lanes.front() ? EGL_NO_CONTEXT : im.lanes.front()->context;
      lane->context = eglCreateContext(im.display, config, share, contextAttributes);
      if (lane->context == EGL_NO_CONTEXT)
        return reportFailure("the driver refused an OpenGL 3.3 core context");
      if (!im.surfaceless) {
        const EGLint pbufferAttributes[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
        lane->surface = eglCreatePbufferSurface(im.display, im.config, pbufferAttributes);
        if (lane->surface == EGL_NO_SURFACE) return reportFailure("no offscreen surface");
      }
    }
    Impl::Lane& first = *im.lanes.front();
    if (!eglMakeCurrent(im.display, first.surface, first.surface, first.context))
      return reportFailure("the context could not be made current");
    GLint major = 0, minor = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    if (major * 10 + minor < 33) return reportFailure("the driver's OpenGL is older than 3.3");
    const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    name_ = renderer ? renderer : "OpenGL";
    glGetIntegerv(GL_MAX_SAMPLES, &maxSamples_);
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTextureSize_);
    reportGLErrors("the device's set-up");
    ok = true;
  });
  if (!ok) return false;

  std::vector<std::shared_ptr<CompletionSignal>> current;
  std::atomic<bool> allCurrent{true};
  for (std::size_t i = 1; i < im.lanes.size(); ++i) {
    Impl::Lane* lane = im.lanes[i].get();
    auto signal = std::make_shared<CompletionSignal>();
    current.push_back(signal);
    lane->thread.start([this, lane, signal, &allCurrent] {
      if (!eglMakeCurrent(impl_->display, lane->surface, lane->surface, lane->context)) {
        reportFailure("a lane's context could not be made current");
        allCurrent = false;
      }
      signal->set();
    });
  }
  for (auto& signal : current) signal->wait();
  return allCurrent;
}

int Device::defaultLaneCount() {
  return std::thread::hardware_concurrency() >= 6 ? 3 : 1;
}

std::shared_ptr<Device> Device::make(int lanes) {
  std::shared_ptr<Device> d(new Device());
  if (!d->start(std::clamp(lanes, 1, maxLanes))) return nullptr;
  return d;
}

std::shared_ptr<Device> Device::systemDefault() {
  // Intentionally never destroyed: its threads must outlive every static destructor.
  static std::shared_ptr<Device>* device = [] {
    int lanes = defaultLaneCount();
    if (const char* text = std::getenv("LARKSPIRE_GPU_LANES")) {
      char* end = nullptr;
      const long n = std::strtol(text, &end, 10);
      if (end != text && *end == '\0' && n >= 1 && n <= maxLanes) lanes = static_cast<int>(n);
    }
    std::shared_ptr<Device> d(new Device());
    if (!d->start(lanes)) {
      // Keep the failed device's threads alive but unused; nothing refers to it.
      new std::shared_ptr<Device>(d);
      return new std::shared_ptr<Device>();
    }
    return new std::shared_ptr<Device>(d);
  }();
  return *device;
}

void Device::parkLanes() {
  for (auto& lane : impl_->lanes) lane->thread.park(2.0);
}

std::mutex& Device::encodingMutex() {
  return impl_->encoding;
}

int Device::laneCount() const {
  return static_cast<int>(impl_->lanes.size());
}

void Device::runGL(const std::function<void()>& work) {
  if (isGLThread()) {
    work();
    return;
  }
  runGL(0, work);
}

void Device::runGL(int lane, const std::function<void()>& work) {
  WorkerThread& thread = impl_->lanes[static_cast<std::size_t>(lane)]->thread;
  if (thread.isCurrent()) {
    work();
    return;
  }
  CompletionSignal signal;
  thread.post([&] {
    work();
    signal.set();
  });
  signal.wait();
}

void Device::postGL(int lane, std::function<void()> work) {
  impl_->lanes[static_cast<std::size_t>(lane)]->thread.post(std::move(work));
}

bool Device::isGLThread() const {
  return currentLane() >= 0;
}

int Device::currentLane() const {
  return impl_->laneOfCaller();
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
  if (texture->glTexture_ == 0) return nullptr;
  return texture;
}

// ---------------------------------------------------------------------------------------------
// Texture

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
    fenceWriteOnGLThread();  // the other lanes see the storage only after this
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

void Texture::fenceWriteOnGLThread() {
  GLsync fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  glFlush();  // a fence another context waits for must have been flushed
  GLsync old = nullptr;
  {
    std::lock_guard<std::mutex> lock(glMutex_);
    old = static_cast<GLsync>(writeFence_);
    writeFence_ = fence;
    writeLane_ = device_->currentLane();
  }
  if (old) glDeleteSync(old);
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

void Texture::didWriteOnGLThread() {
  fenceWriteOnGLThread();
  if (storageMode_ == StorageMode::Shared) readBackOnGLThread();
}

// ---------------------------------------------------------------------------------------------
// Blits, command buffers, queues

void BlitCommandEncoder::synchronizeResource(const std::shared_ptr<Texture>& texture) {
  if (!texture) return;
  buffer_.encode([texture] { texture->readBackOnGLThread(); }, {texture.get()});
}

void BlitCommandEncoder::copy(const std::shared_ptr<Texture>& source,
                              const std::shared_ptr<Texture>& destination) {
  if (!source || !destination || source == destination) return;
  buffer_.encode(
      [source, destination] {
        source->waitForWritesOnGLThread();
        destination->waitForWritesOnGLThread();
        const GLuint from = source->glFramebuffer(), to = destination->glFramebuffer();
        if (!from || !to) return;
        const int w = std::min(source->width(), destination->width());
        const int h = std::min(source->height(), destination->height());
        glBindFramebuffer(GL_READ_FRAMEBUFFER, from);
        glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, source->glTexture(),
                               0);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, to);
        glBlitFramebuffer(0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        destination->didWriteOnGLThread();
      },
      {source.get()}, {destination.get()});
}

void BlitCommandEncoder::endEncoding() {}

CommandBuffer::CommandBuffer(std::shared_ptr<Device> device, int lane)
    : device_(std::move(device)),
      lane_(lane),
      executed_(std::make_shared<CompletionSignal>()),
      done_(std::make_shared<CompletionSignal>()) {}

CommandBuffer::~CommandBuffer() = default;

void CommandBuffer::encode(std::function<void()> work, std::initializer_list<Texture*> reads,
                           std::initializer_list<Texture*> writes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_ != CommandBufferStatus::NotEnqueued || !work) return;
  }
  if (reads.size() == 0 && writes.size() == 0) {
    device_->postGL(lane_, std::move(work));
    return;
  }
  auto done = std::make_shared<CompletionSignal>();
  std::vector<std::shared_ptr<CompletionSignal>> waits;
  {
    std::lock_guard<std::mutex> lock(device_->encodingMutex());
    for (Texture* t : reads)
      if (t) t->orderAccess(lane_, false, done, waits);
    for (Texture* t : writes)
      if (t) t->orderAccess(lane_, true, done, waits);
  }
  device_->postGL(lane_, [work = std::move(work), waits = std::move(waits), done] {
    for (const auto& w : waits) w->wait();
    work();
    done->set();
  });
}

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
  // The lane runs the scheduled work after the buffer's encoded work; the completion thread takes
  // buffers in commit order and waits for each one's lane before its handlers.
  // Each task lets go of what it holds before it signals: whoever waits may then drop the last
  // reference to the device, which must not die on one of its own threads while the process exits.
  device_->postGL(lane_, [executed = executed_, scheduled = std::move(scheduled)]() mutable {
    for (const auto& work : scheduled) work();
    scheduled.clear();
    glFlush();
    executed->set();
  });
  device_->postCompletion([self = shared_from_this(), handlers = std::move(handlers)]() mutable {
    self->executed_->wait();
    for (const Handler& h : handlers) h(*self);
    handlers.clear();
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->status_ = CommandBufferStatus::Completed;
    }
    const std::shared_ptr<CompletionSignal> done = self->done_;
    self.reset();
    done->set();
  });
}

void CommandBuffer::waitUntilCompleted() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_ == CommandBufferStatus::NotEnqueued) return;
  }
  if (device_->isCompletionThread()) return;  // would wait for itself
  done_->wait();
}

CommandBufferStatus CommandBuffer::status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

std::shared_ptr<CommandBuffer> CommandQueue::makeCommandBuffer() {
  const unsigned n = next_.fetch_add(1, std::memory_order_relaxed);
  const int lane = static_cast<int>(n % static_cast<unsigned>(device_->laneCount()));
  return std::shared_ptr<CommandBuffer>(new CommandBuffer(device_, lane));
}

}  // namespace larkspire::gpu
