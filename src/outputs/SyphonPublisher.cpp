#include "outputs/SyphonPublisher.h"

#include <cstring>
#include <utility>

#include "gpu/GPUDevice.h"
#include "outputs/SyphonRuntime.h"
#include "platform/Console.h"
#include "platform/Dispatch.h"
#include "platform/ThreadCheck.h"

namespace larkspire {
namespace {

constexpr const char* serverClassName = "SyphonMetalServer";
constexpr const char* notFoundText = "Syphon.framework not found (looked in the app bundle, QLab and OBS)";
constexpr const char* notCreatedText = "Syphon server could not be created";
constexpr std::size_t maxReasonLength = 512;

// What one publication hands the framework: views of the texture and of the command buffer that
// stay valid until the framework's scheduled copy has run or been dropped.
struct PublishedFrame : std::enable_shared_from_this<PublishedFrame> {
  std::shared_ptr<gpu::Texture> texture;
  gpu::CommandBuffer* commandBuffer = nullptr;  // only while the publish call runs
  LksTexture textureView{};
  LksCommandBuffer bufferView{};
};

// The framework's work, called exactly once: run when the buffer executes, or dropped when the
// buffer lets it go unrun.
class ScheduledWork {
 public:
  ScheduledWork(LksScheduledWork work, void* arg) : work_(work), arg_(arg) {}
  ~ScheduledWork() {
    if (work_) work_(arg_, 0);
  }
  ScheduledWork(const ScheduledWork&) = delete;
  ScheduledWork& operator=(const ScheduledWork&) = delete;
  void run() {
    if (LksScheduledWork work = std::exchange(work_, nullptr)) work(arg_, 1);
  }

