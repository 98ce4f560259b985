// Frames published through SyphonPublisher on the real device, as the client program sees them
// from another process.
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "LoaderFakes.h"
#include "TestSupport.h"
#include "core/LightingSettings.h"
#include "gpu/GPUDevice.h"
#include "gpu/PngWriter.h"
#include "gpu/SceneRenderer.h"
#include "outputs/SyphonPublisher.h"
#include "scene/MaskSceneManager.h"

extern char** environ;

namespace larkspire {
namespace {

namespace fs = std::filesystem;
using testing::fakeEnvironment;
using testing::TempDir;

constexpr int width = 1920, height = 1080;

struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

Image readPng(const fs::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Image out;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return out;
  image.format = PNG_FORMAT_RGBA;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return {};
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  return out;
}

fs::path outputDirectory() {
  fs::path dir = fs::path(LARKSPIRE_TEST_OUTPUT_DIR) / "syphon";
  fs::create_directories(dir);
  return dir;
}

class SyphonRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    device = gpu::Device::systemDefault();
    if (!device) GTEST_SKIP() << "no OpenGL 3.3 device on this machine";
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    auto desc =
        gpu::TextureDescriptor::texture2DDescriptor(gpu::PixelFormat::BGRA8Unorm, width, height, false);
    desc.usage = gpu::TextureUsageRenderTarget | gpu::TextureUsageShaderRead;
    texture = device->makeTexture(desc);
    ASSERT_TRUE(texture);
    queue = device->makeCommandQueue();
    ASSERT_TRUE(publisher.start(device));
  }
  void TearDown() override { unsetenv("XDG_RUNTIME_DIR"); }

  struct ClientRun {
    int status = -1;
    bool sawClient = false;
  };

  // Runs the client program on `png` while publishing a frame (after `encode`, on the frame's
  // command buffer) every few milliseconds, as the program does at every tick.
  ClientRun runClient(const fs::path& png, const std::function<void(gpu::CommandBuffer&)>& encode) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      vars[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
    }
    vars["XDG_RUNTIME_DIR"] = runtime.path();
    vars["LARKSPIRE_PRIVATE_FRAMEWORKS_DIR"] = LARKSPIRE_FRAMEWORKS_STAGE;
    std::vector<std::string> envText;
    for (auto& [k, v] : vars) envText.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& text : envText) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<std::string> argText = {
        LARKSPIRE_SYPHON_CLIENT, "save", png.string(), "--frames", "3", "--timeout", "60"};
    std::vector<char*> argv;
    for (auto& text : argText) argv.push_back(text.data());
    argv.push_back(nullptr);

    ClientRun run;
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    for (;;) {
      auto buffer = queue->makeCommandBuffer();
      encode(*buffer);
      publisher.publish(texture, *buffer);
      buffer->commit();
      buffer->waitUntilCompleted();
      run.sawClient = run.sawClient || publisher.hasClients();
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return run;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return run;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::shared_ptr<gpu::Device> device;
  TempDir runtime;
  SyphonPublisher publisher{
      DynamicLoader::system(), FileProbe::system(),
      fakeEnvironment({{"LARKSPIRE_PRIVATE_FRAMEWORKS_DIR", LARKSPIRE_FRAMEWORKS_STAGE}})};
  std::shared_ptr<gpu::Texture> texture;
  std::shared_ptr<gpu::CommandQueue> queue;
};

TEST_F(SyphonRoundTrip, AnotherProcessReceivesTheTexturesBytesTopFirst) {
  // Opaque, so that the PNG's straight alpha keeps every byte; each row and column differs.
  std::vector<uint8_t> bgra(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &bgra[(static_cast<std::size_t>(y) * width + x) * 4];
      p[0] = static_cast<uint8_t>(x), p[1] = static_cast<uint8_t>(y),
      p[2] = static_cast<uint8_t>((x >> 8) | (y >> 8) << 4);
      p[3] = 255;
    }
  texture->replaceRegion(gpu::Region::make2D(0, 0, width, height), 0, bgra.data(),
                         static_cast<std::size_t>(width) * 4);

  const fs::path png = outputDirectory() / "received_pattern.png";
  fs::remove(png);
  ClientRun run = runClient(png, [](gpu::CommandBuffer&) {});
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.sawClient) << "hasClients while the client reads";
  EXPECT_FALSE(publisher.hasClients()) << "and not once it has gone";

  Image received = readPng(png);
  ASSERT_EQ(received.width, width);
  ASSERT_EQ(received.height, height);
  std::size_t differing = 0;
  for (std::size_t i = 0; i < bgra.size(); i += 4)
    differing += received.rgba[i] != bgra[i + 2] || received.rgba[i + 1] != bgra[i + 1] ||
                 received.rgba[i + 2] != bgra[i] || received.rgba[i + 3] != bgra[i + 3];
  EXPECT_EQ(differing, 0u);
}

TEST_F(SyphonRoundTrip, AnotherProcessReceivesTheRenderedMask) {
  MaskSceneManager manager(LightingSettings::theatrical(), 1.2f, CharacterModelType::theatricalMask);
  manager.morpher->setWeight(0.5, static_cast<std::size_t>(manager.targetNameToIndex.at("jawopen")));
  auto renderer = gpu::SceneRenderer::make(device);
  ASSERT_TRUE(renderer);
  renderer->scene = manager.scene;
  renderer->pointOfView = manager.cameraNode;
  const auto pass = gpu::RenderPassDescriptor::clearing(texture);

  const fs::path png = outputDirectory() / "received_mask.png";
  fs::remove(png);
  ClientRun run = runClient(png, [&](gpu::CommandBuffer& buffer) {
    renderer->render(0, {0, 0, width, height}, buffer, pass);
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.sawClient);

  // What this process would have written from the same frame.
  auto buffer = queue->makeCommandBuffer();
  buffer->blitCommandEncoder().synchronizeResource(texture);
  buffer->commit();
  buffer->waitUntilCompleted();
  std::vector<uint8_t> bgra(static_cast<std::size_t>(width) * height * 4);
  texture->getBytes(bgra.data(), static_cast<std::size_t>(width) * 4,
                    gpu::Region::make2D(0, 0, width, height), 0);
  const fs::path expectedPng = outputDirectory() / "expected_mask.png";
  ASSERT_TRUE(writePngFromBGRA(expectedPng.string(), width, height, bgra.data(),
                               static_cast<std::size_t>(width) * 4));
  Image received = readPng(png), expected = readPng(expectedPng);
  ASSERT_EQ(received.width, width);
  EXPECT_TRUE(received.rgba == expected.rgba);
  // The mask is upright: the forehead (top centre) is covered, the corners are transparent.
  EXPECT_EQ(received.rgba[3], 0);
  EXPECT_EQ(received.rgba[(static_cast<std::size_t>(height / 4) * width + width / 2) * 4 + 3], 255);
}

}  // namespace
}  // namespace larkspire
