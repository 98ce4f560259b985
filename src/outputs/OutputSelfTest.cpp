#include "outputs/OutputSelfTest.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "core/FaceTrackingState.h"
#include "core/network/OSCMessage.h"
#include "gpu/GPUDevice.h"
#include "gpu/PngWriter.h"
#include "outputs/NDIPublisher.h"
#include "outputs/NDIRuntime.h"
#include "outputs/SyphonPublisher.h"
#include "outputs/SyphonRuntime.h"
#include "platform/Console.h"
#include "platform/Loader.h"
#include "platform/ReplacingFile.h"
#include "platform/ThreadCheck.h"

namespace larkspire::OutputSelfTest {
namespace {

// Writes the PNG into a fresh file beside `path` and renames it over `path`.
bool writeReplacing(const std::string& path, int width, int height, const std::vector<uint8_t>& bgra) {
  return writeFileReplacing(path, [&](std::FILE* file) {
    return writePngFromBGRA(file, width, height, bgra.data(), static_cast<std::size_t>(width) * 4);
  });
}

// The Syphon publisher and, through the library it loaded, the framework's directory and client
// classes, called by the loader's naming rule.
class PublisherSyphonProbe final : public SyphonProbe {
 public:
  explicit PublisherSyphonProbe(SyphonPublisher& publisher) : publisher_(publisher) {}

  std::string serverName() const override { return publisher_.serverName(); }
  std::optional<std::string> frameworkPath() const override { return publisher_.frameworkPath(); }
  bool hasClients() override { return publisher_.hasClients(); }
  void stopPublisher() override { publisher_.stop(); }

  bool hasDirectoryClass() override {
    return resolve() && call<decltype(&SyphonServerDirectory_class)>(f_.directoryClass);
  }
  void openSharedDirectory() override {
    directory_ = call<decltype(&SyphonServerDirectory_sharedDirectory)>(f_.sharedDirectory);
  }
  std::vector<Server> servers() override {
    std::vector<Server> out;
    if (!directory_ || !f_.servers) return out;
    // The directory lists other processes' servers: take a bounded number.
    std::vector<const void*> descriptions(maxServers);
    const int32_t n = functionFromSymbol<decltype(&SyphonServerDirectory_servers)>(f_.servers)(
        directory_, descriptions.data(), static_cast<int32_t>(descriptions.size()));
    descriptions.resize(static_cast<std::size_t>(std::clamp<int32_t>(n, 0, maxServers)));
    for (const void* description : descriptions)
      out.push_back({text(description, SyphonServerDescriptionNameKey),
                     text(description, SyphonServerDescriptionAppNameKey), description});
    return out;
  }
  bool hasClientClass() override {
    return resolve() && call<decltype(&SyphonMetalClient_class)>(f_.clientClass);
  }
  std::unique_ptr<Client> connect(const Server& server, const std::shared_ptr<gpu::Device>& device) override {
    void* object = call<decltype(&SyphonMetalClient_alloc)>(f_.clientAlloc);
    if (!object) return nullptr;
    if (!f_.clientInit) {
      if (f_.release) functionFromSymbol<decltype(&SyphonObject_release)>(f_.release)(object);
      return nullptr;
    }
    void* client = functionFromSymbol<
        decltype(&SyphonMetalClient_initWithServerDescription_device_options_newFrameHandler)>(f_.clientInit)(
        object, server.description, device.get(), nullptr, nullptr);
    if (!client) return nullptr;
    return std::make_unique<FrameworkClient>(f_, client, device);
  }

 private:
  static constexpr int32_t maxServers = 256;

  struct Functions {
    void* directoryClass = nullptr;
    void* sharedDirectory = nullptr;
    void* servers = nullptr;
    void* stringForKey = nullptr;
    void* clientClass = nullptr;
    void* clientAlloc = nullptr;
    void* clientInit = nullptr;
    void* newFrameImage = nullptr;
    void* clientStop = nullptr;
    void* release = nullptr;
  };

  class FrameworkClient final : public Client {
   public:
    FrameworkClient(const Functions& f, void* client, std::shared_ptr<gpu::Device> device)
        : f_(f), client_(client), device_(std::move(device)) {}
    ~FrameworkClient() override {
      if (f_.clientStop) functionFromSymbol<decltype(&SyphonMetalClient_stop)>(f_.clientStop)(client_);
      if (f_.release) functionFromSymbol<decltype(&SyphonObject_release)>(f_.release)(client_);
    }
    std::shared_ptr<gpu::Texture> newFrameImage() override {
      if (!f_.newFrameImage) return nullptr;
      LksImage* image =
          functionFromSymbol<decltype(&SyphonMetalClient_newFrameImage)>(f_.newFrameImage)(client_);
      if (!image) return nullptr;
      std::shared_ptr<gpu::Texture> texture = textureOf(*image);
      if (image->release) image->release(image);
      return texture;
    }

