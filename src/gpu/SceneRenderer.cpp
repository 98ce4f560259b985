#include "gpu/SceneRenderer.h"

#include <algorithm>
#include <atomic>

#include "gpu/FrameSnapshot.h"
#include "gpu/LaneRenderer.h"

namespace larkspire::gpu {

SceneRenderer::SceneRenderer(std::shared_ptr<Device> device) : device_(std::move(device)) {}

SceneRenderer::~SceneRenderer() {
  // Each lane frees its objects after the frames already queued there.
  for (std::size_t i = 0; i < lanes_.size(); ++i)
    device_->postGL(static_cast<int>(i), [lane = lanes_[i]] { lane->release(); });
}

std::shared_ptr<SceneRenderer> SceneRenderer::make(std::shared_ptr<Device> device) {
  if (!device) return nullptr;
  std::shared_ptr<SceneRenderer> renderer(new SceneRenderer(device));
  // Every lane builds its own programs, all at once.
  std::atomic<bool> ok{true};
  for (int i = 0; i < device->laneCount(); ++i) renderer->lanes_.push_back(std::make_shared<LaneRenderer>());
  auto queue = device->makeCommandQueue();
  std::vector<std::shared_ptr<CommandBuffer>> buffers;
  for (int i = 0; i < device->laneCount(); ++i) {
    auto buffer = queue->makeCommandBuffer();
    buffer->encode([lane = renderer->lanes_[static_cast<std::size_t>(buffer->lane())], &ok] {
      if (!lane->init()) ok = false;
    });
    buffer->commit();
    buffers.push_back(buffer);
  }
  for (auto& buffer : buffers) buffer->waitUntilCompleted();
  renderer->ready_ = ok;
  return ok ? renderer : nullptr;
}

void SceneRenderer::render(double, const Viewport& viewport, CommandBuffer& commandBuffer,
                           const RenderPassDescriptor& pass) {
  const RenderPassColorAttachment& attachment = pass.colorAttachments[0];
  const std::shared_ptr<Texture>& target = attachment.texture;
  if (!target || !ready_ || target->device() != device_ || commandBuffer.device() != device_) return;
  Viewport vp = viewport;
  if (vp.width <= 0 || vp.height <= 0) vp = {0, 0, target->width(), target->height()};
  const int samples = sampleCount > 1 ? std::min(4, std::max(1, device_->maxSamples())) : 0;
  auto frame = std::make_shared<const FrameSnapshot>(
      captureFrame(scene.get(), pointOfView.get(), vp, attachment, samples, perVertexLighting));
  Texture* texture = target.get();
  commandBuffer.encode(
      [lane = lanes_[static_cast<std::size_t>(commandBuffer.lane())], frame] { lane->draw(*frame); },
      {frame->load ? texture : nullptr}, {frame->store ? texture : nullptr});
}

RenderedFrame SceneRenderer::snapshot(double time, int width, int height, int samples) {
  RenderedFrame frame;
  if (width <= 0 || height <= 0 || !ready_) return frame;
  auto& texture = snapshotTexture_;
  if (!texture || texture->width() != width || texture->height() != height) {
    auto desc = TextureDescriptor::texture2DDescriptor(PixelFormat::BGRA8Unorm, width, height, false);
    desc.usage = TextureUsageRenderTarget | TextureUsageShaderRead;
    desc.storageMode = StorageMode::Managed;
    texture = device_->makeTexture(desc);
    if (!texture) return frame;
  }
  if (!snapshotQueue_) snapshotQueue_ = device_->makeCommandQueue();
  auto commandBuffer = snapshotQueue_->makeCommandBuffer();
  const int previous = sampleCount;
  sampleCount = samples;
  render(time, {0, 0, width, height}, *commandBuffer, RenderPassDescriptor::clearing(texture));
  sampleCount = previous;
  commandBuffer->blitCommandEncoder().synchronizeResource(texture);
  commandBuffer->commit();
  commandBuffer->waitUntilCompleted();
  frame.width = width;
  frame.height = height;
  frame.bgra.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  texture->getBytes(frame.bgra.data(), static_cast<std::size_t>(width) * 4,
                    Region::make2D(0, 0, width, height), 0);
  return frame;
}

}  // namespace larkspire::gpu
