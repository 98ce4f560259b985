#include "Rendering/OutputSelfTest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "Network/OSCMessage.h"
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

}  // namespace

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