   private:
    // The frame as a texture of shared storage, as the framework hands a Metal texture over.
    std::shared_ptr<gpu::Texture> textureOf(const LksImage& image) const {
      if (image.format != LKS_IMAGE_FORMAT_BGRA || !image.bytes || image.width <= 0 || image.height <= 0 ||
          image.bytesPerRow / 4 < image.width)
        return nullptr;
      auto descriptor = gpu::TextureDescriptor::texture2DDescriptor(gpu::PixelFormat::BGRA8Unorm, image.width,
                                                                    image.height, false);
      descriptor.storageMode = gpu::StorageMode::Shared;
      std::shared_ptr<gpu::Texture> texture = device_->makeTexture(descriptor);
      if (texture)
        texture->replaceRegion(gpu::Region::make2D(0, 0, image.width, image.height), 0, image.bytes,
                               static_cast<std::size_t>(image.bytesPerRow));
      return texture;
    }

    const Functions& f_;
    void* client_;
    std::shared_ptr<gpu::Device> device_;
  };

  // Looks the directory and client entries up once the framework is loaded.
  bool resolve() {
    if (resolved_) return true;
    void* handle = publisher_.frameworkHandle();
    if (!handle || !publisher_.frameworkPath()) return false;
    const RuntimeSymbol table[] = {
        {classSymbolName("SyphonServerDirectory"), false, &f_.directoryClass},
        {methodSymbolName("SyphonServerDirectory", "sharedDirectory"), false, &f_.sharedDirectory},
        {methodSymbolName("SyphonServerDirectory", "servers"), false, &f_.servers},
        {"SyphonServerDescription_stringForKey", false, &f_.stringForKey},
        {classSymbolName("SyphonMetalClient"), false, &f_.clientClass},
        {methodSymbolName("SyphonMetalClient", "alloc"), false, &f_.clientAlloc},
        {methodSymbolName("SyphonMetalClient", "initWithServerDescription:device:options:newFrameHandler:"),
         false, &f_.clientInit},
        {methodSymbolName("SyphonMetalClient", "newFrameImage"), false, &f_.newFrameImage},
        {methodSymbolName("SyphonMetalClient", "stop"), false, &f_.clientStop},
        {"SyphonObject_release", false, &f_.release},
    };
    resolveSymbols(publisher_.loader(), handle, table, "selftest",
                   frameworkExecutablePath(*publisher_.frameworkPath()));
    resolved_ = true;
    return true;
  }

  // Calls an entry without arguments; none when it is missing.
  template <class F>
  auto call(void* entry) -> decltype(functionFromSymbol<F>(entry)()) {
    return entry ? functionFromSymbol<F>(entry)() : nullptr;
  }

  std::optional<std::string> text(const void* description, const char* key) const {
    if (!f_.stringForKey) return std::nullopt;
    const char* value = functionFromSymbol<decltype(&SyphonServerDescription_stringForKey)>(f_.stringForKey)(
        description, key);
    if (!value) return std::nullopt;
    return std::string(value, ::strnlen(value, maxNameLength));
  }
  static constexpr std::size_t maxNameLength = 1024;

  SyphonPublisher& publisher_;
  bool resolved_ = false;
  Functions f_;
  void* directory_ = nullptr;
};

// The NDI publisher and the finder functions of the runtime it opened.
class PublisherNDIProbe final : public NDIProbe {
 public:
  explicit PublisherNDIProbe(NDIPublisher& publisher) : publisher_(publisher) {}

  std::string sourceName() const override { return publisher_.sourceName(); }
  std::optional<std::string> runtimePath() const override { return publisher_.runtimePath(); }
  void stopPublisher() override { publisher_.stop(); }

  bool hasFinderFunctions() override {
    void* handle = publisher_.handle();
    if (!handle) return false;
    const RuntimeSymbol table[] = {
        {"NDIlib_find_create_v2", true, &f_.create},
        {"NDIlib_find_wait_for_sources", true, &f_.wait},
        {"NDIlib_find_get_current_sources", true, &f_.sources},
        {"NDIlib_find_destroy", true, &f_.destroy},
    };
    return resolveSymbols(publisher_.loader(), handle, table, "selftest",
                          publisher_.runtimePath().value_or("?"));
  }
  std::unique_ptr<Finder> startFinder() override {
    const NDIlib_find_create_t settings{true, nullptr, nullptr};
    NDIlib_find_instance_t finder =
        functionFromSymbol<decltype(&NDIlib_find_create_v2)>(f_.create)(&settings);
    if (!finder) return nullptr;
    return std::make_unique<RuntimeFinder>(f_, finder);
  }

