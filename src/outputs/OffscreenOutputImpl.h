#pragma once
// The frame code of BasicOffscreenOutput (OffscreenOutput.h).
#include <algorithm>

#include "outputs/OffscreenOutput.h"
#include "platform/ThreadCheck.h"

namespace larkspire {

template <class Backend>
void BasicOffscreenOutput<Backend>::setupOffscreenRenderer(const DeviceFactory& deviceFactory) {
  std::shared_ptr<Device> device = deviceFactory ? deviceFactory() : nullptr;
  if (!device) return;
  device_ = device;
  commandQueue_ = device->makeCommandQueue();
  renderer_ = Backend::makeRenderer(device);
  if (renderer_) {
    renderer_->scene = manager_.scene;
    renderer_->pointOfView = manager_.cameraNode;
  }
  // Each lane may be rendering a frame while NDI still reads the one before them.
  ringCapacity_ = static_cast<std::size_t>(std::max(1, device->laneCount())) + 1;
}

template <class Backend>
void BasicOffscreenOutput<Backend>::syncOutputs(FaceTrackingState& state,
                                                const std::shared_ptr<Device>& device) {
  const bool syphonOn = state.isSyphonActive.get();
  const bool ndiOn = state.isNDIActive.get();
  if (syphonOn && !syphon_->isRunning())
    syphon_->start(device);
  else if (!syphonOn && syphon_->isRunning())
    syphon_->stop();
  if (ndiOn && !ndi_->isRunning())
    ndi_->start();
  else if (!ndiOn && ndi_->isRunning())
    ndi_->stop();

  const double now = clock_();
  if (!(now - lastStatusCheck_ > statusRefreshInterval)) return;
  lastStatusCheck_ = now;
  const bool syphonRunning = syphon_->isRunning();
  const bool ndiRunning = ndi_->isRunning();
  std::string syphonText =
      syphonStatusText(syphonOn, syphonRunning, syphonRunning && syphon_->hasClients(), syphon_->lastError());
  std::string ndiText =
      ndiStatusText(ndiOn, ndiRunning, ndiRunning ? ndi_->connectionCount() : 0, ndi_->lastError());
  // Only a changed text is written, so that observers are not woken twice a second for nothing.
  if (syphonText != state.syphonStatus.get()) state.syphonStatus = std::move(syphonText);
  if (ndiText != state.ndiStatus.get()) state.ndiStatus = std::move(ndiText);
}

template <class Backend>
std::shared_ptr<typename Backend::Texture> BasicOffscreenOutput<Backend>::makeOutputTexture() {
  auto descriptor = gpu::TextureDescriptor::texture2DDescriptor(
      gpu::PixelFormat::BGRA8Unorm, MaskSceneManager::outputWidth, MaskSceneManager::outputHeight, false);
  descriptor.usage = gpu::TextureUsageRenderTarget | gpu::TextureUsageShaderRead;
  descriptor.storageMode = device_->hasUnifiedMemory() ? gpu::StorageMode::Shared : gpu::StorageMode::Managed;
  return device_->makeTexture(descriptor);
}

template <class Backend>
std::shared_ptr<typename Backend::Texture> BasicOffscreenOutput<Backend>::takeTexture() {
  // The first free texture; a new one only when all are taken and the ring has room.
  std::shared_ptr<Slot> slot;
  for (const auto& candidate : ring_)
    if (!candidate->taken.load(std::memory_order_acquire)) {
      slot = candidate;
      break;
    }
  if (!slot) {
    if (ring_.size() >= ringCapacity_) return nullptr;
    auto texture = makeOutputTexture();
    if (!texture) return nullptr;
    slot = std::make_shared<Slot>();
    slot->texture = std::move(texture);
    ring_.push_back(slot);
  }
  slot->taken.store(true, std::memory_order_relaxed);
  // Aliases the slot's texture; the deleter runs when the last holder lets go, on whichever
  // thread that is, and owns the slot it frees.
  return std::shared_ptr<Texture>(slot->texture.get(),
                                  [slot](Texture*) { slot->taken.store(false, std::memory_order_release); });
}

template <class Backend>
bool BasicOffscreenOutput<Backend>::hasSpareCapacity() const {
  if (lastPassSkipped_) return false;
  if (ring_.size() < ringCapacity_) return true;
  return std::any_of(ring_.begin(), ring_.end(),
                     [](const auto& slot) { return !slot->taken.load(std::memory_order_acquire); });
}

template <class Backend>
void BasicOffscreenOutput<Backend>::addFrameObserver(std::shared_ptr<const FrameObserver> observer) {
  LARKSPIRE_ASSERT_MAIN_THREAD();
  if (observer && std::find(observers_.begin(), observers_.end(), observer) == observers_.end())
    observers_.push_back(std::move(observer));
}

template <class Backend>
void BasicOffscreenOutput<Backend>::removeFrameObserver(
    const std::shared_ptr<const FrameObserver>& observer) {
  LARKSPIRE_ASSERT_MAIN_THREAD();
  std::erase(observers_, observer);
}

template <class Backend>
void BasicOffscreenOutput<Backend>::renderOffscreenFrame() {
  LARKSPIRE_ASSERT_MAIN_THREAD();
  FaceTrackingState& state = state_;
  if (!renderer_ || !device_ || !commandQueue_) return;
  syncOutputs(state, device_);

  const bool toSyphon = state.isSyphonActive.get() && syphon_->isRunning();
  const bool toNDI = state.isNDIActive.get() && ndi_->isRunning();
  rendering_ = toSyphon || toNDI;
  lastPassSkipped_ = false;
  if (!rendering_) return;

  std::shared_ptr<Texture> texture = takeTexture();
  if (!texture) {
    ++framesSkipped_;
    lastPassSkipped_ = true;
    return;
  }
  std::shared_ptr<CommandBuffer> commandBuffer = commandQueue_->makeCommandBuffer();
  if (!commandBuffer) return;

  renderer_->render(clock_(), {0, 0, texture->width(), texture->height()}, *commandBuffer,
                    gpu::clearingPass<RenderPassDescriptor>(texture));

  if (toSyphon) syphon_->publish(texture, *commandBuffer);
  std::vector<std::shared_ptr<const FrameObserver>> takers;
  for (const auto& observer : observers_)
    if (observer->wantsFrame && observer->wantsFrame()) takers.push_back(observer);
  if ((toNDI || !takers.empty()) && texture->storageMode() == gpu::StorageMode::Managed) {
    auto& blit = commandBuffer->blitCommandEncoder();
    blit.synchronizeResource(texture);
    blit.endEncoding();
  }
  // The handler keeps the texture taken until the GPU (and Syphon's copy) is done with the frame,
  // and hands it to NDI and the observers then.
  commandBuffer->addCompletedHandler([ndi = toNDI ? ndi_ : nullptr, texture, takers = std::move(takers),
                                      number = framesCommitted_ + 1](CommandBuffer&) {
    if (ndi) ndi->send(texture);
    for (const auto& observer : takers)
      if (observer->frameCompleted) observer->frameCompleted(*texture, number);
  });
  commandBuffer->commit();
  ++framesCommitted_;
}

template <class Backend>
void BasicOffscreenOutput<Backend>::shutdownOutputs() {
  LARKSPIRE_ASSERT_MAIN_THREAD();
  syphon_->stop();
  if (commandQueue_) Backend::drain(*commandQueue_);
  ndi_->stop();
}

}  // namespace larkspire
