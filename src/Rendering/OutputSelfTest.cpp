#include "Rendering/OutputSelfTest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "Model/FaceTrackingState.h"
#include "Network/OSCMessage.h"
#include "Platform/Console.h"
#include "Platform/GPU/GPUDevice.h"
#include "Platform/GPU/PngWriter.h"

namespace larkspire::OutputSelfTest {
namespace {

// Writes the PNG into a fresh file beside `path` and renames it over `path`.
bool writeReplacing(const std::string& path, int width, int height, const std::vector<uint8_t>& bgra) {
  const std::filesystem::path target(path);
  std::string temporary = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temporary.data());  // O_CREAT | O_EXCL: never an existing file or link
  if (fd < 0) return false;
  // mkstemp makes the file private; give it the mode a newly created file would have.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  std::FILE* file = ::fdopen(fd, "wb");
  if (!file) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return false;
  }
  bool written = writePngFromBGRA(file, width, height, bgra.data(), static_cast<std::size_t>(width) * 4);
  written = std::fclose(file) == 0 && written;
  if (written && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
  ::unlink(temporary.c_str());
  return false;
}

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

void run(const std::string& outputDirectory, Services& services) {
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
  say("Syphon framework: " + orNone(services.syphon.frameworkPath()));
  say("NDI runtime: " + orNone(services.ndi.runtimePath()));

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