 private:
  struct Functions {
    void* create = nullptr;
    void* wait = nullptr;
    void* sources = nullptr;
    void* destroy = nullptr;
  };

  class RuntimeFinder final : public Finder {
   public:
    RuntimeFinder(const Functions& f, NDIlib_find_instance_t finder) : f_(f), finder_(finder) {}
    ~RuntimeFinder() override { functionFromSymbol<decltype(&NDIlib_find_destroy)>(f_.destroy)(finder_); }
    void waitForSources(uint32_t timeoutMs) override {
      functionFromSymbol<decltype(&NDIlib_find_wait_for_sources)>(f_.wait)(finder_, timeoutMs);
    }
    std::vector<std::string> currentSources() override {
      uint32_t count = 0;
      const NDIlib_source_t* sources =
          functionFromSymbol<decltype(&NDIlib_find_get_current_sources)>(f_.sources)(finder_, &count);
      std::vector<std::string> names;
      if (!sources) return names;
      // Sources come from the network: take a bounded number of bounded names.
      for (uint32_t i = 0; i < std::min<uint32_t>(count, maxSources); ++i)
        if (const char* name = sources[i].p_ndi_name)
          names.emplace_back(name, ::strnlen(name, maxNameLength));
      return names;
    }

   private:
    static constexpr uint32_t maxSources = 1024;
    static constexpr std::size_t maxNameLength = 1024;
    const Functions& f_;
    NDIlib_find_instance_t finder_;
  };

  NDIPublisher& publisher_;
  Functions f_;
};

void say(const std::string& text) {
  consoleLine("[selftest] " + text);
}

std::string orNone(const std::optional<std::string>& text) {
  return text ? *text : std::string("none");
}

// Renders a frame and lets queued main-thread work run, `times` times.
void renderAndWait(Services& services, int times) {
  for (int i = 0; i < times; ++i) {
    services.renderOffscreenFrame();
    services.runMainLoop(0.05);
  }
}

void testSyphonClient(const std::string& outputDirectory, Services& services) {
  SyphonProbe& syphon = services.syphon;
  if (!syphon.hasDirectoryClass() || !services.device) {
    say("Syphon: server directory class not available");
    return;
  }
  syphon.openSharedDirectory();
  for (int i = 0; i < 20; ++i) services.runMainLoop(0.05);  // the directory sees the servers

  const std::vector<SyphonProbe::Server> servers = syphon.servers();
  std::vector<std::string> labels;
  for (const SyphonProbe::Server& server : servers)
    labels.push_back(server.appName.value_or("?") + " / " + server.name.value_or("?"));
  say("Syphon directory sees " + std::to_string(servers.size()) + " server(s): " + labelList(labels));

  const std::string ours = syphon.serverName();
  const auto match = std::find_if(servers.begin(), servers.end(),
                                  [&](const SyphonProbe::Server& s) { return s.name == ours; });
  if (match == servers.end() || !syphon.hasClientClass()) {
    say("RESULT Syphon: our server is NOT visible to other apps");
    return;
  }
  std::unique_ptr<SyphonProbe::Client> client = syphon.connect(*match, services.device);
  if (!client) {
    say("RESULT Syphon: visible, but a client could not connect");
    return;
  }
  for (int attempt = 0; attempt < 40; ++attempt) {
    services.renderOffscreenFrame();
    services.runMainLoop(0.05);
    const std::shared_ptr<gpu::Texture> frame = client->newFrameImage();
    if (!frame) continue;
    say("Syphon client received a " + std::to_string(frame->width()) + "x" + std::to_string(frame->height()) +
        " frame, hasClients=" + (syphon.hasClients() ? "true" : "false"));
    const std::string path = (std::filesystem::path(outputDirectory) / receivedFileName).string();
    if (writePNG(frame, path, services.device))
      say("RESULT Syphon: OK (frame saved to " + std::string(receivedFileName) + ")");
    else
      say("RESULT Syphon: frame received, but " + std::string(receivedFileName) + " could not be written");
    return;  // the client stops as it goes
  }
  say("RESULT Syphon: visible, client connected but no frame arrived");
}

void testNDIDiscovery(Services& services) {
  NDIProbe& ndi = services.ndi;
  if (!ndi.hasFinderFunctions()) {
    say("RESULT NDI: runtime not loaded, nothing to check");
    return;
  }
  std::unique_ptr<NDIProbe::Finder> finder = ndi.startFinder();
  if (!finder) {
    say("RESULT NDI: could not start discovery");
    return;
  }
  const std::string ours = ndi.sourceName();
  const auto isOurs = [&](const std::string& name) { return name.find(ours) != std::string::npos; };
  std::vector<std::string> seen;  // the names of the latest attempt that listed any
  bool found = false;
  for (int attempt = 0; attempt < 8 && !found; ++attempt) {
    services.renderOffscreenFrame();
    finder->waitForSources(500);
    std::vector<std::string> names = finder->currentSources();
    std::erase_if(names, [](const std::string& name) { return name.empty(); });
    if (names.empty()) continue;
    seen = std::move(names);
    found = std::any_of(seen.begin(), seen.end(), isOurs);
  }
  say("NDI discovery sees: " + labelList(seen));
  say(found ? "RESULT NDI: OK, source is discoverable" : "RESULT NDI: source NOT discovered");
}

}  // namespace

std::unique_ptr<SyphonProbe> probe(SyphonPublisher& publisher) {
  return std::make_unique<PublisherSyphonProbe>(publisher);
}

std::unique_ptr<NDIProbe> probe(NDIPublisher& publisher) {
  return std::make_unique<PublisherNDIProbe>(publisher);
}

void run(const std::string& outputDirectory, Services& services) {
  LARKSPIRE_ASSERT_MAIN_THREAD();
  FaceTrackingState& state = services.state;
  std::error_code ignored;
  std::filesystem::create_directories(outputDirectory, ignored);

  const bool ndiWasOn = state.isNDIActive();
  state.isSyphonActive = true;
  state.isNDIActive = true;  // stored as it changes
  state.blendshapes.modify([](BlendshapeWeights& weights) { weights["jawOpen"] = 0.4f; });

  renderAndWait(services, 30);  // the first frame starts both outputs
  say(state.syphonStatus());
  say(state.ndiStatus());
  say("Syphon framework: " + escapeForConsole(orNone(services.syphon.frameworkPath())));
  say("NDI runtime: " + escapeForConsole(orNone(services.ndi.runtimePath())));

  testSyphonClient(outputDirectory, services);
  testNDIDiscovery(services);

  services.syphon.stopPublisher();
  services.ndi.stopPublisher();
  state.isNDIActive = ndiWasOn;
}

void composeOverGrey(std::span<uint8_t> bgra) {
  for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) {
    const unsigned cover = 255u - bgra[i + 3];
    const unsigned grey = (backgroundGrey * cover + 127u) / 255u;
    for (std::size_t c = 0; c < 3; ++c) {
      const unsigned v = bgra[i + c] + grey;
      bgra[i + c] = static_cast<uint8_t>(v > 255u ? 255u : v);
    }
    bgra[i + 3] = 255;
  }
}