 private:
  LksScheduledWork work_;
  void* arg_;
};

// Called by the framework inside the scheduled work, so on the GPU thread after the render.
void copyTextureBytes(void* ctx, void* destination, int32_t bytesPerRow) {
  auto* texture = static_cast<gpu::Texture*>(ctx);
  const int width = texture->width(), height = texture->height();
  const std::ptrdiff_t rowBytes = static_cast<std::ptrdiff_t>(width) * 4;
  if (!destination || (bytesPerRow >= 0 ? bytesPerRow : -static_cast<std::ptrdiff_t>(bytesPerRow)) < rowBytes)
    return;
  texture->readBackOnGLThread();
  if (bytesPerRow > 0) {
    texture->getBytes(destination, static_cast<std::size_t>(bytesPerRow),
                      gpu::Region::make2D(0, 0, width, height), 0);
    return;
  }
  // Rows upwards: the framework's segment holds them bottom-first, and this spares it a copy.
  auto* out = static_cast<uint8_t*>(destination);
  for (int y = 0; y < height; ++y)
    texture->getBytes(out + static_cast<std::ptrdiff_t>(y) * bytesPerRow, static_cast<std::size_t>(rowBytes),
                      gpu::Region::make2D(0, y, width, 1), 0);
}

void addScheduledWork(void* ctx, LksScheduledWork work, void* arg) {
  if (!work) return;
  auto* frame = static_cast<PublishedFrame*>(ctx);
  auto job = std::make_shared<ScheduledWork>(work, arg);
  if (!frame->commandBuffer) return;  // too late: the job is dropped here
  frame->commandBuffer->addScheduledWork([keep = frame->shared_from_this(), job] { job->run(); });
}

}  // namespace

SyphonPublisher::SyphonPublisher(DynamicLoader& loader, FileProbe& probe, EnvReader env)
    : loader_(loader), probe_(probe), env_(std::move(env)) {}

SyphonPublisher::~SyphonPublisher() {
  stop();
}

SyphonPublisher& SyphonPublisher::shared() {
  static SyphonPublisher* publisher = new SyphonPublisher;
  return *publisher;
}

std::vector<std::string> SyphonPublisher::candidateFrameworkPaths(const EnvReader& env) {
  std::vector<std::string> paths;
  if (auto dir = privateFrameworksPath(env)) paths.push_back(*dir + "/Syphon.framework");
  paths.push_back("/usr/local/lib/Syphon.framework");
  if (auto home = absolutePathFromEnvironment(env, "HOME"))
    paths.push_back(*home + "/.local/lib/Syphon.framework");
  paths.push_back("/Applications/QLab.app/Contents/Frameworks/Syphon.framework");
  paths.push_back("/Applications/OBS.app/Contents/Frameworks/Syphon.framework");
  return paths;
}

bool SyphonPublisher::loadFramework() {
  if (serverClass_) return true;
  if (loadAttempted_) return false;
  loadAttempted_ = true;
  for (const std::string& path : candidateFrameworkPaths(env_)) {
    if (!probe_.exists(path) || !isFrameworkBundle(probe_, path)) continue;
    const std::string executable = frameworkExecutablePath(path);
    void* handle = loader_.open(executable);
    if (!handle) continue;
    // A bundle that loads without the class stays loaded, as a loaded bundle does.
    ServerClass methods;
    const RuntimeSymbol classEntry[] = {{classSymbolName(serverClassName), true, &methods.classFunction}};
    if (!resolveSymbols(loader_, handle, classEntry, "Syphon", executable)) continue;
    const void* serverClass = functionFromSymbol<decltype(&SyphonMetalServer_class)>(methods.classFunction)();
    if (!serverClass) continue;
    const RuntimeSymbol table[] = {
        {methodSymbolName(serverClassName, "alloc"), false, &methods.alloc},
        {methodSymbolName(serverClassName, "initWithName:device:options:"), false, &methods.init},
        {methodSymbolName(serverClassName, "publishFrameTexture:onCommandBuffer:imageRegion:flipped:"), false,
         &methods.publish},
        {methodSymbolName(serverClassName, "stop"), false, &methods.stop},
        {methodSymbolName(serverClassName, "hasClients"), false, &methods.hasClients},
        {"SyphonObject_release", false, &methods.release},
    };
    resolveSymbols(loader_, handle, table, "Syphon", executable);
    // Our own framework's addition, which Syphon itself lacks: no line when it is missing.
    methods.initFailureReason =
        loader_.symbol(handle, methodSymbolName(serverClassName, "initFailureReason").c_str());
    serverClass_ = serverClass;
    frameworkPath_ = path;
    handle_ = handle;
    methods_ = methods;
    return true;
  }
  lastError_ = notFoundText;
  return false;
}

std::string SyphonPublisher::failureReason() const {
  if (!methods_.initFailureReason) return {};
  const char* reason =
      functionFromSymbol<decltype(&SyphonMetalServer_initFailureReason)>(methods_.initFailureReason)();
  if (!reason || !reason[0]) return {};
  // The framework's words may carry a path from the environment: one bounded line.
  return ": " + escapeForConsole(std::string(reason, ::strnlen(reason, maxReasonLength)));
}

bool SyphonPublisher::start(const std::shared_ptr<gpu::Device>& device) {
  LARKSPIRE_ASSERT_MAIN_THREAD();
  if (server_) return true;
  if (!loadFramework() || !serverClass_) return false;
  void* object =
      methods_.alloc ? functionFromSymbol<decltype(&SyphonMetalServer_alloc)>(methods_.alloc)() : nullptr;
  void* server = nullptr;
  if (object && methods_.init)
    server = functionFromSymbol<decltype(&SyphonMetalServer_initWithName_device_options)>(methods_.init)(
        object, serverName_.c_str(), device.get(), nullptr);
  else if (object && methods_.release)
    functionFromSymbol<decltype(&SyphonObject_release)>(methods_.release)(object);
  if (!server) {
    lastError_ = std::string(notCreatedText) + failureReason();
    return false;
  }
  server_ = server;
  publishIMP_ = methods_.publish;
  lastError_.reset();
  consoleLine("[Syphon] Server '" + serverName_ + "' started using " +
              (frameworkPath_ ? escapeForConsole(*frameworkPath_) : std::string("?")));
  return true;
}

void SyphonPublisher::stop() {
  LARKSPIRE_ASSERT_MAIN_THREAD();
  if (!server_) return;
  if (methods_.stop) functionFromSymbol<decltype(&SyphonMetalServer_stop)>(methods_.stop)(server_);
  if (methods_.release) functionFromSymbol<decltype(&SyphonObject_release)>(methods_.release)(server_);
  server_ = nullptr;
  publishIMP_ = nullptr;
  consoleLine("[Syphon] Server stopped");
}

bool SyphonPublisher::hasClients() {
  LARKSPIRE_ASSERT_MAIN_THREAD();
  if (!server_ || !methods_.hasClients) return false;
  // Only a Boolean answer counts.
  return functionFromSymbol<decltype(&SyphonMetalServer_hasClients)>(methods_.hasClients)(server_) == 1;
}

void SyphonPublisher::publish(const std::shared_ptr<gpu::Texture>& texture,
                              gpu::CommandBuffer& commandBuffer) {
  LARKSPIRE_ASSERT_MAIN_THREAD();
  if (!server_ || !publishIMP_ || !texture) return;
  auto frame = std::make_shared<PublishedFrame>();
  frame->texture = texture;
  frame->commandBuffer = &commandBuffer;
  frame->textureView = {texture->width(), texture->height(), texture.get(), copyTextureBytes};
  frame->bufferView = {frame.get(), addScheduledWork};
  functionFromSymbol<decltype(&SyphonMetalServer_publishFrameTexture_onCommandBuffer_imageRegion_flipped)>(
      publishIMP_)(server_, &frame->textureView, &frame->bufferView, 0.0, 0.0,
                   static_cast<double>(texture->width()), static_cast<double>(texture->height()), 1);
  frame->commandBuffer = nullptr;
}

}  // namespace larkspire
