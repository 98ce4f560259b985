#include "outputs/NDIPublisher.h"

#include <cstdint>
#include <utility>

#include "gpu/GPUDevice.h"
#include "outputs/NDIRuntime.h"
#include "platform/Console.h"
#include "platform/ThreadCheck.h"

#ifndef LARKSPIRE_LIBRARY_ARCHITECTURE
#define LARKSPIRE_LIBRARY_ARCHITECTURE ""
#endif

namespace larkspire {
namespace {

constexpr const char* notFoundText =
    "NDI runtime not found. Install the free NDI Tools from https://ndi.video/tools/";
constexpr const char* refusedText = "NDI runtime refused to initialize (unsupported CPU?)";
constexpr const char* notCreatedText = "NDI sender could not be created";

}  // namespace

NDIPublisher::NDIPublisher(DynamicLoader& loader, FileProbe& probe, EnvReader env)
    : loader_(loader), probe_(probe), env_(std::move(env)) {}

NDIPublisher::~NDIPublisher() {
  stop();
  queue_.sync([] {});  // a dropped frame's job may still be queued
  if (handle_) loader_.close(handle_);
}

NDIPublisher& NDIPublisher::shared() {
  static NDIPublisher* publisher = new NDIPublisher;
  return *publisher;
}

std::vector<std::string> NDIPublisher::candidateRuntimePaths(const EnvReader& env) {
  const std::string arch = LARKSPIRE_LIBRARY_ARCHITECTURE;
  std::vector<std::string> paths;
  if (auto dir = absolutePathFromEnvironment(env, "NDI_RUNTIME_DIR_V6"))
    paths.push_back(*dir + "/libndi.so.6");
  if (auto dir = absolutePathFromEnvironment(env, "NDI_RUNTIME_DIR_V5"))
    paths.push_back(*dir + "/libndi.so.5");
  if (auto dir = privateFrameworksPath(env)) paths.push_back(*dir + "/libndi.so.6");
  for (const char* version : {"6", "5"}) {
    paths.push_back(std::string("/usr/local/lib/libndi.so.") + version);
    if (!arch.empty()) paths.push_back("/usr/lib/" + arch + "/libndi.so." + version);
    paths.push_back(std::string("/usr/lib/libndi.so.") + version);
  }
  return paths;
}

bool NDIPublisher::loadRuntime() {
  if (handle_) return true;
  for (const std::string& path : candidateRuntimePaths(env_)) {
    if (!probe_.exists(path)) continue;
    const std::optional<FileIdentity> identity = probe_.identity(path);
    // A runtime that failed is tried again only once its file changed: at every tick a broken
    // library would otherwise be opened and initialised again.
    if (auto it = failedRuntimes_.find(path);
        identity && it != failedRuntimes_.end() && it->second == *identity)
      continue;
    auto failed = [&] {
      if (identity) failedRuntimes_[path] = *identity;
    };
    void* handle = loader_.open(path);
    if (!handle) {
      failed();
      continue;
    }
    Functions functions;
    const RuntimeSymbol table[] = {
        {"NDIlib_initialize", true, &functions.initialize},
        {"NDIlib_send_create", true, &functions.sendCreate},
        {"NDIlib_send_send_video_v2", true, &functions.sendVideo},
        {"NDIlib_send_get_no_connections", true, &functions.connections},
        {"NDIlib_send_destroy", true, &functions.destroySender},
    };
    if (!resolveSymbols(loader_, handle, table, "NDI", path)) {
      loader_.close(handle);
      failed();
      continue;
    }
    if (!functionFromSymbol<decltype(&NDIlib_initialize)>(functions.initialize)()) {
      lastError_ = refusedText;
      loader_.close(handle);
      failed();
      continue;
    }
    handle_ = handle;
    runtimePath_ = path;
    functions_ = functions;
    failedRuntimes_.erase(path);
    return true;
  }
  if (!lastError_) lastError_ = notFoundText;
  return false;
}

bool NDIPublisher::start() {
  LARKSPIRE_ASSERT_MAIN_THREAD();
  if (isRunning()) return true;
  if (!loadRuntime() || !functions_.sendCreate) return false;
  const NDIlib_send_create_t settings{sourceName_.c_str(), nullptr, false, false};
  void* sender = functionFromSymbol<decltype(&NDIlib_send_create)>(functions_.sendCreate)(&settings);
  if (!sender) {
    lastError_ = notCreatedText;
    return false;
  }
  {
    std::lock_guard guard(lock_);
    sender_ = sender;
  }
  lastError_.reset();
  consoleLine("[NDI] Sending '" + sourceName_ + "' using " +
              (runtimePath_ ? escapeForConsole(*runtimePath_) : std::string("?")));
  return true;
}

void NDIPublisher::stop() {
  LARKSPIRE_ASSERT_MAIN_THREAD();
  if (!isRunning()) return;
  // On the queue, so that the destruction waits for a send in progress and no send follows it.
  queue_.sync([this] {
    void* sender = nullptr;
    {
      std::lock_guard guard(lock_);
      sender = std::exchange(sender_, nullptr);
    }
    if (sender && functions_.destroySender)
      functionFromSymbol<decltype(&NDIlib_send_destroy)>(functions_.destroySender)(sender);
  });
  consoleLine("[NDI] Sender stopped");
}

bool NDIPublisher::isRunning() const {
  std::lock_guard guard(lock_);
  return sender_ != nullptr;
}

int32_t NDIPublisher::connectionCount() {
  LARKSPIRE_ASSERT_MAIN_THREAD();
  void* sender = nullptr;
  {
    std::lock_guard guard(lock_);
    sender = sender_;
  }
  if (!sender || !functions_.connections) return 0;
  return functionFromSymbol<decltype(&NDIlib_send_get_no_connections)>(functions_.connections)(sender, 0);
}

void NDIPublisher::send(const std::shared_ptr<gpu::Texture>& texture) {
  if (!texture) return;
  {
    std::lock_guard guard(lock_);
    if (busy_ || !sender_) return;  // dropped
    busy_ = true;
  }
  queue_.async([this, texture] { readBackAndSend(*texture); });
}

void NDIPublisher::readBackAndSend(const gpu::Texture& texture) {
  // Whatever happens below, the next frame must be accepted again.
  struct ClearBusy {
    NDIPublisher& publisher;
    ~ClearBusy() {
      std::lock_guard guard(publisher.lock_);
      publisher.busy_ = false;
    }
  } clearBusy{*this};

  void* sender = nullptr;
  {
    std::lock_guard guard(lock_);
    sender = sender_;
  }
  // Only stop(), on this queue, destroys the sender: it stays valid for the whole send.
  if (!sender || !functions_.sendVideo) return;
  const int width = texture.width(), height = texture.height();
  if (width <= 0 || height <= 0) return;
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  const std::size_t size = stride * static_cast<std::size_t>(height);
  if (pixels_.size() < size) pixels_.resize(size);
  texture.getBytes(pixels_.data(), stride, gpu::Region::make2D(0, 0, width, height), 0);

  NDIlib_video_frame_v2_t frame{};
  frame.xres = width;
  frame.yres = height;
  frame.FourCC = NDIlib_FourCC_type_BGRA;
  frame.frame_rate_N = 60;
  frame.frame_rate_D = 1;
  frame.picture_aspect_ratio = static_cast<float>(width) / static_cast<float>(height);
  frame.frame_format_type = NDIlib_frame_format_type_progressive;
  frame.timecode = NDIlib_send_timecode_synthesize;
  frame.p_data = pixels_.data();
  frame.line_stride_in_bytes = static_cast<int32_t>(stride);
  frame.p_metadata = nullptr;
  frame.timestamp = 0;
  functionFromSymbol<decltype(&NDIlib_send_send_video_v2)>(functions_.sendVideo)(sender, &frame);
}

}  // namespace larkspire
