#include "gpu/GPUDevice.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/glcorearb.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "gpu/CompletionSignal.h"
#include "gpu/ShaderProgram.h"
#include "platform/Console.h"
#include "platform/Dispatch.h"

namespace larkspire::gpu {

namespace {

constexpr int maxLanes = 8;

}  // namespace

// Each lane and the completion thread is a serial queue: FIFO, and able to finish its queue when
// the device is dropped on one of its own threads.
struct Device::Impl {
  struct Lane {
    explicit Lane(std::size_t index) : queue("GPU lane " + std::to_string(index)) {}
    EGLContext context = EGL_NO_CONTEXT;
    EGLSurface surface = EGL_NO_SURFACE;
    SerialQueue queue;
  };
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLConfig config = nullptr;
  bool surfaceless = false;
  std::vector<std::unique_ptr<Lane>> lanes;
  SerialQueue completion{"GPU completion"};
  // Held while one piece of GL work records the textures it touches, so that two threads encoding
  // at once cannot order two textures' accesses in opposite ways.
  std::mutex encoding;

  int laneOfCaller() const {
    for (std::size_t i = 0; i < lanes.size(); ++i)
      if (lanes[i]->queue.isCurrent()) return static_cast<int>(i);
    return -1;
  }
};

// ---------------------------------------------------------------------------------------------
// Device

Device::Device() : impl_(std::make_unique<Impl>()) {}

Device::~Device() {
  // The display is the process's and stays initialised: other devices may use it.
  for (auto& lane : impl_->lanes) {
    lane->queue.async([display = impl_->display, context = lane->context, surface = lane->surface] {
      eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      if (context != EGL_NO_CONTEXT) eglDestroyContext(display, context);
      if (surface != EGL_NO_SURFACE) eglDestroySurface(display, surface);
    });
  }
  // The lanes end before the completion thread: their work hands buffers on to it.
  impl_->lanes.clear();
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
  for (int i = 0; i < laneCount; ++i) im.lanes.push_back(std::make_unique<Impl::Lane>(im.lanes.size()));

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
    lane->queue.async([this, lane, signal, &allCurrent] {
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
  // A software rasteriser draws one lane's frame at a time, with every processor; while it does,
  // the other lanes prepare theirs (morph, split, vertex work). An output frame takes two to three
  // ticks from its encoding to its completion: six frames in flight keep the rasteriser busy where
  // the processors allow.
  const unsigned processors = std::thread::hardware_concurrency();
  return processors >= 12 ? 6 : processors >= 8 ? 4 : processors >= 6 ? 3 : 1;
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
  for (auto& lane : impl_->lanes) lane->queue.park(2.0);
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
  impl_->lanes[static_cast<std::size_t>(lane)]->queue.sync(work);
}

void Device::postGL(int lane, std::function<void()> work) {
  impl_->lanes[static_cast<std::size_t>(lane)]->queue.async(std::move(work));
}

bool Device::isGLThread() const {
  return currentLane() >= 0;
}

int Device::currentLane() const {
  return impl_->laneOfCaller();
}

void Device::postCompletion(std::function<void()> work) {
  impl_->completion.async(std::move(work));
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

}  // namespace larkspire::gpu