std::string labelList(const std::vector<std::string>& labels) {
  std::vector<OSCArgument> texts(labels.begin(), labels.end());
  return oscArgumentsText(texts);
}

bool writePNG(const std::shared_ptr<gpu::Texture>& texture, const std::string& path,
              const std::shared_ptr<gpu::Device>& device) {
  if (!texture || !device) return false;
  const int width = texture->width();
  const int height = texture->height();
  auto descriptor =
      gpu::TextureDescriptor::texture2DDescriptor(gpu::PixelFormat::BGRA8Unorm, width, height, false);
  descriptor.usage = gpu::TextureUsageShaderRead | gpu::TextureUsageShaderWrite;
  const bool managed = !device->hasUnifiedMemory();
  descriptor.storageMode = managed ? gpu::StorageMode::Managed : gpu::StorageMode::Shared;
  const std::shared_ptr<gpu::Texture> staging = device->makeTexture(descriptor);
  const std::shared_ptr<gpu::CommandQueue> queue = staging ? device->makeCommandQueue() : nullptr;
  const std::shared_ptr<gpu::CommandBuffer> buffer = queue ? queue->makeCommandBuffer() : nullptr;
  if (!buffer) return false;
  gpu::BlitCommandEncoder& blit = buffer->blitCommandEncoder();
  blit.copy(texture, staging);
  if (managed) blit.synchronizeResource(staging);
  blit.endEncoding();
  buffer->commit();
  buffer->waitUntilCompleted();

  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  std::vector<uint8_t> pixels(stride * static_cast<std::size_t>(height), 0);
  staging->getBytes(pixels.data(), stride, gpu::Region::make2D(0, 0, width, height), 0);
  composeOverGrey(pixels);
  return writeReplacing(path, width, height, pixels);
}

}  // namespace larkspire::OutputSelfTest
